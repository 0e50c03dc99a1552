/*
 * Runs a launcher process from start-up to shutdown. init() registers AB tests and a switch
 * listener, starts the base services, loads the container plug-in if asked to, starts the game
 * core, and then goes on to a script or an update check. What comes in from outside, such as a
 * later start's command line or a finished download, is queued to m_mainThread and handled in its
 * event loop. uninit() undoes this in reverse, guided by m_launcherStarted, m_container and
 * m_started, which record how far init() got.
 */
#include "QltHost.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Base/ABTestManager.h"
#include "Base/BoxConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Base/WebApiClient.h"
#include "Common/CmdLineArgs.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/Singleton.h"
#include "Common/Version.h"
#include "LauncherInterface.h"
#include "QltUpdate.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/HandOff.h"

namespace Qlt {

using nlohmann::json;
using Nerith::Base::ABTestManager;
using Nerith::Base::BoxConfigManager;
using Nerith::Common::CmdLineArgs;
using Nerith::Common::Log::Outside;
using Nerith::Common::StackSingleton;

namespace {

// An event's JSON on one line of the log, whole (the scripts that read the
// log parse it, so its bound is wide); what is not JSON escaped.
std::string eventText(const char* payload) {
  // 1 << 20 is 1,048,576. A null payload is read as empty text, which does not parse and so is
  // passed on as it is.
  constexpr std::size_t kEventLogLimit = 1 << 20;
  const std::string text = payload ? payload : "";
  const json doc = nr::platform::parseJsonBounded(text);
  return Nerith::Common::Log::EscapeOutside(doc.is_discarded() ? text : Nerith::Common::Json::Safe(doc).sdump(),
                                            kEventLogLimit);
}

// A text value comes back without its quotes and another kind as JSON, so a boolean gives "true"
// or "false"; a missing key gives an empty text.
std::string contextText(const char* key) {
  const json& context = Nerith::Base::ApplicationBase::context();
  if (!context.is_object() || !context.contains(key)) return "";
  const json& value = context[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Gathers the switches in one JSON object, so that they make a single log entry.
void logSwitches(const BoxConfigManager::ConfigMap& values) {
  json all = json::object();
  for (const auto& [key, value] : values) all[key] = value;
  NR_LOG_INFO << "Remote switches received:" << Outside(Nerith::Common::Json::Safe(all).sdump());
}

}  // namespace

// argv is kept as a pointer for loadContainer() to pass on, so the array must outlive this object.
QltHost::QltHost(int argc, char** argv) : ApplicationBase(argc, argv), m_argc(argc), m_argv(argv) {}

bool QltHost::init(const std::string& name) {
  // Tests must be registered before the base start-up asks for them; the
  // logger is not open yet, so the outcome is logged afterwards.
  const std::string abTests = CmdLineArgs::defaultArgs().getOptionValue("abtests");
  // -1 marks a failed registration, which is logged further down and does not stop the start-up.
  // On success registerAbTests() has already stored the count.
  if (!abTests.empty() && !registerAbTests(abTests, m_abTestError)) m_abTests = -1;
  StackSingleton<BoxConfigManager>::getInstance().registerListener(logSwitches);

  if (!ApplicationBase::init(name)) return false;

  // Zero, from a missing --abtests or an empty "tests" array, logs neither line.
  if (m_abTests < 0) {
    NR_LOG_ERROR << "AB tests not registered: " << m_abTestError;
  } else if (m_abTests > 0) {
    NR_LOG_INFO << "AB tests registered:" << m_abTests;
  }
  if (CmdLineArgs::defaultArgs().hasFlag("container") && !loadContainer()) return false;
  checkVersionChangeStatus();
  NR_LOG_INFO << "clientVersionChanged:" << contextText("clientVersionChanged");
  NR_LOG_INFO << "open_type:" << contextText("open_type") << ", show_type:" << contextText("show_type");
  if (!startLauncher()) return false;
  NR_LOG_INFO << "QLT started, version " << Nerith::Common::GetAppVersion().str();
  // Reached only after the steps above worked, so uninit() logs a stop only for a host that logged
  // its start.
  m_started = true;
  if (m_script) m_script->start();
  const CmdLineArgs& args = CmdLineArgs::defaultArgs();
  // Finding a newer launcher ends the event loop, which would cut a script short, so a scripted
  // run does not ask.
  if (!m_script && !args.hasFlag("quit-after-init")) checkLauncherUpdate();
  return true;
}

// Asks the update service of "update.json" for a newer launcher; a newer one
// ends the loop, and main hands it to NRUpdater once the services are down.
void QltHost::checkLauncherUpdate() {
  const std::filesystem::path folder = QCoreApplication::applicationDirPath().toStdString();
  std::string url = updateServiceUrl(folder);
  if (url.empty()) return;
  const std::string current = Nerith::Common::GetAppVersion().str();
  // Joins the version to a query that may already exist: an address ending in "check" gets
  // "?version=1.2", one ending in "check?a=1" gets "&version=1.2".
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("version=") + current;
  const std::filesystem::path reply =
      StackSingleton<Nerith::Base::FilesystemManager>::getInstance().appCacheFolderPath() / "launcher-update.json";
  NR_LOG_INFO << "Launcher update check:" << current;
  StackSingleton<Nerith::Base::WebApiClient>::getInstance().downloadFile(url, reply, [this, reply, current,
                                                                                      folder](int code) {
    // The download's callback only queues the work; the reply is read and the members are set in
    // the event loop of m_mainThread's thread.
    QMetaObject::invokeMethod(
        &m_mainThread,
        nr::platform::handedOff([this, code, reply, current, folder] {
          std::error_code ec;
          if (code != 0) {
            NR_LOG_ERROR << "Launcher update check failed: " << code;
            std::filesystem::remove(reply, ec);
            return;
          }
          std::ifstream in(reply, std::ios::binary);
          const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          // Closed before the removal, since Windows does not normally delete a file that is still
          // open. The error_code overload keeps a failed removal from throwing.
          in.close();
          std::filesystem::remove(reply, ec);
          const LauncherUpdate update = parseLauncherUpdate(text);
          if (!isNewer(update, current)) {
            NR_LOG_INFO << "Launcher update: none newer than " << current;
            return;
          }
          // Both texts must be set before quit(), as main picks them up after the loop. The
          // program is in this folder, while its data is built with the parent folder.
          m_updaterProgram = (folder / "NRUpdater.exe").string();
          m_updaterData = Qlt::updaterData(update, folder.parent_path());
          NR_LOG_INFO << "Launcher update found: " << Nerith::Common::Log::Outside(update.version) << ", handing it to NRUpdater";
          QCoreApplication::quit();
        }),
        Qt::QueuedConnection);
  });
}

// The game core: every event is logged (and offered to the script), then
// the core starts; a script named by --script=<file> runs once the loop does.
bool QltHost::startLauncher() {
  // Set before initlize(), so events raised during it are logged. They do not reach a script,
  // because m_script stays null until the end of this method.
  Nerith::Launcher::SetLauncherCallback([this](const char* event, const char* payload) {
    NR_LOG_INFO << "Launcher event: " << event << " " << eventText(payload);
    if (m_script) m_script->onEvent(event, payload);
  });
  Nerith::Launcher::initlize();
  // Set before the script is loaded: if that fails and this returns false, uninit() still knows it
  // has a core to stop.
  m_launcherStarted = true;
  const CmdLineArgs& args = CmdLineArgs::defaultArgs();
  const std::string file = args.getOptionValue("script");
  if (file.empty()) return true;
  std::vector<QltScript::Step> steps;
  std::string error;
  if (!QltScript::load(file, steps, error)) {
    NR_LOG_ERROR << "Script not run: " << error;
    return false;
  }
  int waitMs = kScriptWaitMs;
  const std::string wait = args.getOptionValue("script-wait-ms");
  if (!wait.empty()) {
    // Nine digits give at most 999999999, which fits an int, so std::stoi cannot overflow; ten
    // digits, as in 9999999999, would make it throw.
    if (wait.size() > 9 || wait.find_first_not_of("0123456789") != std::string::npos) {
      NR_LOG_ERROR << "Script not run: --script-wait-ms needs milliseconds";
      return false;
    }
    waitMs = std::stoi(wait);
  }
  // The script's outcome becomes the exit status of the loop: 0 or kScriptFailed.
  m_script = std::make_unique<QltScript>(std::move(steps), waitMs,
                                         [](bool ok) { QCoreApplication::exit(ok ? 0 : kScriptFailed); });
  return true;
}

// The script goes first, so events raised while the core stops find m_script null. The callback is
// cleared only after uninitialize(), which keeps those events in the log. The base services go
// last, because the steps before them still log.
void QltHost::uninit() {
  if (m_started) NR_LOG_INFO << "QLT stopping";
  m_script.reset();
  if (m_launcherStarted) {
    Nerith::Launcher::uninitialize();
    Nerith::Launcher::SetLauncherCallback(nullptr);
    m_launcherStarted = false;
  }
  // The listener's code lives here and its events come through the engine, so it is cut off before
  // the plug-in is unloaded.
  m_frontEndInfo.disconnect();
  if (m_container) {
    m_container->unload();
    m_container.reset();
  }
  m_started = false;
  ApplicationBase::uninit();
}

void QltHost::onSingletonMessage(const std::string& message) {
  // Dropped with m_mainThread if the host is gone before the loop runs it.
  QMetaObject::invokeMethod(
      &m_mainThread, nr::platform::handedOff([this, message] { handleMessage(message); }), Qt::QueuedConnection);
}

// Runs in the event loop, queued by onSingletonMessage(). The text is parsed as a command line of
// its own to update show_type, and is passed on as an event only when a container is loaded.
void QltHost::handleMessage(const std::string& message) {
  ++m_messagesHandled;
  NR_LOG_INFO << "Command line from a later start:" << Nerith::Common::Log::Outside(message);
  updateShowType(CmdLineArgs(message));
  NR_LOG_INFO << "show_type:" << contextText("show_type");
  if (m_container)
    Nerith::Engine::Platform::getInstance()->platformEventBus()->postEvent("app.singletonmessage", {{"message", message}});
}

// The web container plug-in beside the program, run through the engine.
bool QltHost::loadContainer() {
  auto platform = Nerith::Engine::Platform::getInstance();
  platform->setArguments(m_argc, m_argv);
  const std::string path = QCoreApplication::applicationDirPath().toStdString() + "/libNRContainerPlugin.so";
  // Held locally until the load succeeds, so m_container is non-null only for a loaded plug-in;
  // uninit() and handleMessage() rely on that.
  auto host = std::make_unique<Nerith::Engine::ModuleHost>();
  if (!host->load(path, platform)) {
    NR_LOG_ERROR << "Container plug-in not loaded: " << host->error();
    return false;
  }
  NR_LOG_INFO << "Container plug-in loaded:" << host->moduleId();
  m_container = std::move(host);
  // What the front end's page says of itself (its route among it).
  m_frontEndInfo = platform->platformEventBus()->registerEventListener(
      "container.feappinfo", [](const std::shared_ptr<Nerith::Engine::Event>& event) {
        NR_LOG_INFO << "Front end app info:" << Outside(Nerith::Common::Json::Safe(event->info()).sdump());
      });
  // Posted after the listener is in place, so that front end info sent in answer to it is logged.
  platform->platformEventBus()->postEvent("plt.platstarted", nlohmann::json::object());
  return true;
}

// {"tests": [{"result_key", "app_id", "key", "uid", "scene_id",
// "experiment_id"}, ...]}; "key" is the signing key and is never logged.
bool QltHost::registerAbTests(const std::string& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file;
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const json doc = nr::platform::parseJsonBounded(text);
  // Text that is not valid JSON gives a discarded value, which is not an object, so it ends here
  // with the same error as a missing array.
  if (!doc.is_object() || !doc.contains("tests") || !doc["tests"].is_array()) {
    error = file + " holds no \"tests\" array";
    return false;
  }
  // A missing or non-text member gives an empty text: "uid": 42 is read as "". Only an empty
  // result_key is refused below.
  const auto field = [](const json& test, const char* name) {
    const auto it = test.find(name);
    return it != test.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Tests are collected first and registered after the loop, so one bad entry registers none: with
  // three tests and no result_key in the second, the first is not registered either.
  std::vector<std::pair<std::string, ABTestManager::ABTestParam>> tests;
  for (const json& test : doc["tests"]) {
    const std::string resultKey = test.is_object() ? field(test, "result_key") : std::string();
    if (resultKey.empty()) {
      error = file + ": every test needs a \"result_key\" text";
      return false;
    }
    ABTestManager::ABTestParam param;
    param.app_id = field(test, "app_id");
    param.key = field(test, "key");
    param.uid = field(test, "uid");
    param.scene_id = field(test, "scene_id");
    param.experiment_id = field(test, "experiment_id");
    tests.emplace_back(resultKey, param);
  }
  for (const auto& [resultKey, param] : tests) StackSingleton<ABTestManager>::getInstance().registerABTest(resultKey, param);
  m_abTests = static_cast<int>(tests.size());
  return true;
}

}  // namespace Qlt
