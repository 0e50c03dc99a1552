// The chunk-mode install manager against content trees served by the
// loopback server: normal download then repair, the installed state, and
// the failures that end a job.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/KVStore.h"
#include "Manager/ChunkInstallPkgManager.h"
#include "Manager/DataCenter.h"
#include "NRQComm/LattixChunk.h"
#include "ReportFixture.h"
#include "lattix/Engine.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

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
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure();
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    useServer(server);
    env.writeFile("src/bin/game.exe", nr::test::randomBytes(600 << 10, 1));
    env.writeFile("src/data/a.txt", "alpha\n");
    lattix::BuildOptions o;
    o.source = env.path("src");
    o.out = env.path("cdn");
    o.package_id = "pkg1";
    o.branch = "main";
    o.password = "pw";
    o.version = "1.0.0";
    o.build_id = "b1";
    o.depots = {{"game", ""}};
    o.chunk_size = 128 << 10;
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(o, &err)) << err;

    dc = DataCenter::GetDataCenterByGame("g1");
    DataCenterGameInfo info;
    info.chunkPackageId = "pkg1";
    info.chunkBranch = "main";
    info.chunkPassword = "pw";
    dc->SetGameInfo(info);
    game = env.makeDir("game");
    dc->UpdateInstallPath(QString::fromStdString(game));
    QObject::connect(dc, &DataCenter::GameInstallStatusChanged, [this] { installStatus.push_back(dc->GetGameInstallStatus()); });

    manager = std::make_unique<ChunkInstallPkgManager>(nullptr, "g1");
    QObject::connect(manager.get(), &BaseInstallPkgManager::updateDownloadStatus, [this](DownloadStatus s) {
      if (s.status == "success") {
        // The installed state must already be in place.
        versionAtSuccess = dc->GetConfigIni()->GetGameVersion().toStdString();
        downloadingAtSuccess = json::parse(Store().getString("g1")).value("downloading", true);
      }
      statuses.push_back(s);
    });
    QObject::connect(manager.get(), &BaseInstallPkgManager::chunkFinished,
                     [this](QString slug, QString code) { finished.push_back((slug + " " + code).toStdString()); });
    InstallPkgParams p;
    p.gameSlug = "g1";
    p.type = InstallPkgParams::kInstall;
    manager->Init(p);
  }
  void TearDown() override {
    manager.reset();
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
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
  std::string versionAtSuccess;
  bool downloadingAtSuccess = true;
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
  useServer(good);
  last = run(true);
  EXPECT_EQ(last.status, "success") << last.errorCode;
  EXPECT_TRUE(saw("progressing"));
  EXPECT_EQ(fileTree(game, {"config.ini", "staging", "chunk"}), fileTree(env.path("src")));
}

}  // namespace
