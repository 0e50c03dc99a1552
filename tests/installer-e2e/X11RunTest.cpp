// One full run on a real X server (a private Xvfb), in zh-cn with the
// application style sheet: the install page, the exit question, the
// running notice, the installing page and the finish page, saved as
// screenshots for people to look at (in the test's folder and, when set,
// NR_SCREENSHOT_DIR).
#include "DlgMessageBox.h"
#include "InstallerResources.h"
#include "PackedInstaller.h"
#include "nrtest/EventLoop.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace pages {
namespace {

QImage screen(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// Pixels of the primary yellow in the image.
int yellow(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - 255) <= 8 && std::abs(c.green() - 219) <= 8 && std::abs(c.blue() - 41) <= 8) ++n;
    }
  return n;
}

class FullRunOnX11 : public PackedInstallerTest {
 public:
  void SetUp() override {
    PackedInstallerTest::SetUp();
    InitInstallerResources();
    QFile f(QStringLiteral(":/qss/app.css"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
    const std::string v = "payload/1.2.0.0";
    env.writeFile(v + "/launcher.exe", "#!/bin/sh\nexit 0\n");
    fs::permissions(env.path(v + "/launcher.exe"), fs::perms::owner_all);
    env.writeFile(v + "/QLT.exe", nr::test::randomBytes(4000000, 3));
    env.writeFile("payload/vc_redist.x64.exe", "#!/bin/sh\nexit 0\n");
    fs::copy_file(nr::test::binDir() + "/uninstall.exe", env.path("payload/uninstall.exe"));
    env.writeFile("setup.exe", std::string(4096, 's'));
    env.writeFile("config.json", R"({"ProductName":"Quaylight","Channel":"1","SubChannel":"0","Region":"cn",
        "EnvValue":"production","InstallAppendPath":"Nerith Launcher","LauncherExeName":"launcher.exe",
        "CompanyName":"Nerith","PrimaryGame":"game_a","LauncherVersion":"1.2.0.0",
        "SupportLanguage":["zh-cn","en-us"],"DefaultLanguage":"zh-cn"})");
    env.makeDir("home/Desktop");
  }
  void TearDown() override {
    qApp->removeTranslator(&translator);
    qApp->setStyleSheet(QString());
    PackedInstallerTest::TearDown();
  }
  QTranslator translator;
};

TEST_F(FullRunOnX11, EveryPageAndTheExitQuestion) {
  Pack();
  SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us")}, QStringLiteral("zh-cn"));
  DataCenter::instance()->GetLanguageOperator()->InitTranslator(&translator, QStringLiteral("zh-cn"));
  qApp->installTranslator(&translator);

  MainWindow w;
  w.move(40, 40);
  w.show();
  ASSERT_TRUE(nr::test::waitUntil([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
  ASSERT_TRUE(nr::test::waitUntil([&] { return yellow(screen(w.frameGeometry())) > 2000; }));
  KeepPicture(screen(w.frameGeometry()), env.makeDir("shots"), "installer-run-1-install-page.png");

  // The exit question over the page, then Cancel.
  const QImage page = screen(w.frameGeometry());
  w.findChild<QPushButton*>(QStringLiteral("btnClose"))->click();
  ASSERT_TRUE(nr::test::waitUntil([&] { return w.MessageBox() && w.MessageBox()->isVisible(); }));
  DlgMessageBox* box = w.MessageBox();
  // Painted once the box's part of the screen has changed and holds its OK button's yellow.
  ASSERT_TRUE(nr::test::waitUntil([&] {
    const QRect area(box->mapToGlobal(QPoint(0, 0)), box->size());
    const QImage now = screen(area);
    const QImage before = page.copy(area.translated(-w.frameGeometry().topLeft()));
    return box->windowHandle() && box->windowHandle()->isExposed() && now != before && yellow(now) > 200;
  }));
  KeepPicture(screen(w.frameGeometry()), env.makeDir("shots"), "installer-run-2-exit-question.png");
  box->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();

  // The notice a second start of the installer brings up, then OK.
  w.ShowMessage(QCoreApplication::translate("InstallerAppManager", "title_tip"),
                QCoreApplication::translate("InstallerAppManager", "message_installer_is_running"));
  ASSERT_TRUE(nr::test::waitUntil([&] { return w.MessageBox() && w.MessageBox()->isVisible(); }));
  QPointer<DlgMessageBox> notice = w.MessageBox();
  ASSERT_TRUE(nr::test::waitUntil([&] {
    const QRect area(notice->mapToGlobal(QPoint(0, 0)), notice->size());
    return notice->windowHandle() && notice->windowHandle()->isExposed() && yellow(screen(area)) > 200;
  }));
  KeepPicture(screen(w.frameGeometry()), env.makeDir("shots"), "installer-run-2b-running-notice.png");
  notice->findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !notice || !notice->isVisible(); }));

  // The installing page at its first unpack value, then the finish page.
  QImage installing;
  QObject::connect(&w, &MainWindow::progress, [&](int value) {
    if (installing.isNull() && value >= 20) installing = w.grab().toImage();
  });
  Start(w);
  ASSERT_TRUE(nr::test::waitUntil([&] { return w.pageState == 2; }, 60000));
  ASSERT_FALSE(installing.isNull());
  KeepPicture(installing, env.makeDir("shots"), "installer-run-3-installing.png");
  QWidget* run = w.findChild<QWidget*>(QStringLiteral("btnRun"));
  ASSERT_TRUE(nr::test::waitUntil([&] {
    const QRect area(run->mapToGlobal(QPoint(0, 0)), run->size());
    return yellow(screen(area)) > area.width() * area.height() / 4;
  }));
  KeepPicture(screen(w.frameGeometry()), env.makeDir("shots"), "installer-run-4-finish-page.png");
  EXPECT_TRUE(fs::exists(Folder() + "/uninstall.exe"));
}

}  // namespace
}  // namespace pages
