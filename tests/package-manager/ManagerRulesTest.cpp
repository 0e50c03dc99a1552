// The package-mode install manager's rules, with stand-in stages that the
// test ends by hand: queues, status mapping, the finish rules, stop and
// resume, the plug-in bands, and the hand-over and clean-up helpers.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <cstdio>
#include <memory>

#include "Manager/InstallPkgManager.h"
#include "Manager/InstallServiceVerify.h"
#include "PackageFixture.h"

namespace {

using Nerith::Launcher::DownloadStatus;
using pkgtest::json;
using Status = InstallService::Status;

// A stage that does nothing until the test reports for it or ends it.
class FakeStage : public InstallService {
 public:
  FakeStage(int kind, const QString& slug) : InstallService(nullptr, slug), kind(kind) {}
  // Only a flag is set, so the manager sits in this stage until the test calls End.
  void Start() override { started = true; }
  // Records the request and nothing more. The job is not over until the test also ends the stage,
  // normally with cancelled.
  void Stop() override { stopped = true; }
  // The manager reacts before this returns: by then it has sent a final status or made the next
  // stage. A test can therefore check kinds and statuses on the next line without an event loop.
  void End(Status s, const char* code) { onResult(s, QString::fromLatin1(code)); }
  // The tag tells the manager which step of a download stage is reporting: 0 downloading, 1
  // checking, 2 unzipping, 3 merging. Check stages have no such steps and use Report.
  void Report2(int tag, double pct, qint64 done = 0, qint64 total = 0) {
    ServiceInfo i;
    i.tag = tag;
    i.percent = pct;
    i.processedBytes = done;
    i.totalBytes = total;
    emit progress2(i);
  }
  void Report(double pct) {
    ServiceInfo i;
    i.percent = pct;
    emit progress(i);
  }
  const InstallServiceParams& Params() const { return params; }
  int kind;
  bool started = false;
  bool stopped = false;
};

// A check stage whose check the test ends: its repair list stays empty.
class FakeVerify : public InstallServiceVerify {
 public:
  FakeVerify(const QString& slug) : InstallServiceVerify(nullptr, slug) {}
  void Start() override {}
  void End(Status s, const char* code) { onResult(s, QString::fromLatin1(code)); }
};

class ManagerRules : public pkgtest::PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    InstallPkgManager::SetStageFactoryForTest([this](int kind, const QString& s) -> InstallService* {
      InstallService* stage = nullptr;
      if (realChecks && (kind == 2 || kind == 5)) return nullptr;
      if (fakeVerify && (kind == 2 || kind == 5))
        stage = new FakeVerify(s);
      else
        stage = new FakeStage(kind, s);
      stages.push_back(stage);
      kinds.push_back(kind);
      return stage;
    });
    manager = std::make_unique<InstallPkgManager>(nullptr, slug);
    QObject::connect(manager.get(), &BaseInstallPkgManager::updateDownloadStatus, [this](DownloadStatus s) {
      // Read inside the callback, so a test learns which version was on record at the moment the
      // final status went out, not what was written afterwards.
      if (s.IsFinal()) versionAtFinal = dc->GetConfigIni()->GetGameVersion().toStdString();
      statuses.push_back(s);
    });
    // Differs from the job's latest version, 2.0.0, so a test that still finds 1.0.0 knows that
    // the job recorded no game version.
    dc->GetConfigIni()->SetGameVersion("1.0.0");
    dc->SetPredownloadTag("");
  }
  void TearDown() override {
    // The manager goes first, while the vectors its callbacks write to and the base fixture are
    // still there.
    manager.reset();
    InstallPkgManager::SetStageFactoryForTest(nullptr);
    PackageTest::TearDown();
  }
  // A package file already downloaded (into the game folder's own
  // downloads folder).
  DownloadFileModel Local(const std::string& name, const char* id = "game", int kind = 1,
                          const char* version = "") {
    env.writeFile("game/.nr-package/downloads/" + name, "archive " + name);
    DownloadFileModel m;
    m.valid = true;
    m.fileName = QString::fromStdString(name);
    m.url = QString::fromStdString(url(name));
    // The hash is taken from the name, not from the text written above, so these models suit
    // stages that don't verify the archive.
    m.md5 = QString::fromStdString(pkgtest::Md5(name));
    m.type = id;
    m.kind = kind;
    m.version = version;
    m.gameSlug = slug;
    return m;
  }
  InstallPkgParams Job(int type, const QList<DownloadFileModel>& list) {
    InstallPkgParams p;
    p.gameSlug = slug;
    p.type = type;
    p.isPreDownload = type == InstallPkgParams::kPreDownload;
    // Keeps the two fields in step: a pre-download has package type 3, every other job made here
    // has 1.
    p.packageType = p.isPreDownload ? 3 : 1;
    p.packages.gameSlug = slug;
    p.packages.SetPkgList(list);
    p.installPath = QString::fromStdString(game);
    p.latestVersion = "2.0.0";
    p.resListUrl = QString::fromStdString(url("res"));
    return p;
  }
  // The plain call passes false. Only the resume loop in FailuresOfTheDownloadStage passes true.
  void start(bool interrupted = false) {
    const bool flag = interrupted;
    manager->Start(&flag);
  }
  // Gives the newest stage, so it must be called again after each End, which may have made another
  // one. The result is null if that stage is a FakeVerify or has been deleted, and at least one
  // stage must exist.
  FakeStage* fake() const { return dynamic_cast<FakeStage*>(stages.back().data()); }
  const DownloadStatus& last() const { return statuses.back(); }
  bool exists(const std::string& rel) const { return QFileInfo::exists(QString::fromStdString(env.path(rel))); }
  // Counts final statuses, since a job must send exactly one: a second would be as wrong as none.
  int finals() const {
    int n = 0;
    for (const auto& s : statuses) n += s.IsFinal();
    return n;
  }

  // Both switches are read when a stage is made, so set them before start(). If both are on,
  // realChecks wins.
  bool fakeVerify = false;
  bool realChecks = false;
  std::unique_ptr<InstallPkgManager> manager;
  // An entry turns null by itself once its stage is deleted, so old entries never dangle.
  std::vector<QPointer<InstallService>> stages;
  // Stage numbers in the order they were made: 0 fetches the packages, 2 is the first check, 3
  // repairs single files, 4 repairs whole packages, 5 is the final check.
  std::vector<int> kinds;
  std::vector<DownloadStatus> statuses;
  std::string versionAtFinal;
};

