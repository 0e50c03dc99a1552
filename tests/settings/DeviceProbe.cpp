// A second process for the device tests: loads the configuration named on
// the command line, opens the application key and prints what the device
// manager resolves as one JSON line.
//   settings_device_probe <app.conf.dat> <log folder> [init|refresh|wait]...
// "init" and "refresh" call the manager; each "wait" waits until the fake
// fingerprint library reported the end of one more refresh ("Refreshed" in
// its call log).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"
#include "TestConfig.h"
#include "Base/DeviceManager.h"
#include "Base/RegistryManager.h"
#include "Common/Logger.h"
#include "Common/Singleton.h"
#include "nrplatform/Paths.h"

namespace {

using Config = appconf::TestConfig;

int countRefreshed() {
  std::ifstream in(nr::platform::root() + "/devicefp-fake/calls.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == "Refreshed";
  return n;
}

// True when `count` refreshes were reported; the limit only guards a hang
// (two waits stay inside the minute the test gives the probe).
bool waitForRefreshed(int count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (countRefreshed() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using Nerith::Base::DeviceManager;
  using Nerith::Base::RegistryManager;
  using Nerith::Common::StackSingleton;
  if (argc < 3) return 2;
  if (!Config::load(argv[1])) return 3;
  Nerith::Common::Log::InitializeLogger(argv[2], Nerith::Common::LogLevel::TRACE);
  if (!StackSingleton<RegistryManager>::getInstance().initialize(Config::model())) return 4;

  DeviceManager& devices = StackSingleton<DeviceManager>::getInstance();
  bool refreshed = true;
  int refreshes = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "init") devices.init();
    if (command == "refresh") devices.refreshFp();
    if (command == "wait") refreshed = refreshed && waitForRefreshed(++refreshes);
  }
  const nlohmann::json out = {{"deviceId", devices.getDeviceId()},
                              {"fp", devices.getDeviceFp()},
                              {"errCode", devices.getErrCode()},
                              {"errMsg", devices.getErrMsg()},
                              {"refreshed", refreshed}};
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  Nerith::Common::Log::ExitLogger();
  return 0;
}
