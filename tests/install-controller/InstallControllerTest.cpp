// The per-game install controller: its managers and job table, the chunk
// version and size results, and whole jobs driven through it against a
// loopback content server, with the voice move, the desktop shortcut and the
// downloading reports checked.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>
#include <string>
#include <vector>

#include "../http/LogLines.h"
#include "../package-manager/PackageFixture.h"
#include "Common/KVStore.h"
#include "Control/InstallPkgController.h"
#include "DataCenter/DataCenter.h"
#include "Files/GameConfigIni.h"
#include "Manager/ChunkInstallPkgManager.h"
#include "Manager/InstallPkgManager.h"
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
using nr::test::fileTree;

// Fixture for one game, "g1": a store with its installed record, a content folder served over
// loopback, the chunk engine pointed at that server, and a controller whose statuses are
// collected. Tests change the data center or the served content and then run jobs.
class Controller : public report::ReportTest {
 protected:
  void SetUp() override {
    // Data centers live as long as the process.
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure();
    desktop = env.makeDir("home/Desktop");
    // The server has to run before the engine's Init() below, because its base URL goes into the
    // engine's configuration.
    ASSERT_TRUE(server.start());
    // Build() writes into this same folder, so a test can add another branch later and the server
    // offers it without a new route.
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
    ASSERT_TRUE(LattixExporter::Instance()->Init(
        "", QString::fromStdString("{\"server\": \"" + server.baseUrl() + "/cdn\", \"progress_interval_ms\": 20, \"retries\": 0}"), 0, 0));
    env.writeFile("src/bin/game.exe", nr::test::randomBytes(300 << 10, 1));
    env.writeFile("src/data/a.txt", "alpha\n");
    Build("src", "main", "pw", "1.0.0");

    // Installed record: voice packs listed in voice.txt, the executable's name.
    game = env.makeDir("game");
    env.writeFile("game/voice.txt", "Japanese\n");
    Store().setString("g1", json{{"gameSlug", "g1"},
                                 {"persistentInstallPath", game},
                                 {"isCreateShortcut", true},
                                 {"gameShortcutName", "Game One"},
                                 {"gameInstallStatus", {{"voicePkgConfigPath", "voice.txt"}, {"gameExeName", "bin/game.exe"}}}}
                                .dump());
    dc = DataCenter::GetDataCenterByGame("g1");
    DataCenterGameInfo info;
    info.chunkPackageId = "pkg1";
    info.chunkBranch = "main";
    info.chunkPassword = "pw";
    info.voiceResDir = "Audio/res";
    info.voiceCacheDir = "Audio/cache";
    info.voiceScanDir = "Audio/scan";
    dc->SetGameInfo(info);

    controller = std::make_unique<InstallPkgController>("g1");
    // 600000 ms is ten minutes, far beyond the longest wait of 30 seconds. The timer therefore
    // adds no reports, and the tests can count exactly the first and the final one.
    controller->SetReportIntervalMs(600000);
    // The lambda writes into statuses, which is declared after controller and so would be
    // destroyed before it. TearDown() resets the controller first, which keeps late signals away
    // from a dead vector.
    QObject::connect(controller.get(), &InstallPkgController::updateDownloadStatus,
                     [this](DownloadStatus s) { statuses.push_back(s); });
  }
  void TearDown() override {
    // The controller goes before the store is closed, and its managers go with it as its QObject
    // children. After a skipped SetUp() the pointer is still null and reset() does nothing.
    controller.reset();
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  // Turns the source folder into a content tree for one branch, password and version. It returns
  // void because ASSERT_TRUE needs that; a failure ends this helper but not its caller.
  void Build(const std::string& src, const std::string& branch, const std::string& password, const std::string& version) {
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(
        nr::test::chunkContent(env.path(src), env.path("cdn"), branch, password, version, 64 << 10), &err))
        << err;
  }
  Nerith::Common::KVStore Store() const { return Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true); }
  InstallPkgParams Job(int type, int packageType) const {
    InstallPkgParams p;
    p.gameSlug = "g1";
    p.type = type;
    p.packageType = packageType;
    // The flag follows the package type and not the job type, so a test that wants any other mix
    // has to set it itself.
    p.isPreDownload = packageType == InstallPkgParams::kChunkPreDownloadManager;
    return p;
  }
  // Adds and starts a job, and waits for its final status.
  DownloadStatus RunJob(const InstallPkgParams& p) {
    // A final status left from an earlier run would end the wait below at once, before the new job
    // has done anything.
    statuses.clear();
    controller->Add(p);
    const bool no = false;
    controller->Start("g1", &no);
    // The emptiness check must come first, since back() on an empty vector is undefined. On a
    // timeout the test is marked failed, and the caller gets the last status seen or a default
    // one.
    EXPECT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 30000));
    return statuses.empty() ? DownloadStatus() : statuses.back();
  }
  // Returns the bodies of the recorded log uploads with this action name. Records add up over a
  // test, so a count covers everything since its start and not just the last job.
  std::vector<json> Events(const std::string& name) const {
    std::vector<json> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json log = json::parse(text)["uploadContent"]["logInfo"];
      if (log["action_name"] == name) out.push_back(log["c_body"]);
    }
    return out;
  }
  // The name comes from gameShortcutName in the installed record, and the folder is the desktop
  // made in SetUp().
  std::string Link() const { return desktop + "/Game One.lnk"; }

  nr::test::HttpTestServer server;
  DataCenter* dc = nullptr;
  std::string game, desktop;
  std::unique_ptr<InstallPkgController> controller;
  std::vector<DownloadStatus> statuses;
};

