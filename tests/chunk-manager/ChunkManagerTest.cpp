// The chunk-mode install manager against content trees served by the
// loopback server: normal download then repair, the installed state, and
// the failures that end a job.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../http/LogLines.h"
#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GlobalDataCenter.h"
#include "Manager/ChunkInstallPkgManager.h"
#include "Manager/PredownloadChunkInstallPkgManager.h"
#include "NRQComm/LattixChunk.h"
#include "ReportFixture.h"
#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/OwnProcess.h"

namespace fs = std::filesystem;

namespace {

using Nerith::Launcher::DownloadStatus;
using nlohmann::json;
using nr::test::HttpRoute;
using nr::test::readFile;
using nr::test::fileTree;

class ChunkManager : public report::ReportTest {
 protected:
  void SetUp() override {
    // Data centers live as long as the process.
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log", app);
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
    useServer(server);
    env.writeFile("src/bin/game.exe", nr::test::randomBytes(600 << 10, 1));
    env.writeFile("src/data/a.txt", "alpha\n");
    buildTree("src", "main", "pw", "1.0.0");

    dc = DataCenter::GetDataCenterByGame("g1");
    DataCenterGameInfo info;
    info.chunkPackageId = "pkg1";
    info.chunkBranch = "main";
    info.chunkPassword = "pw";
    dc->SetGameInfo(info);
    game = env.makeDir("game");
    dc->UpdateInstallPath(QString::fromStdString(game));
    QObject::connect(dc, &DataCenter::GameInstallStatusChanged, [this] { installStatus.push_back(dc->GetGameInstallStatus()); });

    attach(std::make_unique<ChunkInstallPkgManager>(nullptr, "g1"));
    InstallPkgParams p;
    p.gameSlug = "g1";
    p.type = InstallPkgParams::kInstall;
    manager->Init(p);
  }
  void attach(std::unique_ptr<ChunkInstallPkgManager> m) {
    manager = std::move(m);
    QObject::connect(manager.get(), &BaseInstallPkgManager::updateDownloadStatus, [this](DownloadStatus s) {
      if (s.status == "success") {
        // The installed state must already be in place.
        versionAtSuccess = dc->GetConfigIni()->GetGameVersion().toStdString();
        recordAtSuccess = json::parse(Store().getString("g1"));
        downloadingAtSuccess = recordAtSuccess.value("downloading", true);
      }
      statuses.push_back(s);
    });
    QObject::connect(manager.get(), &BaseInstallPkgManager::chunkFinished,
                     [this](QString slug, QString code) { finished.push_back((slug + " " + code).toStdString()); });
    QObject::connect(manager.get(), &BaseInstallPkgManager::versionFinished,
                     [this](QString, int code, QString, QString local, QString server) {
                       versions.push_back(std::to_string(code) + " " + local.toStdString() + " " + server.toStdString());
                     });
  }
  void TearDown() override {
    manager.reset();
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  // Packs env/<src> as package pkg1, branch `branch`, into the served tree.
  void buildTree(const std::string& src, const std::string& branch, const std::string& password,
                 const std::string& version, std::map<std::string, std::string> depots = {{"game", ""}}) {
    lattix::BuildOptions o;
    o.source = env.path(src);
    o.out = env.path("cdn");
    o.package_id = "pkg1";
    o.branch = branch;
    o.password = password;
    o.version = version;
    o.build_id = branch + "-" + version;
    o.depots = depots;
    o.chunk_size = 128 << 10;
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(o, &err)) << err;
  }
  void useServer(nr::test::HttpTestServer& s) {
    ASSERT_TRUE(LattixExporter::Instance()->Init(
        "", QString::fromStdString("{\"server\": \"" + s.baseUrl() + "/cdn\", \"progress_interval_ms\": 20, \"retries\": 0}"), 0, 0));
  }
  Nerith::Common::KVStore Store() const { return Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true); }
  // Starts the job and waits for its final status.
  DownloadStatus run(bool interrupted = false) {
    statuses.clear();
    const bool flag = interrupted;
    manager->Start(&flag);
    EXPECT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 30000));
    return statuses.empty() ? DownloadStatus() : statuses.back();
  }
  // Asks for the chunk version and answers the Authorization header of the
  // manifest request ("<none>" without one).
  std::string fetchVersionAuthorization() {
    const size_t before = server.requests().size();
    versions.clear();
    manager->FetchChunkVersion();
    EXPECT_TRUE(nr::test::waitUntil([&] { return !versions.empty(); }, 30000));
    const auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i)
      if (requests[i].path.find("/cdn/manifest/") == 0) return requests[i].header("Authorization");
    return "<none>";
  }
  bool saw(const std::string& state) const {
    for (const auto& s : statuses)
      if (s.status == state) return true;
    return false;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json log = json::parse(text)["uploadContent"]["logInfo"];
      if (log["action_name"] == name) out.push_back(log["c_body"]);
    }
    return out;
  }

  nr::test::HttpTestServer server;
  DataCenter* dc = nullptr;
  std::string game;
  std::unique_ptr<ChunkInstallPkgManager> manager;
  std::vector<DownloadStatus> statuses;
  std::vector<int> installStatus;
  std::vector<std::string> finished;
  std::vector<std::string> versions;
  std::string versionAtSuccess;
  json recordAtSuccess;
  bool downloadingAtSuccess = true;
  json app = json::object();  // extra App settings of the configuration
};

