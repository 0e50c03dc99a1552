// One installation through the main window, offscreen: a payload packed by
// nr-pack behind a small "installer", unpacked by 7-Zip on the pool thread;
// the failure dialogs answered by object name; the clean-up after Cancel,
// Retry once the cause is gone, the running-launcher question and the start
// of the installed launcher.
#include "CustomInstallBox.h"
#include "InstallOverPage.h"
#include "InstallPage.h"
#include "MainWindow.h"
#include "PackedInstaller.h"
#include "SetupFolder.h"
#include "UnpackTask.h"
#include "nrtest/EventLoop.h"

#include <QTest>
#include <QWindow>

#include <QCheckBox>
#include <QDir>
#include <QJsonDocument>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace pages {
namespace {

const char* const kVersion = "1.2.0.0";

// Answers every message box of the window as `decide` says from its text;
// keeps the texts.
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(std::function<const char*(const QString& text)> decide) : decide(std::move(decide)) {
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->objectName() != QLatin1String("DlgMessageBox") || !modal->isVisible()) return;
      const QString text = modal->findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      texts << text;
      modal->findChild<QPushButton*>(QString::fromLatin1(this->decide(text)))->click();
    });
    timer.start();
  }
  QStringList texts;

 private:
  std::function<const char*(const QString&)> decide;
  QTimer timer;
};