TEST_F(Controller, ManagersByPackageTypeAndTheJobTable) {
  const bool no = false;
  // A start without a job says so.
  controller->Start("g1", &no);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].gameSlug, "g1");
  EXPECT_EQ(statuses[0].status, "failed");
  // The same code comes back further down for a job that has no manager: Start() treats both cases
  // as having no job.
  EXPECT_EQ(statuses[0].errorCode, "20205-0-0");
  controller->StopDownload("g1");
  // With no job there is nothing to stop, which is reported as true, just as for an idle manager.
  EXPECT_TRUE(controller->StopPreDownload("g1"));
  EXPECT_EQ(controller->GetContext("g1"), nullptr);

  BaseInstallPkgManager* chunk = controller->GetInstallPkgManagerByType(2);
  ASSERT_NE(dynamic_cast<ChunkInstallPkgManager*>(chunk), nullptr);
  // Both casts are needed: the first would also accept a class derived from the chunk manager, and
  // this one rules out the pre-download manager.
  EXPECT_EQ(dynamic_cast<PredownloadChunkInstallPkgManager*>(chunk), nullptr);
  // The QObject parent makes the controller the owner, so callers must not delete a manager they
  // were given.
  EXPECT_EQ(chunk->parent(), controller.get());
  EXPECT_EQ(controller->GetInstallPkgManagerByType(2), chunk) << "made once";
  EXPECT_NE(dynamic_cast<PredownloadChunkInstallPkgManager*>(controller->GetInstallPkgManagerByType(4)), nullptr);
  BaseInstallPkgManager* package = controller->GetInstallPkgManagerByType(1);
  EXPECT_NE(dynamic_cast<InstallPkgManager*>(package), nullptr);
  EXPECT_NE(dynamic_cast<InstallPkgManager*>(controller->GetInstallPkgManagerByType(3)), nullptr);
  EXPECT_NE(controller->GetInstallPkgManagerByType(3), package) << "one manager per package type";
  // The values just outside the supported range of 1 to 4, and a negative one, give null instead
  // of a default manager.
  for (int type : {0, 5, -1}) EXPECT_EQ(controller->GetInstallPkgManagerByType(type), nullptr) << type;

  // Refused jobs leave the table as it was.
  controller->Add(Job(-1, 2));
  controller->Add(Job(0, -1));
  EXPECT_EQ(controller->GetContext("g1"), nullptr);

  // An unsupported package type is stored without a manager.
  controller->Add(Job(0, 7));
  ASSERT_NE(controller->GetContext("g1"), nullptr);
  EXPECT_EQ(controller->GetContext("g1")->GetManager(), nullptr);
  controller->Start("g1", &no);
  ASSERT_EQ(statuses.size(), 2u) << "a job without a manager is none";
  EXPECT_EQ(statuses[1].errorCode, "20205-0-0");
  EXPECT_TRUE(controller->StopPreDownload("g1"));

  // A second Add keeps the stored context, its last status and timer.
  controller->Add(Job(InstallPkgParams::kUpdate, 2));
  InstallPkgContext* context = controller->GetContext("g1");
  EXPECT_EQ(context->GetManager(), chunk);
  DownloadStatus s;
  s.gameSlug = "g1";
  s.status = "progressing";
  // Called directly in place of a manager's signal. The status is stored in the game's context and
  // also passed on to listeners.
  controller->onUpdateDownloadStatus(s);
  // No Start() ran for this job, so the timer is started by hand to see whether the next Add()
  // leaves it alone.
  controller->GetContext("g1")->ReportTimer()->start();
  controller->Add(Job(InstallPkgParams::kPreDownload, 4));
  // The stored entry is assigned to and not replaced, so a context pointer taken earlier stays
  // valid across Add().
  EXPECT_EQ(controller->GetContext("g1"), context);
  EXPECT_EQ(context->GetManager(), controller->GetInstallPkgManagerByType(4));
  EXPECT_EQ(context->GetType(), InstallPkgParams::kPreDownload);
  EXPECT_EQ(context->GetLastStatus().status, "progressing");
  EXPECT_TRUE(context->IsReportTimerActive());
  ASSERT_EQ(statuses.size(), 3u) << "every status is passed on";
  EXPECT_EQ(statuses[2].status, "progressing");
}