TEST_F(ManagerRules, StageQueuesOfTheJobTypes) {
  const DownloadFileModel a = Local("a.zip");
  struct Case {
    int type;
    QList<int> queue;
  };
  // Install and update take the full queue, a repair skips the fetch and begins at the check, type
  // 4 only fetches, and a type with no stages gets an empty queue.
  const Case cases[] = {{0, {0, 2, 3, 4, 5}}, {1, {0, 2, 3, 4, 5}}, {3, {2, 3, 4, 5}}, {4, {0}}, {7, {}}};
  for (const Case& c : cases) {
    manager->Init(Job(c.type, {a}));
    EXPECT_EQ(manager->GetStageQueue(), c.queue) << c.type;
  }
  // A running job refuses a second start.
  manager->Init(Job(0, {a}));
  start();
  start();
  EXPECT_EQ(stages.size(), 1u);
  // An install's fetch gets 2 here, while a pre-download and the single-file repair get 1.
  EXPECT_EQ(fake()->Params().downloadOnly, 2);
  EXPECT_TRUE(manager->IsRunning());
  EXPECT_TRUE(dc->IsDownloading());
}

TEST_F(ManagerRules, InstallEndsAfterACleanFirstCheckWithVersionsAndCleanUp) {
  fakeVerify = true;
  env.writeFile("victim.txt", "outside the game");
  DownloadFileModel outside = Local("x.zip");
  // Seen from the game folder, this name leads to victim.txt beside it. The clean-up deletes the
  // job's package files by name and must not follow this one.
  outside.fileName = "../victim.txt";
  DownloadFileModel tool = Local("tool.zip", "tool", 4, "5.0");
  tool.rootDir = QString::fromStdString(game);
  DownloadFileModel dx = Local("DXSETUP.zip", "dx", 4, "9.0");
  dx.rootDir = QString::fromStdString(game);
  manager->Init(Job(0, {Local("a.zip"), Local("sdk.zip", "sdk", 3, "3.1"), tool, dx, outside}));
  start();
  ASSERT_EQ(kinds, (std::vector<int>{0}));
  EXPECT_EQ(fake()->Params().installTypeName, "download");
  EXPECT_EQ(fake()->Params().resourceType, "game_source");
  EXPECT_EQ(fake()->Params().downloadContinue, "new");
  EXPECT_EQ(fake()->Params().typeName, "install");

  struct Report {
    int tag;
    const char* status;
  };
  for (const Report& r : {Report{0, "progressing"}, Report{1, "verifying"}, Report{2, "unzipping"},
                          Report{3, "merging"}}) {
    // A game job passes the percent through unscaled and turns the byte counts into text: 40 stays
    // 40 and 400 becomes "400". Plug-in jobs scale the percent into bands instead.
    fake()->Report2(r.tag, 40, 400, 1000);
    EXPECT_EQ(last().status, r.status);
    EXPECT_EQ(last().percent, 40);
    EXPECT_EQ(last().processedBytes, "400");
    EXPECT_EQ(last().totalBytes, "1000");
    EXPECT_EQ(last().downloadMode, "file");
    EXPECT_EQ(last().downloadType, "lattix");
  }
  fake()->End(InstallService::success, "0-0-0");
  ASSERT_EQ(kinds, (std::vector<int>{0, 2}));
  // The job is under way until its last stage: a kill during the check
  // never leaves a record that reads as a finished game.
  EXPECT_TRUE(dc->IsDownloading());
  auto* check = dynamic_cast<FakeVerify*>(stages.back().data());
  ASSERT_NE(check, nullptr);
  // A check that follows a download is marked this way; the repair stages of a job started as a
  // repair carry "manu_auto_repair".
  EXPECT_EQ(check->GetParams().repairType, "down_auto_repair");
  EXPECT_EQ(finals(), 0);
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");

  // A first check that succeeds with an empty repair list ends the job at once, so stages 3, 4 and
  // 5 are never made.
  check->End(InstallService::success, "0-0-0");
  ASSERT_EQ(finals(), 1);
  EXPECT_EQ(last().status, "success");
  EXPECT_EQ(last().percent, 100);
  // The code is taken from the check stage itself, so the test compares with that and not with a
  // fixed text.
  EXPECT_EQ(last().errorCode, check->GetErrorCode().toStdString());
  // The version is the switch's to record: stages that staged nothing put
  // no version in place.
  EXPECT_EQ(versionAtFinal, "1.0.0");
  EXPECT_TRUE(manager->GetStageQueue().isEmpty());
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_FALSE(dc->IsDownloading());
  EXPECT_EQ(dc->GetConfigIni()->GetPluginVersion("sdk"), "3.1");
  EXPECT_EQ(dc->GetConfigIni()->GetPluginVersion("tool"), "5.0");
  // This package differs from the tool one only in id, file name and version, yet no version is
  // recorded for it.
  EXPECT_EQ(dc->GetConfigIni()->GetPluginVersion("dx"), "");
  for (const char* name : {"a.zip", "sdk.zip", "tool.zip", "DXSETUP.zip"})
    EXPECT_FALSE(exists(std::string("game/.nr-package/downloads/") + name)) << name;
  EXPECT_TRUE(exists("victim.txt"));
  EXPECT_EQ(kinds.size(), 2u);
  // The check after an install is logged as a repair, with one start and one success, even when
  // nothing had to be repaired.
  EXPECT_EQ(events("qlt_game_repair_start").size(), 1u);
  EXPECT_EQ(events("qlt_game_repair_success").size(), 1u);

  // A late result of the job changes nothing.
  manager->onInstallSrvFinish(InstallService::success, "0-0-0");
  EXPECT_EQ(finals(), 1);
}

