// Download and repair control and the small commands of the launcher
// controller: what a start prepares, which failed statuses refetch, the beta
// login credential and the questions held until it arrives, the reboot
// action.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../launcher-launch/GameProcess.h"
#include "../local-users/OtherUser.h"
#include "Common/AsyncTask.h"
#include "Common/KVStore.h"
#include "Control/InstallPkgController.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameRegistry.h"
#include "DataCenter/GlobalDataCenter.h"
#include "DataService/DataService.h"
#include "Files/ChunkRecords.h"
#include "Files/GameFolders.h"
#include "Files/GameNames.h"
#include "Files/OwnFolder.h"
#include "LogLines.h"
#include "Model/InstallPkgParams.h"
#include "NRQComm/LattixChunk.h"
#include "ReportFixture.h"
#include "lattix/Engine.h"
#include "nrplatform/StandIns.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/OwnProcess.h"

namespace {

using Nerith::Launcher::DataService;
using Nerith::Launcher::DownloadStatus;
using nlohmann::json;
using nr::test::HttpRoute;

size_t count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// Index of the first line holding `text` at or after `from`; -1 if none.
int find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return -1;
}

class Control : public report::ReportTest {
 protected:
  void SetUp() override {
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    const std::string empty = R"({"retcode":0,"message":"","data":{}})";
    for (const char* path : {"/api/getGamePlugins", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                             "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages", "/api/getGameBranches",
                             "/api/getGamePackagesByAuthToken"})
      server.route("GET", path, HttpRoute::json(empty));
    server.setFallback(HttpRoute::json(R"({"retcode":0,"message":""})"));
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  void configureWith(bool betaLogin) {
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log",
              {{"EnableBetaLogin", betaLogin}, {"WebApiBaseUrl", server.baseUrl() + "/"}});
  }
  static LauncherController& controller() { return LauncherController::instance(); }

  // Makes the games known, each with the id "id-<slug>".
  static void knowGames(const std::vector<std::string>& slugs) {
    json games = json::array();
    for (const std::string& slug : slugs) games.push_back({{"gameSlug", slug}, {"gameId", "id-" + slug}});
    controller().SetGameIdMap(json({{"games", games}}).dump().c_str());
  }
  // Requests for the game information of `slug` seen so far.
  size_t branchRequests(const std::string& slug) const {
    const std::regex id("id-" + slug + "([^0-9A-Za-z]|$)");
    size_t n = 0;
    for (const auto& r : server.requests()) {
      if (r.path != "/api/getGameBranches") continue;
      for (const auto& item : r.query) n += item.first.rfind("game_ids", 0) == 0 && std::regex_search(item.second, id);
    }
    return n;
  }
  // Lets every queued call run; then the refresh cycle it started, if any, ends.
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    ASSERT_TRUE(nr::test::waitUntil([] { return !DataService::instance()->IsRequesting(); }, 20000));
  }

  // Game "g" in chunk mode, one file of 600 KiB at 1.0.0 on branch "main"
  // (password "pw") served from the test's CDN; `engine` adds settings of
  // the engine to its server, one retry-less connection.
  void serveChunkGame(const std::string& engine = "") {
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    env.writeFile("src/bin/game.exe", nr::test::randomBytes(600 << 10, 1));
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(nr::test::chunkContent(env.path("src"), env.path("cdn"), "main", "pw", "1.0.0"), &err))
        << err;
    knowGames({"g"});
    controller();  // its start sets the engine up; the test's server goes over that
    nr::test::trustPlainHttp(server);
    ASSERT_TRUE(LattixExporter::Instance()->Init(
        "", QString::fromStdString(R"({"server": ")" + server.baseUrl() + R"(/cdn", )" + engine + R"("retries": 0, "parallel": 1})"),
        0, 0));
    DataCenterGameInfo info;
    info.chunkPackageId = "pkg1";
    info.chunkBranch = "main";
    info.chunkPassword = "pw";
    DataCenter::GetDataCenterByGame("g")->SetGameInfo(info);
    DataCenter::GetDataCenterByGame("g")->SetLattixMode("chunk");
  }

  // The statuses of the game's jobs the host hears, from now on.
  void listenToStatuses() {
    LauncherController::instance().SetLauncherCallback([this](const char* event, const char* payload) {
      if (std::string(event) == "updateDownloadStatus") statuses.push_back(json::parse(payload)["status"]);
    });
  }
  bool heard(const char* status) const { return std::find(statuses.begin(), statuses.end(), status) != statuses.end(); }
  // Starts the download `request` and waits for its end: true for success.
  bool downloadToItsEnd(const std::string& request) {
    statuses.clear();
    controller().StartDownload(request.c_str());
    EXPECT_TRUE(nr::test::waitUntil([&] { return heard("success") || heard("failed"); }, 60000));
    return heard("success");
  }
  // Starts the download `request`, pauses it at its first chunk and waits
  // until it says it is cancelled.
  void downloadPausedAtItsFirstChunk(const std::string& request) {
    statuses.clear();
    nr::test::FirstChunkHold hold;
    controller().StartDownload(request.c_str());
    ASSERT_TRUE(nr::test::waitUntil([&] { return hold.held(); }, 30000));
    controller().PauseDownload(request.c_str());
    hold.release();
    ASSERT_TRUE(nr::test::waitUntil([&] { return heard("cancelled"); }, 60000));
  }

  // Waits until the engine's data of a paused job (its chunk and staging
  // folders) is gone from the folder `rel`.
  bool pausedJobsDataGoesFrom(const std::string& rel) {
    return nr::test::waitUntil([&] {
      settle();
      return !std::filesystem::exists(env.path(rel + "/chunk")) && !std::filesystem::exists(env.path(rel + "/staging"));
    }, 30000);
  }

  nr::test::HttpTestServer server;
  std::vector<std::string> statuses;
};

DownloadStatus Failed(const std::string& slug, const std::string& errorCode) {
  DownloadStatus s;
  s.gameSlug = slug;
  s.status = "failed";
  s.errorCode = errorCode;
  return s;
}

TEST_F(Control, AFailedStatusRefetchesTheGameUnlessItsErrorFamilySaysNot) {
  configureWith(true);
  nr::test::LogLines log(env.makeDir("logs"));
  struct Case {
    const char* slug;
    const char* code;
    bool refetch;
    bool heldForResume;
  } cases[] = {
      {"g9001", "9001-2-3", false, false}, {"g9000", "9000-0-0", true, false}, {"g2002", "2002-0-0", false, false},
      {"g3004", "3004-1-0", false, false}, {"g10001", "10001-0-0", false, true}, {"g10002", "10002-0-0", false, true},
      {"g90010", "90010-0-0", true, false}, {"gempty", "", true, false},
  };
  std::vector<std::string> slugs = {"grun"};
  for (const Case& c : cases) slugs.push_back(c.slug);
  knowGames(slugs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    controller().ProcessDownloadStatusIfNeeded(Failed(c.slug, c.code));
    settle();
    EXPECT_EQ(branchRequests(c.slug), c.refetch ? 1u : 0u);
    EXPECT_EQ(DataService::instance()->GetResumeGameSlugs().contains(c.slug), c.heldForResume);
  }
  // Other statuses pass unchanged.
  DownloadStatus running = Failed("grun", "9000-0-0");
  running.status = "downloading";
  controller().ProcessDownloadStatusIfNeeded(running);
  settle();
  EXPECT_EQ(branchRequests("grun"), 0u);

  const auto lines = log.close();
  EXPECT_EQ(count(lines, "download failed, try to fetch online resource again. error code: "), std::size(cases));
  EXPECT_EQ(count(lines, " [g9001] download failed, try to fetch online resource again. error code: 9001-2-3"), 1u);
}

