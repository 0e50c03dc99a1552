// NRUpdater: downloads, unpacks and puts in place a new launcher, then
// restarts it (visible update) or just ends (silent update).
//
//   NRUpdater --data=<update JSON> [--silent]
#include "Application.h"

#include <unistd.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && ::chdir(self.parent_path().c_str()) != 0) return -1;
  // Without a desktop session the window is offscreen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#if defined(__SANITIZE_ADDRESS__)
  // Qt's platform plug-ins keep their screen objects to the end.
  __lsan_disable();
#endif
  Nerith::Application app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return app.run();
}
