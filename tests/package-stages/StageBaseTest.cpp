// The stage base: error codes, texts, the result latch, the stage timer and
// the package and report helpers.
#include <QSignalSpy>
#include <QTimer>

#include <climits>

#include "Manager/InstallService.h"
#include "StageFixture.h"
#include "nrtest/EventLoop.h"

namespace {

// Checks what a stage gets from its base, through a small concrete stage that counts timer ticks
// and exposes the log prefix. Init hands a stage its parameters, Start sets its timer going and
// Stop ends it, while onResult emits finish and then refuses further results until Init or Start.
// The package and report cases also depend on the data center of g1, so versions and install
// folder are written there before the calls that read them.
class TestStage : public InstallService {
 public:
  using InstallService::InstallService;
  void onTimer() override { ++ticks; }
  int ActiveTimers() const {
    int n = 0;
    // A released timer can stay a child until the event loop deletes it, so only running ones are
    // counted.
    for (QTimer* t : findChildren<QTimer*>()) n += t->isActive() ? 1 : 0;
    return n;
  }
  const std::string& Prefix() const { return logPrefix; }
  int ticks = 0;
};

using StageBase = stages::StageTest;

TEST_F(StageBase, ErrorCodesAndTexts) {
  TestStage s(nullptr, "g1");
  EXPECT_EQ(s.GetErrorCode(), "");
  struct Code {
    int a, b, c;
    const char* text;
  };
  // Each part loses its sign: -3, 0, -7 gives "3-0-7". INT_MIN has no positive counterpart in int,
  // so its magnitude 2147483648 shows that the sign is dropped in a wider or unsigned type.
  const Code codes[] = {{-3, 0, -7, "3-0-7"}, {4007, 1, 0, "4007-1-0"}, {10002, 403, 0, "10002-403-0"},
                        {INT_MIN, 0, 0, "2147483648-0-0"}};
  for (const Code& c : codes) {
    EXPECT_EQ(s.MakeErrorCode(c.a, c.b, c.c), c.text);
    // Making a code also stores it as the stage's current one, replacing the empty text of a new
    // stage.
    EXPECT_EQ(s.GetErrorCode(), c.text);
  }
  EXPECT_EQ(InstallService::TagText(0), "progressing");
  EXPECT_EQ(InstallService::TagText(1), "verifying");
  EXPECT_EQ(InstallService::TagText(2), "unzipping");
  EXPECT_EQ(InstallService::TagText(3), "merging");
  // A tag outside 0 to 3 falls back to the first text, unlike status and stage kind, which have
  // their own text for unknown values.
  EXPECT_EQ(InstallService::TagText(7), "progressing");
  EXPECT_EQ(InstallService::StatusName(0), "success");
  EXPECT_EQ(InstallService::StatusName(1), "failed");
  EXPECT_EQ(InstallService::StatusName(2), "cancelled");
  EXPECT_EQ(InstallService::StatusName(3), "unknown");
  EXPECT_EQ(InstallService::StatusName(-1), "unknown");
  EXPECT_EQ(InstallService::StageKindName(5), "RepairPostProcess");
  EXPECT_EQ(InstallService::StageKindName(6), "unknown enum status string");
}

TEST_F(StageBase, ResultLatch) {
  TestStage s(nullptr, "g1");
  QSignalSpy spy(&s, &InstallService::finish);
  // A new stage reads 0, the same number as success, so the status alone does not tell that a
  // stage has ended.
  EXPECT_EQ(s.GetStatus(), 0);
  s.onResult(static_cast<InstallService::Status>(5), "5-0-0");  // not a result: emitted, latch stays open
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].value<InstallService::Status>(), 5);
  EXPECT_EQ(s.GetStatus(), 5);
  s.onResult(InstallService::failed, "4007-1-0");
  s.onResult(InstallService::success, "0-0-0");  // refused
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy[1][0].value<InstallService::Status>(), InstallService::failed);
  EXPECT_EQ(spy[1][1].toString(), "4007-1-0");
  EXPECT_EQ(s.GetStatus(), InstallService::failed);

  // A new Init or Start opens the latch again.
  s.Init(InstallServiceParams());
  s.onResult(InstallService::cancelled, "0-0-0");
  s.Start();
  s.onResult(InstallService::success, "0-0-0");
  s.Stop();
  // Two results before Init, one after it and one after Start make 4; the Stop that follows a
  // result emits nothing more.
  EXPECT_EQ(spy.count(), 4);
  EXPECT_EQ(s.GetStatus(), InstallService::success);
}