TEST_F(Control, WithoutBetaLoginATokenErrorHoldsNothing) {
  configureWith(false);
  knowGames({"g1"});
  controller().ProcessDownloadStatusIfNeeded(Failed("g1", "10002-0-0"));
  settle();
  EXPECT_TRUE(DataService::instance()->GetResumeGameSlugs().isEmpty());
  EXPECT_EQ(branchRequests("g1"), 0u);
}

TEST_F(Control, QuestionsWithoutACredentialAreHeldOnceAndAskedAgainInOrderWhenItArrives) {
  configureWith(true);
  nr::test::LogLines log(env.makeDir("logs"));
  const char* g1 = R"({"gameSlug":"g1"})";
  const char* g2 = R"({"gameSlug":"g2"})";
  for (const char* ask : {g2, g1, g2, g2, "", g1}) {
    SCOPED_TRACE(ask);
    const json answer = json::parse(controller().GetLocalGameInfo(ask));
    EXPECT_TRUE(answer.is_array());
    for (const json& game : answer) EXPECT_EQ(game["status"], "waiting");
  }
  EXPECT_EQ(server.requestCount(), 0u) << "no refresh before the credential";

  controller().SendBetaLoginCredential(R"({"cookie":"cookie-secret-1","aid":"aid-7"})");
  GlobalDataCenter* global = GlobalDataCenter::instance();
  EXPECT_EQ(global->cookie, "cookie-secret-1");
  EXPECT_EQ(global->previousCookie, "");
  EXPECT_EQ(global->aid(), "aid-7");
  EXPECT_EQ(global->tokenErrorCode, "");
  // With the cookie known, a question is answered at once.
  controller().GetLocalGameInfo(g1);
  settle();

  const auto lines = log.close();
  EXPECT_EQ(count(lines, " auto token not set, use cache info: "), 6u);
  const int credential = find(lines, "[LauncherController::SendBetaLoginCredential]");
  ASSERT_GE(credential, 0);
  // Each held text once, in the order it first came.
  const int first = find(lines, std::string("[LauncherController::GetLocalGameInfoInner] ") + g2, credential);
  const int second = find(lines, std::string("[LauncherController::GetLocalGameInfoInner] ") + g1, credential);
  ASSERT_GT(first, credential);
  EXPECT_GT(second, first);
  EXPECT_EQ(count(lines, std::string("[LauncherController::GetLocalGameInfoInner] ") + g2), 1u);
  EXPECT_EQ(count(lines, std::string("[LauncherController::GetLocalGameInfoInner] ") + g1), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("cookie-secret-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("aid-7"), std::string::npos) << line;
  }
}

TEST_F(Control, ACredentialWithNothingHeldAsksForEveryGameAndBetaLoginOffHoldsNothing) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  controller().GetLocalGameInfo(R"({"gameSlug":"g1"})");
  controller().SendBetaLoginCredential(nullptr);
  controller().SendBetaLoginCredential(R"({"cookie":42,"aid":"a"})");
  EXPECT_EQ(GlobalDataCenter::instance()->cookie, "") << "a cookie of another type reads as empty";
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "auto token not set"), 0u);
  EXPECT_EQ(count(lines, "[LauncherController::GetLocalGameInfoInner] {}"), 1u);
  EXPECT_EQ(count(lines, "Failed to convert value of [cookie] from json to type, error:"), 1u);
}

TEST_F(Control, TheSameCookieAgainResumesTheHeldGamesAnotherForgetsThem) {
  configureWith(true);
  knowGames({"g1"});
  controller().SendBetaLoginCredential(R"({"cookie":"A","aid":"1"})");
  settle();
  controller().ProcessDownloadStatusIfNeeded(Failed("g1", "10002-0-0"));
  ASSERT_TRUE(DataService::instance()->GetResumeGameSlugs().contains("g1"));
  controller().SendBetaLoginCredential(R"({"cookie":"B","aid":"1"})");
  EXPECT_TRUE(DataService::instance()->GetResumeGameSlugs().isEmpty());
  settle();

  controller().ProcessDownloadStatusIfNeeded(Failed("g1", "10001-0-0"));
  const size_t before = branchRequests("g1");
  controller().SendBetaLoginCredential(R"({"cookie":"B","aid":"1"})");
  EXPECT_EQ(GlobalDataCenter::instance()->previousCookie, "B");
  settle();
  EXPECT_GT(branchRequests("g1"), before) << "the held game is fetched again";
}

TEST_F(Control, AStartPreparesTheGameAndSavesTheRequestOnlyWithBetaLogin) {
  for (const bool beta : {false, true}) {
    SCOPED_TRACE(beta);
    configureWith(beta);
    const std::string slug = beta ? "gb" : "ga";
    const std::string path = env.path("games/" + slug + "/deep/folder");
    const json request = {{"gameSlug", slug}, {"path", path}, {"createShortcut", true}, {"gameShortcutName", "Game"}};
    DataCenter* center = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
    controller().StartDownload(request.dump().c_str());
    EXPECT_TRUE(QDir(QString::fromStdString(path)).exists()) << "made with its parents";
    EXPECT_EQ(center->GetInstallPath().toStdString(), path);
    EXPECT_EQ(center->GetGameShortcutName(), "Game");
    EXPECT_TRUE(center->IsCreateShortcut());
    const auto record = center->GetGameInstallRecord();
    EXPECT_FALSE(record.download_transaction_no.empty());
    EXPECT_FALSE(record.playStatus.installTime.empty());
    EXPECT_EQ(center->GetLastDownloadKind(), beta ? 2 : 0);
    EXPECT_EQ(center->GetLastDownloadRequest(), beta ? request.dump() : "");
    settle();
  }

  // An interrupted start keeps its transaction; no shortcut wish without a name.
  DataCenter* center = DataCenter::GetDataCenterByGame("gb");
  const std::string transaction = center->GetGameInstallRecord().download_transaction_no;
  controller().StartDownload(json({{"gameSlug", "gb"}, {"path", env.path("games/gb/deep/folder")},
                                   {"isInterrupted", true}, {"createShortcut", false}})
                                 .dump()
                                 .c_str());
  EXPECT_EQ(center->GetGameInstallRecord().download_transaction_no, transaction);
  EXPECT_EQ(center->GetGameShortcutName(), "Game");
  EXPECT_TRUE(center->IsCreateShortcut());
  settle();
}

TEST_F(Control, AResumeOfAToken403StartsTheSavedRequestOnlyForAGameWithAController) {
  configureWith(true);
  nr::test::LogLines log(env.makeDir("logs"));
  const std::string saved = json({{"gameSlug", "g1"}, {"path", env.path("games/g1")}}).dump();
  DataCenter::GetDataCenterByGame("g1")->SetLastDownloadRequest(saved, 2);
  DataCenter::GetDataCenterByGame("g2")->SetLastDownloadRequest(saved, 2);
  controller().onResumeDownloadBecauseOf403("g2");  // no controller yet: nothing
  controller().GetInstallPkgController("g1");
  controller().onResumeDownloadBecauseOf403("g1");
  settle();
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[LauncherController::StartDownload] " + saved), 1u);
}

