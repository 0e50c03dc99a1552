#pragma once
// The updater's process frame: the Qt application and the host of the
// application services. run() gives the process exit code:
//   -1  set-up failed (or a running updater took this command line, or the
//       update arguments were rejected)
//    1  the update asked for launcher.exe and it was started with "--update"
//    0  that start failed, or the update ended with 0 (silent update)
//   any other event-loop exit code unchanged.
#include "Base/ApplicationBase.h"

#include <QApplication>

#include <functional>
#include <string>

namespace Nerith {

// First part of the single-instance key.
inline constexpr const char* kUpdaterSingletonKey = "NRUpdater-{6cb1d895-93a0-48a5-8efa-4f253a1641c8}";

class Application : public QApplication, public Base::ApplicationBase {
  Q_OBJECT

 public:
  Application(int& argc, char** argv);
  ~Application() override;

  int run();

  bool init(const std::string& name) override;
  void uninit() override;
  // Runs on the single-instance thread: parses and posts only.
  void onSingletonMessage(const std::string& message) override;

 private:
  int& m_argc;
  char** m_argv;
  bool m_baseStarted = false;
};

// The whole program: the executable's folder as the current folder, the
// high-DPI settings, the application, then `prepare` (when given) and run().
int updaterMain(int argc, char** argv, const std::function<void(Application&)>& prepare = {});

}  // namespace Nerith
