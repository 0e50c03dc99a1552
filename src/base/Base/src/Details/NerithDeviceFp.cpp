/*
 * Binds the device fingerprint library at run time and lets the program go on without it. The
 * constructor loads the module and looks up its two entry points; setup() then takes the library's
 * object, configures it and sets the atomic flag m_setup. refresh() and deviceFp() test that flag
 * first, so they take no lock and do nothing useful until setup has succeeded. A refresh reports
 * back through a callback, while deviceFp() asks the object directly.
 */
#include "Details/NerithDeviceFp.h"

#include <algorithm>
#include <cstring>

#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Common/Logger.h"
#include "Common/Version.h"

namespace Nerith::Base {

namespace {
// The module's name beside the executable; logs keep the product's file name.
const char* const kModuleName = "NerithDeviceFpSDK";
const char* const kModuleLogName = "NerithDeviceFpSDK.dll";
// How much of a fingerprint the log shows.
const size_t kLoggedFpLength = 8;
}  // namespace

namespace Details {

void copyConfigText(char* field, size_t width, const std::string& text) {
  if (width == 0) return;
  // One byte is kept for the terminator. With width 4 and the UTF-8 bytes 61 62 C3 A9, length
  // starts at 3; byte 3 is a continuation byte, so length steps back to 2 and only "ab" is copied.
  size_t length = std::min(text.size(), width - 1);
  // Step back over continuation bytes so that no character is cut in two.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

void OnOnReceiveDeviceFpRefreshed(const char* deviceFp) {
  if (!deviceFp) {
    NR_LOG_INFO << "Getting device fp failed";
    return;
  }
  const std::string fp(deviceFp);
  NR_LOG_INFO << "Device fp refreshed: " << fp.substr(0, kLoggedFpLength)
              << (fp.size() > kLoggedFpLength ? "..." : "");
}

}  // namespace Details

NerithDeviceFp& NerithDeviceFp::instance() {
  static NerithDeviceFp binder;
  return binder;
}

NerithDeviceFp::NerithDeviceFp() : m_module(kModuleName) {
  if (!m_module.loaded()) {
    NR_LOG_ERROR << "Failed to load " << kModuleLogName;
    NR_LOG_DEBUG << "dlopen " << m_module.path() << ": " << m_module.error();
    return;
  }
  m_getClassObject = m_module.function<NerithDeviceFpSDK_GetClassObjectFn>("NerithDeviceFpSDK_GetClassObject");
  m_releaseObject = m_module.function<NerithDeviceFpSDK_ReleaseObjectFn>("NerithDeviceFpSDK_ReleaseObject");
}

// The object goes back to the library before the module is closed.
NerithDeviceFp::~NerithDeviceFp() {
  if (m_setup && m_releaseObject) m_releaseObject(&m_object);
}

void NerithDeviceFp::setup(DeviceManager& manager) {
  std::lock_guard<std::mutex> lock(m_setupMutex);
  if (m_setup || !m_getClassObject) return;
  m_getClassObject(NERITH_DEVICEFP_IID, &m_object);
  // Without an object m_setup stays false, so a later setup() asks the library again.
  if (!m_object) return;

  const AppConfigManager::Model& model = AppConfigManager::model();
  DeviceFpConfig config;
  std::memset(&config, 0, sizeof config);
  config.environment = AppConfigManager::isGlobal() ? 4 : 0;
  config.platform = 3;
  Details::copyConfigText(config.appName, sizeof config.appName, model.App.Product + "_" + model.App.Region);
  // getDeviceId() takes DeviceManager's mutex while m_setupMutex is held, so code that holds that
  // mutex must not call setup().
  Details::copyConfigText(config.deviceId, sizeof config.deviceId, manager.getDeviceId());
  Details::copyConfigText(config.appVersion, sizeof config.appVersion, Common::GetAppVersion().str());
  Details::copyConfigText(config.company, sizeof config.company, model.App.Company);
  Details::copyConfigText(config.product, sizeof config.product, model.App.Product);
  Details::copyConfigText(config.engineName, sizeof config.engineName, "Qt");
  m_object->Setup(&config);
  // Stored last: the release pairs with the acquire in isSetup(), so a thread that sees true also
  // sees m_object after its Setup() call.
  m_setup.store(true, std::memory_order_release);
}

void NerithDeviceFp::refresh() {
  if (isSetup()) m_object->Refresh(&Details::OnOnReceiveDeviceFpRefreshed);
}

std::string NerithDeviceFp::deviceFp() {
  if (!isSetup()) return std::string();
  char* text = m_object->DeviceFp();
  if (!text) return std::string();
  std::string fp(text);
  // The text goes back to the library, so it must be copied before this call.
  m_object->Release(text);
  return fp;
}

}  // namespace Nerith::Base
