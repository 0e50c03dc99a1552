#pragma once
// The main program's host object: brings the application services up
// through ApplicationBase and hands later starts' command lines to the
// main thread.
#include <QObject>

#include <memory>
#include <string>

#include "Base/ApplicationBase.h"
#include "NREngine/Engine.h"
#include "QltScript.h"

namespace Qlt {

// The name of the single-instance key's first part.
inline constexpr const char* kAppName = "QLT";
// How long a script's wait waits by default, and the exit status of a
// script that failed.
inline constexpr int kScriptWaitMs = 60000;
inline constexpr int kScriptFailed = 2;

class QltHost : public Nerith::Base::ApplicationBase {
 public:
  QltHost(int argc, char** argv);

  // Registers the AB tests named by --abtests=<file>, then runs the base
  // start-up; on success checks the client version, logs the context and
  // starts the game core (and the script of --script=<file>).
  bool init(const std::string& name) override;
  // Stops the game core before the services.
  void uninit() override;
  // Runs on the guard's thread: only queues the text for the main thread.
  void onSingletonMessage(const std::string& message) override;

  // Number of later starts whose command line reached the main thread.
  int messagesHandled() const { return m_messagesHandled; }
  // After a newer launcher was found: the updater to start once the host is
  // down, and its --data text; empty otherwise.
  const std::string& updaterProgram() const { return m_updaterProgram; }
  const std::string& updaterData() const { return m_updaterData; }

 private:
  void handleMessage(const std::string& message);
  bool registerAbTests(const std::string& file, std::string& error);
  bool loadContainer();
  bool startLauncher();
  void checkLauncherUpdate();

  int m_argc;
  char** m_argv;
  std::unique_ptr<Nerith::Engine::ModuleHost> m_container;
  Nerith::Engine::EventListenerToken m_frontEndInfo;  // the page's "feAppInfo", logged

  QObject m_mainThread;  // receiver of the queued messages
  int m_messagesHandled = 0;
  int m_abTests = 0;
  std::string m_abTestError;
  bool m_started = false;
  bool m_launcherStarted = false;
  std::unique_ptr<QltScript> m_script;
  std::string m_updaterProgram;
  std::string m_updaterData;
};

}  // namespace Qlt
