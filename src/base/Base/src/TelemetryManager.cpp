/*
 * Forwards telemetry calls to functions looked up by name in a module that is loaded at run time.
 * The constructor loads the module and collects the function pointers; initEnv then has to succeed
 * once before any other forwarder does anything. After that, each call checks the shared
 * initialized flag and its own pointer, turns strings and JSON into C strings, and passes them on.
 * A module that is absent, or lacks a function, makes the matching calls do nothing instead of
 * failing. The launch trace id needs neither the module nor initEnv.
 */
#include "Base/TelemetryManager.h"

#include <nlohmann/json.hpp>

#include "Common/Json.h"
#include "Common/Logger.h"
#include "Common/UUID.h"
#include "nrplatform/Module.h"

namespace Nerith::Common {
template <>
Nerith::Base::TelemetryManager& StackSingleton<Nerith::Base::TelemetryManager>::getInstance() {
  // Built on the first call and kept until the program exits; the language makes this first
  // construction happen once even when several threads arrive together.
  static Nerith::Base::TelemetryManager instance;
  return instance;
}
}  // namespace Nerith::Common

namespace Nerith::Base {

namespace {
using InitEnvFn = void (*)(const char*, int, int);
using SetConfigFn = void (*)(const char*);
using ServiceFn = void (*)(const char*);
using ReportFn = void (*)(const char*, const char*, int, bool);

const char* const kModuleName = "telemetry";
}  // namespace

class TelemetryManager::Implementation {
 public:
  // Loads the module once and fills the pointers from it. The load is not tried again later, so a
  // failure here lasts as long as this object.
  Implementation() : module(kModuleName) {
    if (!module.loaded()) {
      Common::Logger(__FILE__, __LINE__, "Nerith::Base::TelemetryManager::Implementation::Implementation",
                     Common::LogLevel::ERROR)
              .Stream()
          << "Failed to load telemetry.dll";
      NR_LOG_DEBUG << "dlopen " << module.path() << ": " << module.error();
      // Leaves every pointer null, which is the state the forwarders test for, so construction
      // still succeeds without the module.
      return;
    }
    lookUp("Telemetry_InitEnv", initEnv);
    lookUp("Telemetry_SetConfig", setConfig);
    lookUp("Telemetry_StartLogUploadService", startLogUploadService);
    lookUp("Telemetry_StopLogUploadService", stopLogUploadService);
    lookUp("Telemetry_ReportToLogUpload", reportToLogUpload);
    lookUp("Telemetry_StartKibanaService", startKibanaService);
    lookUp("Telemetry_StopKibanaService", stopKibanaService);
    lookUp("Telemetry_ReportToKibana", reportToKibana);
  }

  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  // A null pointer means the function cannot be called; each forwarder must test its own pointer,
  // because one can be null while others are set.
  InitEnvFn initEnv = nullptr;
  SetConfigFn setConfig = nullptr;
  ServiceFn startLogUploadService = nullptr;
  ServiceFn stopLogUploadService = nullptr;
  ReportFn reportToLogUpload = nullptr;
  ServiceFn startKibanaService = nullptr;
  ServiceFn stopKibanaService = nullptr;
  ReportFn reportToKibana = nullptr;
  nr::platform::Module module;

 private:
  // Fn is deduced from the member passed in, so the type declared for the pointer decides the
  // signature the symbol is called with. A mismatch with the module would not be caught by the
  // compiler.
  template <typename Fn>
  void lookUp(const char* name, Fn& out) {
    out = module.function<Fn>(name);
  }
};

// The implementation is owned through a raw pointer and freed in the destructor. The trace id is
// created here once, so it stays the same for the life of the manager.
TelemetryManager::TelemetryManager()
    : m_impl(new Implementation()), m_launchTraceId(Common::UUID::CreateUuid(false)) {}

TelemetryManager::~TelemetryManager() { delete m_impl; }

// Once the flag is set, later calls return at once and their arguments are ignored. A missing
// module function leaves the flag false, which keeps the other forwarders off too.
void TelemetryManager::initEnv(const std::string& folder, int mode, int flags) {
  if (m_initialized.load(std::memory_order_acquire)) return;
  if (m_impl->initEnv == nullptr) return;
  m_impl->initEnv(folder.c_str(), mode, flags);
  // Set only after the module call has returned. The release store pairs with the acquire loads in
  // the other methods, so a thread that sees true also sees the effects of that call.
  m_initialized.store(true, std::memory_order_release);
}

void TelemetryManager::setConfig(const nlohmann::json& config) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->setConfig == nullptr) return;
  // The local string owns the buffer behind c_str() until the module call returns.
  const std::string text = Common::Json::Safe(config).sdump();
  m_impl->setConfig(text.c_str());
}

void TelemetryManager::startLogUploadService(const std::string& url) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->startLogUploadService == nullptr) return;
  m_impl->startLogUploadService(url.c_str());
}

void TelemetryManager::stopLogUploadService(const std::string& url) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->stopLogUploadService == nullptr) return;
  m_impl->stopLogUploadService(url.c_str());
}

void TelemetryManager::reportToLogUpload(const std::string& url, const nlohmann::json& record, int priority,
                                         bool realtime) const {
  // Tested before the record is turned into text, so no work is spent on a report that would be
  // dropped. The text variant tests again because it can also be called directly.
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->reportToLogUpload == nullptr) return;
  reportTextToLogUpload(url, Common::Json::Safe(record).sdump(), priority, realtime);
}

void TelemetryManager::reportTextToLogUpload(const std::string& url, const std::string& record, int priority,
                                             bool realtime) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->reportToLogUpload == nullptr) return;
  m_impl->reportToLogUpload(url.c_str(), record.c_str(), priority, realtime);
}

void TelemetryManager::startKibanaService(const std::string& url) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->startKibanaService == nullptr) return;
  m_impl->startKibanaService(url.c_str());
}

void TelemetryManager::stopKibanaService(const std::string& url) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->stopKibanaService == nullptr) return;
  m_impl->stopKibanaService(url.c_str());
}

void TelemetryManager::reportToKibana(const std::string& url, const nlohmann::json& record, int priority,
                                      bool realtime) const {
  if (!m_initialized.load(std::memory_order_acquire) || m_impl->reportToKibana == nullptr) return;
  const std::string text = Common::Json::Safe(record).sdump();
  m_impl->reportToKibana(url.c_str(), text.c_str(), priority, realtime);
}

std::string TelemetryManager::launchTraceId() const { return m_launchTraceId; }

}  // namespace Nerith::Base
