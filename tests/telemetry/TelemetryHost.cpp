// Drives the telemetry binding of one process: logs to argv[1], prints the
// launch trace id twice, one per line.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Base/TelemetryManager.h"
#include "Common/Logger.h"

int main(int argc, char** argv) {
  using Nerith::Base::TelemetryManager;
  using namespace Nerith::Common;
  if (argc < 2) return 2;
  Log::InitializeLogger(argv[1], LogLevel::TRACE);
  TelemetryManager& t = StackSingleton<TelemetryManager>::getInstance();
  t.initEnv("modules", 1, 1);
  t.setConfig({{"area", "os"}});
  t.startLogUploadService("http://127.0.0.1:9/u");
  t.reportToLogUpload("http://127.0.0.1:9/u", {{"a", 1}}, 0, true);
  t.reportToKibana("http://127.0.0.1:9/k", {{"b", 2}}, 0, true);
  std::printf("%s\n%s\n", t.launchTraceId().c_str(), StackSingleton<TelemetryManager>::getInstance().launchTraceId().c_str());
  Log::ExitLogger();
  return 0;
}
