// A program made by the application manager base, for the single-instance
// tests: installer_single_helper <id> <log> [exit]. It appends "ready
// <current dir>" when it runs as the first of its id, "second" when another
// one runs, and "message <text>" for each message it receives (then quits).
#include "BaseAppManager.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <string>

namespace {

QString logPath;

void append(const QString& line) {
  QFile f(logPath);
  if (f.open(QIODevice::Append)) f.write((line + QLatin1Char('\n')).toUtf8());
}

class Manager : public BaseAppManager {
 public:
  bool InitApp() override { return true; }
  void ReleaseApp() override {}
  void ShowMainWindow() override {}
  void onSingleReceivedAppMessage(const QString& msg) override {
    append(QStringLiteral("message ") + msg);
    QCoreApplication::quit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const QString id = QString::fromLocal8Bit(argv[1]);
  logPath = QString::fromLocal8Bit(argv[2]);
  const bool exitAtOnce = argc > 3 && std::string(argv[3]) == "exit";
  Manager manager;
#if defined(__SANITIZE_ADDRESS__)
  // Qt's offscreen platform plug-in never frees its screen objects.
  __lsan_disable();
#endif
  QApplication* app = manager.CreateApplication(argc, argv, id);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  if (!app) {
    append(QStringLiteral("second"));
    return 0;
  }
  // A second call gives the same object.
  if (manager.CreateApplication(argc, argv, id) != app) return 3;
  append(QStringLiteral("ready ") + QDir::currentPath());
  if (exitAtOnce) {
    delete app;
    return 0;
  }
  const int rc = app->exec();
  delete app;
  return rc;
}
