/*
 * Loads the launcher's configuration file into one static Model, which the rest of the program
 * reads through model() and the small queries beside it. initialize decodes, parses and checks the
 * file, and replaces the model only when all of that succeeds. syncConfigIniValues and
 * loadRegistryValues then change single fields in place, so they must come after initialize, which
 * would overwrite their work. appUserModelId freezes its text at the first call and therefore
 * belongs after these steps.
 */
#include "Base/AppConfigManager.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/FileSystem.h"
#include "Common/Json.h"
#include "Common/InIFile.h"
#include "Common/Logger.h"
#include "Common/WinRegistry.h"
#include "Details/ConfigFileLoader.h"

namespace Nerith::Base {

using nlohmann::json;
using Common::LogLevel;

// Shared by the whole process and changed without a lock in this code, so the loading steps should
// be over before other threads read it.
AppConfigManager::Model AppConfigManager::m_Model;

namespace {

const char* const kConfigFileName = "app.conf.dat";
const char* const kPreviewVariable = "mq4vtx8kzr2nbw6hpe0sdy3lc7fgaj5u";
const char* const kModelIdPrefix = "QLT-abc2d659-f863-4810-ab60-31ef526bb094";

// Reads one member when its key is present; a value of the wrong kind keeps
// the default and leaves a DEBUG line.
template <typename T>
void readMember(const json& object, const char* key, T& member) {
  // An absent key is normal and leaves no log line; only a present value of the wrong kind does.
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    // Converted into a temporary first, so a conversion that throws leaves the member as it was.
    T value = it->template get<T>();
    member = std::move(value);
  } catch (const json::exception& e) {
    Common::Logger(__FILE__, __LINE__, "Nerith::Base::from_json", LogLevel::DEBUG).Stream()
        << "Failed to convert value of [" << key << "] from json to type, error:" << e.what();
  }
}

// Sections are read by their own from_json, which ignores a non-object.
template <typename T>
void readSection(const json& object, const char* key, T& section) {
  // The overload is picked by the section's type and fills the section in place, so members absent
  // from the file keep their defaults.
  const auto it = object.find(key);
  if (it != object.end()) from_json(*it, section);
}

// A value from config.ini becomes part of folder names and registry keys:
// only letters, digits, "_", "-" and ".", and never a run of dots alone or "..".
bool isSafeNamePart(const std::string& value) {
  // Examples: "1", "beta_2" and "1.0" pass; "a..b" fails on the double dot here, a lone "." fails
  // in the next check, and "a/b" fails in the loop at the slash.
  if (value.empty() || value.find("..") != std::string::npos) return false;
  if (value.find_first_not_of('.') == std::string::npos) return false;
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// UTAG and preview are not read from the file: loadRegistryValues and initialize fill them.
// Product is not read either and keeps the value the model was made with.
void from_json(const json& value, AppSection& s) {
  if (!value.is_object()) return;
  readMember(value, "Region", s.Region);
  readMember(value, "Language", s.Language);
  readMember(value, "Company", s.Company);
  readMember(value, "Standalone", s.Standalone);
  readMember(value, "Channel", s.Channel);
  readMember(value, "SubChannel", s.SubChannel);
  readMember(value, "LauncherId", s.LauncherId);
  readMember(value, "CPS", s.CPS);
  readMember(value, "PrimaryGame", s.PrimaryGame);
  readMember(value, "ClientEnv", s.ClientEnv);
  readMember(value, "EnableBetaLogin", s.EnableBetaLogin);
  readMember(value, "WebApiBaseUrl", s.WebApiBaseUrl);
}

void from_json(const json& value, FESection& s) {
  if (!value.is_object()) return;
  readMember(value, "BridgeName", s.BridgeName);
  readMember(value, "PackageKey", s.PackageKey);
}

void from_json(const json& value, LauncherSection& s) {
  if (!value.is_object()) return;
  readMember(value, "LogDebugMode", s.LogDebugMode);
  readMember(value, "PlatApp", s.PlatApp);
  readMember(value, "Win7PatchUrl", s.Win7PatchUrl);
  readMember(value, "Win7PatchMd5", s.Win7PatchMd5);
  readMember(value, "Win7PatchEnable", s.Win7PatchEnable);
  readMember(value, "ReportUrl", s.ReportUrl);
  readMember(value, "ReportSignKey", s.ReportSignKey);
}

// Serves Box, H5Log and DataUpload, which have nothing but a URL; ABTest needs its own type for
// its additional member.
void from_json(const json& value, UrlSection& s) {
  if (!value.is_object()) return;
  readMember(value, "Url", s.Url);
}

void from_json(const json& value, ABTestSection& s) {
  if (!value.is_object()) return;
  readMember(value, "Url", s.Url);
  readMember(value, "MigrationAppKeys", s.MigrationAppKeys);
}

void from_json(const json& value, APMSection& s) {
  if (!value.is_object()) return;
  readMember(value, "AppId", s.AppId);
  readMember(value, "AppKey", s.AppKey);
}

void from_json(const json& value, UpdaterSection& s) {
  if (!value.is_object()) return;
  readMember(value, "AppId", s.AppId);
  readMember(value, "AppKey", s.AppKey);
  readMember(value, "ReportUrl", s.ReportUrl);
}

void from_json(const json& value, EpicSection& s) {
  if (!value.is_object()) return;
  readMember(value, "EnablePay", s.EnablePay);
  readMember(value, "ProductId", s.ProductId);
  readMember(value, "SandboxId", s.SandboxId);
  readMember(value, "DeploymentId", s.DeploymentId);
  readMember(value, "CredentialsId", s.CredentialsId);
  readMember(value, "CredentialsSecret", s.CredentialsSecret);
}

// A missing section leaves that part of the model at its defaults; whether the result is usable is
// decided later by validateModel.
void from_json(const json& value, AppConfigManager::Model& m) {
  if (!value.is_object()) return;
  readMember(value, "_meta_ver", m._meta_ver);
  readSection(value, "App", m.App);
  readSection(value, "FE", m.FE);
  readSection(value, "Launcher", m.Launcher);
  readSection(value, "ABTest", m.ABTest);
  readSection(value, "Box", m.Box);
  readSection(value, "H5Log", m.H5Log);
  readSection(value, "DataUpload", m.DataUpload);
  readSection(value, "APM", m.APM);
  readSection(value, "Updater", m.Updater);
  readSection(value, "Epic", m.Epic);
}

// Not an exact mirror of from_json: it adds Product, UTAG and preview, and leaves out
// Launcher.ReportSignKey and ABTest.MigrationAppKeys. Reading its output back therefore does not
// restore the same model.
void to_json(json& v, const AppConfigManager::Model& m) {
  const AppSection& a = m.App;
  v = json{{"_meta_ver", m._meta_ver},
           {"App",
            {{"Region", a.Region},
             {"Language", a.Language},
             {"Company", a.Company},
             {"Product", a.Product},
             {"Standalone", a.Standalone},
             {"Channel", a.Channel},
             {"SubChannel", a.SubChannel},
             {"LauncherId", a.LauncherId},
             {"CPS", a.CPS},
             {"UTAG", a.UTAG},
             {"PrimaryGame", a.PrimaryGame},
             {"ClientEnv", a.ClientEnv},
             {"preview", a.preview},
             {"EnableBetaLogin", a.EnableBetaLogin},
             {"WebApiBaseUrl", a.WebApiBaseUrl}}},
           {"FE", {{"BridgeName", m.FE.BridgeName}, {"PackageKey", m.FE.PackageKey}}},
           {"Launcher",
            {{"LogDebugMode", m.Launcher.LogDebugMode},
             {"PlatApp", m.Launcher.PlatApp},
             {"Win7PatchUrl", m.Launcher.Win7PatchUrl},
             {"Win7PatchMd5", m.Launcher.Win7PatchMd5},
             {"Win7PatchEnable", m.Launcher.Win7PatchEnable},
             {"ReportUrl", m.Launcher.ReportUrl}}},
           {"ABTest", {{"Url", m.ABTest.Url}}},
           {"Box", {{"Url", m.Box.Url}}},
           {"H5Log", {{"Url", m.H5Log.Url}}},
           {"DataUpload", {{"Url", m.DataUpload.Url}}},
           {"APM", {{"AppId", m.APM.AppId}, {"AppKey", m.APM.AppKey}}},
           {"Updater", {{"AppId", m.Updater.AppId}, {"AppKey", m.Updater.AppKey}, {"ReportUrl", m.Updater.ReportUrl}}},
           {"Epic",
            {{"EnablePay", m.Epic.EnablePay},
             {"ProductId", m.Epic.ProductId},
             {"SandboxId", m.Epic.SandboxId},
             {"DeploymentId", m.Epic.DeploymentId},
             {"CredentialsId", m.Epic.CredentialsId},
             {"CredentialsSecret", m.Epic.CredentialsSecret}}}};
}

bool AppConfigManager::initialize() { return initialize(Common::FileSystem::GetAppDir() / kConfigFileName); }

// Returns false when loading, parsing or validation fails, and the model from an earlier
// successful call then stays in force. Exceptions derived from std::exception end here as a log
// line and do not reach the caller.
bool AppConfigManager::initialize(const std::filesystem::path& file) {
  try {
    std::vector<uint8_t> bytes;
    if (!Details::ConfigFileLoader::LoadConfig(bytes, file)) {
      NR_LOG_ERROR << "Failed to parse app config data";
      return false;
    }
    // The view only points into bytes, which must stay alive and unchanged during the parse.
    const json value = Common::Json::parseBounded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Starts from a fresh Model, so values of an earlier configuration cannot show through where
    // the new file has gaps.
    Model model;
    from_json(value, model);
    if (!validateModel(model)) {
      NR_LOG_ERROR << "Invalid app config data";
      return false;
    }
    m_Model = model;
    const char* preview = std::getenv(kPreviewVariable);
    // Any non-empty text turns preview on, even "0"; an unset or empty variable turns it off. It
    // must follow the assignment above, which would otherwise overwrite it.
    m_Model.App.preview = preview != nullptr && preview[0] != '\0';
    return true;
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Invalid app config data:" << e.what();
  }
  return false;
}

// The model stays readable after this call.
void AppConfigManager::unintialize() {}

// Returns the live object, not a copy, so a held reference shows later changes by initialize,
// syncConfigIniValues and loadRegistryValues.
const AppConfigManager::Model& AppConfigManager::model() { return m_Model; }

bool AppConfigManager::isGlobal() { return m_Model.App.Region == "global"; }

// An exact, case-sensitive comparison: any other text, "Production" included, counts as not
// production.
bool AppConfigManager::isProductEnv() { return m_Model.App.ClientEnv == "production"; }

// Both numbers are compared as text, and both must match.
bool AppConfigManager::isEpic() { return m_Model.App.Channel == "1" && m_Model.App.SubChannel == "3"; }

// Checks the required App fields in order and logs only the first missing one, so a file with
// several gaps reveals them one run at a time. PrimaryGame is required only for a standalone
// launcher. The model is not const because the base URL is normalized here.
bool AppConfigManager::validateModel(Model& model) {
  const AppSection& a = model.App;
  const char* missing = nullptr;
  if (a.Region.empty()) {
    missing = "model.App.Region";
  } else if (a.Language.empty()) {
    missing = "model.App.Language";
  } else if (a.Company.empty()) {
    missing = "model.App.Company";
  } else if (a.Product.empty()) {
    missing = "model.App.Product";
  } else if (a.Channel.empty()) {
    missing = "model.App.Channel";
  } else if (a.SubChannel.empty()) {
    missing = "model.App.SubChannel";
  } else if (a.LauncherId.empty()) {
    missing = "model.App.LauncherId";
  } else if (a.Standalone && a.PrimaryGame.empty()) {
    missing = "model.App.PrimaryGame";
  } else if (a.WebApiBaseUrl.empty()) {
    missing = "model.App.WebApiBaseUrl";
  }
  if (missing != nullptr) {
    NR_LOG_ERROR << "Missing or invalid app config field:" << missing;
    return false;
  }
  // back() needs a non-empty string, which the checks above ensure. Just one slash is removed:
  // "base/" becomes "base", but "base//" becomes "base/".
  if (model.App.WebApiBaseUrl.back() == '/') model.App.WebApiBaseUrl.pop_back();
  return true;
}

// Lets config.ini override four App fields and fills in the keys it lacks. With "cps" absent, the
// configured value is written to the file; with "channel" set to "7", the model's Channel becomes
// "7". An Epic build keeps its configured values and leaves the file alone. Failures are logged
// only, so the caller does not learn of them.
void AppConfigManager::syncConfigIniValues(const std::filesystem::path& configIni) {
  if (isEpic()) return;
  try {
    Common::InIFile ini(configIni);
    const std::string section = m_Model.App.Product;
    AppSection& a = m_Model.App;
    // Channel, sub-channel and primary game become folder and key names.
    struct Pair {
      const char* key;
      std::string* field;
      bool namePart;
    };
    // cps is the one value that skips the name check, because it is not used as a folder or key
    // name.
    const Pair pairs[] = {{"channel", &a.Channel, true},
                          {"sub_channel", &a.SubChannel, true},
                          {"cps", &a.CPS, false},
                          {"primary_game", &a.PrimaryGame, true}};
    bool changed = false;
    // The file's value wins when present. An empty value counts as absent, so a field cannot be
    // blanked through config.ini.
    for (const auto& [key, field, namePart] : pairs) {
      const std::string value = ini.get(section, key);
      if (value.empty()) {
        ini.set(section, key, *field);
        changed = true;
      } else if (!namePart || isSafeNamePart(value)) {
        *field = value;
      } else {
        NR_LOG_ERROR << "Rejected unsafe config.ini value of [" << key << "], keeping the configured one";
      }
    }
    // Written once after the loop, and only if a key was added, so a complete file is not
    // rewritten at each start.
    if (changed && !ini.write()) NR_LOG_ERROR << "Failed to update config.ini file";
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Failed to update config.ini file, error:" << e.what();
  }
}

// The query writes directly into the model's UTAG; its status is only logged and stops nothing.
void AppConfigManager::loadRegistryValues(const Common::WinRegistry& key) {
  const long status = key.queryStringValue("utag", m_Model.App.UTAG);
  NR_LOG_INFO << "Read UTAG from registry result:" << status << ", value:" << m_Model.App.UTAG;
}

// Built once from the model and then fixed for the life of the process, so a call before
// initialize or syncConfigIniValues would freeze the wrong text. For region "global", channel "1"
// and sub-channel "3" the prefix is followed by "-global-1-3". A standalone build adds its primary
// game and launcher id, and an environment other than production adds its name last.
const std::string& AppConfigManager::appUserModelId() {
  static const std::string id = [] {
    const AppSection& a = m_Model.App;
    std::string text = kModelIdPrefix;
    for (const std::string* part : {&a.Region, &a.Channel, &a.SubChannel}) text += "-" + *part;
    if (a.Standalone) text += "-" + a.PrimaryGame + "-" + a.LauncherId;
    if (!isProductEnv()) text += "-" + a.ClientEnv;
    return text;
  }();
  return id;
}

}  // namespace Nerith::Base
