/*
 * Finds the device id once and caches it, and passes fingerprint requests on to NerithDeviceFp.
 * The id comes from the SDK if possible, else from the registry, else from a generated machine
 * UUID; an SDK or generated id is written to the registry for later runs. m_mutex guards the id
 * and the last SDK error.
 */
#include "Base/DeviceManager.h"

#include "Base/RegistryManager.h"
#include "Common/DeviceInfo.h"
#include "Common/Logger.h"
#include "Details/NerithDeviceFp.h"

namespace Nerith::Common {

template <>
Nerith::Base::DeviceManager& StackSingleton<Nerith::Base::DeviceManager>::getInstance() {
  static Nerith::Base::DeviceManager instance;
  return instance;
}

}  // namespace Nerith::Common

namespace Nerith::Base {

namespace {
const char* const kDeviceIdValue = "QLTDeviceId";
}

DeviceManager::DeviceManager() : m_errCode(-1) {}

DeviceManager::~DeviceManager() = default;

std::string DeviceManager::getDeviceId() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty id does not count as cached, so after a complete failure the next call runs the whole
  // search again.
  if (!m_deviceId.empty()) return m_deviceId;

  RegistryManager& registry = Common::StackSingleton<RegistryManager>::getInstance();
  int code = 0;
  std::string message;
  const std::string sdkId = Common::DeviceInfo::GetSDKDeviceId(code, message);
  if (!sdkId.empty()) {
    NR_LOG_INFO << "Update QLT did with SDK did";
    if (!registry.setStringValue(kDeviceIdValue, sdkId, "")) NR_LOG_ERROR << "Failed to write QLT did to registry";
    m_deviceId = sdkId;
    return m_deviceId;
  }

  // The SDK's error is kept even when a fallback then supplies an id, so a recorded error does not
  // mean that the id is empty.
  m_errCode = code;
  m_errMsg = message;
  NR_LOG_ERROR << m_errMsg;
  std::string stored;
  // An empty stored text counts as missing and leads to a new id.
  if (!registry.getStringValue(kDeviceIdValue, stored, "") || stored.empty()) {
    NR_LOG_ERROR << "Failed to read did from QLT registry, generating new one";
    m_deviceId = Common::DeviceInfo::GetMachineUuid();
    if (m_deviceId.empty()) NR_LOG_ERROR << "Failed to generate new QLT did";
    if (!registry.setStringValue(kDeviceIdValue, m_deviceId, "")) NR_LOG_ERROR << "Failed to write QLT did to registry";
  } else {
    m_deviceId = stored;
  }
  return m_deviceId;
}

std::string DeviceManager::getDeviceFp() { return NerithDeviceFp::instance().deviceFp(); }

// setup() must come first, since refresh() does nothing before it. m_mutex must not be held here:
// setup() calls getDeviceId(), which locks it and would deadlock.
void DeviceManager::init() {
  NerithDeviceFp& binder = NerithDeviceFp::instance();
  binder.setup(*this);
  binder.refresh();
}

void DeviceManager::refreshFp() { NerithDeviceFp::instance().refresh(); }

long DeviceManager::getErrCode() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_errCode;
}

std::string DeviceManager::getErrMsg() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_errMsg;
}

// Clears only the text; m_errCode keeps its last value.
void DeviceManager::resetErrMsg() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errMsg.clear();
}

}  // namespace Nerith::Base
