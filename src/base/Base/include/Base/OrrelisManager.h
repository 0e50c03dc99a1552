#pragma once
// Crash reporting through the Orrelis module, loaded from the executable's
// folder when the manager is created. init(true) initialises the module once
// per process, hands it the application's configuration and starts crash
// reporting; init(false) leaves the module untouched.
#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class OrrelisManager;

}  // namespace Nerith::Base

namespace Nerith::Common {
template <>
NR_BASE_EXPORT Nerith::Base::OrrelisManager& StackSingleton<Nerith::Base::OrrelisManager>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT OrrelisManager : public Common::StackSingleton<OrrelisManager> {
 public:
  OrrelisManager();
  ~OrrelisManager();

  void init(bool enable) const;
  // Installs crash reporting into the dump folder and starts the module.
  void start() const;

  class Implementation;

 private:
  Implementation* m_impl;
};

}  // namespace Nerith::Base