TEST_F(Control, SmallCommands) {
  configureWith(false);
  EXPECT_EQ(controller().GetNativeInstalledGameSlug(), "[]");

  DataCenter* center = DataCenter::GetDataCenterByGame("gs");
  controller().CreateDesktopShortcut(R"({"gameSlug":"gs"})");
  EXPECT_EQ(center->GetGameShortcutName(), "") << "no shortcut without a name";
  controller().CreateDesktopShortcut(R"({"gameSlug":"gs","name":"Game S"})");
  EXPECT_EQ(center->GetGameShortcutName(), "Game S");
  controller().CreateDesktopShortcut(R"({"name":"Nobody"})");

  // "reboot" exactly, and only once the patch manager is made by initlize.
  controller().ExecuteAction(R"({"action":"reboot"})");
  EXPECT_TRUE(nr::platform::recordedCalls("shutdown").empty());
  ASSERT_TRUE(controller().initlize());
  for (const char* ignored : {R"({"action":"Reboot"})", "not json", R"({"action":7})", R"([1,2])", ""})
    controller().ExecuteAction(ignored);
  EXPECT_TRUE(nr::platform::recordedCalls("shutdown").empty());

  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
  guard.start(60000);
  QTimer::singleShot(0, [] { controller().ExecuteAction(R"({"action":"reboot","payload":{"why":"patch"}})"); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(nr::platform::recordedCalls("shutdown"), (std::vector<std::vector<std::string>>{{"-r", "-t", "2"}}));
  controller().uninitialize();
}

// The host's failed download statuses, as "<code>".
struct Statuses {
  std::vector<std::string> codes;    // of "failed"
  std::vector<std::string> refused;  // of "refused": a request turned away, not a job's end
  void listen() {
    LauncherController::instance().SetLauncherCallback([this](const char* event, const char* payload) {
      if (std::string(event) != "updateDownloadStatus") return;
      const json p = json::parse(payload);
      if (p["status"] == "failed") codes.push_back(p["errorCode"]);
      if (p["status"] == "refused") refused.push_back(p["errorCode"]);
    });
  }
};

TEST_F(Control, AStartRefusesAnInstallFolderAGameMayNotHaveAndWritesNothing) {
  configureWith(true);
  namespace fs = std::filesystem;
  nr::test::LogLines log(env.makeDir("logs"));
  setenv("HOME", env.makeDir("users/me").c_str(), 1);
  // The user's own files, looked at before and after.
  env.writeFile("user/notes.txt", "notes");
  env.writeFile("user/photos/a.jpg", "jpg");
  env.makeDir("games");
  fs::create_directory_symlink(env.path("user"), env.path("games/link"));
  const std::map<std::string, std::string> before = nr::test::fileTree(env.path("user"));
  // A relative path would land in the test's own folder.
  const QString cwd = QDir::currentPath();
  QDir::setCurrent(QString::fromStdString(env.dir()));
  const std::string bad[] = {
      "games/relative",                                    // relative
      env.path("games/nul") + std::string("\0cut", 4),     // NUL
      env.path("user/notes.txt"),                          // an existing file
      env.path("games/link"),                              // a link
      env.path("games/link/inside"),                       // through a link
      env.path("user/notes.txt/below"),                    // through a file
      env.path("users/me"),                                // the home folder
      env.path("users"),                                   // above it
  };
  knowGames({"g"});
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  Statuses statuses;
  statuses.listen();
  for (const std::string& path : bad) {
    SCOPED_TRACE(path);
    const json request = {{"gameSlug", "g"}, {"path", path}, {"gameShortcutName", "G"}, {"createShortcut", true}};
    controller().StartDownload(request.dump().c_str());
    EXPECT_EQ(center->GetInstallPath(), "");
    EXPECT_EQ(center->GetPersistentInstallPath(), "");
    EXPECT_EQ(GetRegistryGameInstallPath("g"), "");
    EXPECT_EQ(center->GetGameShortcutName(), "");
    EXPECT_TRUE(center->GetGameInstallRecord().download_transaction_no.empty());
    EXPECT_EQ(center->GetLastDownloadKind(), 0) << "not even the request is kept";
  }
  // A lone surrogate is no text a path can be made of.
  controller().StartDownload((R"({"gameSlug":"g","path":")" + env.path("games/s") + R"(\ud800"})").c_str());
  EXPECT_EQ(center->GetInstallPath(), "");
  // A path of another type is no path at all (not the folder "true").
  controller().StartDownload(R"({"gameSlug":"g","path":true})");
  EXPECT_EQ(center->GetInstallPath(), "");
  settle();
  EXPECT_EQ(std::count(statuses.codes.begin(), statuses.codes.end(), "20201-0-0"), std::size(bad) + 1);
  EXPECT_EQ(nr::test::fileTree(env.path("user")), before);
  EXPECT_FALSE(fs::exists(env.path("games/nul")));
  EXPECT_FALSE(fs::exists(env.path("games/relative")));
  QDir::setCurrent(cwd);
  EXPECT_FALSE(fs::exists(env.path("user/inside")));
  LauncherController::instance().SetLauncherCallback(nullptr);
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[g] install path refused: "), std::size(bad) + 1);
  EXPECT_EQ(count(lines, "Failed to convert value of [path] from json to type, error:"), 1u);
}

// The user moved the game to another disk and left a link in its place: a
// repair of the game or of its plug-ins is refused as a start would be
// (20201), and nothing is written through the link.
TEST_F(Control, ARepairChecksTheRecordedFolderAsAStartDoesAndWritesNothing) {
  configureWith(false);
  namespace fs = std::filesystem;
  knowGames({"g"});
  settle();
  const std::string folder = env.makeDir("games/g");
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  ASSERT_TRUE(center->SetInstallPath(QString::fromStdString(folder), true));
  env.writeFile("other-disk/g/bin/game.exe", "the game");
  env.writeFile("other-disk/g/pkg_manifest", "{\"remoteName\":\"bin/game.exe\",\"md5\":\"x\"}\n");
  fs::remove(folder);
  fs::create_directory_symlink(env.path("other-disk/g"), folder);
  const auto before = nr::test::fileTree(env.path("other-disk"));
  std::vector<std::string> codes;
  LauncherController::instance().SetLauncherCallback([&codes](const char* event, const char* payload) {
    const std::string e = event;
    if (e != "updateDownloadStatus" && e != "updatePluginDownloadStatus") return;
    const json p = json::parse(payload);
    if (p["status"] == "failed") codes.push_back(e + " " + p["errorCode"].get<std::string>());
  });
  controller().RepairGame(R"({"gameSlug":"g"})");
  controller().RepairPlugin(R"({"gameSlug":"g"})");
  settle();
  EXPECT_EQ(codes, (std::vector<std::string>{"updateDownloadStatus 20201-0-0", "updatePluginDownloadStatus 20201-0-0"}));
  EXPECT_FALSE(controller().GetInstallPkgController("g")->HasJob("g"));
  EXPECT_FALSE(controller().GetPluginInstallPkgController("g")->HasJob("g"));
  EXPECT_EQ(nr::test::fileTree(env.path("other-disk")), before);
  EXPECT_TRUE(fs::is_symlink(folder));
  LauncherController::instance().SetLauncherCallback(nullptr);
}

// Another user made the game's folder in the shared games folder first,
// open to all (0777) or private (0700): a start into it is refused with a
// code of its own (20206, never a full disk) and nothing is written there.
// A recorded folder another user owns by now is neither repaired nor
// started from.
TEST_F(Control, AGameFolderOfAnotherUserIsRefusedAndNeverWrittenOrStartedFrom) {
  if (const std::string why = nr::test::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  namespace fs = std::filesystem;
  configureWith(false);
  const unsigned other = nr::test::unusedUid(1);
  const std::string exe = launch_test::uniqueImageName("TheirGame");
  json games = json::array();
  for (const char* slug : {"open", "private", "installed"})
    games.push_back({{"gameSlug", slug}, {"gameId", std::string("id-") + slug}, {"gameExeName", exe}});
  controller().SetGameIdMap(json({{"games", games}}).dump().c_str());
  settle();
  const std::string shared = env.makeDir("install/games");
  ::chmod(shared.c_str(), 01777);
  nr::test::makePassable(shared);
  for (const auto& [slug, mode] : {std::pair<const char*, const char*>{"open", "0777"}, {"private", "0700"}}) {
    const nr::test::UserRun made = nr::test::runAs(other, {"/bin/mkdir", "-m", mode, shared + "/" + slug}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(made.status, 0) << slug;
  }
  Statuses statuses;
  statuses.listen();
  for (const char* slug : {"open", "private"})
    controller().StartDownload(json({{"gameSlug", slug}, {"path", shared + "/" + slug}}).dump().c_str());
  settle();
  EXPECT_EQ(statuses.codes, std::vector<std::string>(2, "20206-0-0"));
  for (const char* slug : {"open", "private"}) {
    EXPECT_EQ(DataCenter::GetDataCenterByGame(slug)->GetInstallPath(), "") << slug;
    EXPECT_TRUE(fs::is_empty(shared + "/" + slug)) << slug;
  }
  // The folder the launcher makes there is the user's alone, whatever the
  // user's umask.
  const std::string mine = shared + "/mine";
  const mode_t umask = ::umask(0);
  controller().StartDownload(json({{"gameSlug", "open"}, {"path", mine}}).dump().c_str());
  ::umask(umask);
  settle();
  EXPECT_EQ(DataCenter::GetDataCenterByGame("open")->GetInstallPath().toStdString(), mine);
  struct stat st {};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);

  // Installed by the user; the folder is another user's now.
  const std::string folder = env.makeDir("install/games/installed");
  launch_test::installGame(folder, exe);
  DataCenter* center = DataCenter::GetDataCenterByGame("installed");
  ASSERT_TRUE(center->SetInstallPath(QString::fromStdString(folder), true));
  for (const auto& e : fs::recursive_directory_iterator(folder)) ::lchown(e.path().c_str(), other, other);
  ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
  const auto before = nr::test::fileTree(folder);
  controller().RepairGame(R"({"gameSlug":"installed"})");
  settle();
  EXPECT_EQ(statuses.codes.back(), "20206-0-0");
  const json launched = json::parse(controller().LaunchGame(R"({"gameSlug":"installed"})"));
  EXPECT_EQ(launched["result"], "fail");
  EXPECT_EQ(launched["errorCode"], "20206-0-0");
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(QString::fromStdString(exe)), 0) << "nothing of theirs runs";
  EXPECT_TRUE(nr::test::fileTree(folder) == before) << "the folder was written";
  EXPECT_FALSE(fs::exists(folder + "/.nr-package"));
  LauncherController::instance().SetLauncherCallback(nullptr);
}

// A folder that cannot be made names the system's reason, as a full or
// read-only disk gives it, and nothing of the start is kept.
TEST_F(Control, AnInstallFolderThatCannotBeMadeNamesTheReason) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  knowGames({"g"});
  Statuses statuses;
  statuses.listen();
  const std::string path = env.path("games/new/g");
  for (const int error : {ENOSPC, EROFS}) {
    Nerith::Launcher::GameFolders::SetMakeFoldersFaultForTest(error);
    controller().StartDownload(json({{"gameSlug", "g"}, {"path", path}}).dump().c_str());
  }
  Nerith::Launcher::GameFolders::SetMakeFoldersFaultForTest(0);
  EXPECT_FALSE(std::filesystem::exists(env.path("games")));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g")->GetInstallPath(), "");
  settle();
  EXPECT_EQ(statuses.codes, std::vector<std::string>(2, "20201-0-0"));
  LauncherController::instance().SetLauncherCallback(nullptr);
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[g] install path refused: cannot make it: " + path + ": No space left on device"), 1u);
  EXPECT_EQ(count(lines, "[g] install path refused: cannot make it: " + path + ": Read-only file system"), 1u);
}

TEST_F(Control, TheRecordSaysWhetherTheLauncherMadeTheInstallFolder) {
  configureWith(false);
  knowGames({"made", "there"});
  const std::string fresh = env.path("games/made/folder");
  const std::string existing = env.makeDir("mine/Games");
  controller().StartDownload(json({{"gameSlug", "made"}, {"path", fresh}}).dump().c_str());
  controller().StartDownload(json({{"gameSlug", "there"}, {"path", existing}}).dump().c_str());
  EXPECT_TRUE(DataCenter::GetDataCenterByGame("made")->IsInstallFolderCreated());
  EXPECT_FALSE(DataCenter::GetDataCenterByGame("there")->IsInstallFolderCreated());
  settle();
  // A start again into the folder it made keeps that; another folder does not.
  controller().StartDownload(json({{"gameSlug", "made"}, {"path", fresh}, {"isInterrupted", true}}).dump().c_str());
  EXPECT_TRUE(DataCenter::GetDataCenterByGame("made")->IsInstallFolderCreated());
  settle();
  controller().StartDownload(json({{"gameSlug", "made"}, {"path", env.makeDir("mine/Other")}}).dump().c_str());
  EXPECT_FALSE(DataCenter::GetDataCenterByGame("made")->IsInstallFolderCreated());
  settle();
}

// A game that moves to another folder leaves its paused job's data behind
// in the first one no more: its downloads and staging folders go, its
// installed files and everything of the user's stay.
TEST_F(Control, AGameThatMovesLeavesNoPausedJobsDataInTheFolderItLeft) {
  configureWith(false);
  knowGames({"moves"});
  const std::string first = env.makeDir("mine/First");
  controller().StartDownload(json({{"gameSlug", "moves"}, {"path", first}}).dump().c_str());
  settle();
  env.writeFile("mine/First/Game.exe", "game");
  env.writeFile("mine/First/notes.txt", "mine");
  {
    OwnFolder::Failure failure;
    const std::shared_ptr<OwnFolder> paused = OwnFolder::Take(QString::fromStdString(first), false, std::nullopt, &failure);
    ASSERT_TRUE(paused) << failure.text.toStdString();
    ASSERT_EQ(paused->PrepareDownloads(), 0);
    int err = 0;
    ASSERT_EQ(paused->MakeStaging("unpack", &err).files().writeFile("payload.bin", "staged"), 0);
    paused->Abandon();  // a job paused, or killed, with its data in place
  }
  env.writeFile("mine/First/.nr-package/downloads/game_2.0.0.7z_tmp", std::string(4096, 'x'));
  controller().StartDownload(json({{"gameSlug", "moves"}, {"path", env.makeDir("mine/Second")}}).dump().c_str());
  settle();
  auto left = nr::test::fileTree(first);
  EXPECT_EQ(left.erase("Game.exe") + left.erase("notes.txt"), 2u);
  for (const auto& [name, content] : left)
    EXPECT_TRUE(name == "config.ini" || name == ".nr-package/.nr-owner" || name == ".nr-package/jobs.lock" ||
                name == ".nr-package/installed.json")
        << name;
}

TEST_F(Control, OnlyAStartSetsTheInstallFolderAndARequestForARunningJobChangesNothing) {
  configureWith(true);
  nr::test::LogLines log(env.makeDir("logs"));
  knowGames({"g"});
  const std::string folder = env.makeDir("games/g");
  const std::string other = env.path("games/other");
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  controller().StartDownload(json({{"gameSlug", "g"}, {"path", folder}, {"gameShortcutName", "G"}}).dump().c_str());
  settle();
  const auto record = center->GetGameInstallRecord();
  const std::string saved = center->GetLastDownloadRequest();

  // Questions and a pause read the folder, never write it.
  controller().PauseDownload(json({{"gameSlug", "g"}, {"path", other}}).dump().c_str());
  controller().GetGameInstallInfo(json({{"gameSlug", "g"}, {"dir", other}}).dump().c_str());
  EXPECT_EQ(center->GetInstallPath().toStdString(), folder);
  controller().GetGameInstallInfo(R"({"gameSlug":"g"})");
  EXPECT_EQ(center->GetInstallPath().toStdString(), folder);
  settle();

  // While the game's job runs, every request that would start or change a
  // job is refused before it writes anything, and the host hears it.
  Statuses statuses;
  statuses.listen();
  center->SetJobRunning(true);
  const json moved = {{"gameSlug", "g"}, {"path", other}, {"gameShortcutName", "Other"}, {"createShortcut", true}};
  controller().StartDownload(moved.dump().c_str());
  controller().ResumeDownload(moved.dump().c_str());
  controller().RepairGame(moved.dump().c_str());
  controller().RepairPlugin(moved.dump().c_str());
  const auto after = center->GetGameInstallRecord();
  EXPECT_EQ(after.installPath, folder);
  EXPECT_EQ(after.persistentInstallPath, folder);
  EXPECT_EQ(GetRegistryGameInstallPath("g").toStdString(), folder);
  EXPECT_EQ(after.download_transaction_no, record.download_transaction_no);
  EXPECT_EQ(after.repairTransactionNo, record.repairTransactionNo);
  EXPECT_EQ(after.gameShortcutName, "G");
  EXPECT_EQ(center->GetLastDownloadRequest(), saved);
  EXPECT_FALSE(std::filesystem::exists(other));
  const std::string answer = controller().UninstallGame(R"({"gameSlug":"g"})");
  EXPECT_EQ(answer, R"({"errorCode":"20106-0-0","gameSlug":"g","result":"fail"})");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  center->SetJobRunning(false);
  settle();
  // (The plug-in repair's goes to the plug-in event.) Each is the
  // request's answer, never a final status of the job that runs.
  EXPECT_EQ(statuses.refused, std::vector<std::string>(3, "20203-0-0"));
  EXPECT_TRUE(statuses.codes.empty());
  LauncherController::instance().SetLauncherCallback(nullptr);
  const auto lines = log.close();
  for (const char* what : {"start", "resume", "repair", "plug-in repair", "uninstall"})
    EXPECT_EQ(count(lines, std::string(" [g] a job of the game runs, ") + what + " refused"), 1u) << what;
}

TEST_F(Control, ShortcutNamesFromTheHostAreOnePlainName) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  knowGames({"g"});
  const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  env.writeFile("home/Documents/notes.txt", "mine");
  std::filesystem::create_directories(desktop);
  const std::map<std::string, std::string> before = nr::test::fileTree(env.home());
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  const std::string hostile[] = {"../Documents/notes.txt" + std::string(1, '\0'), "..", ".", "a/b", "a\\b", "C:x",
                                 std::string("G\0x", 3),
                                 // Shown backwards, with an invisible end: a disguise.
                                 "Game\xE2\x80\xAE" "gnp.exe\xE2\x80\x8B", "Ga\xEF\xBB\xBF" "me", "Ga\xE2\x81\xA0me",
                                 // A whole log entry of its own after a line break.
                                 "Game\r\n[2026-01-01 00:00:00.000 +00:00][1:1][error]:forged"};
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    controller().CreateDesktopShortcut(json({{"gameSlug", "g"}, {"name", name}}).dump().c_str());
    EXPECT_EQ(center->GetGameShortcutName(), "");
    controller().StartDownload(
        json({{"gameSlug", "g"}, {"gameShortcutName", name}, {"createShortcut", true}}).dump().c_str());
    EXPECT_EQ(center->GetGameShortcutName(), "");
    settle();
  }
  EXPECT_EQ(nr::test::fileTree(env.home()), before);
  EXPECT_FALSE(DataCenter::DesktopLinkPath("Game One").isEmpty());
  // Each refusal is one line, the name in it escaped.
  for (const std::string& line : log.close()) EXPECT_NE(line.rfind("[2026-01-01", 0), 0u) << line;
}