TEST_F(Controller, SizeResultsGetTheMarginAndAlwaysNotify) {
  QSignalSpy main(controller.get(), &InstallPkgController::onUpdateChunkSizeStatus);
  QSignalSpy pre(controller.get(), &InstallPkgController::onUpdateChunkPreDownloadSizeStatus);
  // Each size is handled on its own: the negative download size is stored as 0 without a margin,
  // while the 100 next to it gets the margin added.
  controller->onChunkTotalSizeFinished("g1", 0, "0-0-0", -1, 100);
  EXPECT_EQ(dc->GetChunkSize().downloadSize, 0);
  EXPECT_EQ(dc->GetChunkSize().downloadUncompressedSize, 100 + InstallPkgController::kChunkSizeMargin);
  // An error result must not overwrite good sizes: 7 and 8 are dropped and 100 plus the margin
  // stays. The signal still goes out, so a waiting listener learns of the failure.
  controller->onChunkTotalSizeFinished("g1", 5, "9005-0-0", 7, 8);
  EXPECT_EQ(dc->GetChunkSize().downloadUncompressedSize, 100 + InstallPkgController::kChunkSizeMargin);
  controller->onChunkTotalSizeFinishedPredownload("g1", 0, "0-0-0", 10, 20);
  EXPECT_EQ(dc->GetPreDownloadChunkSize().downloadSize, 10 + InstallPkgController::kChunkSizeMargin);
  EXPECT_EQ(dc->GetPreDownloadChunkSize().downloadUncompressedSize, 20 + InstallPkgController::kChunkSizeMargin);
  ASSERT_EQ(main.count(), 2);
  EXPECT_EQ(main[1], (QList<QVariant>{"g1", "9005-0-0", true}));
  // Main and pre-download results have separate signals and separate stored sizes; the two main
  // calls above did not reach this spy.
  ASSERT_EQ(pre.count(), 1);
  EXPECT_EQ(pre[0], (QList<QVariant>{"g1", "0-0-0", true}));

  // Through the engine: the sizes of what is still missing, plus the margin.
  controller->FetchChunkSize();
  ASSERT_TRUE(nr::test::waitUntil([&] { return main.count() == 3; }, 30000));
  EXPECT_EQ(main[2][1].toString(), "0-0-0");
  // Strictly greater than the margin means that the engine found bytes to download: the game
  // folder holds little more than voice.txt at this point.
  EXPECT_GT(dc->GetChunkSize().downloadSize, InstallPkgController::kChunkSizeMargin);
}

