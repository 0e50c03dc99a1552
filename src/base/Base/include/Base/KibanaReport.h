#pragma once
// Flat log records (level, message, error code, source position, a few
// configuration values and an optional extra value) for the Kibana service
// of the telemetry module, at the H5Log URL of the configuration.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class KibanaReport;

}  // namespace Nerith::Base

namespace Nerith::Common {
template <>
NR_BASE_EXPORT Nerith::Base::KibanaReport& StackSingleton<Nerith::Base::KibanaReport>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT KibanaReport {
 public:
  KibanaReport();
  ~KibanaReport();
  KibanaReport(const KibanaReport&) = delete;
  KibanaReport& operator=(const KibanaReport&) = delete;

  // Builds one record and hands it to the telemetry binding. `extra` goes in
  // as "ext" unless it is null, {} or [].
  void report(const std::string& level, const std::string& message, int errorCode, const std::string& sourceFile,
              int sourceLine, const nlohmann::json& extra);
  void start();
  void stop();
};

}  // namespace Nerith::Base