TEST_F(ManagerRules, FailuresOfTheDownloadStage) {
  const DownloadFileModel a = Local("a.zip");
  struct Case {
    const char* code;
    double percent;
    const char* processed;
    QList<int> queue;
  };
  // Every case reports 40 percent and 400 bytes before failing, and the code decides what
  // survives. The first keeps both and the queue, the second shows 100 with no bytes and drops the
  // queue, the third shows 0 with no bytes but keeps the queue.
  const Case cases[] = {{"10002-100-0", 40, "400", {0, 2, 3, 4, 5}},
                        {"3004-0-0", 100, "", {}},
                        // The failed download stays queued first: a resume fetches again.
                        {"8002-200-0", 0, "", {0, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    statuses.clear();
    // Init builds the queue afresh, which matters after the second case has left it empty.
    manager->Init(Job(0, {a}));
    start();
    fake()->Report2(0, 40, 400, 1000);
    fake()->End(InstallService::failed, c.code);
    ASSERT_EQ(finals(), 1) << c.code;
    EXPECT_EQ(last().status, "failed") << c.code;
    EXPECT_EQ(last().errorCode, c.code);
    EXPECT_EQ(last().percent, c.percent) << c.code;
    EXPECT_EQ(last().processedBytes, c.processed) << c.code;
    EXPECT_EQ(manager->GetStageQueue(), c.queue) << c.code;
    EXPECT_FALSE(manager->IsRunning()) << c.code;
    // Only a successful job records its version; the archive stays.
    EXPECT_EQ(versionAtFinal, "1.0.0") << c.code;
    EXPECT_TRUE(exists("game/.nr-package/downloads/a.zip"));
  }
  // A login error, or any failure of the download, keeps the stage: the
  // next start (a resume, no new job) runs the download again.
  for (const char* code : {"10001-0-0", "8002-200-0", "8003-0-4"}) {
    manager->Init(Job(0, {a}));
    start();
    fake()->End(InstallService::failed, code);
    // Counted before the restart, to show that a resume makes a new stage object and does not
    // revive the failed one.
    const size_t made = stages.size();
    start(true);
    ASSERT_EQ(stages.size(), made + 1) << code;
    EXPECT_EQ(kinds.back(), 0) << code;
  }
}

TEST_F(ManagerRules, RepairChainCarriesOnAndEndsWithTheFinalCheck) {
  for (const bool finalOk : {false, true}) {
    statuses.clear();
    kinds.clear();
    // Both rounds share one event log, and the exact counts at the end hold only if it starts
    // empty.
    clearRecords();
    manager->Init(Job(3, {Local("a.zip")}));
    start();
    ASSERT_EQ(kinds, (std::vector<int>{2}));
    fake()->Report(30);
    EXPECT_EQ(last().status, "pre_repair_validation");
    EXPECT_EQ(last().type, "repair");
    // A failed first check is no final result: it leads on to the single-file repair.
    fake()->End(InstallService::failed, "2007-0-0");

    ASSERT_EQ(kinds, (std::vector<int>{2, 3}));
    EXPECT_TRUE(fake()->Params().singleFileMode);
    EXPECT_EQ(fake()->Params().downloadOnly, 1);
    EXPECT_EQ(fake()->Params().repairType, "manu_auto_repair");
    fake()->Report2(0, 10);
    EXPECT_EQ(last().status, "repair_file_downloading");
    fake()->Report2(1, 10);
    EXPECT_EQ(last().status, "repair_file_checking");
    // A failed single-file repair doesn't end the job either; the package repair is tried next.
    fake()->End(InstallService::failed, "8001-404-0");

    ASSERT_EQ(kinds, (std::vector<int>{2, 3, 4}));
    EXPECT_FALSE(fake()->Params().singleFileMode);
    for (int tag : {0, 1, 2, 3}) {
      static const char* const texts[] = {"repair_package_downloading", "repair_package_checking",
                                          "repair_package_unziping", "repair_package_merging"};
      fake()->Report2(tag, 10);
      EXPECT_EQ(last().status, texts[tag]);
    }
    fake()->End(InstallService::success, "0-0-0");
    ASSERT_EQ(kinds, (std::vector<int>{2, 3, 4, 5}));
    fake()->Report(70);
    EXPECT_EQ(last().status, "post_repair_validation");
    EXPECT_EQ(finals(), 0);
    // Only this last check decides the outcome. The earlier failures of stages 2 and 3 leave no
    // trace in a successful final status, whose error code is empty.
    fake()->End(finalOk ? InstallService::success : InstallService::failed, finalOk ? "0-0-0" : "2007-0-0");
    ASSERT_EQ(finals(), 1);
    EXPECT_EQ(last().status, finalOk ? "success" : "failed");
    EXPECT_EQ(last().percent, finalOk ? 100 : 0);
    EXPECT_EQ(last().errorCode, finalOk ? "" : "2007-0-0");

    const auto resources = events("qlt_game_error_resource_download");
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0]["reason"], "0");
    EXPECT_EQ(resources[1]["reason"], "1");
    // One record per repair download, in stage order: the single-file stage failed with
    // 8001-404-0, then the package stage succeeded.
    const auto ends = events("qlt_game_resource_download_finish");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0]["result"], "failed");
    EXPECT_EQ(ends[0]["fail_code"], "8001-404-0");
    EXPECT_EQ(ends[1]["result"], "success");
    // Logged once in both rounds, so it doesn't depend on how the final check ends; the next line
    // covers that one.
    EXPECT_EQ(events("qlt_game_repair_fail").size(), 1u);
    EXPECT_EQ(events(finalOk ? "qlt_game_repaircheck_success" : "qlt_game_repaircheck_fail").size(), 1u);
  }
}

