// nrsetup-driver INSTALLER BUTTON [LIMIT]: the installer's window started on
// the appended data of INSTALLER, a quick install with the agreement given,
// every message box answered with BUTTON ("btnOk" or "btnCancel"; with
// LIMIT, only the first LIMIT boxes, every later one with "btnCancel"). When the
// window is back on the first page (or on the finish page) with no unpack
// running it prints "box=<text>" for each box, "page=", "fail=" and
// "left=<entries in the install folder>" ("none" without a folder), then
// "exited" when the window ended the installer, and exits 0.
// With NR_SETUP_KILL_AT=unpacked the run ends (status 86, as a kill would)
// once 7-Zip has unpacked, before anything goes into place; the points of
// its switch are nrplatform's (NR_STAGED_SWITCH_FAULT_AT).
#include "DataCenter.h"
#include "InstallPage.h"
#include "InstallerRegistry.h"
#include "MainWindow.h"
#include "RegistrySettings.h"
#include "UnpackTask.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int limit = argc == 4 ? std::atoi(argv[3]) : -1;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (qEnvironmentVariableIsEmpty("NR_SETUP_DRIVER_LOG"))
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  DataCenter::instance()->Reload(QString::fromLocal8Bit(argv[1]));
  RegistrySettings(QString::fromLatin1(MainWindow::kVcRuntimeKey)).setValue(QStringLiteral("Installed"), 1);
  if (qgetenv("NR_SETUP_KILL_AT") == "unpacked")
    UnpackJob::hook = [](UnpackJob::Stage stage, UnpackControl&) {
      if (stage == UnpackJob::Stage::Unpacked) ::_exit(86);
    };
  const QString button = QString::fromLatin1(argv[2]);
  QStringList texts;
  MainWindow w;
  bool exited = false;
  QObject::connect(&w, &MainWindow::exitApp, [&exited] { exited = true; });
  QTimer answer;
  answer.setInterval(0);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->objectName() == QLatin1String("DlgMessageBox") && modal->isVisible()) {
      texts << modal->findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      const bool within = limit < 0 || texts.size() <= limit;
      modal->findChild<QPushButton*>(within ? button : QStringLiteral("btnCancel"))->click();
      return;
    }
    if (!texts.isEmpty() && !w.UnpackRunning() && (w.pageState == 0 || w.pageState == 2) && !modal) app.quit();
    if (texts.isEmpty() && w.pageState == 2) app.quit();
  });
  answer.start();
  QTimer::singleShot(0, &w, [&w] {
    InstallPage* page = w.GetInstallPage();
    page->findChild<QCheckBox*>(QStringLiteral("checkBox"))->setChecked(true);
    page->findChild<QPushButton*>(QStringLiteral("quickInstall"))->pressed();
  });
  app.exec();
  for (const QString& t : texts) std::printf("box=%s\n", qPrintable(t));
  std::printf("page=%d\nfail=%d\n", w.pageState, DataCenter::instance()->failCode);
  const QString path = DataCenter::instance()->installPath;
  if (path.isEmpty())
    std::printf("left=none\n");
  else
    std::printf("left=%d\n", int(QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size()));
  if (exited) std::printf("exited\n");
  return 0;
}
