/*
 * Brings the application's services up in dependency order and takes them down again. The
 * constructor parses the command line and notes in a shared JSON context how the program was
 * opened. init then loads configuration, folders, registry and logging, settles whether another
 * instance runs, and only then starts storage, settings, language, network, telemetry and the
 * remote switches. A false from init means a failure shown in a message box, or that a running
 * instance was told of this start instead.
 */
#include "Base/ApplicationBase.h"

#include <string>
#include <unordered_map>

#include "Base/ABTestManager.h"
#include "Base/AppConfigManager.h"
#include "Base/AppDataStorage.h"
#include "Base/BoxConfigManager.h"
#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Base/KibanaReport.h"
#include "Base/LanguageManager.h"
#include "Base/OrrelisManager.h"
#include "Base/RegistryManager.h"
#include "Base/TelemetryManager.h"
#include "Base/UserSettingManager.h"
#include "Base/WebApiClient.h"
#include "Common/KVStore.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/MessageBox.h"
#include "Common/Singleton.h"
#include "Common/Version.h"

namespace Nerith::Base {

using Common::CmdLineArgs;
using Common::HeapSingleton;
using Common::StackSingleton;
using nlohmann::json;

json ApplicationBase::s_appContext = json::object();

namespace {

const char* const kErrorTitle = "Error";
const char* const kLastVersionKey = "lastTimeClientVersion";

// Returns false so that a failing init step can show its message and leave in one statement.
bool fail(const char* text) {
  Common::MessageBox::Critical(kErrorTitle, text);
  return false;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Rules 1 and 2 of the open type; empty when neither holds.
std::string linkOrData(const CmdLineArgs& args) {
  // Tested first, so a url wins when both options are given.
  if (!args.getOptionValue("url").empty()) return "link";
  if (!args.getOptionValue("data").empty()) return "v2";
  return std::string();
}

// Builds the name by which instances find each other; copies that differ in region, channel or
// sub-channel get different keys and do not block one another. Name "app", Region "r", Channel "1"
// and SubChannel "2" give "app-r-1-2". A standalone setup adds its game and launcher id, and an
// environment other than the product one adds ClientEnv.
std::string singletonKey(const std::string& name) {
  const AppSection& app = AppConfigManager::model().App;
  std::string key = name + "-" + app.Region + "-" + app.Channel + "-" + app.SubChannel;
  if (app.Standalone) key += "-" + app.PrimaryGame + "-" + app.LauncherId;
  if (!AppConfigManager::isProductEnv()) key += "-" + app.ClientEnv;
  return key;
}

// A remote switch counts only as a JSON string; `what` names it in the log.
// True only for the text "false"; a value of another type is logged.
bool switchIsFalse(const BoxConfigManager::ConfigMap& values, const char* key, const char* what) {
  const auto it = values.find(key);
  if (it == values.end()) return false;
  try {
    // get throws for a value that is not a string, so a bare JSON false ends in the handler and
    // does not switch anything off; it has to be the quoted text "false".
    return it->second.get<std::string>() == "false";
  } catch (const json::exception& e) {
    NR_LOG_ERROR << what << "'s box config is not a string: " << e.what();
    return false;
  }
}

void onApmSwitch(const BoxConfigManager::ConfigMap& values) {
  // A missing key counts as on. This listener passes its decision on for either outcome, unlike
  // the telemetry one, which acts only on "false".
  const bool on = !switchIsFalse(values, "apm_switch", "Orrelis");
  StackSingleton<OrrelisManager>::getInstance().init(on);
}

void onTelemetrySwitch(const BoxConfigManager::ConfigMap& values) {
  // init has already started both reporters, so only the off case needs work; nothing here starts
  // them again.
  if (!switchIsFalse(values, "telemetry_switch", "Telemetry")) return;
  StackSingleton<DataUploadReport>::getInstance().stop();
  StackSingleton<KibanaReport>::getInstance().stop();
}

}  // namespace

ApplicationBase::ApplicationBase(int /*argc*/, char** /*argv*/) {
  s_appContext = json::object();
  // Parse first: the open type on the next line is derived from the default arguments.
  CmdLineArgs::parseDefault();
  updateOpenType(CmdLineArgs::defaultArgs());
}

ApplicationBase::~ApplicationBase() = default;

json& ApplicationBase::context() { return s_appContext; }

void ApplicationBase::updateOpenType(const CmdLineArgs& args) {
  std::string type = linkOrData(args);
  // The update flag matters only without a url or data: the flag with a url gives "link", the flag
  // alone "self", and none of them "normal".
  if (type.empty()) type = args.hasFlag("update") ? "self" : "normal";
  s_appContext["open_type"] = type;
  s_appContext["show_type"] = type;
}

// Changes show_type only, so open_type keeps what updateOpenType stored. The update flag is not
// looked at: arguments with nothing else give "normal" here, where updateOpenType gives "self".
void ApplicationBase::updateShowType(const CmdLineArgs& args) {
  const std::string type = linkOrData(args);
  s_appContext["show_type"] = type.empty() ? "normal" : type;
}

bool ApplicationBase::init(const std::string& name) {
  if (!AppConfigManager::initialize()) return fail("Missing or invalid app config file");
  AppConfigManager::syncConfigIniValues(FilesystemManager::configIniFilePath());
  const AppConfigManager::Model& model = AppConfigManager::model();

  FilesystemManager& files = StackSingleton<FilesystemManager>::getInstance();
  if (!files.initialize(model)) return fail("Failed to initialize filesystem manager");
  RegistryManager& registry = StackSingleton<RegistryManager>::getInstance();
  if (!registry.initialize(model)) return fail("Failed to initialize registry manager");

  // The log folder comes from the filesystem manager, so logging cannot start earlier; the
  // failures above are reported through the message box alone.
  Common::Log::InitializeLogger(files.appLogsFolderPath(), Common::LogLevel::INFO);
  printAppConfig();
  // Comes before the singleton check, which builds its key from the config model.
  AppConfigManager::loadRegistryValues(registry.keyObject());

  // Settled before the store, the settings and the services are touched, so a second instance that
  // only forwards its command line leaves them alone. No message box here, as this is a normal way
  // to end.
  if (!checkOrSetupSingleton(name)) return false;

  // Ahead of AppDataStorage, whose initialize gets its store from KVStore.
  Common::KVStore::initialize(files.dataStoreFolderPath().u8string(), "");

  UserSettingManager& settings = StackSingleton<UserSettingManager>::getInstance();
  if (!settings.initialize()) return fail("Failed to initialize user settings");
  NR_LOG_INFO << "User settings initialized successfully";

  if (!StackSingleton<AppDataStorage>::getInstance().initialize()) return fail("Failed to initialize app data storage");
  NR_LOG_INFO << "App data storage initialized successfully";

  std::string lang = settings.language();
  NR_LOG_INFO << "language value from user settings:" << lang;
  if (!HeapSingleton<LanguageManager>::getInstance().initialize(lang))
    return fail("Failed to initialize language manager");
  NR_LOG_INFO << "language manager initialized language value:" << lang;
  // Whatever lang holds after the language manager's start is written back to the settings.
  settings.language(lang);
  NR_LOG_INFO << "Language manager initialized successfully, current language:" << lang;

  // Comes before the reporters start, because DataUploadReport's constructor already asks the
  // device manager for the id and the fingerprint.
  StackSingleton<DeviceManager>::getInstance().init();

  if (!StackSingleton<WebApiClient>::getInstance().initialize(model.App.WebApiBaseUrl))
    return fail("Failed to initialize network client");
  NR_LOG_INFO << "Network client initialized successfully";

  // The modules folder as the system's narrow text.
  TelemetryManager& telemetry = StackSingleton<TelemetryManager>::getInstance();
  // Set up before the reporters, which rely on it: DataUploadReport starts its upload service here
  // and puts the launch trace id into its common data.
  telemetry.initEnv(files.moduleFolderPath().string(), 1, 1);
  telemetry.setConfig(json{{"area", model.App.Region}});
  StackSingleton<DataUploadReport>::getInstance().start();
  StackSingleton<KibanaReport>::getInstance().start();

  // The listeners stay registered for the whole process: a later init after
  // uninit must not add them again, or every result would apply twice.
  BoxConfigManager& box = StackSingleton<BoxConfigManager>::getInstance();
  // uninit does not reset this flag, because BoxConfigManager's unintialize drops the values but
  // keeps the listeners.
  static bool listenersRegistered = false;
  if (!listenersRegistered) {
    box.registerListener(onApmSwitch);
    box.registerListener(onTelemetrySwitch);
    listenersRegistered = true;
  }
  // Must follow the registration, since a result is passed only to listeners present when it
  // arrives. It also sends a report and a web request, so both services have to be up.
  box.initialize();

  StackSingleton<ABTestManager>::getInstance().initialize();
  return true;
}

// Takes the managers down roughly in the reverse order of init. The key-value store closes after
// the managers that use it, and the logger after that. The singleton is closed last, so this
// instance gives up its key only when the rest is down.
void ApplicationBase::uninit() {
  StackSingleton<BoxConfigManager>::getInstance().unintialize();
  StackSingleton<WebApiClient>::getInstance().unintialize();
  HeapSingleton<LanguageManager>::getInstance().unintialize();
  StackSingleton<AppDataStorage>::getInstance().unintialize();
  StackSingleton<UserSettingManager>::getInstance().unintialize();
  StackSingleton<FilesystemManager>::getInstance().uninitialize();
  Common::KVStore::uninitialize();
  Common::Log::ExitLogger();
  m_singleton.close();
}

// Receives the command line that a second instance sends through checkOrSetupSingleton; this
// implementation ignores it.
void ApplicationBase::onSingletonMessage(const std::string& /*message*/) {}

// Returns false only when another instance holds the key and has been notified. An empty name
// turns the check off, and a failed create is merely logged, so the program then runs without the
// guard.
bool ApplicationBase::checkOrSetupSingleton(const std::string& name) {
  if (name.empty()) return true;
  const std::string key = singletonKey(name);
  NR_LOG_INFO << "Check app singleton:" << key;
  if (m_singleton.open(key)) {
    const CmdLineArgs& args = CmdLineArgs::defaultArgs();
    std::string commandLine = args.getCommandLine();
    NR_LOG_INFO << "App singleton exists, pass command line:" << Common::Log::Outside(commandLine);
    // At most kMaxMessage - 1 bytes go through, so a line of exactly kMaxMessage is already too
    // long.
    if (commandLine.size() >= Common::AppSingleton::kMaxMessage) {
      // Too long for the channel: the running instance still hears of the
      // start (and comes to the front), without what did not fit.
      NR_LOG_WARN << "Command line refused by the app singleton: " << commandLine.size() << " bytes, limit "
                  << Common::AppSingleton::kMaxMessage - 1 << "; passing the program alone";
      // The quotes keep a program path with spaces together as one argument.
      commandLine = "\"" + args.at(0) + "\"";
    }
    m_singleton.notify(commandLine);
    return false;
  }
  NR_LOG_INFO << "Create app singleton:" << key;
  if (m_singleton.create(key)) {
    // The handler holds a plain this, so no message may be delivered once the object is gone.
    m_singleton.setMessageHandler([this](const std::string& message) { onSingletonMessage(message); });
  } else {
    NR_LOG_WARN << "Failed to create app singleton";
  }
  return true;
}

// Compares the version saved by the last call with the current one and then saves the current one,
// so a change is flagged once. Stored "1.2.0" and current "1.3.0" give true, and the next call
// gives false. Any difference counts, a downgrade too. AppDataStorage must be initialized before.
void ApplicationBase::checkVersionChangeStatus() {
  AppDataStorage& data = StackSingleton<AppDataStorage>::getInstance();
  const std::string stored = data.loadStringData(kLastVersionKey);
  const std::string current = Common::GetAppVersion().str();
  s_appContext["clientVersionChanged"] = stored != current;
  data.storeStringData(kLastVersionKey, current);
}

// init calls this ahead of loadRegistryValues, so the log shows the configuration as it stood
// before that step.
void ApplicationBase::printAppConfig() {
  const AppConfigManager::Model& model = AppConfigManager::model();
  const AppSection& app = model.App;
  const LauncherSection& launcher = model.Launcher;
  // The application keys of the APM and Updater sections are secrets: only
  // their ids are written.
  NR_LOG_INFO << "AppConfig.App.Region:" << app.Region;
  NR_LOG_INFO << "AppConfig.App.Channel:" << app.Channel;
  NR_LOG_INFO << "AppConfig.App.SubChannel:" << app.SubChannel;
  NR_LOG_INFO << "AppConfig.App.Company:" << app.Company;
  NR_LOG_INFO << "AppConfig.App.Product:" << app.Product;
  NR_LOG_INFO << "AppConfig.App.Standalone:" << boolText(app.Standalone);
  NR_LOG_INFO << "AppConfig.App.LauncherId:" << app.LauncherId;
  NR_LOG_INFO << "AppConfig.App.CPS:" << app.CPS;
  NR_LOG_INFO << "AppConfig.App.PrimaryGame:" << app.PrimaryGame;
  NR_LOG_INFO << "AppConfig.App.ClientEnv:" << app.ClientEnv;
  NR_LOG_INFO << "AppConfig.App.EnableBetaLogin:" << boolText(app.EnableBetaLogin);
  NR_LOG_INFO << "AppConfig.Launcher.PlatApp:" << launcher.PlatApp;
  NR_LOG_INFO << "AppConfig.Launcher.LogDebugMode:" << boolText(launcher.LogDebugMode);
  NR_LOG_INFO << "AppConfig.Launcher.Win7PatchEnable:" << boolText(launcher.Win7PatchEnable);
  NR_LOG_INFO << "AppConfig.Launcher.Win7PatchMd5:" << launcher.Win7PatchMd5;
  NR_LOG_INFO << "AppConfig.Launcher.Win7PatchUrl:" << launcher.Win7PatchUrl;
  NR_LOG_INFO << "AppConfig.APM.AppId:" << model.APM.AppId;
  NR_LOG_INFO << "AppConfig.Updater.AppId:" << model.Updater.AppId;
}

}  // namespace Nerith::Base