TEST_F(ManagerRules, StopCancelsWithTheLastPercentAndTheNextStartContinues) {
  const DownloadFileModel a = Local("a.zip");
  manager->Init(Job(0, {a}));
  // Must leave no event behind: the two stop events counted below both belong to the later stop of
  // the running job.
  manager->Stop();  // nothing runs yet
  start();
  fake()->Report2(0, 30, 300, 1000);
  manager->Stop();
  EXPECT_TRUE(fake()->stopped);
  // Stop only passes the request on. The manager counts as running until the stage reports that it
  // was cancelled.
  EXPECT_TRUE(manager->IsRunning());
  fake()->End(InstallService::cancelled, "0-0-0");
  ASSERT_EQ(finals(), 1);
  EXPECT_EQ(last().status, "cancelled");
  EXPECT_EQ(last().percent, 30);
  EXPECT_EQ(last().processedBytes, "300");
  EXPECT_FALSE(manager->IsRunning());
  const auto stops = events("qlt_game_download_stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0]["status"], "start");
  EXPECT_EQ(stops[1]["status"], "finish");
  EXPECT_EQ(versionAtFinal, "1.0.0");

  // No Init in between, so the kept queue starts again at stage 0, now marked "continue" where a
  // fresh job has "new".
  start();
  EXPECT_EQ(kinds.back(), 0);
  EXPECT_EQ(fake()->Params().downloadContinue, "continue");

  // A pre-download keeps its percent unless its version moved on meanwhile.
  for (const bool moved : {false, true}) {
    statuses.clear();
    dc->UpdateGameModel(QByteArray::fromStdString(
        R"({"main":{"major":{"version":"2.0.0"}},"pre_download":{"major":{"version":")" +
        std::string(moved ? "3.1" : "3.0") + R"("}}})"));
    InstallPkgParams p = Job(InstallPkgParams::kPreDownload, {a});
    p.preDownloadVersion = "3.0";
    // A second manager beside the fixture's. The stage factory is shared by all managers, so its
    // stages land in the same lists and fake() finds them.
    InstallPkgManager pre(nullptr, slug);
    QObject::connect(&pre, &BaseInstallPkgManager::updateDownloadStatus,
                     [this](DownloadStatus s) { statuses.push_back(s); });
    pre.Init(p);
    const bool no = false;
    pre.Start(&no);
    EXPECT_EQ(fake()->Params().downloadOnly, 1);
    fake()->Report2(0, 55, 550, 1000);
    // False means that the stage is still winding down; the same call returns true once the stage
    // has ended. The paused version is already on record after this first call.
    EXPECT_FALSE(pre.StopPreDownload());
    EXPECT_EQ(dc->GetPausedPreDownloadVersion(), "3.0");
    fake()->End(InstallService::cancelled, "0-0-0");
    EXPECT_EQ(last().status, "cancelled");
    // The job was made for 3.0. If the data center still offers 3.0 the percent stays 55; once it
    // offers 3.1 the percent falls to 0, though the byte count is still passed on.
    EXPECT_EQ(last().percent, moved ? 0 : 55) << moved;
    EXPECT_EQ(last().processedBytes, "550");
    EXPECT_TRUE(pre.StopPreDownload());
  }
}