class SequenceTest : public PackedInstallerTest {
 public:
  void SetUp() override {
    PackedInstallerTest::SetUp();
    // The payload: the launcher in its version folder, the helper, the
    // runtime installer and the uninstaller at the top.
    env.writeFile(std::string("payload/") + kVersion + "/launcher.exe",
                  "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.run\"\n");
    fs::permissions(env.path(std::string("payload/") + kVersion + "/launcher.exe"), fs::perms::owner_all);
    env.writeFile(std::string("payload/") + kVersion + "/QLT.exe", nr::test::randomBytes(300000, 7));
    env.writeFile("payload/QLTHelper.exe", "helper");
    fs::copy_file(nr::test::binDir() + "/vc_redist.x64.exe", env.path("payload/vc_redist.x64.exe"));
    env.writeFile("payload/uninstall.exe", "uninstall");
    env.writeFile("setup.exe", std::string(4096, 's'));
    env.writeFile("config.json", std::string(R"({"ProductName":"Quaylight","Channel":"1","SubChannel":"0",
        "Region":"os","EnvValue":"production","InstallAppendPath":"Nerith Launcher","LauncherExeName":"launcher.exe","LauncherVersion":")") +
                                     kVersion + R"(","SupportLanguage":["en-us","zh-cn"],"DefaultLanguage":"en-us"})");
  }

  // Flips (or flips back) one byte of the packed archive data.
  void FlipArchiveByte() {
    DataCenter* dc = DataCenter::instance();
    const qint64 at = dc->compressDatapos + dc->archiveSize / 3;
    QFile f(Q(env.path("NRSetup.exe")));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(at);
    char c = 0;
    f.getChar(&c);
    f.seek(at);
    f.putChar(char(c ^ 0x5A));
  }

  bool WaitFor(const std::function<bool()>& done) { return nr::test::waitUntil(done, 60000); }

  // c_body of the reports queued since `from`, with their action names.
  static QList<QJsonObject> ReportsSince(int from) {
    QList<QJsonObject> out;
    const QList<QJsonObject>& records = reporter()->PendingRecords();
    for (int i = from; i < records.size(); ++i) {
      const QJsonObject info = records[i].value("uploadContent").toObject().value("logInfo").toObject();
      QJsonObject body = info.value("c_body").toObject();
      body.insert("action", info.value("action_name"));
      out << body;
    }
    return out;
  }
  static QStringList Actions(const QList<QJsonObject>& reports) {
    QStringList out;
    for (const QJsonObject& r : reports) out << r.value("action").toString();
    return out;
  }

  bool TempEmpty() const { return QDir(Q(env.path("tmp"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

};

TEST_F(SequenceTest, QuickInstallUnpacksThePayloadAndStartsTheLauncher) {
  Pack();
  MainWindow w;
  w.launchArguments = QStringList{QStringLiteral("--jump=installer"), QStringLiteral("two words")};
  const int from = reporter()->PendingCount();
  QList<int> progress;
  QObject::connect(&w, &MainWindow::progress, [&progress](int v) { progress << v; });
  Start(w);
  EXPECT_EQ(w.pageState, 1);
  ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
  EXPECT_FALSE(w.UnpackRunning());

  // Every file of the archive, and launcher.exe copied to the top; the
  // registration adds its own files beside them.
  auto expected = nr::test::fileTree(env.path("payload"));
  expected["launcher.exe"] = expected[std::string(kVersion) + "/launcher.exe"];
  const auto installed = nr::test::fileTree(Folder());
  for (const auto& [name, content] : expected) {
    const auto it = installed.find(name);
    ASSERT_NE(it, installed.end()) << name;
    EXPECT_TRUE(it->second == content) << name;
  }
  EXPECT_TRUE(TempEmpty());
  ASSERT_GE(progress.size(), 3);
  EXPECT_EQ(progress[0], 5);
  EXPECT_EQ(progress[1], 15);
  EXPECT_EQ(progress.last(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  const QList<QJsonObject> reports = ReportsSince(from);
  const QStringList actions = Actions(reports);
  ASSERT_TRUE(actions.contains("qlt_self_install_start"));
  ASSERT_TRUE(actions.contains("qlt_self_install_end"));
  EXPECT_GT(actions.indexOf("qlt_self_install_end"), actions.indexOf("qlt_self_install_start"));
  EXPECT_EQ(reports[actions.indexOf("qlt_self_install_end")].value("result").toString(), "success");

  // The run button starts launcher.exe in the install folder with the
  // arguments, and the installer ends.
  QSignalSpy exits(&w, &MainWindow::exitApp);
  w.findChild<QPushButton*>(QStringLiteral("btnRun"))->click();
  EXPECT_EQ(exits.count(), 1);
  const std::string run = Folder() + "/launcher.exe.run";
  ASSERT_TRUE(WaitFor([&] { return nr::test::readFile(run).find("two words\n") != std::string::npos; }));
  EXPECT_EQ(nr::test::readFile(run), fs::canonical(Folder()).string() + "\n--jump=installer\ntwo words\n");
}

// 7-Zip reads the archive out of the installer itself; only an installer
// whose own part holds an archive that 7-Zip would open first gets the
// archive cut out beside it. Both install the whole payload.
TEST_F(SequenceTest, TheArchiveIsReadInPlaceUnlessAnEarlierOneIsInTheWay) {
  std::vector<std::string> seen;
  UnpackJob::hook = [this, &seen](UnpackJob::Stage stage, UnpackControl&) {
    if (stage != UnpackJob::Stage::Unpacking) return;
    for (const auto& job : fs::directory_iterator(env.path("tmp")))
      for (const auto& file : fs::directory_iterator(job.path())) seen.push_back(file.path().filename().string());
    std::sort(seen.begin(), seen.end());
  };
  struct ResetHook {
    ~ResetHook() { UnpackJob::hook = nullptr; }
  } resetHook;
  struct Case {
    const char* name;
    bool packedStub;  // the previous packed installer as the program part
    std::vector<std::string> temp;
  };
  for (const Case& c : {Case{"plain program", false, {"7z.dll", "7z.exe"}},
                        Case{"program holding an archive", true, {"7z.dll", "7z.exe", "app.7z"}}}) {
    SCOPED_TRACE(c.name);
    if (c.packedStub) fs::copy_file(env.path("NRSetup.exe"), env.path("setup.exe"), fs::copy_options::overwrite_existing);
    Pack();
    fs::remove_all(Folder());
    seen.clear();
    MainWindow w;
    ScriptedAnswers answers([](const QString&) { return "btnOk"; });  // the same version again
    QList<int> progress;
    QObject::connect(&w, &MainWindow::progress, [&progress](int v) { progress << v; });
    Start(w);
    ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
    EXPECT_EQ(seen, c.temp);
    const auto installed = nr::test::fileTree(Folder());
    for (const auto& [name, content] : nr::test::fileTree(env.path("payload"))) {
      const auto it = installed.find(name);
      ASSERT_NE(it, installed.end()) << name;
      EXPECT_TRUE(it->second == content) << name;
    }
    EXPECT_TRUE(TempEmpty());
    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.mid(0, 2), (QList<int>{5, 15}));
    EXPECT_EQ(progress.last(), 100);
  }
}

TEST_F(SequenceTest, ClosingTheWindowWhileUnpackingStopsTheJobAndLeavesNothing) {
  // A payload large enough that 7-Zip is still at work when the window
  // goes; the job is held right after 7-Zip started until the stop comes.
  env.writeFile(std::string("payload/") + kVersion + "/big.pak", nr::test::randomBytes(32u << 20, 3));
  Pack();
  QApplication::setQuitOnLastWindowClosed(false);
  std::atomic<int> held{0};
  UnpackJob::hook = [&held](UnpackJob::Stage stage, UnpackControl& control) {
    if (stage != UnpackJob::Stage::Unpacking) return;
    ++held;
    control.WaitForStop();
  };
  struct ResetHook {
    ~ResetHook() { UnpackJob::hook = nullptr; }
  } resetHook;
  struct Way {
    const char* name;
    std::function<void(MainWindow*)> close;
  };
  // Escape and the window system's close do nothing while installing, as
  // the close button, which is disabled then.
  const Way ignored[] = {
      {"escape", [](MainWindow* w) { QTest::keyClick(w, Qt::Key_Escape); }},
      {"window manager", [](MainWindow* w) { w->windowHandle()->close(); }},
  };
  const Way ways[] = {
      {"close", [](MainWindow* w) { w->close(); }},
      {"deleted", [](MainWindow* w) { delete w; }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    held = 0;
    // A file the payload would replace is back in its place afterwards.
    env.writeFile("platform/Program Files/Nerith Launcher/QLTHelper.exe", "the user's helper");
    auto* w = new MainWindow;
    QPointer<MainWindow> guard(w);
    QSignalSpy exits(w, &MainWindow::exitApp);
    w->show();
    Start(*w);
    ASSERT_TRUE(WaitFor([&] { return held == 1; }));
    ASSERT_TRUE(w->UnpackRunning());
    for (const Way& no : ignored) {
      SCOPED_TRACE(no.name);
      no.close(w);
      QCoreApplication::processEvents();
      EXPECT_TRUE(w->isVisible());
      EXPECT_TRUE(w->UnpackRunning());
      EXPECT_EQ(w->MessageBox(), nullptr);
      EXPECT_EQ(exits.count(), 0);
    }
    way.close(w);
    if (guard) {
      EXPECT_FALSE(w->UnpackRunning());
      EXPECT_EQ(exits.count(), 1);
      delete w;
    }
    // What the job had queued for the window goes nowhere.
    QCoreApplication::processEvents();
    EXPECT_TRUE(TempEmpty());
    EXPECT_EQ(nr::test::fileTree(Folder()),
              (std::map<std::string, std::string>{{"QLTHelper.exe", "the user's helper"}}));
    fs::remove_all(Folder());
  }
}

TEST_F(SequenceTest, DamagedArchiveCancelLeavesOnlyWhatWasThere) {
  Pack();
  // A byte of the packed data flipped; the folder already holds a file.
  DataCenter* dc = DataCenter::instance();
  FlipArchiveByte();
  env.writeFile("platform/Program Files/Nerith Launcher/keep.txt", "mine");
  MainWindow w;
  ScriptedAnswers answers([](const QString&) { return "btnCancel"; });
  Start(w);
  ASSERT_TRUE(WaitFor([&] { return !answers.texts.isEmpty() && !w.UnpackRunning() && w.pageState == 0; }));
  EXPECT_EQ(answers.texts.first(), QStringLiteral("message_installer_unzip_error_rechange_path_or_redownload"));
  EXPECT_EQ(answers.texts.size(), 1);
  EXPECT_EQ(dc->failCode, 1002);
  EXPECT_FALSE(w.installSuccess);
  // Nothing of the run is left; the file that was there stays.
  EXPECT_EQ(nr::test::fileTree(Folder()), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));
  EXPECT_TRUE(TempEmpty());
}

// Every way a run fails and is given up, whichever way the folder was
// chosen: what was in the folder before (files and folders, one of them
// named like the version folder) is there afterwards with its bytes, and
// nothing of the run is left. One attempt given up before another into the
// same folder: the second one's clean-up leaves what was there before it.
TEST_F(SequenceTest, EveryFailureAndCancelKeepsWhatWasThere) {
  enum class Choose { Quick, CustomTyped, CustomChanged };
  enum class Fault { DamagedArchive, VersionNameTaken, MissingLauncher };
  struct Case {
    const char* name;
    Choose choose;
    Fault fault;
    std::vector<const char*> answers;  // the failure boxes' buttons, in turn
    bool earlierAttempt;
  };
  const Case cases[] = {
      {"quick, damaged, cancel", Choose::Quick, Fault::DamagedArchive, {"btnCancel"}, false},
      {"quick, damaged, close box", Choose::Quick, Fault::DamagedArchive, {"closeButton"}, false},
      {"quick, damaged, retry then cancel", Choose::Quick, Fault::DamagedArchive, {"btnOk", "btnCancel"}, false},
      {"quick, version name taken, cancel", Choose::Quick, Fault::VersionNameTaken, {"btnCancel"}, false},
      {"quick, missing launcher, retry then cancel", Choose::Quick, Fault::MissingLauncher, {"btnOk", "btnCancel"}, false},
      {"custom, damaged, cancel", Choose::CustomTyped, Fault::DamagedArchive, {"btnCancel"}, false},
      {"custom, version name taken, cancel", Choose::CustomTyped, Fault::VersionNameTaken, {"btnCancel"}, false},
      {"custom, version name taken, close box", Choose::CustomTyped, Fault::VersionNameTaken, {"closeButton"}, false},
      {"changed, version name taken, retry then cancel", Choose::CustomChanged, Fault::VersionNameTaken,
       {"btnOk", "btnCancel"}, false},
      {"changed, missing launcher, cancel", Choose::CustomChanged, Fault::MissingLauncher, {"btnCancel"}, false},
      {"quick after an earlier attempt, version name taken", Choose::Quick, Fault::VersionNameTaken, {"btnCancel"}, true},
      {"custom after an earlier attempt, version name taken", Choose::CustomTyped, Fault::VersionNameTaken,
       {"btnCancel"}, true},
      {"changed after an earlier attempt, damaged", Choose::CustomChanged, Fault::DamagedArchive, {"btnCancel"}, true},
  };
  static std::string chosenFolder;
  chosenFolder = env.path("platform/Program Files");
  CustomInstallBox::SetFolderChooser([](QWidget*, const QString&, const QString&) { return Q(chosenFolder); });
  struct ResetChooser {
    ~ResetChooser() { CustomInstallBox::SetFolderChooser(nullptr); }
  } resetChooser;
  const std::string launcherPath = env.path(std::string("payload/") + kVersion + "/launcher.exe");
  const std::string launcherScript = nr::test::readFile(launcherPath);
  // Packed again only when the payload changes; the damage is a byte
  // flipped, and flipped back.
  int packedWithLauncher = -1;
  bool damaged = false;
  auto flip = [&] {
    FlipArchiveByte();
    damaged = !damaged;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    const int withLauncher = c.fault == Fault::MissingLauncher ? 0 : 1;
    if (withLauncher != packedWithLauncher) {
      if (!withLauncher) {
        fs::remove(launcherPath);
      } else if (!fs::exists(launcherPath)) {
        env.writeFile(std::string("payload/") + kVersion + "/launcher.exe", launcherScript);
        fs::permissions(launcherPath, fs::perms::owner_all);
      }
      Pack();
      packedWithLauncher = withLauncher;
      damaged = false;
    }
    if (damaged) flip();
    if (c.fault == Fault::DamagedArchive || c.earlierAttempt) flip();
    MainWindow w;
    InstallPage* page = w.GetInstallPage();
    page->findChild<QCheckBox*>(QStringLiteral("checkBox"))->setChecked(true);
    size_t asked = 0;
    ScriptedAnswers answers([&](const QString&) { return c.answers[std::min(asked++, c.answers.size() - 1)]; });
    auto start = [&] {
      if (c.choose == Choose::Quick) {
        page->findChild<QPushButton*>(QStringLiteral("quickInstall"))->pressed();
        return;
      }
      page->onCustomInstallClicked();
      CustomInstallBox* dialog = page->CustomInstallDialog();
      ASSERT_NE(dialog, nullptr);
      if (c.choose == Choose::CustomTyped)
        dialog->findChild<QLineEdit*>()->setText(Q(Folder()));
      else
        dialog->onBtnChangePathClicked();
      dialog->findChild<QPushButton*>(QStringLiteral("btnOk"))->pressed();
    };
    auto givenUp = [&] { return !w.UnpackRunning() && w.pageState == 0 && !w.MessageBox(); };
    if (c.earlierAttempt) {
      // An earlier attempt into the empty folder, given up.
      env.makeDir("platform/Program Files/Nerith Launcher");
      start();
      ASSERT_TRUE(WaitFor([&] { return asked >= c.answers.size() && givenUp(); }));
      ASSERT_TRUE(nr::test::fileTree(Folder()).empty());
      flip();  // whole again: the version name taken fails the next
      asked = 0;
    }
    // What the folder held before, also files that payload entries (and
    // the launcher copied out of the version folder) would replace.
    env.writeFile("platform/Program Files/Nerith Launcher/keep.txt", "mine");
    env.writeFile("platform/Program Files/Nerith Launcher/QLTHelper.exe", "the user's helper");
    env.writeFile("platform/Program Files/Nerith Launcher/uninstall.exe", "the user's uninstaller");
    env.writeFile("platform/Program Files/Nerith Launcher/launcher.exe", "the user's launcher");
    env.writeFile("platform/Program Files/Nerith Launcher/notes/a.txt", "notes");
    env.makeDir("platform/Program Files/Nerith Launcher/games");
    if (c.fault == Fault::VersionNameTaken || c.earlierAttempt)
      env.writeFile(std::string("platform/Program Files/Nerith Launcher/") + kVersion, "not a folder");
    const auto before = nr::test::fileTree(Folder());
    answers.texts.clear();
    start();
    ASSERT_TRUE(WaitFor([&] { return asked >= c.answers.size() && givenUp(); }));
    EXPECT_EQ(answers.texts.size(), c.answers.size());
    EXPECT_EQ(nr::test::fileTree(Folder()), before);
    EXPECT_TRUE(fs::is_directory(Folder() + "/games"));
    EXPECT_TRUE(w.findChild<QPushButton*>(QStringLiteral("btnClose"))->isEnabled());
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(SequenceTest, DamagedArchiveOnAShortDriveShowsTheSpaceText) {
  Pack();
  DataCenter* dc = DataCenter::instance();
  FlipArchiveByte();
  MainWindow w;
  const int from = reporter()->PendingCount();
  ScriptedAnswers answers([](const QString&) { return "btnCancel"; });
  Start(w);
  // The drive fills up once the run has started.
  AddVolume("platform/Program Files", 1);
  ASSERT_TRUE(WaitFor([&] { return !answers.texts.isEmpty() && !w.UnpackRunning() && w.pageState == 0; }));
  EXPECT_EQ(answers.texts, QStringList{"message_installer_unzip_space_not_enough"});
  EXPECT_EQ(dc->failCode, 1002);  // as received; the reports carry 1003
  QStringList codes;
  for (const QJsonObject& r : ReportsSince(from))
    if (r.value("action") == "qlt_self_install_error_popup_show" || r.value("action") == "qlt_self_install_error_popup_click")
      codes << r.value("fail_code").toString();
  EXPECT_EQ(codes, (QStringList{"1003", "1003"}));
}

// The installer run by nrsetup-driver in a private mount namespace with a
// tmpfs (mount options `options`) over the install folder; its report.
std::string runOnTmpfs(SequenceTest& t, const std::string& options, const char* button) {
  const std::string folder = t.env.makeDir("platform/Program Files/Nerith Launcher");
  QProcess driver;
  // Qt's offscreen platform leaves its screen objects behind at exit.
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert("ASAN_OPTIONS", e.value("ASAN_OPTIONS") + ":detect_leaks=0");
  driver.setProcessEnvironment(e);
  driver.start(QStringLiteral("/usr/bin/unshare"),
               {"-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o \"$1\" tmpfs \"$2\" && exec \"$3\" \"$4\" \"$5\"", "sh", PagesTest::Q(options), PagesTest::Q(folder),
                PagesTest::Q(nr::test::binDir() + "/nrsetup-driver"), PagesTest::Q(t.env.path("NRSetup.exe")), QString::fromLatin1(button)});
  EXPECT_TRUE(driver.waitForFinished(90000));
  EXPECT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
  return driver.readAllStandardOutput().toStdString();
}

// Whether this machine lets us make a private mount namespace with a tmpfs.
bool canMountTmpfs() {
  QProcess probe;
  probe.start(QStringLiteral("/usr/bin/unshare"),
              {"-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs -o size=4k tmpfs /mnt"});
  return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

TEST_F(SequenceTest, FullDiskShowsTheUnpackErrorAndCancelLeavesNothing) {
  if (!canMountTmpfs()) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root and mount rights)";
  Pack();
  // The drive claims room enough for the folder check; the tmpfs holds
  // 64 KiB of the 300 KB payload.
  AddVolume("platform/Program Files/Nerith Launcher", kTiB);
  const std::string out = runOnTmpfs(*this, "size=64k", "btnCancel");
  EXPECT_EQ(out, "box=message_installer_unzip_error_rechange_path_or_redownload\npage=0\nfail=1002\nleft=0\n");
}

TEST_F(SequenceTest, ReadOnlyFolderShowsTheUnpackError) {
  if (!canMountTmpfs()) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root and mount rights)";
  Pack();
  const std::string out = runOnTmpfs(*this, "ro,size=64m", "btnCancel");
  EXPECT_EQ(out, "box=message_installer_unzip_error_rechange_path_or_redownload\npage=0\nfail=1002\nleft=0\n");
}

TEST_F(SequenceTest, RuntimeInstallerRunsOnlyWhileTheRuntimeIsMissing) {
  RegistrySettings(QString::fromLatin1(MainWindow::kVcRuntimeKey)).remove(QStringLiteral("Installed"));
  Pack();
  {
    MainWindow w;
    Start(w);
    ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
  }
  EXPECT_EQ(nr::test::readFile(env.path("platform/vc_redist/runs.log")), "run\n");
  EXPECT_TRUE(InstallerRegistry::IsInstalled(QString::fromLatin1(MainWindow::kVcRuntimeKey)));
  // Installed now: a second install (over the same version) does not run it.
  MainWindow again;
  ScriptedAnswers answers([](const QString&) { return "btnOk"; });
  Start(again);
  ASSERT_TRUE(WaitFor([&] { return again.pageState == 2; }));
  EXPECT_EQ(answers.texts, QStringList{"message_installed_same_version_whether_continue_to_install"});
  EXPECT_EQ(nr::test::readFile(env.path("platform/vc_redist/runs.log")), "run\n");
}

TEST_F(SequenceTest, AFailingRuntimeInstallerDoesNotStopTheInstall) {
  RegistrySettings(QString::fromLatin1(MainWindow::kVcRuntimeKey)).remove(QStringLiteral("Installed"));
  env.writeFile("platform/vc_redist/exit-code", "1603");
  Pack();
  MainWindow w;
  Start(w);
  ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
  EXPECT_EQ(nr::test::readFile(env.path("platform/vc_redist/runs.log")), "run\n");
  EXPECT_FALSE(InstallerRegistry::IsInstalled(QString::fromLatin1(MainWindow::kVcRuntimeKey)));
}

TEST_F(SequenceTest, RetryAfterTheCauseIsGone) {
  Pack();
  auto flip = [this] { FlipArchiveByte(); };
  flip();
  // A file the payload replaces: it is the payload's once the install has
  // succeeded, and nothing kept of it is left.
  env.writeFile("platform/Program Files/Nerith Launcher/QLTHelper.exe", "the user's helper");
  MainWindow w;
  const int from = reporter()->PendingCount();
  ScriptedAnswers answers([&](const QString&) {
    flip();  // mended before the retry
    return "btnOk";
  });
  Start(w);
  ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
  EXPECT_EQ(answers.texts.size(), 1);
  EXPECT_TRUE(w.installSuccess);
  EXPECT_TRUE(QFile::exists(Q(Folder() + "/launcher.exe")));
  EXPECT_EQ(nr::test::readFile(Folder() + "/QLTHelper.exe"), "helper");
  EXPECT_FALSE(fs::exists(Folder() + "/" + SetupFolder::kName)) << "nothing kept of it is left";
  // END of the failed run with 0, the retry's START with 2.
  QStringList retries;
  for (const QJsonObject& r : ReportsSince(from))
    if (r.value("action") == "qlt_self_install_start" || r.value("action") == "qlt_self_install_end")
      retries << r.value("action").toString().mid(17) + ":" + r.value("retry_times").toString();
  EXPECT_EQ(retries, (QStringList{"start:0", "end:0", "start:2", "end:2"}));
}

// A launcher missing after an unpack without error: the box speaks of
// space only when the drive really is short of it.
TEST_F(SequenceTest, MissingLauncherAsksAgainAndCancelCleansUp) {
  fs::remove(env.path(std::string("payload/") + kVersion + "/launcher.exe"));
  Pack();
  for (const bool shortDrive : {false, true}) {
    SCOPED_TRACE(shortDrive ? "short drive" : "room enough");
    MainWindow w;
    int asked = 0;
    ScriptedAnswers answers([&](const QString&) { return ++asked == 1 ? "btnOk" : "btnCancel"; });
    Start(w);
    // The drive fills up once the folder check has passed.
    if (shortDrive) AddVolume("platform/Program Files", 1);
    ASSERT_TRUE(WaitFor([&] { return asked == 2 && !w.UnpackRunning() && w.pageState == 0; }));
    const QString text = shortDrive ? "message_installer_unzip_space_not_enough"
                                    : "message_installer_unzip_error_rechange_path_or_redownload";
    EXPECT_EQ(answers.texts, (QStringList{text, text}));
    EXPECT_FALSE(fs::exists(Folder()));
    EXPECT_TRUE(w.findChild<QPushButton*>(QStringLiteral("btnClose"))->isEnabled());
  }
}

// An installer whose configuration or archive cannot be used, packed by
// nr-pack: before any question, one box that says it is damaged, with no
// retry; the installer ends, and nothing is written around the folder.
TEST_F(SequenceTest, AnInstallerThatCannotBeUsedSaysSoAndEnds) {
  const QString nul = QString(QChar(0));
  const std::string good = nr::test::readFile(env.path("config.json"));
  struct Case {
    const char* name;
    const char* key;  // null: no configuration at all
    QString value;
    bool archiveIntoProgram = false;
  };
  const Case cases[] = {
      {"no configuration", nullptr, {}},
      {"folder name with a NUL", "InstallAppendPath", ".." + nul + "x"},
      {"launcher name with a NUL", "LauncherExeName", "launcher.exe" + nul + "/.."},
      {"5000-character folder name", "InstallAppendPath", QString(5000, 'n')},
      {"version climbing out", "LauncherVersion", "../.."},
      {"product name with a separator", "ProductName", "Quaylight/../x"},
      {"missing version", "LauncherVersion", ""},
      {"configuration inflating beyond its cap", "Padding", QString(5 << 20, ' ')},
      {"archive offset into the program", "ProductName", "Quaylight", true},
  };
  // The folder around the chosen one holds files named like payload entries.
  env.writeFile("platform/Program Files/QLTHelper.exe", "the user's helper");
  env.writeFile("platform/Program Files/uninstall.exe", "the user's uninstaller");
  const auto before = nr::test::fileTree(env.path("platform/Program Files"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      env.writeFile("config.json", good);
      PackWith(c.key, c.value);
      if (c.archiveIntoProgram) SetArchiveOffset(100);
    }
    DataCenter::instance()->Reload(Q(env.path(c.key ? "NRSetup.exe" : "setup.exe")));
    EXPECT_FALSE(DataCenter::instance()->CanInstall());
    MainWindow w;
    QSignalSpy exits(&w, &MainWindow::exitApp);
    bool cancelShown = true;
    ScriptedAnswers answers([&](const QString&) {
      cancelShown = QApplication::activeModalWidget()->findChild<QPushButton*>("btnCancel")->isVisible();
      return "btnOk";
    });
    Start(w);
    ASSERT_TRUE(WaitFor([&] { return exits.count() == 1; }));
    EXPECT_EQ(answers.texts, QStringList{"message_installer_damaged_download_again"});
    EXPECT_FALSE(cancelShown);
    EXPECT_FALSE(w.UnpackRunning());
    EXPECT_EQ(DataCenter::instance()->failCode, 1001);
    EXPECT_EQ(nr::test::fileTree(env.path("platform/Program Files")), before);
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(SequenceTest, ALinkInTheInstallFolderIsRefusedAndNothingIsWrittenThroughIt) {
  Pack();
  DataCenter* dc = DataCenter::instance();
  const std::string elsewhere = env.makeDir("home/Documents");
  env.makeDir("platform/Program Files/Nerith Launcher");
  const std::string link = Folder() + "/" + kVersion;
  fs::create_directory_symlink(elsewhere, link);
  MainWindow w;
  const int from = reporter()->PendingCount();
  ScriptedAnswers answers([](const QString&) { return "btnCancel"; });
  Start(w);
  ASSERT_TRUE(WaitFor([&] { return !answers.texts.isEmpty() && !w.UnpackRunning() && w.pageState == 0; }));
  EXPECT_EQ(answers.texts, QStringList{"message_installer_unzip_error_rechange_path_or_redownload"});
  EXPECT_EQ(dc->failCode, 1002);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(nr::test::fileTree(Folder()), (std::map<std::string, std::string>{}));
  // The error names the link.
  bool named = false;
  for (int i = from; i < reporter()->PendingCount(); ++i)
    named = named || QJsonDocument(reporter()->PendingRecords()[i]).toJson().contains(QByteArray::fromStdString(link));
  EXPECT_TRUE(named);
}

TEST_F(SequenceTest, AReplacedFailureBoxStillRetriesOrCleansUp) {
  Pack();
  FlipArchiveByte();
  env.writeFile("platform/Program Files/Nerith Launcher/keep.txt", "mine");
  for (const char* answer : {"btnCancel", "btnOk"}) {
    SCOPED_TRACE(answer);
    MainWindow w;
    // A second start of the installer while the failure box is open
    // replaces it with the running-installer notice.
    int step = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->objectName() != QLatin1String("DlgMessageBox") || !modal->isVisible()) return;
      const QString text = modal->findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      if (step == 0) {
        step = 1;
        w.ShowMessage(QStringLiteral("title_tip"), QStringLiteral("message_installer_is_running"));
      } else if (step == 1 && text.startsWith("message_installer_is_running") &&
                 text.contains("message_installer_unzip_error_rechange_path_or_redownload")) {
        step = 2;
        if (QLatin1String(answer) == QLatin1String("btnOk")) FlipArchiveByte();  // mended before the retry
        modal->findChild<QPushButton*>(QString::fromLatin1(answer))->click();
      }
    });
    timer.start();
    Start(w);
    if (QLatin1String(answer) == QLatin1String("btnCancel")) {
      ASSERT_TRUE(WaitFor([&] { return step == 2 && !w.UnpackRunning() && w.pageState == 0 && !w.MessageBox(); }));
      EXPECT_EQ(nr::test::fileTree(Folder()), (std::map<std::string, std::string>{{"keep.txt", "mine"}}));
      EXPECT_TRUE(w.findChild<QPushButton*>(QStringLiteral("btnClose"))->isEnabled());
    } else {
      ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
      EXPECT_TRUE(QFile::exists(Q(Folder() + "/launcher.exe")));
    }
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(SequenceTest, RunningLauncherIsEndedAfterTheQuestion) {
  Pack();
  // A launcher running from the install folder, and one from a sibling
  // folder whose name merely begins with it.
  // (As the helper: other tests count the QLT.exe processes of the machine.)
  const std::string inside = env.makeDir("platform/Program Files/Nerith Launcher/1.0.0.0") + "/QLTHelper.exe";
  const std::string sibling = env.makeDir("platform/Program Files/Nerith Launcher2") + "/QLTHelper.exe";
  fs::copy_file("/bin/sleep", inside);
  fs::copy_file("/bin/sleep", sibling);
  QProcess a, b;
  a.start(Q(inside), {"600"});
  b.start(Q(sibling), {"600"});
  ASSERT_TRUE(a.waitForStarted());
  ASSERT_TRUE(b.waitForStarted());
  MainWindow w;
  w.SetRecheckDelay(0);
  ScriptedAnswers answers([](const QString&) { return "btnOk"; });
  Start(w);
  ASSERT_TRUE(WaitFor([&] { return w.pageState == 2; }));
  // Asked again for as long as the ended process still shows.
  ASSERT_FALSE(answers.texts.isEmpty());
  for (const QString& text : answers.texts)
    EXPECT_EQ(text, QStringLiteral("message_client_is_running_continue_install_will_close_client"));
  a.waitForFinished(30000);
  EXPECT_EQ(a.state(), QProcess::NotRunning);
  EXPECT_EQ(b.state(), QProcess::Running);
  b.kill();
  b.waitForFinished();
}

TEST_F(SequenceTest, DeclinedQuestionsSetTheirFailCodes) {
  Pack();
  const std::string inside = env.makeDir("platform/Program Files/Nerith Launcher") + "/QLTHelper.exe";
  fs::copy_file("/bin/sleep", inside);
  QProcess a;
  a.start(Q(inside), {"600"});
  ASSERT_TRUE(a.waitForStarted());
  OwnUninstallKey().setValue(QStringLiteral("DisplayVersion"), QStringLiteral("2.0.0.0"));
  MainWindow w;
  int asked = 0;
  ScriptedAnswers answers([&](const QString&) {
    ++asked;
    return asked == 1 ? "btnCancel" : asked == 2 ? "btnOk" : asked == 3 ? "btnOk" : "btnCancel";
  });
  // Not agreed on the page: the agreement question first; declined → 1030.
  w.GetInstallPage()->findChild<QPushButton*>(QStringLiteral("quickInstall"))->pressed();
  EXPECT_EQ(DataCenter::instance()->failCode, 1030);
  // Agreed in the question: the page's box is checked, then the newer
  // version question (OK), then the running-launcher question (Cancel → 1029).
  w.GetInstallPage()->findChild<QPushButton*>(QStringLiteral("quickInstall"))->pressed();
  EXPECT_TRUE(w.GetInstallPage()->findChild<QCheckBox*>(QStringLiteral("checkBox"))->isChecked());
  EXPECT_EQ(answers.texts.size(), 4);
  EXPECT_TRUE(answers.texts[0].contains("label_license_knowledge"));
  EXPECT_EQ(answers.texts[2], QStringLiteral("message_installed_new_version_whether_to_install_old_version"));
  EXPECT_EQ(answers.texts[3], QStringLiteral("message_client_is_running_continue_install_will_close_client"));
  EXPECT_EQ(DataCenter::instance()->failCode, 1029);
  EXPECT_EQ(w.pageState, 0);
  EXPECT_EQ(a.state(), QProcess::Running);
  a.kill();
  a.waitForFinished();
}

}  // namespace
}  // namespace pages
