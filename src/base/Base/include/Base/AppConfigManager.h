#pragma once
// The application configuration of a host process: read from the signed,
// enciphered "app.conf.dat" beside the executable at start-up, checked,
// completed from config.ini, the application's registry key and the
// environment, then read-only for the rest of the process.
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Base/BaseExport.h"

namespace Nerith::Common {
class WinRegistry;
}

namespace Nerith::Base {

struct AppSection {
  std::string Region;
  std::string Language;
  std::string Company;
  std::string Product = "QLT";  // never read from the file
  bool Standalone = false;
  std::string Channel;
  std::string SubChannel;
  std::string LauncherId;
  std::string CPS;
  std::string UTAG;  // registry value "utag"
  std::string PrimaryGame;
  std::string ClientEnv;
  bool preview = false;  // environment variable
  bool EnableBetaLogin = false;
  std::string WebApiBaseUrl;
};

struct FESection {
  std::string BridgeName;
  std::string PackageKey;
};

struct LauncherSection {
  bool LogDebugMode = false;
  std::string PlatApp;
  std::string Win7PatchUrl;
  std::string Win7PatchMd5;
  bool Win7PatchEnable = false;
  // Optional: the launcher core's error-report service and the 14-character
  // key its uploads are signed with ("ReportUrl", "ReportSignKey"). Without
  // both, error reports stay queued. The key is left out of to_json.
  std::string ReportUrl;
  std::string ReportSignKey;
};

struct UrlSection {
  std::string Url;
};

struct ABTestSection : UrlSection {
  // Optional: the signing keys the AB-test service issued for the launcher's
  // own tests, by region then environment ("MigrationAppKeys":
  // {"cn": {"production": KEY}}). Secrets: left out of to_json, never logged.
  std::map<std::string, std::map<std::string, std::string>> MigrationAppKeys;
};

struct APMSection {
  std::string AppId;
  std::string AppKey;
};

struct UpdaterSection {
  std::string AppId;
  std::string AppKey;
  std::string ReportUrl;
};

struct EpicSection {
  bool EnablePay = false;
  std::string ProductId;
  std::string SandboxId;
  std::string DeploymentId;
  std::string CredentialsId;
  std::string CredentialsSecret;
};

class NR_BASE_EXPORT AppConfigManager {
 public:
  struct Model {
    std::string _meta_ver;
    AppSection App;
    FESection FE;
    LauncherSection Launcher;
    ABTestSection ABTest;
    UrlSection Box;
    UrlSection H5Log;
    UrlSection DataUpload;
    APMSection APM;
    UpdaterSection Updater;
    EpicSection Epic;
  };

  AppConfigManager& operator=(const AppConfigManager&) { return *this; }
  AppConfigManager& operator=(AppConfigManager&&) noexcept { return *this; }

  // Loads, converts and checks "app.conf.dat" beside the executable; false
  // (and the model untouched) on any failure.
  static bool initialize();
  static void unintialize();

  static const Model& model();
  static bool isGlobal();
  static bool isProductEnv();
  static bool isEpic();

  // "QLT-<guid>-Region-Channel-SubChannel[-PrimaryGame-LauncherId][-ClientEnv]",
  // fixed at the first call.
  static const std::string& appUserModelId();

  // Merges channel, sub-channel, CPS and primary game with config.ini: a
  // non-empty, safe file value wins; missing or empty keys are written.
  static void syncConfigIniValues(const std::filesystem::path& configIni);
  // Reads App.UTAG from the open application key.
  static void loadRegistryValues(const Nerith::Common::WinRegistry& key);

 protected:
  // initialize() with the file at `file` (the executable's folder / "app.conf.dat").
  static bool initialize(const std::filesystem::path& file);
  // Field checks in a fixed order; drops one trailing "/" of the base URL.
  static bool validateModel(Model& model);

 private:
  static Model m_Model;
};

NR_BASE_EXPORT void from_json(const nlohmann::json& value, AppConfigManager::Model& model);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, AppSection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, FESection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, LauncherSection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, UrlSection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, ABTestSection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, APMSection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, UpdaterSection& section);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, EpicSection& section);
// Every member under its name (for tools and diagnostics).
NR_BASE_EXPORT void to_json(nlohmann::json& value, const AppConfigManager::Model& model);

}  // namespace Nerith::Base
