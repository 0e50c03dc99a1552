// nrbase_probe: runs the start-up steps of the application services named
// on its command line, in order, as a host would, and prints one JSON object
// with what each step gave. Tests copy it to the folder layout they need
// (the executable's own folder matters) and run it there.
//
//   log <dir>      open the process log in <dir> at TRACE
//   config         AppConfigManager::initialize() (app.conf.dat beside the program)
//   model <file>   a model straight from a JSON file, unchecked (instead of config)
//   sync           syncConfigIniValues(configIniFilePath())
//   fs             FilesystemManager::initialize(model)
//   fs-uninit      FilesystemManager::uninitialize()
//   reg            RegistryManager::initialize(model), then loadRegistryValues
//   aumid          appUserModelId()
//   rm <path>      remove a folder tree
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Base/RegistryManager.h"
#include "Common/Logger.h"

using Nerith::Base::AppConfigManager;
using Nerith::Base::FilesystemManager;
using Nerith::Base::RegistryManager;
using nlohmann::json;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  AppConfigManager::Model model;
  bool ownModel = false;
  const auto current = [&]() -> const AppConfigManager::Model& { return ownModel ? model : AppConfigManager::model(); };
  json out = json::object();
  json steps = json::array();
  FilesystemManager& fsm = FilesystemManager::getInstance();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    const bool hasArg = i + 1 < args.size();
    if (step == "log" && hasArg) {
      Nerith::Common::Log::InitializeLogger(args[++i], Nerith::Common::LogLevel::TRACE);
    } else if (step == "config") {
      steps.push_back({{"config", AppConfigManager::initialize()}});
    } else if (step == "model" && hasArg) {
      std::ifstream in(args[++i]);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      Nerith::Base::from_json(json::parse(text, nullptr, false), model);
      ownModel = true;
    } else if (step == "sync") {
      AppConfigManager::syncConfigIniValues(FilesystemManager::configIniFilePath());
    } else if (step == "fs") {
      steps.push_back({{"fs", fsm.initialize(current())}});
    } else if (step == "fs-uninit") {
      fsm.uninitialize();
    } else if (step == "reg") {
      RegistryManager& reg = RegistryManager::getInstance();
      const bool ok = reg.initialize(current());
      if (ok) AppConfigManager::loadRegistryValues(reg.keyObject());
      steps.push_back({{"reg", ok}, {"keyPath", reg.keyPath()}});
    } else if (step == "aumid") {
      steps.push_back({{"aumid", AppConfigManager::appUserModelId()}});
    } else if (step == "rm" && hasArg) {
      std::error_code ec;
      std::filesystem::remove_all(args[++i], ec);
    } else {
      std::cerr << "nrbase_probe: bad step " << step << "\n";
      return 64;
    }
  }
  Nerith::Base::to_json(out["model"], current());
  out["steps"] = steps;
  out["isEpic"] = AppConfigManager::isEpic();
  out["isGlobal"] = AppConfigManager::isGlobal();
  out["isProductEnv"] = AppConfigManager::isProductEnv();
  json& paths = out["paths"];
  paths["appExecutablePath"] = FilesystemManager::appExecutablePath().string();
  paths["appRootFolderPath"] = FilesystemManager::appRootFolderPath().string();
  paths["appLauncherExeFilePath"] = FilesystemManager::appLauncherExeFilePath().string();
  paths["configIniFilePath"] = FilesystemManager::configIniFilePath().string();
  paths["builtinFeBundleFilePath"] = FilesystemManager::builtinFeBundleFilePath().string();
  paths["defaultGameFolderPath"] = fsm.defaultGameFolderPath().string();
  paths["appDataFolderPath"] = fsm.appDataFolderPath().string();
  paths["appLogsFolderPath"] = fsm.appLogsFolderPath().string();
  paths["appCacheFolderPath"] = fsm.appCacheFolderPath().string();
  paths["appDumpFolderPath"] = fsm.appDumpFolderPath().string();
  paths["dataStoreFolderPath"] = fsm.dataStoreFolderPath().string();
  paths["feDataFolderPath"] = fsm.feDataFolderPath().string();
  paths["fePackageFolderPath"] = fsm.fePackageFolderPath().string();
  paths["fePackageFilePath"] = fsm.fePackageFilePath().string();
  paths["moduleFolderPath"] = fsm.moduleFolderPath().string();
  Nerith::Common::Log::ExitLogger();
  std::cout << out.dump() << std::endl;
  return 0;
}