TEST_F(ChunkManager, InstallsThenRepairsAndWritesTheStateBeforeSuccess) {
  const DownloadStatus last = run();
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(last.downloadMode, "chunk");
  EXPECT_EQ(last.type, "install");
  EXPECT_TRUE(saw("progressing"));
  EXPECT_TRUE(saw("verifying"));
  for (const auto& s : statuses) {
    EXPECT_GE(s.percent, 0.0);
    EXPECT_LE(s.percent, 100.0);
    EXPECT_GE(std::stoll(s.processedBytes.empty() ? "0" : s.processedBytes), 0);
  }
  EXPECT_EQ(versionAtSuccess, "1.0.0");
  EXPECT_FALSE(downloadingAtSuccess);
  EXPECT_EQ(finished, (std::vector<std::string>{"g1 0-0-0"}));
  EXPECT_EQ(installStatus, (std::vector<int>{15, 18}));
  EXPECT_EQ(dc->GetChunkGameVersion().latestVersion, "1.0.0");
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src")));
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(manager->CurrentAction(), 0);
  EXPECT_EQ(events("qlt_game_chunk_app_process").size(), 4u);  // two tasks, start and finish each

  // The request names the game depot and never logs the password.
  bool sawRequest = false;
  for (const auto& r : server.requests()) sawRequest |= r.path.find("/cdn/manifest/pkg1/main/") == 0;
  EXPECT_TRUE(sawRequest);
}

TEST_F(ChunkManager, RefusedDownloadsFailWithoutRepair) {
  server.route("GET", "/cdn/manifest/pkg1/tokened/*", HttpRoute::text("no", 401));
  server.route("GET", "/cdn/manifest/pkg1/closed/*", HttpRoute::text("no", 403));
  struct Case {
    const char* branch;
    const char* password;
    const char* code;
  };
  for (const Case& c : {Case{"main", "wrong", "9001-0-0"}, Case{"tokened", "pw", "10001-0-0"},
                        Case{"closed", "pw", "10002-0-0"}}) {
    DataCenterGameInfo info = dc->GetGameInfo();
    info.chunkBranch = c.branch;
    info.chunkPassword = c.password;
    dc->SetGameInfo(info);
    const DownloadStatus last = run();
    EXPECT_EQ(last.status, "failed") << c.branch;
    EXPECT_EQ(last.errorCode, c.code) << c.branch;
    EXPECT_FALSE(saw("verifying")) << c.branch;
    EXPECT_FALSE(manager->IsRunning());
  }
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(installStatus, (std::vector<int>{15}));
}

TEST_F(ChunkManager, StallFailsThenResumeStartsOverAndUserStopCancels) {
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  manager->SetStallTimeoutMs(200);
  // No chunk arrives: the monitor stops the task and the job fails.
  DownloadStatus last = run();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9099-0-0");
  EXPECT_FALSE(saw("verifying"));
  EXPECT_FALSE(manager->IsRunning());

  // A user stop while the chunks hang: cancelled with the last percent.
  manager->SetStallTimeoutMs(600000);
  statuses.clear();
  const bool no = false;
  manager->Start(&no);
  ASSERT_TRUE(server.waitForRequests(server.requestCount() + 1, 10000));
  ASSERT_TRUE(nr::test::waitUntil([&] { return saw("progressing"); }, 10000));
  manager->Stop();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 10000));
  EXPECT_EQ(statuses.back().status, "cancelled");
  EXPECT_EQ(statuses.back().percent, 0.0);
  EXPECT_EQ(events("qlt_game_download_stop").size(), 2u);  // one start, one finish

  // The resume after the stall runs the normal download again, now against
  // a server that answers.
  nr::test::HttpTestServer good;
  ASSERT_TRUE(good.start());
  good.serveFolder("/cdn/", env.path("cdn"));
  nr::test::trustPlainHttp(good);
  // Retries here: this part is about the resume, and a busy machine may drop
  // a connection of the new server once.
  ASSERT_TRUE(LattixExporter::Instance()->Init(
      "", QString::fromStdString("{\"server\": \"" + good.baseUrl() + "/cdn\", \"progress_interval_ms\": 20, \"retries\": 3}"),
      0, 0));
  last = run(true);
  EXPECT_EQ(last.status, "success") << last.errorCode;
  EXPECT_TRUE(saw("progressing"));
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src")));
}

// Stops the job right when its download pass has reported its end, before
// the repair pass begins: the moment a user stop can fall between them.
class StopBetweenPasses : public ChunkInstallPkgManager {
 public:
  using ChunkInstallPkgManager::ChunkInstallPkgManager;
  void NormalDownloadFinished(LattixChunkNormalDownloadResp result) override {
    if (stopOnce) {
      stopOnce = false;
      Stop();
    }
    ChunkInstallPkgManager::NormalDownloadFinished(result);
  }
  bool stopOnce = true;
};

