// A stand-in for the device fingerprint library with the same flat
// interface, for tests of the programs that load it. It keeps no registry
// values and talks to no service. What it was asked is appended, one line
// per call, to "$NR_PLATFORM_ROOT/devicefp-fake/calls.log":
//   GetClassObject <references>
//   Setup <JSON of the record>
//   Refresh
//   Refreshed
//   ReleaseObject <references>
// The fingerprint is $NR_FAKE_DEVICEFP (default "fakefp-" and the device id
// of the set-up record); the value "<null>" makes every answer null.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "NerithDeviceFpSDK/NerithDeviceFpSDK.h"
#include "nrplatform/Paths.h"

namespace {

std::recursive_mutex g_mutex;

void record(const std::string& line) {
  static std::mutex fileMutex;
  std::lock_guard<std::mutex> lock(fileMutex);
  const std::string dir = nr::platform::ensureRootDir("devicefp-fake");
  if (dir.empty()) return;
  std::ofstream(dir + "/calls.log", std::ios::app) << line << "\n";
}

// The text of a fixed field up to its first zero byte, or the whole width
// when it has none (the test then sees the overrun).
std::string field(const char* data, size_t width) { return std::string(data, strnlen(data, width)); }

class FakeDeviceFp final : public INerithSDKDeviceFp {
 public:
  ~FakeDeviceFp() override {
    for (std::thread& worker : m_workers) worker.join();
  }

  void Setup(const DeviceFpConfig* config) override {
    if (!config) return;
    nlohmann::json j = {{"environment", config->environment},
                        {"platform", config->platform},
                        {"appName", field(config->appName, sizeof config->appName)},
                        {"deviceId", field(config->deviceId, sizeof config->deviceId)},
                        {"appVersion", field(config->appVersion, sizeof config->appVersion)},
                        {"company", field(config->company, sizeof config->company)},
                        {"product", field(config->product, sizeof config->product)},
                        {"engineName", field(config->engineName, sizeof config->engineName)}};
    for (const char* name : {"appName", "deviceId", "appVersion", "company", "product", "engineName"})
      j[std::string(name) + "Terminated"] = j[name].get<std::string>().size() < widthOf(*config, name);
    {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      m_deviceId = field(config->deviceId, sizeof config->deviceId);
    }
    record("Setup " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void Refresh(DeviceFpRefreshCallback callback) override {
    record("Refresh");
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    m_workers.emplace_back([this, callback] {
      const bool null = isNull();
      const std::string fp = current();
      if (callback) callback(null ? nullptr : fp.c_str());
      record("Refreshed");
    });
  }

  char* DeviceFp() override {
    if (isNull()) return nullptr;
    const std::string fp = current();
    char* text = new char[fp.size() + 1];
    std::memcpy(text, fp.c_str(), fp.size() + 1);
    return text;
  }

  void Release(char* text) override { delete[] text; }

  void RegisterReportLogHander(DeviceFpReportLogHandler) override {}

 private:
  static size_t widthOf(const DeviceFpConfig& c, const std::string& name) {
    if (name == "appVersion") return sizeof c.appVersion;
    if (name == "engineName") return sizeof c.engineName;
    return sizeof c.appName;
  }
  static bool isNull() {
    const char* value = std::getenv("NR_FAKE_DEVICEFP");
    return value && std::strcmp(value, "<null>") == 0;
  }
  std::string current() {
    const char* value = std::getenv("NR_FAKE_DEVICEFP");
    if (value && *value) return value;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return "fakefp-" + m_deviceId;
  }

  std::string m_deviceId;
  std::vector<std::thread> m_workers;
};

FakeDeviceFp* g_object = nullptr;
int g_references = 0;

}  // namespace

void NerithDeviceFpSDK_GetClassObject(const char* iid, INerithSDKDeviceFp** object) {
  if (!iid || strcasecmp(iid, NERITH_DEVICEFP_IID) != 0) return;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!object) return;
  if (!g_object) g_object = new FakeDeviceFp();
  ++g_references;
  *object = g_object;
  record("GetClassObject " + std::to_string(g_references));
}

void NerithDeviceFpSDK_ReleaseObject(INerithSDKDeviceFp** object) {
  FakeDeviceFp* gone = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!object || !g_object || *object != g_object) return;
    *object = nullptr;
    record("ReleaseObject " + std::to_string(g_references - 1));
    if (--g_references == 0) std::swap(gone, g_object);
  }
  delete gone;  // joins the workers outside the lock they take
}

namespace {
INerithSDKDeviceFp* exportReference() {
  static INerithSDKDeviceFp* object = nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!object) NerithDeviceFpSDK_GetClassObject(NERITH_DEVICEFP_IID, &object);
  return object;
}
}  // namespace

void NerithDeviceFpSDK_Setup(const DeviceFpConfig* config) {
  if (INerithSDKDeviceFp* o = exportReference()) o->Setup(config);
}
void NerithDeviceFpSDK_Refresh(DeviceFpRefreshCallback callback) {
  if (INerithSDKDeviceFp* o = exportReference()) o->Refresh(callback);
}
char* NerithDeviceFpSDK_DeviceFp() {
  INerithSDKDeviceFp* o = exportReference();
  return o ? o->DeviceFp() : nullptr;
}
void NerithDeviceFpSDK_Release(char* text) {
  if (INerithSDKDeviceFp* o = exportReference()) o->Release(text);
}
void NerithDeviceFpSDK_RegisterReportLogHander(DeviceFpReportLogHandler handler) {
  if (INerithSDKDeviceFp* o = exportReference()) o->RegisterReportLogHander(handler);
}
