/*
 * Loads the Orrelis module at run time and feeds it the application's settings and dump folder.
 * Construction resolves the entry points; init() then initializes the module once, passes the
 * configuration as JSON and ends in start(), which installs the fault relay before it starts the
 * module. The flag `initialized` gates every later call, so without the module or its init
 * function nothing more is called. FilesystemManager has to be initialized first, because the
 * module and dump folders come from it.
 */
#include "Base/OrrelisManager.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Common/Json.h"
#include "Common/Logger.h"
#include "Common/Version.h"
#include "nrplatform/Module.h"

namespace Nerith::Common {
template <>
Nerith::Base::OrrelisManager& StackSingleton<Nerith::Base::OrrelisManager>::getInstance() {
  static Nerith::Base::OrrelisManager instance;
  return instance;
}
}  // namespace Nerith::Common

namespace Nerith::Base {

using nlohmann::json;

namespace {
using InitFn = void (*)(const char*, int, int, int);
using TextFn = void (*)(const char*);
using StartFn = void (*)();

const char* const kModuleName = "Orrelis";
}  // namespace

class OrrelisManager::Implementation {
 public:
  // A function pointer stays null if the module did not load, and each is tested before use, so a
  // failed load costs only log lines.
  Implementation() : module(kModuleName) {
    if (!module.loaded()) {
      NR_LOG_ERROR << "Failed to load Orrelis.dll";
      NR_LOG_DEBUG << "dlopen " << module.path() << ": " << module.error();
      return;
    }
    init = module.function<InitFn>("Orrelis_Init");
    setConfig = module.function<TextFn>("Orrelis_SetConfig");
    start = module.function<StartFn>("Orrelis_Start");
    installFaultrelay = module.function<TextFn>("Orrelis_InstallFaultrelay");
  }

  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  InitFn init = nullptr;
  TextFn setConfig = nullptr;
  StartFn start = nullptr;
  TextFn installFaultrelay = nullptr;
  nr::platform::Module module;
  bool initialized = false;
};

OrrelisManager::OrrelisManager() : m_impl(new Implementation()) {}

// Defined here because delete needs the complete Implementation type.
OrrelisManager::~OrrelisManager() { delete m_impl; }

// const covers only the pointer m_impl, so the flag behind it can still change. With `enable`
// false nothing is called at all.
void OrrelisManager::init(bool enable) const {
  if (!enable) return;
  FilesystemManager& files = Common::StackSingleton<FilesystemManager>::getInstance();
  const std::string modules = files.moduleFolderPath().string();
  // Only this step is limited to one run; a repeated init(true) sends the configuration and starts
  // the module again.
  if (!m_impl->initialized && m_impl->init != nullptr) {
    m_impl->init(modules.c_str(), 1, 1, 200);
    m_impl->initialized = true;
  }
  const AppConfigManager::Model& model = AppConfigManager::model();
  const json config = {
      {"app_version", Common::GetAppVersion().str()},
      {"package_name", "com." + model.App.Company + "." + model.App.Product},
      {"channel", "QLT"},
      {"app_id", model.APM.AppId},
      {"area", model.App.Region == "cn" ? "cn" : "os"},
      {"engine_type", "Unity"},
      {"compile_type", "release"},
      {"device_id", Common::StackSingleton<DeviceManager>::getInstance().getDeviceId()},
  };
  if (m_impl->initialized && m_impl->setConfig != nullptr) {
    // The named string keeps the buffer behind c_str() valid until the call returns.
    const std::string text = Common::Json::Safe(config).sdump();
    m_impl->setConfig(text.c_str());
  }
  start();
}

void OrrelisManager::start() const {
  const std::string dump = Common::StackSingleton<FilesystemManager>::getInstance().appDumpFolderPath().string();
  const json record = {{"dump_path", dump}, {"is_launch_report", false}, {"enable_catch_exception", true}};
  // Does nothing until init() has set the flag, so calling start() on its own first has no effect
  // on the module.
  if (m_impl->initialized && m_impl->installFaultrelay != nullptr) {
    const std::string text = Common::Json::Safe(record).sdump();
    m_impl->installFaultrelay(text.c_str());
  }
  if (m_impl->initialized && m_impl->start != nullptr) m_impl->start();
}

}  // namespace Nerith::Base