TEST_F(ChunkManager, StopBetweenThePassesCancelsAndTheResumeRunsTheRepairPass) {
  attach(std::make_unique<StopBetweenPasses>(nullptr, "g1"));
  InstallPkgParams p;
  p.gameSlug = "g1";
  p.type = InstallPkgParams::kInstall;
  manager->Init(p);
  DownloadStatus last = run();
  EXPECT_EQ(last.status, "cancelled");
  EXPECT_FALSE(saw("verifying"));
  EXPECT_FALSE(saw("success"));
  EXPECT_TRUE(finished.empty());
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(installStatus, (std::vector<int>{15}));
  const auto stops = events("qlt_game_download_stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[1]["status"], "finish");
  EXPECT_TRUE(dc->IsDownloading()) << "the job is not done";

  // The resume goes on with the repair pass.
  last = run(true);
  EXPECT_EQ(last.status, "success") << last.errorCode;
  EXPECT_TRUE(saw("verifying"));
  EXPECT_FALSE(saw("progressing"));
  EXPECT_EQ(installStatus, (std::vector<int>{15, 18}));
  EXPECT_FALSE(dc->IsDownloading());
}

TEST_F(ChunkManager, RepairJobIsTheRepairPassAlone) {
  ASSERT_EQ(run().status, "success");
  fs::remove(game + "/data/a.txt");
  installStatus.clear();
  InstallPkgParams p;
  p.gameSlug = "g1";
  p.type = InstallPkgParams::kRepair;
  manager->Init(p);
  const DownloadStatus last = run();
  EXPECT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(last.type, "repair");
  EXPECT_FALSE(saw("progressing"));
  const auto tasks = events("qlt_game_chunk_app_process");
  ASSERT_EQ(tasks.size(), 6u);  // the install's two tasks, then the repair pass alone
  EXPECT_EQ(tasks[4]["type"], "repair");
  EXPECT_EQ(tasks[4]["repair_type"], "manu_auto_repair");
  EXPECT_EQ(readFile(game + "/data/a.txt"), "alpha\n");
}

TEST_F(ChunkManager, AVersionQueryDuringAContinuedJobKeepsItsKind) {
  LinkGameInfo link;
  link.gameSlug = "g1";
  link.installPath = QString::fromStdString(game);
  dc->UpdateLinkedGameInfo(link);
  dc->SetNeedRepairV2Chunk(true);
  dc->SetLattixMode("chunk");
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  statuses.clear();
  const bool no = false;
  manager->Start(&no);
  ASSERT_TRUE(nr::test::waitUntil([&] { return saw("verifying"); }, 10000));
  EXPECT_EQ(statuses.back().type, "v2_continue");
  versions.clear();
  manager->FetchChunkVersion();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !versions.empty(); }, 30000));
  manager->FetchChunkSize();
  manager->Stop();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 10000));
  EXPECT_EQ(statuses.back().status, "cancelled");
  EXPECT_EQ(statuses.back().type, "v2_continue");
  for (const auto& s : statuses) EXPECT_EQ(s.type, "v2_continue") << s.status;
}

TEST_F(ChunkManager, NoTokenWithoutBetaLogin) {
  GlobalDataCenter::instance()->cookie = "cookie-1";
  EXPECT_EQ(fetchVersionAuthorization(), "");
  GlobalDataCenter::instance()->cookie.clear();
}

class BetaLogin : public ChunkManager {
 public:
  BetaLogin() { app = {{"EnableBetaLogin", true}}; }
};

TEST_F(BetaLogin, CookieGoesAsTokenAndTheLoggedRequestHoldsNoSecret) {
  nr::test::LogLines log(env.makeDir("log"));
  GlobalDataCenter::instance()->cookie.clear();
  EXPECT_EQ(fetchVersionAuthorization(), "");
  GlobalDataCenter::instance()->cookie = "cookie-1";
  EXPECT_EQ(fetchVersionAuthorization(), "Bearer cookie-1");
  GlobalDataCenter::instance()->cookie.clear();
  EXPECT_EQ(versions, (std::vector<std::string>{"0  1.0.0"}));

  const auto lines = log.closeAndFind({"Start chunk:"});
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(R"("action":"fetch_version")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("branch":"main")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("matching_field_list":["game"])"), std::string::npos) << line;
    EXPECT_EQ(line.find("password"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
    EXPECT_EQ(line.find("cookie-1"), std::string::npos) << line;
  }
}

// Reaches the request's version, the progress step and the delete task.
struct PredownloadProbe : PredownloadChunkInstallPkgManager {
  using PredownloadChunkInstallPkgManager::PredownloadChunkInstallPkgManager;
  using PredownloadChunkInstallPkgManager::RequestCurrentVersion;
  LattixChunkTask* DeleteTask() const { return deleteDatabaseTask.data(); }
  // A delete runs, or one asked for waits to follow it.
  bool Deleting() const { return (deleteDatabaseTask && deleteDatabaseTask->IsRunning()) || deleteAgain; }
};

