#pragma once
// The run-time binding of the device fingerprint library: loaded on the
// first use of instance(), set up once, released at process exit.
#include <atomic>
#include <mutex>
#include <string>

#include "NerithDeviceFpSDK/NerithDeviceFpSDK.h"
#include "nrplatform/Module.h"

namespace Nerith::Base {

class DeviceManager;

namespace Details {

// Fills a fixed text field of DeviceFpConfig: cut to fit (never inside a
// UTF-8 character) and always zero-terminated. The field must be zeroed.
void copyConfigText(char* field, size_t width, const std::string& text);

// The refresh callback handed to the library; only logs.
void OnOnReceiveDeviceFpRefreshed(const char* deviceFp);

}  // namespace Details

class NerithDeviceFp {
 public:
  // The process's binder; loads the library on the first call.
  static NerithDeviceFp& instance();

  NerithDeviceFp(const NerithDeviceFp&) = delete;
  NerithDeviceFp& operator=(const NerithDeviceFp&) = delete;

  // Takes the library's object and sets it up with the configuration and
  // the manager's device id; nothing when set up already or no object.
  void setup(DeviceManager& manager);
  bool isSetup() const { return m_setup.load(std::memory_order_acquire); }
  // These do nothing (or return "") unless set up.
  void refresh();
  std::string deviceFp();

 private:
  NerithDeviceFp();
  ~NerithDeviceFp();

  nr::platform::Module m_module;
  NerithDeviceFpSDK_GetClassObjectFn m_getClassObject = nullptr;
  NerithDeviceFpSDK_ReleaseObjectFn m_releaseObject = nullptr;
  INerithSDKDeviceFp* m_object = nullptr;
  std::atomic<bool> m_setup{false};
  std::mutex m_setupMutex;
};

}  // namespace Nerith::Base