TEST_F(Control, TheServersLaunchConfigurationReachesTheGamesRecord) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  const json good = {{"game", {{"slug", "lc"}}},
                     {"exe_file_name", "Game.exe"},
                     {"game_log_gen_dir", "%userprofile%/GameLogs"},
                     {"game_crash_file_gen_dir", "%temp%/GameCrash"},
                     {"game_screenshot_dir", "Shots"},
                     {"game_cached_res_dir", "Cache"},
                     {"audio_pkg_res_dir", "Voice"}};
  const json bad = {{"game", {{"slug", "bad"}}},
                    {"exe_file_name", "../outside.sh"},
                    {"game_log_gen_dir", "%userprofile%/../../etc"},
                    {"game_crash_file_gen_dir", "%temp%\\..\\x"},
                    {"game_screenshot_dir", "/etc"}};
  server.route("GET", "/api/getGameConfigs",
               HttpRoute::json(json({{"retcode", 0}, {"message", ""}, {"data", {{"launch_configs", {good, bad}}}}}).dump()));
  knowGames({"lc", "bad"});
  const std::string folder = env.makeDir("games/lc");
  DataCenter::GetDataCenterByGame("lc")->SetInstallPath(QString::fromStdString(folder));
  // One cycle for both: a reply's entry counts only for a requested game.
  controller().CheckGameUpdate("lc");
  controller().CheckGameUpdate("bad");
  settle();

  const std::string home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString();
  EXPECT_EQ(controller().GetGameLogsDir("lc"), home + "//GameLogs");
  EXPECT_NE(controller().GetGameCrashDir("lc"), "");
  EXPECT_EQ(controller().GetGameScreenshotDir("lc"), folder + "/Shots");
  DataCenter* lc = DataCenter::GetDataCenterByGame("lc");
  EXPECT_EQ(lc->GetGameExeName(), "Game.exe");
  EXPECT_EQ(lc->GetGameCacheDir().toStdString(), folder + "/Cache");
  EXPECT_EQ(lc->GetGameInfo().voiceResDir, "Voice");
  // Names that leave their folder reach nothing.
  DataCenter* other = DataCenter::GetDataCenterByGame("bad");
  EXPECT_EQ(other->GetGameExeName(), "");
  EXPECT_EQ(controller().GetGameLogsDir("bad"), "");
  EXPECT_EQ(controller().GetGameCrashDir("bad"), "");
  EXPECT_EQ(other->GetGameInstallRecord().gameInstallStatus.gameScreenshotDir, "");
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [bad]  launch config [game_log_gen_dir] refused: "), 1u);
  EXPECT_EQ(count(lines, " [bad]  launch config [game_crash_file_gen_dir] refused: "), 1u);
}