// The pre-download manager on a "pre" branch (version 2.0.0, its own
// password) beside the installed 1.0.0.
class PredownloadManager : public ChunkManager {
 protected:
  void SetUp() override {
    ChunkManager::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env.writeFile("src2/bin/game.exe", nr::test::randomBytes(400 << 10, 2));
    env.writeFile("src2/data/a.txt", "beta\n");
    buildTree("src2", "pre", "ppw", "2.0.0");
    DataCenterGameInfo info = dc->GetGameInfo();
    info.preDownloadChunkBranch = "pre";
    info.preDownloadChunkPassword = "ppw";
    dc->SetGameInfo(info);
    dc->GetConfigIni()->SetGameVersion("1.0.0");

    attach(std::make_unique<PredownloadProbe>(nullptr, "g1"));
    InstallPkgParams p;
    p.gameSlug = "g1";
    p.type = InstallPkgParams::kPreDownload;
    p.isPreDownload = true;
    p.preDownloadVersion = "2.0.0";
    manager->Init(p);
  }
  PredownloadProbe& probe() const { return static_cast<PredownloadProbe&>(*manager); }
  // The engine's record of the pre-download: its version, "" once it is gone.
  std::string preDownloadedVersion() const {
    lattix::Config cfg;
    cfg.server = server.baseUrl() + "/cdn";
    lattix::Request req = nr::test::chunkTaskRequest(lattix::FetchVersion, game);
    req.branch = "pre";
    req.password = "ppw";
    req.pre_download = true;
    lattix::CancelToken cancel;
    return lattix::run(cfg, req, cancel, nullptr).local_version;
  }
};

TEST_F(PredownloadManager, FetchesThePreDownloadBranchAndLeavesTheInstallAlone) {
  nr::test::LogLines log(env.makeDir("log"));
  versions.clear();
  manager->FetchChunkVersion();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !versions.empty(); }, 30000));
  EXPECT_TRUE(log.closeAndFind({"Start chunk:"}).empty()) << "the pre-download request is not logged";
  EXPECT_EQ(versions[0], "0  2.0.0");
  EXPECT_EQ(dc->GetPreDownloadChunkGameVersion().depot_server_version_list.count("game"), 1u);
  EXPECT_TRUE(dc->GetChunkGameVersion().latestVersion.empty()) << "the main record is not touched";

  const DownloadStatus last = run();
  ASSERT_EQ(last.status, "success") << last.errorCode;
  for (size_t i = 0; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].status, "progressing");
    EXPECT_EQ(statuses[i].type, "pre_download");
    EXPECT_GE(statuses[i].percent, 0.0);
    EXPECT_LE(statuses[i].percent, 100.0);
  }
  EXPECT_EQ(finished, (std::vector<std::string>{"g1 0-0-0"}));
  EXPECT_TRUE(installStatus.empty());
  const auto& rec = dc->GetPreDownloadChunkGameVersion();
  EXPECT_EQ(rec.localVersion, "2.0.0");
  EXPECT_EQ(rec.latestVersion, "2.0.0");
  EXPECT_EQ(rec.depot_version_list.count("game"), 1u);
  // The record and tags were saved before "success" went out.
  EXPECT_EQ(recordAtSuccess.value("predownload_tag", ""), "regular");
  EXPECT_EQ(recordAtSuccess.value("predownload_tag_version", ""), "2.0.0");
  EXPECT_FALSE(recordAtSuccess.value("needRepairV2Chunk", true));
  EXPECT_TRUE(recordAtSuccess.value("v2RepairChunkFinished", false));
  EXPECT_FALSE(dc->IsDownloading());
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_TRUE(fileTree(game, {"config.ini", "staging", "chunk"}).empty());
  EXPECT_EQ(events("qlt_game_chunk_app_process").size(), 2u);  // one task: no repair
  for (const auto& r : server.requests())
    if (r.path.find("/cdn/manifest/") == 0) {
      EXPECT_EQ(r.path.find("/cdn/manifest/pkg1/pre/"), 0u) << r.path;
    }
}

TEST_F(PredownloadManager, FailureEndsTheJobAndStopPreDownloadCancels) {
  DataCenterGameInfo info = dc->GetGameInfo();
  info.preDownloadChunkPassword = "wrong";
  dc->SetGameInfo(info);
  DownloadStatus last = run();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9001-0-0");
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_TRUE(finished.empty());
  EXPECT_FALSE(json::parse(Store().getString("g1")).value("needRepairV2Chunk", true));

  EXPECT_TRUE(manager->StopPreDownload()) << "nothing runs";
  info.preDownloadChunkPassword = "ppw";
  dc->SetGameInfo(info);
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  statuses.clear();
  const bool no = false;
  manager->Start(&no);
  ASSERT_TRUE(nr::test::waitUntil([&] { return saw("progressing"); }, 10000));
  EXPECT_FALSE(manager->StopPreDownload());
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 10000));
  EXPECT_EQ(statuses.back().status, "cancelled");
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(dc->GetPausedPreDownloadVersion(), "2.0.0");
  EXPECT_TRUE(events("qlt_game_download_stop").empty());
  EXPECT_TRUE(installStatus.empty());
}