TEST_F(StageBase, TimerAndPrefix) {
  TestStage s(nullptr, "g1");
  s.Stop();  // never started: nothing
  EXPECT_EQ(s.ActiveTimers(), 0);
  InstallServiceParams p;
  p.stageKind = InstallService::RepairPreprocess;
  p.isPreDownload = true;
  p.isInterrupted = true;
  p.latestVersion = "2.0";
  s.Init(p);
  EXPECT_EQ(s.Prefix(), " [g1] [RepairPreprocess][pre_download][continue_download] ");
  EXPECT_EQ(s.GetParams().latestVersion, "2.0");
  EXPECT_EQ(s.GetParams().downloadOnly, 2);

  s.Start();
  // A second Start must not leave two timers running, which would double the ticks.
  s.Start();
  EXPECT_EQ(s.ActiveTimers(), 1);
  // Two ticks show that the timer repeats rather than firing once.
  ASSERT_TRUE(nr::test::waitUntil([&] { return s.ticks >= 2; }, 20000));
  s.Stop();
  EXPECT_EQ(s.ActiveTimers(), 0);
  const int ticks = s.ticks;
  nr::test::spinFor(50);
  EXPECT_EQ(s.ticks, ticks);
  // Stop only makes the timer inactive at once; the object goes later, so the event loop has to
  // run before the children are looked at.
  nr::test::waitUntil([&] { return s.findChildren<QTimer*>().isEmpty(); }, 5000);
  EXPECT_TRUE(s.findChildren<QTimer*>().isEmpty());  // released timers are gone
}

TEST_F(StageBase, PackageGameSlugAndReportFields) {
  // Latest version in both download modes.
  dc->GetChunkGameVersion().latestVersion = "3.1.0";
  dc->UpdateGameModel(R"({"main":{"major":{"version":"3.1.0"}}})");
  DownloadFileModel known;
  known.url = "http://h/known.zip";
  known.rootDir = QString::fromStdString(env.makeDir("root"));
  known.gameSlug = "other";
  DownloadFileModel unknown;  // the game has no install folder yet
  unknown.url = "http://h/unknown.zip";
  InstallServiceParams p;
  p.packages.gameSlug = "g1";
  p.packages.SetPkgList({known, unknown});
  TestStage s(nullptr, "g1");
  s.Init(p);
  s.FillPackageGameSlug();
  QList<DownloadFileModel> list = s.GetParams().packages.GetPkgList();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].gameSlug, "other");
  EXPECT_EQ(list[1].gameSlug, "g1");

  // A list where every package knows its folder is still replaced by the copies.
  dc->SetInstallPath(QString::fromStdString(env.makeDir("game")));
  p.packages.SetPkgList({unknown});
  // The package now carries the game's folder before Init, and the list read back must still show
  // that folder.
  DataCenter::SetGame(p.packages.pkgList[0], "g1");
  s.Init(p);
  s.FillPackageGameSlug();
  EXPECT_EQ(s.GetParams().packages.GetPkgList()[0].rootDir, QString::fromStdString(env.path("game")));

  struct Case {
    int kind;
    bool pre;
    const char* installType;
    const char* repairType;
    const char* mode;
    const char* fileType;
    const char* pluginId;
    const char* taskId;
  };
  // A pre-download outranks a repair: kind 3 reports mode "pre" and an empty repair type.
  // Otherwise a repair type outranks the install type, so kind 2 turns "update" into "repair".
  // Only kind 4 fills the plug-in fields, plugin_id from releaseId and task_id from type.
  const Case cases[] = {
      {1, false, "download", "", "download", "game", "", ""},
      {2, false, "update", "down_auto_repair", "repair", "voice", "", ""},
      {3, true, "pre", "manu_auto_repair", "pre", "sdk", "", ""},
      {4, false, "repair", "manu_auto_repair", "repair", "plug", "rel7", "plugA"},
      {9, false, "update", "", "update", "unknown", "", ""},
  };
  for (const Case& c : cases) {
    InstallServiceParams q;
    q.isPreDownload = c.pre;
    q.installTypeName = c.installType;
    q.repairType = c.repairType;
    TestStage t(nullptr, "g1");
    t.Init(q);
    DownloadFileModel pkg;
    pkg.url = "http://h/p.zip";
    pkg.kind = c.kind;
    pkg.fileIndex = 3;
    pkg.releaseId = "rel7";
    pkg.type = "plugA";
    DownloadTaskReport r;
    // The report arrives with an old plug-in id, which must be cleared for the kinds that have
    // none.
    r.plugin_id = "stale";
    t.FillReportCommon(pkg, r);
    EXPECT_EQ(r.download_game_version, "3.1.0");
    EXPECT_EQ(r.content, "http://h/p.zip");
    EXPECT_EQ(r.download_mode, c.mode) << c.kind;
    EXPECT_EQ(r.repair_type, c.pre ? "" : c.repairType) << c.kind;
    EXPECT_EQ(r.file_type, c.fileType);
    EXPECT_EQ(r.file_num, "3");
    EXPECT_EQ(r.plugin_id, c.pluginId);
    EXPECT_EQ(r.task_id, c.taskId);
  }
}

}  // namespace