TEST_F(Control, HostTextsOfAnyDepthAndTypeAreReadWithoutHarm) {
  configureWith(true);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  controller().SendBetaLoginCredential(R"({"cookie":"kept","aid":"1"})");
  controller().SendBetaLoginCredential(deep.c_str());
  controller().ExecuteAction(deep);
  controller().UpdateLinkGameInfo(deep);
  EXPECT_EQ(controller().UninstallGame(deep.c_str()), R"({"errorCode":"20104-0-0","gameSlug":"","result":"fail"})");
  EXPECT_EQ(GlobalDataCenter::instance()->cookie, "") << "read as no credential at all";
  // A game id of another type is no game id.
  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":true})"), R"({"errorCode":"20001-0-0","gameSlug":"","result":"fail"})");
  settle();
}

}  // namespace

namespace {

// The final status of a stopped job, as the game's install controller
// reports it.
void EndJob(const std::string& slug) {
  DownloadStatus cancelled;
  cancelled.gameSlug = slug;
  cancelled.status = "cancelled";
  LauncherController::instance().GetInstallPkgController(QString::fromStdString(slug))->onUpdateDownloadStatus(cancelled);
}

TEST_F(Control, ARequestWhileTheJobStopsRunsOnceItHasEnded) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  knowGames({"g"});
  const std::string folder = env.makeDir("games/g");
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  ASSERT_TRUE(center->SetInstallPath(QString::fromStdString(folder), true));
  Statuses statuses;
  statuses.listen();

