// A second process for the user-settings tests, started from a copy of the
// program in "<root>/<version>/" beside "resources/feapp.dat", so that the
// application root, launcher path and default game folder are the test's.
//   settings_probe <app.conf.dat> [<JSON object>|folder=<path>]...
// Sets up the folder layout, the application key, the key-value root and
// the user settings, applies each JSON object through updateSetting (or the
// game library folder through its setter) and prints getAllSettings().
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"
#include "TestConfig.h"
#include "Base/FilesystemManager.h"
#include "Base/RegistryManager.h"
#include "Base/UserSettingManager.h"
#include "Common/KVStore.h"
#include "Common/Singleton.h"

namespace {
using Config = appconf::TestConfig;
}  // namespace

int main(int argc, char** argv) {
  using namespace Nerith::Base;
  using Nerith::Common::StackSingleton;
  if (argc < 2) return 2;
  if (!Config::load(argv[1])) return 3;
  FilesystemManager& files = StackSingleton<FilesystemManager>::getInstance();
  if (!files.initialize(Config::model())) return 4;
  if (!StackSingleton<RegistryManager>::getInstance().initialize(Config::model())) return 5;
  if (!Nerith::Common::KVStore::initialize(files.dataStoreFolderPath().u8string())) return 6;
  UserSettingManager& settings = StackSingleton<UserSettingManager>::getInstance();
  if (!settings.initialize()) return 7;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("folder=", 0) == 0) {
      settings.gameLibraryFolder(arg.substr(7));
      continue;
    }
    settings.updateSetting(nlohmann::json::parse(arg, nullptr, false));
  }
  std::printf("%s\n", settings.getAllSettings().dump().c_str());
  std::fflush(stdout);
  settings.unintialize();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