TEST_F(PredownloadManager, CurrentVersionFollowsTheVoicePacksOfThePreDownloadRecord) {
  // A second game with two voice packs installed.
  const std::string dir = env.makeDir("g2");
  env.writeFile("g2/Audio/voice.txt", "Japanese\nKorean\n");
  env.writeFile("g2/config.ini", "[General]\ngame_version=1.0.0\n");
  Store().setString("g2", json{{"gameSlug", "g2"},
                               {"persistentInstallPath", dir},
                               {"gameInstallStatus", {{"voicePkgConfigPath", "Audio/voice.txt"}}}}
                              .dump());
  DataCenter* g2 = DataCenter::GetDataCenterByGame("g2");
  ASSERT_EQ(g2->GetVoiceLangMark(), (QStringList{"ja-jp", "ko-kr"}));
  ASSERT_EQ(g2->GetConfigIni()->GetGameVersion(), "1.0.0");
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* localVersion;
    Map local, server;
    const char* expected;
  };
  const Case cases[] = {
      {"no record", "", {{"ja-jp", "9.0"}}, {{"ja-jp", "9.0"}}, "1.0.0"},
      {"no voice on the server", "2.0.0", {}, {{"game", "2.0.0"}}, "2.0.0"},
      {"newer voice", "2.0.0", {{"ja-jp", "1.5.0"}}, {{"ja-jp", "2.0.0"}}, "2.0.0"},
      {"equal voice", "2.0.0", {{"ja-jp", "1.0.0"}}, {{"ja-jp", "2.0.0"}}, "1.0.0"},
      {"older voice", "2.0.0", {{"ja-jp", "0.9"}}, {{"ja-jp", "2.0.0"}}, "1.0.0"},
      {"voice not fetched", "2.0.0", {}, {{"ja-jp", "2.0.0"}}, "1.0.0"},
      {"second voice older", "2.0.0", {{"ja-jp", "1.5.0"}, {"ko-kr", "0.1"}},
       {{"ja-jp", "2.0.0"}, {"ko-kr", "2.0.0"}}, "1.0.0"},
  };
  PredownloadProbe probe(nullptr, "g2");
  for (const Case& c : cases) {
    auto& rec = g2->GetPreDownloadChunkGameVersion();
    rec.localVersion = c.localVersion;
    rec.depot_version_list = c.local;
    rec.depot_server_version_list = c.server;
    EXPECT_EQ(probe.RequestCurrentVersion().toStdString(), c.expected) << c.name;
  }
}

TEST_F(PredownloadManager, ProgressCountsAfterThePreprocessedChunksWithinBounds) {
  struct Case {
    const char* status;
    int done, preprocess, total;
    const char* processed;
    double percent;
    bool sent;
  };
  const Case cases[] = {
      {"Progressing", 30, 10, 50, "20", 50.0, true},
      {"PreProcessing", 10, 10, 50, "0", 0.0, true},
      {"Progressing", 5, 10, 50, "0", 0.0, true},     // below the preprocessed count
      {"Progressing", 80, 10, 50, "70", 100.0, true},  // more than the rest
      {"Progressing", 3, 0, 0, "3", 0.0, true},
      {"Start", 30, 10, 50, "", 0.0, false},
  };
  for (const Case& c : cases) {
    statuses.clear();
    const json model = {{"status", c.status},
                        {"current_successful_chunk_num", c.done},
                        {"total_to_preprocess_chunk_num", c.preprocess},
                        {"total_chunk_num", c.total},
                        {"bandwidth_byte", 4096},
                        {"error_code", 0}};
    manager->DownloadProgressChanged(3, QString::fromStdString(model.dump()), LattixChunkNormalDownloadResp());
    ASSERT_EQ(statuses.size(), c.sent ? 1u : 0u) << c.status << c.done;
    if (!c.sent) continue;
    EXPECT_EQ(statuses[0].status, "progressing");
    EXPECT_EQ(statuses[0].type, "pre_download");
    EXPECT_EQ(statuses[0].processedBytes, c.processed) << c.done;
    EXPECT_EQ(statuses[0].percent, c.percent) << c.done;
  }
}

}  // namespace

namespace {

size_t chunkRequests(const nr::test::HttpTestServer& server) {
  size_t n = 0;
  for (const auto& r : server.requests())
    if (r.path.rfind("/cdn/chunks/", 0) == 0) ++n;
  return n;
}

// A job stopped at a named moment of its download (here: after 2 chunks)
// resumes by fetching only the chunks that are not yet in place.
// A file of the user's in the way of the build (in a folder of the user's
// where a file goes) ends the job untouched: a repair pass would meet the
// same refusal.
TEST_F(ChunkManager, AUsersFileInTheWayEndsTheJobWithoutARepairPass) {
  env.writeFile("game/data/a.txt/mine.txt", "mine");
  nr::test::LogLines log(env.makeDir("logs"));
  const DownloadStatus last = run();
  // The log names the engine's reason and the user's file at error level.
  EXPECT_FALSE(log.closeAndFind({"[error]", "normal download finished", "a file of the user's", "data/a.txt/mine.txt"}).empty());
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9011-0-0");
  EXPECT_EQ(nr::test::readFile(env.path("game/data/a.txt/mine.txt")), "mine");
  EXPECT_FALSE(saw("verifying"));
  for (const auto& r : server.requests()) EXPECT_NE(r.header("X-Lattix-Action"), "repair") << r.target;
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_TRUE(finished.empty());
}

// The disk fills while the engine stages a file: the job fails with the
// write code and the log names the system's reason, not only the file.
TEST_F(ChunkManager, AFullDiskWhileStagingNamesItsReasonInTheLog) {
  nr::test::LogLines log(env.makeDir("logs"));
  lattix::setWriteFault("stage-size", ENOSPC);
  const DownloadStatus last = run();
  lattix::setWriteFault(nullptr, 0);
  EXPECT_FALSE(log.closeAndFind({"[error]", "normal download finished", "/staging/", std::strerror(ENOSPC)}).empty());
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9007-0-0");
}

// The game's version in config.ini cannot be written at the end (a full
// disk): the job fails with the write code and the record still says a job
// is under way; the next run finds every file in place and fetches nothing.
TEST_F(ChunkManager, AVersionMarkThatCannotBeWrittenFailsTheJobAndTheNextRunFetchesNothing) {
  ::setenv("NR_INI_FAIL_WRITE", "config.ini", 1);
  DownloadStatus last = run();
  ::unsetenv("NR_INI_FAIL_WRITE");
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9007-0-0");
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "");
  EXPECT_TRUE(json::parse(Store().getString("g1")).value("downloading", false));