  // A pause, then at once a resume: held, not refused, and run after the
  // job's last status.
  center->SetJobRunning(true);
  center->SetJobStopping(true);
  const std::string resume = json({{"gameSlug", "g"}}).dump();
  controller().ResumeDownload(resume.c_str());
  EXPECT_TRUE(statuses.codes.empty());
  EndJob("g");
  EXPECT_FALSE(center->IsJobRunning());
  settle();

  // An uninstall while the job stops waits for its end, then removes.
  env.writeFile("games/g/game.7z_tmp", "part");
  center->SetJobRunning(true);
  center->SetJobStopping(true);
  Nerith::Common::AsyncTask::PostMainTask([] { EndJob("g"); });
  EXPECT_EQ(controller().UninstallGame(R"({"gameSlug":"g"})"),
            R"({"errorCode":"0-0-0","gameSlug":"g","result":"success"})");
  EXPECT_FALSE(std::filesystem::exists(folder));
  settle();
  // The held resume ran: the job ended, and the record has none to go on with.
  EXPECT_EQ(statuses.codes, std::vector<std::string>{"20205-0-0"});
  LauncherController::instance().SetLauncherCallback(nullptr);
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[LauncherController::ResumeDownload] " + resume), 2u) << "once held, once run";
  EXPECT_EQ(count(lines, " [g] the game's job is stopping, resume runs when it has ended"), 1u);
  EXPECT_EQ(count(lines, " [g] the game's job is stopping, waiting for it to end"), 1u);
}

TEST_F(Control, AFolderBelongsToOneGame) {
  configureWith(false);
  knowGames({"a", "b"});
  const std::string folder = env.path("games/a");
  controller().StartDownload(json({{"gameSlug", "a"}, {"path", folder}}).dump().c_str());
  ASSERT_EQ(DataCenter::GetDataCenterByGame("a")->GetInstallPath().toStdString(), folder);
  settle();
  Statuses statuses;
  statuses.listen();
  // The same folder, one in it, one holding it; and the same by a link.
  for (const std::string& path : {folder, folder + "/sub", env.path("games")}) {
    controller().StartDownload(json({{"gameSlug", "b"}, {"path", path}}).dump().c_str());
    EXPECT_EQ(DataCenter::GetDataCenterByGame("b")->GetPersistentInstallPath(), "") << path;
    EXPECT_FALSE(std::filesystem::exists(folder + "/sub"));
    Nerith::Launcher::DataService::instance()->UpdateLinkGameInfo(
        json::array({{{"gameSlug", "b"}, {"installPath", path}}}).dump());
    EXPECT_EQ(DataCenter::GetDataCenterByGame("b")->GetPersistentInstallPath(), "") << path;
  }
  settle();
  EXPECT_EQ(statuses.codes, std::vector<std::string>(3, "20202-0-0"));
  LauncherController::instance().SetLauncherCallback(nullptr);
}