TEST_F(ManagerRules, JobsWithoutPackagesEndAtInit) {
  dc->UpdateGameModel(R"({"main":{"major":{"version":"2.0.0"}}})");
  struct Case {
    int type;
    const char* local;
    const char* status;
    double percent;
    const char* code;
  };
  // With nothing to fetch, an install or update succeeds only if the local version already equals
  // the model's 2.0.0. At 1.0.0 the install fails with 4004-0-0, and so does the repair.
  const Case cases[] = {{0, "2.0.0", "success", 100, "0-0-0"},
                        {0, "1.0.0", "failed", 0, "4004-0-0"},
                        {1, "2.0.0", "success", 100, "0-0-0"},  // its version is in place
                        {3, "1.0.0", "failed", 0, "4004-0-0"}};  // nothing repaired
  for (const Case& c : cases) {
    statuses.clear();
    dc->GetConfigIni()->SetGameVersion(c.local);
    manager->Init(Job(c.type, {}));
    // The only status comes from Init itself; Start is never called and no stage is made.
    ASSERT_EQ(statuses.size(), 1u) << c.type;
    EXPECT_EQ(last().status, c.status) << c.type << " " << c.local;
    EXPECT_EQ(last().percent, c.percent) << c.type << " " << c.local;
    EXPECT_EQ(last().errorCode, c.code) << c.type << " " << c.local;
  }
  EXPECT_TRUE(stages.empty());
}