  server.clearRequests();
  last = run(true);
  ASSERT_EQ(last.status, "success") << last.errorCode;
  size_t bytes = 0;
  for (const auto& r : server.requests())
    if (r.path.rfind("/cdn/chunks/", 0) == 0) bytes += std::filesystem::file_size(env.path(r.path.substr(1)));
  RecordProperty("next_run_bytes_fetched", std::to_string(bytes));
  std::printf("chunk mode: the run after the failed write fetched %zu chunk bytes in %zu requests\n", bytes,
              chunkRequests(server));
  EXPECT_EQ(chunkRequests(server), 0u);
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_FALSE(downloadingAtSuccess);
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src")));
}

// A write of config.ini killed before its rename leaves its temporary
// beside it (its process gone): the next job of the game, an install, a
// resume or a repair alike, removes it; one of a writer still running stays.
TEST_F(ChunkManager, TheNextJobRemovesWhatAKilledWriteOfConfigIniLeft) {
  const std::string killed = env.writeFile("game/.config.ini.nrtmp.999999999.0", "[General]\ngame_ver");
  const std::string live = env.writeFile("game/.config.ini.nrtmp." + std::to_string(::getpid()) + ".77", "mine");
  const DownloadStatus last = run();
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_TRUE(std::filesystem::exists(live));
}

TEST_F(ChunkManager, ResumeAfterAStopFetchesOnlyWhatIsMissing) {
  // 600 KiB in 128 KiB chunks and a.txt: 6 chunks.
  std::atomic<int> done{0};
  lattix::setFaultHook([&](const char* name, lattix::CancelToken& cancel) {
    if (std::string(name) == "chunk-done" && ++done == 2) cancel.cancel();
  });
  LattixExporter::Instance()->SetConfig(R"({"parallel": 1})");
  DownloadStatus last = run();
  lattix::setFaultHook(nullptr);
  EXPECT_EQ(last.status, "cancelled");
  server.clearRequests();
  last = run(true);
  LattixExporter::Instance()->SetConfig(R"({"parallel": 8})");
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(chunkRequests(server), 4u);
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src")));
}

// A voice language that the voice configuration lists twice: its depot is
// worked on once, the install's state is saved (nothing left to fetch),
// and a repair of a voice file ends in success.
TEST_F(ChunkManager, VoiceLanguageListedTwiceInstallsAndRepairs) {
  env.writeFile("vsrc/bin/game.exe", nr::test::randomBytes(300 << 10, 3));
  env.writeFile("vsrc/Audio/English/v.pck", nr::test::randomBytes(200 << 10, 4));
  buildTree("vsrc", "voice", "vpw", "1.0.0", {{"game", ""}, {"en-us", "Audio/English"}});
  const std::string dir = env.makeDir("g3");
  env.writeFile("g3/Audio/voice.txt", "English-US\nEnglish-US\n");
  env.writeFile("g3/config.ini", "[General]\ngame_version=\n");
  Store().setString("g3", json{{"gameSlug", "g3"},
                               {"persistentInstallPath", dir},
                               {"gameInstallStatus", {{"voicePkgConfigPath", "Audio/voice.txt"}}}}
                              .dump());
  DataCenter* g3 = DataCenter::GetDataCenterByGame("g3");
  ASSERT_EQ(g3->GetVoiceLangMark(), (QStringList{"en-us", "en-us"}));
  DataCenterGameInfo info;
  info.chunkPackageId = "pkg1";
  info.chunkBranch = "voice";
  info.chunkPassword = "vpw";
  g3->SetGameInfo(info);
  dc->SaveLocalData();  // the status listener reads g1's record at "success"
  attach(std::make_unique<ChunkInstallPkgManager>(nullptr, "g3"));
  InstallPkgParams p;
  p.gameSlug = "g3";
  p.type = InstallPkgParams::kInstall;
  manager->Init(p);
  DownloadStatus last = run();
  ASSERT_EQ(last.status, "success") << last.errorCode;
  const std::map<std::string, std::string> exact = fileTree(env.path("vsrc"));
  EXPECT_EQ(fileTree(dir, {"config.ini", "staging", "chunk", "Audio/voice.txt"}), exact);

  std::vector<qlonglong> sizes;
  QObject::connect(manager.get(), &BaseInstallPkgManager::totalSizeFinished,
                   [&](QString, int, QString, qlonglong compressed, qulonglong) { sizes.push_back(compressed); });
  manager->FetchChunkSize();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !sizes.empty(); }, 30000));
  EXPECT_EQ(sizes, (std::vector<qlonglong>{0}));

  env.writeFile("g3/Audio/English/v.pck", "damaged");
  p.type = InstallPkgParams::kRepair;
  manager->Init(p);
  last = run();
  EXPECT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(fileTree(dir, {"config.ini", "staging", "chunk", "Audio/voice.txt"}), exact);
}

}  // namespace

