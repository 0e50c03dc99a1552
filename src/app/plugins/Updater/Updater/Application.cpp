/*
 * Takes the updater process from its entry point to its exit code. updaterMain settles what must
 * stand before Qt starts (working folder, elevated data, display platform, scaling), then builds
 * the Application and runs it. The run brings up the base services and then the update manager,
 * starts the update, and turns the event loop's result into the exit code, starting the launcher
 * again if asked. Meanwhile a singleton message can turn a silent update visible.
 */
#include "Application.h"

#include "Base/AppConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Common/AsyncTask.h"
#include "Common/CmdLineArgs.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/MultiLang.h"
#include "Common/Singleton.h"
#include "ElevatedRun.h"
#include "Manager/DataCenter.h"
#include "Manager/UpdateAppManager.h"
#include "nrplatform/ChildProcess.h"

#include <unistd.h>

#include <QDir>
#include <QEvent>
#include <QFont>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Nerith {

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv), ApplicationBase(argc, argv), m_argc(argc), m_argv(argv) {
  QFont font(QStringLiteral("Microsoft YaHei"));
  font.setItalic(false);
  font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
  setFont(font);
}

Application::~Application() = default;

int Application::run() {
  // A failed init has already taken down what it started, so no uninit is due here.
  if (!init(kUpdaterSingletonKey)) return -1;
  UpdateAppManager& update = UpdateAppManager::getInstance();
  update.startUpdate();
  int code = exec();
  if (code == RestartLauncherExitCode && update.elevatedRun()) {
    // The run that asked for the rights starts the launcher, as its user.
    NR_LOG_INFO << "the elevated update leaves the restart of the launcher to the run that started it";
    code = UpdateAppManager::kElevatedRestartCode;
  } else if (code == RestartLauncherExitCode) {
    // Started while the services still run, so that the line is logged.
    const QString launcher = QString::fromStdString(Base::FilesystemManager::appLauncherExeFilePath().string());
    const bool started = nr::platform::startDetached(launcher.toStdString(), {"--update"},
                                                     QFile::encodeName(QDir::currentPath()).toStdString()) != 0;
    NR_LOG_INFO << launcher.toStdString() << " --update ret: " << (started ? 1 : 0);
    // Here 1 means the launcher was started and 0 that it was not; any other code of the loop is
    // passed on unchanged.
    code = started ? 1 : 0;
  }
  uninit();
  return code;
}

bool Application::init(const std::string& name) {
  if (!ApplicationBase::init(name)) {
    // Called directly, because uninit skips the base while m_baseStarted is still false.
    ApplicationBase::uninit();
    return false;
  }
  // Set before the update manager's init, so that uninit also takes the base down when that fails.
  m_baseStarted = true;
  const auto& model = Base::AppConfigManager::model();
  setOrganizationName(QString::fromStdString(model.App.Company));
  setApplicationName(QString::fromStdString(model.App.Product));
  auto& lang = Common::StackSingleton<Common::MultiLang>::getInstance();
  setApplicationDisplayName(QString::fromStdString(
      lang.translateText(Base::AppConfigManager::isGlobal() ? "product_name_global" : "product_name_cn")));
  if (!UpdateAppManager::getInstance().init()) {
    uninit();
    return false;
  }
  return true;
}

void Application::uninit() {
  // The manager lets go while the base services still run.
  UpdateAppManager::getInstance().releaseResources();
  // The window was scheduled for deletion; the loop that would do it is over.
  sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (m_baseStarted) ApplicationBase::uninit();
  // A second uninit then leaves the base alone.
  m_baseStarted = false;
}

void Application::onSingletonMessage(const std::string& message) {
  NR_LOG_INFO << "Received singleton message:" << Common::Log::Outside(message);
  // Another silent start changes nothing; only one without the flag brings up the window.
  if (Common::CmdLineArgs(message).hasFlag("silent")) return;
  // The flag and the window are touched on the main thread, whichever thread delivers the message.
  Common::AsyncTask::PostMainTask([] {
    NR_LOG_INFO << "the update turns visible";
    DataCenter::getInstance().silent = false;
    UpdateAppManager::getInstance().refreshWindow();
  });
}

int updaterMain(int argc, char** argv, const std::function<void(Application&)>& prepare) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link leaves the working folder as it was; only a failed change of folder ends
  // the process.
  if (!ec && ::chdir(self.parent_path().c_str()) != 0) return -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], UpdateAppManager::kElevatedFlag) != 0) continue;
    std::string data;
    // The last match wins: "--data=abc" gives "abc", and without one the data stays empty.
    for (int j = 1; j < argc; ++j)
      if (std::strncmp(argv[j], "--data=", 7) == 0) data = argv[j] + 7;
    std::string why;
    const int prepared = ElevatedRun::Prepare(data, &why);
    if (prepared != 0) {
      // Told to the run that asked for it, which says why to the user.
      std::fprintf(stderr, "NRUpdater: the elevated update does not run: %s\n", why.substr(0, 4096).c_str());
      return prepared;
    }
    break;
  }
  // Without a desktop session the window is offscreen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // Both scaling settings must come before the application object is built; PassThrough keeps a
  // factor such as 1.5 unrounded.
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#if defined(__SANITIZE_ADDRESS__)
  // Qt's platform plug-ins keep their screen objects to the end.
  __lsan_disable();
#endif
  Application app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  // Runs with the application built but its services not yet started; an empty function is
  // skipped.
  if (prepare) prepare(app);
  return app.run();
}

}  // namespace Nerith