TEST_F(Controller, VersionWithAPreDownloadBranchWaitsForItsAnswer) {
  QSignalSpy ready(controller.get(), &InstallPkgController::onUpdateChunkVersionStatus);
  QSignalSpy check(controller.get(), &InstallPkgController::onChunkCheckUpdate);
  // An error is passed on at once.
  controller->onChunkVersionFinished("g1", 1, "9001-0-0", "", "");
  ASSERT_EQ(check.count(), 1);
  EXPECT_EQ(ready[0][1].toString(), "9001-0-0");

  // No pre-download branch: ready now.
  controller->FetchChunkVersion();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ready.count() == 2; }, 30000));
  EXPECT_EQ(check.count(), 2);
  EXPECT_EQ(check[1][3].toString(), "1.0.0");
  EXPECT_TRUE(dc->IsChunkVersionReady());

  // With one, the answer comes after the pre-download manager's query.
  env.writeFile("src2/bin/game.exe", "next");
  // The second branch has its own password and version. It must exist on the server before the
  // data center names it and the next fetch asks for it.
  Build("src2", "pre", "ppw", "2.0.0");
  DataCenterGameInfo info = dc->GetGameInfo();
  info.preDownloadChunkBranch = "pre";
  info.preDownloadChunkPassword = "ppw";
  dc->SetGameInfo(info);
  controller->FetchChunkVersion();
  // The flag was true after the previous fetch. It has to be false while the new queries are open,
  // or a reader would take the old answer for the new one.
  EXPECT_FALSE(dc->IsChunkVersionReady());
  ASSERT_TRUE(nr::test::waitUntil([&] { return ready.count() == 3; }, 30000));
  EXPECT_EQ(check.count(), 2) << "no check-update signal on the pre-download path";
  EXPECT_TRUE(dc->IsChunkVersionReady());
  // The two versions are kept apart: the pre-download answer of 2.0.0 must not replace the main
  // branch's 1.0.0.
  EXPECT_EQ(dc->GetPreDownloadChunkGameVersion().latestVersion, "2.0.0");
  EXPECT_EQ(dc->GetChunkGameVersion().latestVersion, "1.0.0");
}

TEST_F(Controller, ChunkInstallMovesVoicesCreatesTheShortcutAndReports) {
  env.writeFile("game/Audio/res/x", "r");
  env.writeFile("game/Audio/cache/Japanese/ja.pak", "ja");
  // The voice pack's own list names it: a previous install wrote it.
  env.writeFile("game/Audio_Japanese_pkg_manifest",
                R"({"remoteName":"Audio/cache/Japanese/ja.pak","md5":")" + std::string(32, 'a') + "\"}\n");
  env.makeDir("game/Audio/scan");
  QSignalSpy chunkDone(controller.get(), &InstallPkgController::onUpdateChunkVersionStatus);

  const DownloadStatus last = RunJob(Job(InstallPkgParams::kInstall, 2));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  // The folder name Japanese matches the line in voice.txt. The pack is moved and not copied, so
  // it must also be gone from the cache folder.
  EXPECT_TRUE(fs::exists(game + "/Audio/scan/Japanese/ja.pak"));
  EXPECT_FALSE(fs::exists(game + "/Audio/cache/Japanese"));
  EXPECT_TRUE(fs::exists(game + "/bin/game.exe"));
  // Only bin is compared, because the game folder also holds the voice files and the lists that
  // are not part of the source tree.
  EXPECT_EQ(fileTree(game + "/bin"), fileTree(env.path("src/bin")));
  EXPECT_TRUE(fs::exists(Link()));
  ASSERT_EQ(chunkDone.count(), 1);
  // The end of the chunk job is announced through the version signal too, here with two arguments,
  // the game and the code.
  EXPECT_EQ(chunkDone[0], (QList<QVariant>{"g1", "0-0-0"}));
  // Downloading reports: the first status and the final one.
  const auto reports = Events("qlt_game_downloading");
  // One report for the first status and one for the final one. The ten-minute interval from
  // SetUp() keeps the timer from adding more.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(controller->GetContext("g1")->IsReportTimerActive());

  // A repair right after: the voices are in place, nothing moves again, and
  // a failure creates no shortcut.
  fs::remove(Link());
  env.writeFile("game/Audio/cache/Japanese/other.pak", "ja2");
  DataCenterGameInfo info = dc->GetGameInfo();
  // With the wrong password the repair cannot read the content and ends as "failed", which is the
  // status wanted here.
  info.chunkPassword = "wrong";
  dc->SetGameInfo(info);
  EXPECT_EQ(RunJob(Job(InstallPkgParams::kRepair, 2)).status, "failed");
  EXPECT_TRUE(fs::exists(game + "/Audio/cache/Japanese/other.pak"));
  EXPECT_FALSE(fs::exists(game + "/Audio/scan/Japanese/other.pak"));
  EXPECT_FALSE(fs::exists(Link()));
}