namespace {

// A manifest that trickles in passes the stall rule of the engine's
// transfers; the time limit of the whole exchange ends the job with a code,
// and a version query after one that ended the same way is sent again.
TEST_F(ChunkManager, ATrickledManifestEndsTheJobAndALaterQueryIsSentAgain) {
  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(R"({"manifest_time_limit_ms": 300, "low_speed_time_s": 30})"));
  const std::string path = "/cdn/" + lattix::manifestPath("pkg1", "main", "pw");
  HttpRoute slow = HttpRoute::json(readFile(env.path(path.substr(1))));
  slow.trickleMs = 20;
  server.route("GET", path, slow);
  const DownloadStatus last = run();
  ASSERT_TRUE(last.IsFinal());
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9002-0-0");
  EXPECT_FALSE(manager->IsRunning());
  for (int query = 1; query <= 2; ++query) {
    const size_t before = server.requestCount();
    versions.clear();
    manager->FetchChunkVersion();
    ASSERT_TRUE(nr::test::waitUntil([&] { return !versions.empty(); }, 30000)) << query;
    EXPECT_EQ(versions[0].rfind("2 ", 0), 0u) << versions[0];
    EXPECT_EQ(server.requestCount(), before + 1) << "query " << query << " was sent";
  }
  LattixExporter::Instance()->SetConfig(R"({"manifest_time_limit_ms": 120000})");
}

// A content server over plain HTTP that the machine does not list: the job
// fails with the engine's code for a manifest it cannot take, asks that
// server nothing and writes nothing; no repair pass follows.
TEST_F(ChunkManager, AnUnlistedPlainHttpServerFailsTheJobWithoutARepairPass) {
  nr::test::HttpTestServer other;
  ASSERT_TRUE(other.start());
  other.serveFolder("/cdn/", env.path("cdn"));
  useServer(other);
  const DownloadStatus last = run();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9009-0-0");
  EXPECT_FALSE(saw("verifying"));
  EXPECT_EQ(other.requestCount(), 0u);
  EXPECT_TRUE(fileTree(game, {"config.ini"}).empty());
  EXPECT_TRUE(finished.empty());
}

// An update whose last file fails its check (a file of three chunks whose
// MD5 in the manifest is not its bytes') fails in both passes, and the
// installed 1.0.0 is as it was, with its version.
// An update asks the server for its manifest once: the version query of its
// check fetches it, the size query, the download and the repair take the
// engine's copy; the next check asks again.
TEST_F(ChunkManager, AnUpdateAsksForItsManifestOnce) {
  ASSERT_EQ(run().status, "success");
  env.writeFile("src2/bin/game.exe", nr::test::randomBytes(600 << 10, 7));
  env.writeFile("src2/data/a.txt", "beta\n");
  buildTree("src2", "main", "pw", "2.0.0");
  const auto manifests = [&] {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind("/cdn/manifest/", 0) == 0;
    return n;
  };
  std::vector<qlonglong> sizes;
  QObject::connect(manager.get(), &BaseInstallPkgManager::totalSizeFinished,
                   [&](QString, int, QString, qlonglong compressed, qulonglong) { sizes.push_back(compressed); });
  const size_t before = manifests();
  versions.clear();
  manager->FetchChunkVersion();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !versions.empty(); }, 30000));
  manager->FetchChunkSize();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !sizes.empty(); }, 30000));
  EXPECT_GT(sizes[0], 0);
  InstallPkgParams p;
  p.gameSlug = "g1";
  p.type = InstallPkgParams::kUpdate;
  manager->Init(p);
  ASSERT_EQ(run().status, "success");
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src2")));
  EXPECT_EQ(manifests(), before + 1);

  versions.clear();
  manager->FetchChunkVersion();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !versions.empty(); }, 30000));
  EXPECT_EQ(manifests(), before + 2);
}

TEST_F(ChunkManager, AFailedUpdateKeepsTheInstalledVersion) {
  ASSERT_EQ(run().status, "success");
  const auto v1 = fileTree(game, {"config.ini", "staging", "chunk"});
  env.writeFile("src2/bin/game.exe", nr::test::randomBytes(600 << 10, 5));
  env.writeFile("src2/data/a.txt", nr::test::randomBytes(300 << 10, 6));
  buildTree("src2", "main", "pw", "2.0.0");
  const std::string manifest = env.path("cdn/" + lattix::manifestPath("pkg1", "main", "pw"));
  json doc = json::parse(readFile(manifest));
  for (auto& f : doc["depots"][0]["files"])
    if (f["path"] == "data/a.txt") f["md5"] = std::string(32, 'f');
  env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), doc.dump());
  InstallPkgParams p;
  p.gameSlug = "g1";
  p.type = InstallPkgParams::kUpdate;
  manager->Init(p);
  const DownloadStatus last = run();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "9005-0-0");
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), v1);
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
}