// Folders Windows opens as one are one: another game's folder and the
// user's Documents written in another case or with trailing dots or
// blanks; a path with a part Windows reads as a device; a shortcut name
// Windows reads as a device is not written.
TEST_F(Control, FoldersWrittenAnotherWayAreTheSameFolder) {
  configureWith(false);
  setenv("HOME", env.makeDir("users/me").c_str(), 1);
  const std::string documents =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
  knowGames({"a", "b"});
  const std::string folder = env.path("games/game_a");
  controller().StartDownload(json({{"gameSlug", "a"}, {"path", folder}}).dump().c_str());
  ASSERT_EQ(DataCenter::GetDataCenterByGame("a")->GetInstallPath().toStdString(), folder);
  settle();
  Statuses statuses;
  statuses.listen();
  const std::string shared[] = {env.path("games/GAME_A"), env.path("games/game_a."), env.path("games/game_a "),
                                env.path("GAMES/Game_A/sub")};
  const size_t slash = documents.find_last_of('/');
  const std::string upper = documents.substr(0, slash + 1) + "DOCUMENTS";
  const std::string refused[] = {documents.substr(0, slash + 1) + "documents", upper, documents + ".",
                                 documents + " ", env.path("games/nul"), env.path("games/CON.d/b"),
                                 env.path("games/b:stream"), env.path("games/PROGRA~1")};
  for (const std::string& path : shared) {
    SCOPED_TRACE(path);
    controller().StartDownload(json({{"gameSlug", "b"}, {"path", path}}).dump().c_str());
    EXPECT_EQ(DataCenter::GetDataCenterByGame("b")->GetPersistentInstallPath(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    controller().StartDownload(json({{"gameSlug", "b"}, {"path", path}}).dump().c_str());
    EXPECT_EQ(DataCenter::GetDataCenterByGame("b")->GetPersistentInstallPath(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  settle();
  std::vector<std::string> expected(std::size(shared), "20202-0-0");
  expected.insert(expected.end(), std::size(refused), "20201-0-0");
  EXPECT_EQ(statuses.codes, expected);

  // A shortcut named as a device is not taken; the download goes on.
  for (const char* name : {"CON", "nul.txt", "Game:1", "Game.", "COM\xC2\xB9"})
    EXPECT_TRUE(DataCenter::DesktopLinkPath(QString::fromUtf8(name)).isEmpty()) << name;
  EXPECT_FALSE(DataCenter::DesktopLinkPath("Game One").isEmpty());
  const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  controller().StartDownload(
      json({{"gameSlug", "b"}, {"path", env.path("games/game_b")}, {"gameShortcutName", "CON"}, {"createShortcut", true}})
          .dump()
          .c_str());
  settle();
  EXPECT_EQ(DataCenter::GetDataCenterByGame("b")->GetPersistentInstallPath().toStdString(), env.path("games/game_b"));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("b")->GetGameShortcutName(), "");
  EXPECT_FALSE(std::filesystem::exists(desktop + "/CON.lnk"));
  LauncherController::instance().SetLauncherCallback(nullptr);
}

}  // namespace

namespace {

// A real chunk job: paused while its download is held at its first chunk,
// resumed at once; the resume waits for the stop to end, then runs to the
// end.
// A chunk-mode game paused in one folder and started in another: the
// engine's data of the paused job (its staged files, its job) goes from the
// folder the game left.
TEST_F(Control, AChunkGameThatMovesLeavesNoPausedJobsDataInTheFolderItLeft) {
  configureWith(false);
  serveChunkGame();
  if (HasFatalFailure()) return;
  listenToStatuses();
  downloadPausedAtItsFirstChunk(json({{"gameSlug", "g"}, {"path", env.path("games/first")}}).dump());
  if (HasFatalFailure()) return;
  settle();
  ASSERT_TRUE(std::filesystem::exists(env.path("games/first/chunk"))) << "the paused job's data";
  EXPECT_TRUE(downloadToItsEnd(json({{"gameSlug", "g"}, {"path", env.path("games/second")}}).dump()));
  EXPECT_TRUE(pausedJobsDataGoesFrom("games/first"));
  LauncherController::instance().SetLauncherCallback(nullptr);
  EXPECT_EQ(nr::test::readFile(env.path("games/second/bin/game.exe")), nr::test::readFile(env.path("src/bin/game.exe")));
}

// A chunk game installed in its folder, a download of it started into
// another folder and paused, then started back in its own folder: the
// records of the game installed there stay while it is away, and the start
// back ends with success; the paused job's data goes from the other one.
TEST_F(Control, AChunkDownloadMovedAwayAndBackKeepsTheInstalledGamesRecords) {
  configureWith(false);
  serveChunkGame();
  if (HasFatalFailure()) return;
  listenToStatuses();
  const std::string home = json({{"gameSlug", "g"}, {"path", env.path("games/g")}}).dump();
  ASSERT_TRUE(downloadToItsEnd(home));
  settle();
  const auto records = nr::test::fileTree(env.path("games/g/chunk"));
  downloadPausedAtItsFirstChunk(json({{"gameSlug", "g"}, {"path", env.path("games/away")}}).dump());
  if (HasFatalFailure()) return;
  settle();
  EXPECT_EQ(nr::test::fileTree(env.path("games/g/chunk")), records) << "the installed game's records stay";
  EXPECT_TRUE(downloadToItsEnd(home)) << ::testing::PrintToString(statuses);
  EXPECT_TRUE(pausedJobsDataGoesFrom("games/away"));
  LauncherController::instance().SetLauncherCallback(nullptr);
  EXPECT_EQ(nr::test::readFile(env.path("games/g/bin/game.exe")), nr::test::readFile(env.path("src/bin/game.exe")));
}

// A chunk update killed inside its switch, in a folder of the user's (not
// made by the launcher): the uninstall first ends the switch, so the new
// build's files are the game's by the engine's list, and they go with the
// rest of the game.
TEST_F(Control, AnUninstallEndsACutOffChunkSwitchFirst) {
  configureWith(false);
  serveChunkGame();
  if (HasFatalFailure()) return;
  env.makeDir("games/g");
  listenToStatuses();
  ASSERT_TRUE(downloadToItsEnd(json({{"gameSlug", "g"}, {"path", env.path("games/g")}}).dump()));
  settle();
  LauncherController::instance().SetLauncherCallback(nullptr);
  // 2.0.0 changes the game and brings a file; its update is killed after
  // its first move into place.
  env.writeFile("src/bin/game.exe", nr::test::randomBytes(600 << 10, 2));
  env.writeFile("src/data/new.pak", nr::test::randomBytes(70 << 10, 3));
  std::string err;
  ASSERT_TRUE(lattix::buildContentTree(nr::test::chunkContent(env.path("src"), env.path("cdn"), "main", "pw", "2.0.0"), &err))
      << err;
  QProcess killed;
  QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
  pe.insert("NR_LATTIX_FAULT_AT", "file-move:2");
  killed.setProcessEnvironment(pe);
  killed.start(QString::fromStdString(nr::test::binDir() + "/chunk_engine_helper"),
               {QString::fromStdString(server.baseUrl() + "/cdn"), QString::fromStdString(env.path("games/g")), "0",
                "download", "1"});
  ASSERT_TRUE(killed.waitForFinished(60000));
  ASSERT_EQ(killed.exitCode(), 86) << "killed inside the switch";
  namespace GameFiles = Nerith::Launcher::GameFiles;
  ASSERT_TRUE(GameFiles::ChunkSwitchUnderWay(GameFiles::Open(QString::fromStdString(env.path("games/g")))));
  EXPECT_EQ(controller().UninstallGame(R"({"gameSlug":"g"})"),
            R"({"errorCode":"0-0-0","gameSlug":"g","result":"success"})");
  EXPECT_EQ(nr::test::differingFiles(nr::test::fileTree(env.path("games/g")), {}), std::set<std::string>());
  settle();
}

TEST_F(Control, APauseAndAResumeAtOnceOfARealJobEndInTheResumedJob) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  serveChunkGame(R"("progress_interval_ms": 20, )");
  if (HasFatalFailure()) return;

  nr::test::FirstChunkHold hold;
  std::vector<std::string> statuses;
  LauncherController::instance().SetLauncherCallback([&](const char* event, const char* payload) {
    if (std::string(event) == "updateDownloadStatus") statuses.push_back(json::parse(payload)["status"]);
  });
  const std::string request = json({{"gameSlug", "g"}, {"path", env.path("games/g")}}).dump();
  controller().StartDownload(request.c_str());
  ASSERT_TRUE(nr::test::waitUntil([&] { return hold.held(); }, 30000));
  controller().PauseDownload(request.c_str());
  controller().ResumeDownload(request.c_str());
  hold.release();
  const auto has = [&](const char* status) { return std::find(statuses.begin(), statuses.end(), status) != statuses.end(); };
  EXPECT_TRUE(nr::test::waitUntil([&] { return has("success") || has("failed"); }, 60000));
  LauncherController::instance().SetLauncherCallback(nullptr);
  EXPECT_TRUE(has("cancelled"));
  EXPECT_TRUE(has("success"));
  EXPECT_EQ(nr::test::readFile(env.path("games/g/bin/game.exe")), nr::test::readFile(env.path("src/bin/game.exe")));
  settle();
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [g] the game's job is stopping, resume runs when it has ended"), 1u);
}

}  // namespace

namespace {

// The host's events of one kind: "<gameSlug> <status>[ <errorCode>]".
struct HostEvents {
  std::vector<std::string> lines;
  void listen(const std::string& kind) {
    LauncherController::instance().SetLauncherCallback([this, kind](const char* event, const char* payload) {
      if (std::string(event) != kind) return;
      const json p = json::parse(payload);
      const std::string code = p["errorCode"];
      lines.push_back(p["gameSlug"].get<std::string>() + " " + p["status"].get<std::string>() +
                      (code.empty() ? "" : " " + code));
    });
  }
  // The game's last status that ends a job, with its code; "" if none.
  std::string final(const std::string& slug) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->rfind(slug + " ", 0) != 0) continue;
      const std::string rest = it->substr(slug.size() + 1);
      const std::string status = rest.substr(0, rest.find(' '));
      if (status == "success" || status == "failed" || status == "cancelled") return rest;
    }
    return "";
  }
};

void BuildContent(nr::test::TempEnv& env, const std::string& src, const std::string& branch, const std::string& password,
                  const std::string& version) {
  std::string err;
  ASSERT_TRUE(lattix::buildContentTree(nr::test::chunkContent(env.path(src), env.path("cdn"), branch, password, version), &err))
      << err;
}

// The launcher was killed midway: after the restart no job is known, and a
// resume goes on with what the record says was under way, a pre-download as
// a pre-download and an install as an install, each in its own folder; a
// game whose record has nothing under way is told so.
TEST_F(Control, AResumeAfterARestartGoesOnWithTheRecordsJobOrSaysThereIsNone) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  server.serveFolder("/cdn/", env.makeDir("cdn"));
  const std::string v1 = nr::test::randomBytes(300 << 10, 1);
  env.writeFile("v1/bin/game.exe", v1);
  env.writeFile("v2/bin/game.exe", nr::test::randomBytes(300 << 10, 2));
  BuildContent(env, "v1", "main", "pw", "1.0.0");
  BuildContent(env, "v2", "pre", "ppw", "2.0.0");
  const std::string pre = env.makeDir("games/pre");
  env.writeFile("games/pre/bin/game.exe", v1);
  env.writeFile("games/pre/config.ini", "[General]\ngame_version=1.0.0\n");
  const std::string inst = env.makeDir("games/inst");
  Nerith::Common::KVStore store = Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true);
  const json chunk = {{"lattixMode", "chunk"}};
  store.setString("p", json{{"gameSlug", "p"},
                            {"persistentInstallPath", pre},
                            {"gameInstallStatus", chunk},
                            {"predownload_tag", "pre"},
                            {"predownloadChunkGameVersionModel", {{"latestVersion", "2.0.0"}}}}
                           .dump());
  store.setString("i", json{{"gameSlug", "i"}, {"persistentInstallPath", inst}, {"gameInstallStatus", chunk},
                            {"downloading", true}}
                           .dump());
  controller();  // its start sets the engine up; the test's server goes over that
  nr::test::trustPlainHttp(server);
  ASSERT_TRUE(LattixExporter::Instance()->Init(
      "", QString::fromStdString(R"({"server": ")" + server.baseUrl() + R"(/cdn", "progress_interval_ms": 20, "retries": 0})"),
      0, 0));
  DataCenterGameInfo info;
  info.chunkPackageId = "pkg1";
  info.chunkBranch = "main";
  info.chunkPassword = "pw";
  info.preDownloadChunkBranch = "pre";
  info.preDownloadChunkPassword = "ppw";
  for (const char* slug : {"p", "i"}) DataCenter::GetDataCenterByGame(slug)->SetGameInfo(info);

  HostEvents events;
  events.listen("updateDownloadStatus");
  // Nothing runs: a pause has nothing to stop, and says so.
  controller().PauseDownload(R"({"gameSlug":"n"})");
  EXPECT_EQ(events.lines, std::vector<std::string>{"n failed 20205-0-0"});
  for (const char* slug : {"p", "i", "n"})
    controller().ResumeDownload(json({{"gameSlug", slug}}).dump().c_str());
  EXPECT_EQ(std::count(events.lines.begin(), events.lines.end(), "n failed 20205-0-0"), 2) << "told at once";
  ASSERT_TRUE(nr::test::waitUntil([&] { return !events.final("p").empty() && !events.final("i").empty(); }, 60000));
  LauncherController::instance().SetLauncherCallback(nullptr);
  EXPECT_EQ(events.final("p"), "success");
  EXPECT_EQ(events.final("i"), "success");
  DataCenter* p = DataCenter::GetDataCenterByGame("p");
  EXPECT_EQ(p->GetPredownloadTag(), "regular") << "the pre-download is done";
  EXPECT_EQ(p->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_EQ(nr::test::readFile(pre + "/bin/game.exe"), v1) << "the installed game stays playable";
  EXPECT_EQ(nr::test::readFile(inst + "/bin/game.exe"), v1);
  EXPECT_FALSE(DataCenter::GetDataCenterByGame("i")->IsDownloading());
  settle();
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [p] no job since the start, the record's pre-download goes on in " + pre), 1u);
  EXPECT_EQ(count(lines, " [i] no job since the start, the record's download goes on in " + inst), 1u);
  EXPECT_GE(count(lines, "[p][pre][continue]"), 1u);
  EXPECT_GE(count(lines, "[i][continue]"), 1u);
  EXPECT_EQ(count(lines, " [n] nothing to resume"), 1u);
  EXPECT_EQ(count(lines, " [n] nothing to pause"), 1u);
}