TEST_F(ManagerRules, PluginJobsMoveThroughTheirBands) {
  InstallPkgParams p = Job(0, {Local("tool.zip", "tool", 4, "5.0")});
  p.isPlugin = true;
  dc->SetPluginNeedDownload(true);
  manager->Init(p);
  start();
  EXPECT_EQ(fake()->Params().resourceType, "plug");
  // Download stage: 0..30 downloading, 40..50 unzipping, 50..60 merging.
  const std::pair<int, double> download[] = {{0, 15}, {1, 35}, {2, 45}, {3, 55}};
  for (const auto& [tag, percent] : download) {
    fake()->Report2(tag, 50);
    EXPECT_EQ(last().percent, percent) << tag;
  }
  fake()->End(InstallService::success, "0-0-0");
  fake()->Report(50);
  EXPECT_EQ(last().status, "pre_repair_validation");
  EXPECT_EQ(last().percent, 55);
  fake()->End(InstallService::failed, "2007-0-0");
  fake()->Report2(0, 50);
  // Plug-in jobs use this shorter status where a repair job says "repair_file_downloading".
  EXPECT_EQ(last().status, "repair_downloading");
  EXPECT_EQ(last().percent, 55);
  fake()->Report2(1, 50);
  EXPECT_EQ(last().percent, 65);
  fake()->End(InstallService::failed, "8001-404-0");
  // Tags 0 and 1 both land on 72.5, so downloading and checking share one band here. Over the
  // whole job the expected values never go down, from 15 up to 95.
  const std::pair<int, double> repair[] = {{0, 72.5}, {1, 72.5}, {2, 77.5}, {3, 82.5}};
  for (const auto& [tag, percent] : repair) {
    fake()->Report2(tag, 50);
    EXPECT_EQ(last().percent, percent) << tag;
  }
  fake()->End(InstallService::success, "0-0-0");
  fake()->Report(50);
  EXPECT_EQ(last().status, "post_repair_validation");
  EXPECT_EQ(last().percent, 95);
  fake()->End(InstallService::success, "0-0-0");
  EXPECT_EQ(last().status, "success");
  // Set by hand before the job; success must clear it, or the plug-in would still count as needing
  // a download.
  EXPECT_FALSE(dc->IsPluginNeedDownload());
  // A plug-in job leaves the game's version alone.
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
}

