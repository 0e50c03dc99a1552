/*
 * Turns one log event into a JSON record and passes it to TelemetryManager for the log service at
 * the configured URL. report() gathers the time, the version, the channel data and the disk type
 * of the install folder at the moment of the call. start() and stop() switch the service for that
 * URL on and off. The URL is read from the configuration on each call and not stored here.
 */
#include "Base/KibanaReport.h"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"
#include "Base/RegistryManager.h"
#include "Base/TelemetryManager.h"
#include "Common/DeviceInfo.h"
#include "Common/Logger.h"
#include "Common/Version.h"

namespace Nerith::Common {
template <>
Nerith::Base::KibanaReport& StackSingleton<Nerith::Base::KibanaReport>::getInstance() {
  static Nerith::Base::KibanaReport instance;
  return instance;
}
}  // namespace Nerith::Common

namespace Nerith::Base {

using nlohmann::json;

KibanaReport::KibanaReport() = default;
KibanaReport::~KibanaReport() = default;

void KibanaReport::report(const std::string& level, const std::string& message, int errorCode,
                          const std::string& sourceFile, int sourceLine, const json& extra) {
  try {
    const AppConfigManager::Model& model = AppConfigManager::model();
    const std::string url = model.H5Log.Url;

    const auto now = std::chrono::system_clock::now();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Rounds down, also before the epoch: 1500 ms gives 1, and -500 ms gives 0 - 1 = -1, where
    // plain division would give 0.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads that report at the same time do not
    // share a buffer.
    localtime_r(&seconds, &local);
    char logTime[32] = {0};
    std::strftime(logTime, sizeof logTime, "%Y-%m-%d %H:%M:%S", &local);

    std::string installPath;
    // The result is ignored on purpose of the record: without an install path the event is still
    // sent.
    Common::StackSingleton<RegistryManager>::getInstance().getStringValue("InstallPath", installPath, "");
    const int mediaType = static_cast<int>(Common::DeviceInfo::GetDiskType(installPath));

    json record = {{"launch_trace_id", ""},
                   {"log_level", level},
                   {"message", message},
                   {"error_code", errorCode},
                   {"stack_trace", sourceFile + ":" + std::to_string(sourceLine)},
                   {"log_time", logTime},
                   {"log_time_stamp", std::to_string(ms)},
                   {"client_version", Common::GetAppVersion().str()},
                   {"cps", model.App.CPS},
                   {"channel", model.App.Channel},
                   {"sub_channel", model.App.SubChannel},
                   {"media_type", mediaType}};
    // empty() is true for null, {} and [], so "ext" appears only when there is something in it.
    if (!extra.empty()) record["ext"] = extra;
    Common::StackSingleton<TelemetryManager>::getInstance().reportToKibana(url, record, 0, true);
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Failed to build log record: " << e.what();
  }
}

void KibanaReport::start() {
  const std::string url = AppConfigManager::model().H5Log.Url;
  Common::StackSingleton<TelemetryManager>::getInstance().startKibanaService(url);
}

void KibanaReport::stop() {
  // The service is named by its URL, so this matches start() only while the configured URL stays
  // the same.
  const std::string url = AppConfigManager::model().H5Log.Url;
  Common::StackSingleton<TelemetryManager>::getInstance().stopKibanaService(url);
}

}  // namespace Nerith::Base