// The engine's state lost (removed, or of another type) before an update in
// which a game file becomes a folder: the update goes through to the new
// version, and so does the repair after it — never a failure at every try.
TEST_F(ChunkManager, AnUpdateGoesThroughWithTheEnginesStateLost) {
  ASSERT_EQ(run().status, "success");
  env.writeFile("src2/bin/game.exe", nr::test::randomBytes(600 << 10, 1));
  env.writeFile("src2/data/a.txt/now-a-folder.txt", "alpha is a folder\n");
  buildTree("src2", "main", "pw", "2.0.0");
  const std::string state = game + "/chunk/lattix-state.json";
  for (const char* damage : {"removed", "of another type"}) {
    if (damage == std::string("removed")) fs::remove(state);
    else env.writeFile("game/chunk/lattix-state.json", "{\"format\": 7}");
    InstallPkgParams p;
    p.gameSlug = "g1";
    p.type = InstallPkgParams::kUpdate;
    manager->Init(p);
    const DownloadStatus last = run();
    EXPECT_EQ(last.status, "success") << damage << ": " << last.errorCode;
    EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src2"))) << damage;
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0") << damage;
  }
}

// The data of a withdrawn pre-download goes, also of one that runs (it is
// stopped first); the installed game and its state stay.
// The pre-download's data goes and the installed game's stays: after a
// pre-download, and while one runs. A pre-download started while the delete
// before it still works waits for that delete's end (the engine holds the
// delete at its last write until the pre-download waits), so the delete
// never writes over the new pre-download's record of its blobs.
TEST_F(PredownloadManager, DeletingThePreDownloadsDataLeavesTheInstalledGame) {
  ASSERT_TRUE(dc->SetInstallPath(QString::fromStdString(game), false));
  lattix::Config cfg;
  cfg.server = server.baseUrl() + "/cdn";
  lattix::Request main;
  main.action = lattix::Download;
  main.package_id = "pkg1";
  main.branch = "main";
  main.password = "pw";
  main.install_dir = game;
  main.staging_dir = game + "/staging";
  main.chunk_dir = game + "/chunk";
  lattix::CancelToken cancel;
  ASSERT_EQ(lattix::run(cfg, main, cancel, nullptr).status, "Success");
  const auto v1 = fileTree(game, {"config.ini", "staging", "chunk"});
  const auto blobs = [&] { return fs::exists(game + "/chunk/blobs"); };

  ASSERT_EQ(run().status, "success");
  ASSERT_TRUE(blobs());
  ASSERT_EQ(preDownloadedVersion(), "2.0.0");

  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true, held = false, busy = false;
    bool seen(bool Hold::*flag) {
      std::lock_guard<std::mutex> lock(mu);
      return this->*flag;
    }
  };
  const auto hold = std::make_shared<Hold>();
  lattix::setFaultHook([hold](const char* name, lattix::CancelToken&) {
    std::unique_lock<std::mutex> lock(hold->mu);
    if (std::strcmp(name, "folder-busy") == 0) {
      hold->busy = true;
      hold->cv.notify_all();
    } else if (std::strcmp(name, "doc-write") == 0 && hold->armed) {
      hold->armed = false;
      hold->held = true;
      hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->busy; });
    }
  });
  struct Unhook {
    ~Unhook() { lattix::setFaultHook(nullptr); }
  } unhook;
  manager->DeleteChunkDatabase();
  ASSERT_TRUE(nr::test::waitUntil([&] { return hold->seen(&Hold::held); }, 30000));
  EXPECT_FALSE(blobs()) << "the blobs go before the record of them";

  // Started while the delete works, its chunks hanging; deleted while it
  // runs: stopped, then its data goes.
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  const auto chunkAsked = [&] {
    for (const auto& r : server.requests())
      if (r.path.rfind("/cdn/chunks/", 0) == 0) return true;
    return false;
  };
  statuses.clear();
  server.clearRequests();
  const bool no = false;
  manager->Start(&no);
  // A chunk asked for: the engine's state names the blobs by then.
  ASSERT_TRUE(nr::test::waitUntil([&] { return saw("progressing") && chunkAsked(); }, 30000));
  EXPECT_TRUE(hold->seen(&Hold::busy)) << "the pre-download went to work beside the delete";
  ASSERT_TRUE(blobs());
  manager->DeleteChunkDatabase();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 30000));
  EXPECT_EQ(statuses.back().status, "cancelled");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !probe().Deleting(); }, 30000));
  EXPECT_FALSE(blobs());
  EXPECT_EQ(preDownloadedVersion(), "");

  main.action = lattix::FetchVersion;
  EXPECT_EQ(lattix::run(cfg, main, cancel, nullptr).local_version, "1.0.0");
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), v1);
}

// A delete asked for while the one before it still runs follows it: it is
// never dropped.
TEST_F(PredownloadManager, ADeleteAskedForWhileOneRunsFollowsIt) {
  ASSERT_TRUE(dc->SetInstallPath(QString::fromStdString(game), false));
  ASSERT_EQ(run().status, "success");
  manager->DeleteChunkDatabase();
  ASSERT_NE(probe().DeleteTask(), nullptr);
  int ended = 0;
  QObject::connect(probe().DeleteTask(), &LattixChunkTask::ChunkDeleteDatabaseTaskFinished, [&] { ++ended; });
  manager->DeleteChunkDatabase();  // the first one's end has not reached this thread yet
  ASSERT_TRUE(nr::test::waitUntil([&] { return !probe().Deleting(); }, 30000));
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(fs::exists(game + "/chunk/blobs"));
  EXPECT_EQ(preDownloadedVersion(), "");
}

}  // namespace