TEST_F(ManagerRules, PreDownloadSuccessTagsRegularAndKeepsTheFiles) {
  manager->Init(Job(InstallPkgParams::kPreDownload, {Local("a.zip")}));
  start();
  // The tag was empty in SetUp. It becomes "pre" at the start and changes to "regular" only on
  // success.
  EXPECT_EQ(dc->GetPredownloadTag(), "pre");
  fake()->End(InstallService::success, "0-0-0");
  EXPECT_EQ(last().status, "success");
  EXPECT_EQ(last().type, "pre_download");
  EXPECT_EQ(dc->GetPredownloadTag(), "regular");
  // Unlike a finished install, which deletes its archives, a pre-download leaves them in place.
  EXPECT_TRUE(exists("game/.nr-package/downloads/a.zip"));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_EQ(kinds.size(), 1u);
}

TEST_F(ManagerRules, FailedFirstCheckWithoutFilesRepairsWholePackages) {
  fakeVerify = true;
  // The game package of the data center is fetched again.
  dc->UpdateGameModel(QByteArray::fromStdString(R"({"main":{"major":{"version":"2.0.0","game_pkgs":[{"url":")" +
                                                url("game.zip") + R"(","md5":"abc","size":5}]}}})"));
  // Named differently from the data center's game.zip, so the list checked below shows where the
  // repair took its package from.
  DownloadFileModel sdk = Local("sdk.zip", "game", 1, "2.0.0");
  manager->Init(Job(3, {sdk}));
  start();
  // The check fails but its repair list is empty, so there is nothing for stage 3 and the job goes
  // straight to stage 4.
  dynamic_cast<FakeVerify*>(stages.back().data())->End(InstallService::failed, "4006-0-0");
  ASSERT_EQ(kinds, (std::vector<int>{2, 4}));
  EXPECT_EQ(finals(), 0);
  const QList<DownloadFileModel> list = fake()->Params().packages.GetPkgList();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].fileName, "game.zip");
  // The running stage stays at the head of the queue, which is how a later start knows where to go
  // on.
  EXPECT_EQ(manager->GetStageQueue(), (QList<int>{4, 5}));
}

// A bad file outside the install folder (the DirectX plug-in's, in the
// application folder) has no single-file item: damaged (kept as it is until
// a switch replaces it), or missing, it goes to the package repair, or the job fails when no package can
// bring it back; the repair never says "success" with the file gone.
TEST_F(ManagerRules, RepairOfAFileOutsideTheInstallFolderFetchesItsPackage) {
  realChecks = true;
  dc->SetInstallPath(QString::fromStdString(game));
  const std::string app = env.makeDir("app");
  DownloadFileModel dx = Local("DXSETUP.zip", "dx", 4, "9.0");
  dx.inGameDir = false;
  dx.rootDir = QString::fromStdString(app);
  // Maps the file to the hash it should have, that of "good", so the text "damaged" written below
  // fails the real check.
  dx.validation.insert("DXSETUP.exe", QString::fromStdString(pkgtest::Md5("good")));
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "package known" : "no package");
    statuses.clear();
    kinds.clear();
    // Damaged the first time, missing the second.
    if (!known) env.writeFile("app/DXSETUP.exe", "damaged");
    if (known) std::remove(env.path("app/DXSETUP.exe").c_str());
    dc->UpdatePluginData(QByteArray::fromStdString(
        known ? R"([{"plugin_id":"dx","version":"9.0","plugin_pkg":{"url":")" + url("DXSETUP.zip") +
                    R"(","md5":"abc","size":5}}])"
              : std::string("[]")));
    manager->Init(Job(3, {dx}));
    start();
    // The checks are real (not counted in kinds), the downloads stand-ins.
    ASSERT_TRUE(nr::test::waitUntil([&] { return !kinds.empty() || finals() > 0; }, 30000));
    ASSERT_EQ(kinds, (std::vector<int>{3}));
    EXPECT_EQ(exists("app/DXSETUP.exe"), !known);
    // Stage 3 runs with no package to fetch, yet the bad file is still handed over in repairFiles,
    // so it isn't forgotten.
    EXPECT_TRUE(fake()->Params().packages.GetPkgList().isEmpty());
    ASSERT_EQ(fake()->Params().repairFiles.size(), 1);
    // Success of this empty stage proves nothing about the file. The job must go on to the file's
    // package, or fail if the plug-in list has none.
    fake()->End(InstallService::success, "0-0-0");
    if (!known) {
      ASSERT_EQ(finals(), 1);
      EXPECT_EQ(last().status, "failed");
      EXPECT_EQ(last().errorCode, "4004-0-0");
      EXPECT_TRUE(manager->GetStageQueue().isEmpty());
      EXPECT_FALSE(manager->IsRunning());
    } else {
      EXPECT_EQ(finals(), 0);
      ASSERT_EQ(kinds, (std::vector<int>{3, 4}));
      const QList<DownloadFileModel> list = fake()->Params().packages.GetPkgList();
      ASSERT_EQ(list.size(), 1);
      EXPECT_EQ(list[0].type, "dx");
      EXPECT_EQ(manager->GetStageQueue(), (QList<int>{4, 5}));
      fake()->End(InstallService::failed, "8001-404-0");
      EXPECT_EQ(last().status, "failed");
    }
  }
  dc->UpdatePluginData("[]");
}