TEST_F(Controller, ShortcutOnlyAfterTheSuccessOfAGameJob) {
  env.writeFile("game/bin/game.exe", "MZ");
  struct Case {
    const char* name;
    const char* status;
    bool plugin, preDownload, stored;
    bool link;
  };
  // Each of the first four rows differs from the last one in a single input: the status, the
  // plug-in flag, the pre-download flag or the stored wish. A missing link can then be put down to
  // that one condition.
  const Case cases[] = {
      {"failed", "failed", false, false, true, false},
      {"plug-in", "success", true, false, true, false},
      {"pre-download", "success", false, true, true, false},
      {"not asked for", "success", false, false, false, false},
      {"game job", "success", false, false, true, true},
  };
  for (const Case& c : cases) {
    // Clears the link of an earlier row; removing a path that does not exist is no error.
    fs::remove(Link());
    dc->SetCreateShortcut(c.stored, "Game One");
    InstallPkgParams p = Job(0, 2);
    p.isPlugin = c.plugin;
    p.isPreDownload = c.preDownload;
    // None of these jobs is ever started, so no running job makes the controller refuse the next
    // Add().
    controller->Add(p);
    DownloadStatus s;
    s.gameSlug = "g1";
    s.status = c.status;
    // The final status is handed in directly. The link must exist as soon as this call returns,
    // because the check follows without an event loop.
    controller->onUpdateDownloadStatus(s);
    EXPECT_EQ(fs::exists(Link()), c.link) << c.name;
  }
  EXPECT_EQ(statuses.size(), 5u);
}

TEST_F(Controller, PreDownloadJobAndStopPreDownload) {
  env.writeFile("src2/bin/game.exe", nr::test::randomBytes(200 << 10, 3));
  Build("src2", "pre", "ppw", "2.0.0");
  DataCenterGameInfo info = dc->GetGameInfo();
  info.preDownloadChunkBranch = "pre";
  info.preDownloadChunkPassword = "ppw";
  dc->SetGameInfo(info);
  // Marks 1.0.0 as the installed version. The check after the job shows that fetching 2.0.0 ahead
  // of time leaves this entry alone.
  env.writeFile("game/config.ini", "[General]\ngame_version=1.0.0\n");

  QSignalSpy progressSpy(controller.get(), &InstallPkgController::onUpdateChunkVersionStatus);
  const DownloadStatus last = RunJob(Job(InstallPkgParams::kPreDownload, 4));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(last.type, "pre_download");
  EXPECT_EQ(dc->GetPredownloadTag(), "regular");
  EXPECT_FALSE(fs::exists(Link())) << "no shortcut for a pre-download";
  EXPECT_EQ(progressSpy.count(), 1);
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");

  // Stopping a running pre-download.
  nr::test::HttpRoute hang;
  // Chunk requests now get no answer, so the next run cannot finish by itself and is still active
  // when it is stopped.
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  // Drops the chunk folder of the first run, so that the second one has to ask the server again
  // and meets the hanging route.
  fs::remove_all(game + "/chunk");
  statuses.clear();
  const bool no = false;
  // The stored job is started again without a new Add(); a finished run leaves its context usable.
  controller->Start("g1", &no);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty(); }, 10000));
  // False says that a running pre-download was told to stop. The timer is off at once, but the
  // "cancelled" status only arrives later through the event loop.
  EXPECT_FALSE(controller->StopPreDownload("g1"));
  EXPECT_FALSE(controller->GetContext("g1")->IsReportTimerActive());
  ASSERT_TRUE(nr::test::waitUntil([&] { return statuses.back().IsFinal(); }, 10000));
  EXPECT_EQ(statuses.back().status, "cancelled");
  EXPECT_TRUE(controller->StopPreDownload("g1")) << "nothing runs now";
}

