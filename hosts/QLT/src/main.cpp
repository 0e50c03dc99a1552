// QLT: the launcher's main program. Brings the application services up,
// runs the event loop and shuts down cleanly on SIGTERM or SIGINT.
//
//   QLT [--abtests=<file>] [--container] [--quit-after-init]
//       [--script=<file> [--script-wait-ms=<n>]] [product options...]
//
// Exit status: 0 after a clean shut-down, 1 when start-up returned false
// (a step failed, a running instance took this command line, or the script
// cannot be read), 2 when a script's step failed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "Common/CmdLineArgs.h"
#include "QltHost.h"
#include "nrplatform/ChildProcess.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

int g_signalPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

// SIGTERM and SIGINT only write to a socket pair; the event loop reads it
// and quits.
bool installStopSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A desktop session is not required: without one the windows are offscreen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // A stop signal that comes during start-up waits in the pipe for the loop.
  if (!installStopSignals()) return 1;
#if defined(__SANITIZE_ADDRESS__)
  // Qt's offscreen platform plug-in never frees its screen objects.
  __lsan_disable();
#endif
  // The web container's browser engine shares OpenGL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  QApplication::setQuitOnLastWindowClosed(false);
  QSocketNotifier stopNotifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [] {
    char buf[16];
    while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
    QCoreApplication::quit();
  });

  Qlt::QltHost host(argc, argv);
  if (!host.init(Qlt::kAppName)) {
    host.uninit();
    return 1;
  }
  if (Nerith::Common::CmdLineArgs::defaultArgs().hasFlag("quit-after-init")) {
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
  }
  const int status = QApplication::exec();
  host.uninit();
  // A newer launcher goes to NRUpdater only now: this instance no longer
  // holds the single-instance key the restarted launcher will need.
  if (!host.updaterProgram().empty()) {
    const QString program = QString::fromStdString(host.updaterProgram());
    const QStringList args{QStringLiteral("--data=") + QString::fromStdString(host.updaterData())};
    if (nr::platform::startDetached(host.updaterProgram(), {args.front().toStdString()},
                                    QFile::encodeName(QFileInfo(program).absolutePath()).toStdString()) == 0)
      return 1;
  }
  return status;
}