TEST_F(ManagerRules, PatchLeftoversAndSingleFileItems) {
  const std::string dir = env.makeDir("game/pkg");
  env.writeFile("game/pkg/a.dat.hdiff", "x");
  env.writeFile("game/pkg/b.dat.hdiffnew", "x");
  env.writeFile("game/pkg/sub/c.dat.hdiff", "x");
  env.writeFile("game/pkg/sub/c.dat.hdiffnew", "x");
  env.writeFile("game/outside.dat.hdiff", "kept");
  // One JSON object per line. The broken line is skipped, spaces around a line are allowed, a
  // backslash path is read as sub/c.dat, the name leading out of the folder is refused, and
  // none.dat has no leftovers and so isn't returned.
  env.writeFile("game/pkg/patchfiles.txt",
                "{\"remoteName\":\"a.dat\"}\nnot json\n  {\"remoteName\":\"b.dat\"}  \n"
                "{\"remoteName\":\"sub\\\\c.dat\"}\n{\"remoteName\":\"../outside.dat\"}\n{\"remoteName\":\"none.dat\"}\n");
  const QStringList done = manager->DeleteHdiffLeftovers(QString::fromStdString(dir));
  EXPECT_EQ(done, (QStringList{QString::fromStdString(dir + "/a.dat"), QString::fromStdString(dir + "/b.dat"),
                               QString::fromStdString(dir + "/sub/c.dat")}));
  // Apart from config.ini, only the file outside pkg is left: the list file is removed along with
  // the leftovers, so the second call below finds nothing to do.
  EXPECT_EQ(nr::test::fileTree(game, {"config.ini"}), (std::map<std::string, std::string>{{"outside.dat.hdiff", "kept"}}));
  EXPECT_TRUE(manager->DeleteHdiffLeftovers(QString::fromStdString(dir)).isEmpty());

  // Gives the manager the install folder and the resource address, from which the items' names and
  // addresses are built.
  manager->Init(Job(3, {Local("a.zip")}));
  auto record = [&](const std::string& path, const char* md5) {
    RepairFileInfo r;
    r.filePath = QString::fromStdString(path);
    r.md5 = md5;
    r.size = 12;
    r.type = "en-us";
    r.kind = 2;
    r.fileIndex = 3;
    return r;
  };
  const InstallPkgModel items = manager->RepairFileItemsToPackages(
      {record(game + "/data/x.pak", "m1"), record(game + "/data/x.pak", "m1"), record(game + "/y z.pak", "m2"),
       record(env.path("elsewhere/z.pak"), "m3")});
  const QList<DownloadFileModel> list = items.GetPkgList();
  // Four records give two items: the repeated x.pak counts once, and the file outside the game
  // folder is dropped because it has no path relative to that folder.
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].url.toStdString(), url("res") + "/data/x.pak");
  EXPECT_EQ(list[0].fileName, "data/x.pak");
  EXPECT_EQ(list[0].type, "en-us");
  EXPECT_EQ(list[0].kind, 2);
  EXPECT_EQ(list[0].fileIndex, 3);
  EXPECT_EQ(list[0].size, 12);
  // The file itself is fetched, not an archive, so both sizes are the record's 12.
  EXPECT_EQ(list[0].decompressedSize, 12);
  EXPECT_TRUE(list[0].valid);
  EXPECT_EQ(list[1].fileName, "y z.pak");
  EXPECT_TRUE(items.gameSlug.isEmpty());
}

}  // namespace