TEST_F(Controller, PackageInstallThroughTheControllerCreatesTheShortcut) {
  pkgtest::WriteTree(env, "pkg", nr::test::fileTree(env.path("src")));
  // The archive is written into the served folder, and the URL passed next to it must lead to that
  // same file.
  const json pkg = pkgtest::PackFolder(env, "pkg", env.path("cdn") + "/game_1.0.0.7z",
                                       server.baseUrl() + "/cdn/game_1.0.0.7z");
  // The model has to be in place first, since the packages, the latest version and the resource
  // list URL below are all read from the data center.
  dc->UpdateGameModel(QByteArray::fromStdString(
      json{{"main", {{"major", {{"version", "1.0.0"}, {"res_list_url", server.baseUrl() + "/cdn/res"}, {"game_pkgs", {pkg}}}}}}}
          .dump()));
  dc->SetInstallType(DataCenter::kInstall, {});
  env.writeFile("game/Audio/res/x", "r");
  env.writeFile("game/Audio/cache/Japanese/ja.pak", "ja");

  InstallPkgParams p = Job(InstallPkgParams::kInstall, InstallPkgParams::kPackageManager);
  p.packages = dc->GetInstallPkgModel();
  p.installPath = QString::fromStdString(game);
  p.latestVersion = dc->GetLatestGameVersion();
  p.resListUrl = dc->GetResListUrl();
  const DownloadStatus last = RunJob(p);
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(last.downloadMode, "file");
  // The names left out are those that exist in the game folder but not in the source tree.
  // Everything else must match the source exactly, so a stray leftover would fail here.
  EXPECT_EQ(fileTree(game, {"config.ini", "Audio", "voice.txt", "pkg_manifest", ".nr-package"}), fileTree(env.path("src")));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_TRUE(fs::exists(Link()));
  EXPECT_TRUE(fs::exists(game + "/Audio/cache/Japanese/ja.pak")) << "package jobs move no voice folders";
  EXPECT_EQ(Events("qlt_game_package_download_end").size(), 1u);
  EXPECT_FALSE(controller->GetContext("g1")->IsReportTimerActive());
}

// A job that runs owns its parameters to its end: a second Add for the game
// (a repair asked for during an install) is refused and changes nothing.
TEST_F(Controller, AddWhileTheGamesJobRunsIsRefused) {
  // Hanging chunk requests keep the install running for as long as the test needs, until
  // StopDownload() ends it.
  nr::test::HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  statuses.clear();
  controller->Add(Job(InstallPkgParams::kInstall, InstallPkgParams::kChunkManager));
  const bool no = false;
  controller->Start("g1", &no);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty(); }, 10000));
  EXPECT_TRUE(dc->IsJobRunning());
  BaseInstallPkgManager* running = controller->GetContext("g1")->GetManager();
  ASSERT_NE(running, nullptr);

  // Logging to this folder starts just before the refused call, so the lines found below belong to
  // that call.
  nr::test::LogLines log(env.makeDir("logs"));
  InstallPkgParams repair = Job(InstallPkgParams::kRepair, InstallPkgParams::kPackageManager);
  repair.packages.pkgList.append(DownloadFileModel());
  controller->Add(repair);
  const auto refused = log.closeAndFind({"[g1] a job is running, refused to add type: 3", "[warn"});
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_EQ(controller->GetContext("g1")->GetManager(), running);
  EXPECT_EQ(controller->GetContext("g1")->GetType(), InstallPkgParams::kInstall);
  EXPECT_EQ(controller->GetContext("g1")->GetPackageType(), InstallPkgParams::kChunkManager);
  // The manager's own parameters are checked as well: a refused Add() must not reach Init(), which
  // would change the job under the running download.
  EXPECT_EQ(running->GetParams().type, InstallPkgParams::kInstall);

  controller->StopDownload("g1");
  // Stopping is asynchronous, and the job counts as running until its final status is in. An Add()
  // right after StopDownload() could still be refused.
  ASSERT_TRUE(nr::test::waitUntil([&] { return statuses.back().IsFinal(); }, 10000));
  EXPECT_EQ(statuses.back().status, "cancelled");
  EXPECT_EQ(statuses.back().type, "install");
  EXPECT_FALSE(dc->IsJobRunning());
  // Once it ended, the next Add takes its place.
  controller->Add(Job(InstallPkgParams::kUpdate, InstallPkgParams::kChunkManager));
  EXPECT_EQ(controller->GetContext("g1")->GetType(), InstallPkgParams::kUpdate);
}

}  // namespace
