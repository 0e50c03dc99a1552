#pragma once
// The entry object of every host process. A host derives from it, constructs
// it with the process arguments, calls the base init(name) first in its own
// init and the base uninit() when it shuts down.
//
// init brings the process-wide services up in one fixed order and stops at
// the first step that fails (a critical "Error" box for the user, except when
// another instance runs: then this command line goes to that instance).
// uninit takes the long-lived services down again.
//
// The application context is a process-wide JSON object: "open_type" and
// "show_type" tell how the process was opened, "clientVersionChanged"
// whether the version differs from the last run's.
#include <string>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"
#include "Common/AppSingleton.h"
#include "Common/CmdLineArgs.h"

namespace Nerith::Base {

class NR_BASE_EXPORT ApplicationBase {
 public:
  // Both arguments are accepted and not used: the command line is read
  // through CmdLineArgs. Resets the context and fills the two type keys.
  ApplicationBase(int argc, char** argv);
  // Not virtual: a host object is destroyed through its own type.
  ~ApplicationBase();
  ApplicationBase(const ApplicationBase&) = delete;
  ApplicationBase& operator=(const ApplicationBase&) = delete;

  // The start-up sequence; true when every step succeeded. `name` is the
  // first part of the singleton key; empty means no single-instance check.
  virtual bool init(const std::string& name);
  // The shut-down sequence.
  virtual void uninit();
  // The whole command line of a later start of the same program. Runs on the
  // thread that delivers single-instance messages, not on the main thread.
  virtual void onSingletonMessage(const std::string& message);

  static nlohmann::json& context();

 protected:
  // True: start-up goes on. False: another instance runs and has been given
  // this process's command line.
  bool checkOrSetupSingleton(const std::string& name);
  // Sets "clientVersionChanged" and stores the running version; needs the
  // application data store (call after a successful init).
  void checkVersionChangeStatus();
  // The configuration lines of the log; application keys are never written.
  void printAppConfig();
  // "open_type" and "show_type" from "--url", "--data" and "--update".
  void updateOpenType(const Nerith::Common::CmdLineArgs& args);
  // "show_type" only ("--update" is not consulted).
  void updateShowType(const Nerith::Common::CmdLineArgs& args);

 private:
  Nerith::Common::AppSingleton m_singleton;

  static nlohmann::json s_appContext;
};

}  // namespace Nerith::Base
