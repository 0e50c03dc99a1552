#pragma once
// The process's binding of the telemetry module: the module is loaded from
// the executable's folder when the binding is first used, and every call is
// forwarded to its entry point on the caller's thread. Nothing reaches the
// module before initEnv, nor when the module or the entry point is missing.
#include <atomic>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class TelemetryManager;

}  // namespace Nerith::Base

namespace Nerith::Common {
template <>
NR_BASE_EXPORT Nerith::Base::TelemetryManager& StackSingleton<Nerith::Base::TelemetryManager>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT TelemetryManager {
 public:
  ~TelemetryManager();
  TelemetryManager(const TelemetryManager&) = delete;
  TelemetryManager& operator=(const TelemetryManager&) = delete;

  // The first call that finds the module's Telemetry_InitEnv makes the
  // binding initialised; later calls do nothing.
  void initEnv(const std::string& folder, int mode, int flags);
  void setConfig(const nlohmann::json& config) const;
  void startLogUploadService(const std::string& url) const;
  void stopLogUploadService(const std::string& url) const;
  void reportToLogUpload(const std::string& url, const nlohmann::json& record, int priority, bool realtime) const;
  // The same with the record already as text.
  void reportTextToLogUpload(const std::string& url, const std::string& record, int priority, bool realtime) const;
  void startKibanaService(const std::string& url) const;
  void stopKibanaService(const std::string& url) const;
  void reportToKibana(const std::string& url, const nlohmann::json& record, int priority, bool realtime) const;

  // A UUID text made once per process.
  std::string launchTraceId() const;

  class Implementation;

 private:
  friend class Nerith::Common::StackSingleton<TelemetryManager>;
  TelemetryManager();

  std::atomic<bool> m_initialized{false};
  Implementation* m_impl;
  std::string m_launchTraceId;
};

}  // namespace Nerith::Base