// A helper program runs as the game from its folder: no request that would
// write the game's files goes on (the host hears 20204), a pre-download
// does; once the game has ended the update runs.
TEST_F(Control, NoJobWritesTheGamesFilesWhileItRuns) {
  configureWith(false);
  const std::string exe = launch_test::uniqueImageName("RunningGame");
  controller().SetGameIdMap(
      json({{"games", json::array({{{"gameSlug", "g"}, {"gameId", "id-g"}, {"gameExeName", exe}}})}}).dump().c_str());
  settle();
  const std::string folder = env.makeDir("games/g");
  const std::string program = launch_test::installGame(folder, exe);
  env.writeFile("games/g/data.pak", "installed");
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  ASSERT_TRUE(center->SetInstallPath(QString::fromStdString(folder), true));
  center->SetDownloading(true);  // a resume finds the record's install under way
  const std::map<std::string, std::string> before = nr::test::fileTree(folder);
  const std::string transaction = center->GetGameInstallRecord().download_transaction_no;
  auto game = launch_test::startGame(program);
  ASSERT_TRUE(nr::test::waitUntil([&] { return ProcessOperator::CheckProcessStatus(QString::fromStdString(exe)) == 1; }));

  std::vector<std::string> refused;
  LauncherController::instance().SetLauncherCallback([&](const char* event, const char* payload) {
    const std::string name(event);
    if (name != "updateDownloadStatus" && name != "updatePluginDownloadStatus") return;
    const json p = json::parse(payload);
    if (p["errorCode"] == "20204-0-0") refused.push_back(name);
  });
  const std::string update = json({{"gameSlug", "g"}, {"path", folder}}).dump();
  const std::string plugin = json({{"gameSlug", "g"}, {"path", folder}, {"isPlugin", true}}).dump();
  controller().StartDownload(update.c_str());
  controller().StartDownload(plugin.c_str());
  controller().ResumeDownload(update.c_str());
  controller().RepairGame(update.c_str());
  controller().RepairPlugin(update.c_str());
  EXPECT_EQ(refused, (std::vector<std::string>{"updateDownloadStatus", "updatePluginDownloadStatus",
                                               "updateDownloadStatus", "updateDownloadStatus",
                                               "updatePluginDownloadStatus"}));
  EXPECT_EQ(nr::test::fileTree(folder), before);
  EXPECT_EQ(center->GetGameInstallRecord().download_transaction_no, transaction);
  EXPECT_FALSE(center->IsJobRunning());
  // A pre-download leaves the installed game as it is.
  refused.clear();
  controller().StartDownload(json({{"gameSlug", "g"}, {"path", folder}, {"isPreDownload", true}}).dump().c_str());
  EXPECT_TRUE(refused.empty());
  settle();

  game->kill();
  ASSERT_TRUE(game->waitForFinished(10000));
  ASSERT_TRUE(nr::test::waitUntil([&] { return ProcessOperator::CheckProcessStatus(QString::fromStdString(exe)) == 0; }));
  refused.clear();
  controller().StartDownload(update.c_str());
  EXPECT_TRUE(refused.empty());
  EXPECT_NE(center->GetGameInstallRecord().download_transaction_no, transaction) << "the update started";
  settle();
  LauncherController::instance().SetLauncherCallback(nullptr);
}

// An uninstall waits for the game's stopping job. It fixed its folder at its
// start: a start that comes during the wait is held until the uninstall
// has answered (then it runs), a second uninstall answers "in progress" and
// does nothing, and the folder the start asks for is never removed.
TEST_F(Control, AnUninstallDecidesWhatItRemovesWhenItStarts) {
  configureWith(false);
  nr::test::LogLines log(env.makeDir("logs"));
  knowGames({"g"});
  settle();
  const std::string folder = env.makeDir("games/g");
  env.writeFile("games/g/game.7z_tmp", "part");
  const std::string later = env.path("games/later");
  DataCenter* center = DataCenter::GetDataCenterByGame("g");
  ASSERT_TRUE(center->SetInstallPath(QString::fromStdString(folder), true));
  center->SetJobRunning(true);
  center->SetJobStopping(true);

  // Run by the uninstall's wait, in this order.
  std::string inner;
  bool laterExistedInTheWait = true;
  const std::string start = json({{"gameSlug", "g"}, {"path", later}}).dump();
  Nerith::Common::AsyncTask::PostMainTask([&] { controller().StartDownload(start.c_str()); });
  Nerith::Common::AsyncTask::PostMainTask([&] { inner = controller().UninstallGame(R"({"gameSlug":"g"})"); });
  Nerith::Common::AsyncTask::PostMainTask([&] {
    laterExistedInTheWait = std::filesystem::exists(later);
    EndJob("g");
  });
  EXPECT_EQ(controller().UninstallGame(R"({"gameSlug":"g"})"),
            R"({"errorCode":"0-0-0","gameSlug":"g","result":"success"})");
  EXPECT_EQ(inner, R"({"errorCode":"20107-0-0","gameSlug":"g","result":"in progress"})");
  EXPECT_FALSE(laterExistedInTheWait) << "the start waited for the answer";
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the folder of the uninstall's start is gone";
  EXPECT_FALSE(std::filesystem::exists(later));
  // Then the held start runs, after the game was reset.
  settle();
  EXPECT_TRUE(std::filesystem::is_directory(later));
  EXPECT_EQ(center->GetInstallPath().toStdString(), later);
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [g] the game's uninstall runs, start runs when it has answered"), 1u);
  EXPECT_EQ(count(lines, " [g] the game's uninstall runs already"), 1u);
  EXPECT_EQ(count(lines, "[LauncherController::StartDownload] " + start), 2u) << "once held, once run";
}

}  // namespace
