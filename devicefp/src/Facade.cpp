// The library's exported interface: one reference-counted object over the
// process's single fingerprint engine, and the flat exports.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "DeviceFpEngine.h"
#include "NerithDeviceFpSDK/NerithDeviceFpSDK.h"
#include "RegistryStorage.h"

namespace nerith_devicefp {

class NerithSDKDeviceFp final : public INerithSDKDeviceFp {
 public:
  explicit NerithSDKDeviceFp(corvalo_sdk::IDeviceFpEngine* engine) : m_engine(engine) {}

  void Setup(const DeviceFpConfig* config) override {
    if (!m_engine || !config) return;
    if (config->product[0]) corvalo_sdk::SetRegistryProductName(std::string(config->product, strnlen(config->product, sizeof config->product)));
    if (config->company[0]) corvalo_sdk::SetRegistryCompanyName(std::string(config->company, strnlen(config->company, sizeof config->company)));
    m_engine->Setup(config);
  }
  void Refresh(DeviceFpRefreshCallback callback) override {
    if (!m_engine) return;
    corvalo_sdk::RefreshCallback wrapped;
    if (callback) wrapped = [callback](const char* fp) { callback(fp); };
    m_engine->Refresh(wrapped);
  }
  char* DeviceFp() override { return m_engine ? m_engine->DeviceFp() : nullptr; }
  void Release(char* text) override {
    if (m_engine) m_engine->Release(text);
  }
  void RegisterReportLogHander(DeviceFpReportLogHandler handler) override {
    if (!m_engine) return;
    corvalo_sdk::ReportHandler wrapped;
    if (handler) wrapped = [handler](const char* e, int c, const char* m, const char* x) { handler(e, c, m, x); };
    m_engine->RegisterNetworkReportHandler(wrapped);
    m_engine->RegisterReportLogHandler(wrapped);
  }

 private:
  corvalo_sdk::IDeviceFpEngine* m_engine;
};

namespace {

std::recursive_mutex g_objectMutex;
NerithSDKDeviceFp* g_object = nullptr;
int32_t g_references = 0;
corvalo_sdk::DeviceFpEngine* g_engine = nullptr;

// The engine lives to the end of the process, but its workers must not: at
// exit the statics they read are destroyed while they may still run. Stop
// is registered after the engine made what it uses (the HTTP library, the
// endpoints), so it runs before those go away.
void stopEngineAtExit() {
  if (g_engine) g_engine->Stop();
}

// Steps of GetClassObject after the id check.
void takeReference(INerithSDKDeviceFp** out) {
  std::lock_guard<std::recursive_mutex> lock(g_objectMutex);
  if (!out) return;
  if (!g_object) {
    if (!g_engine) {
      g_engine = new corvalo_sdk::DeviceFpEngine();
      std::atexit(stopEngineAtExit);
    }
    g_object = new NerithSDKDeviceFp(g_engine);
  }
  ++g_references;
  *out = g_object;
}

// The reference the forwarding exports hold for the rest of the process.
INerithSDKDeviceFp* exportReference() {
  static std::recursive_mutex mutex;
  static std::atomic<bool> taken{false};
  static INerithSDKDeviceFp* kept = nullptr;
  if (!taken.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!taken.load(std::memory_order_relaxed)) {
      takeReference(&kept);
      taken.store(true, std::memory_order_release);
    }
  }
  return kept;
}

}  // namespace
}  // namespace nerith_devicefp

using nerith_devicefp::exportReference;

NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_GetClassObject(const char* iid, INerithSDKDeviceFp** object) {
  if (!iid || strcasecmp(iid, NERITH_DEVICEFP_IID) != 0) return;
  nerith_devicefp::takeReference(object);
}

NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_ReleaseObject(INerithSDKDeviceFp** object) {
  using namespace nerith_devicefp;
  std::lock_guard<std::recursive_mutex> lock(g_objectMutex);
  if (!object || !*object || *object != g_object) return;
  if (--g_references == 0) {
    delete g_object;
    g_object = nullptr;
  }
  *object = nullptr;
}

NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_Setup(const DeviceFpConfig* config) {
  if (INerithSDKDeviceFp* o = exportReference()) o->Setup(config);
}

NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_Refresh(DeviceFpRefreshCallback callback) {
  if (INerithSDKDeviceFp* o = exportReference()) o->Refresh(callback);
}

NERITH_DEVICEFP_EXPORT char* NerithDeviceFpSDK_DeviceFp() {
  INerithSDKDeviceFp* o = exportReference();
  return o ? o->DeviceFp() : nullptr;
}

NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_Release(char* text) {
  if (INerithSDKDeviceFp* o = exportReference()) o->Release(text);
}

NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_RegisterReportLogHander(DeviceFpReportLogHandler handler) {
  if (INerithSDKDeviceFp* o = exportReference()) o->RegisterReportLogHander(handler);
}
