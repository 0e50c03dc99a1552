/*
 * Keeps small texts in the per-user registry hive and gives them back as narrow strings. Data
 * passes through two layers: the raw functions convert names, check value types and turn text into
 * UTF-16 bytes and back, while the stored-value functions add the registry lock and pick the key
 * and type. The registry lock is recursive because the cached load calls the locked read and write
 * while holding it. The fallback key's names have a separate mutex, taken inside the registry lock
 * during a fallback read.
 */
#include "RegistryStorage.h"

#include <strings.h>

#include <mutex>

#include "StringUtils.h"

namespace corvalo_sdk {

namespace reg = nr::platform::registry;

const char* const kStoredValuesKey = "Software\\CorvaloSDK";
const char* const kDeviceFpValue = "CORVALOSDK_DEVICE_FP";
const char* const kSeedIdValue = "CORVALOSDK_SEED_ID";
const char* const kSeedTimeValue = "CORVALOSDK_SEED_TIME";
const char* const kGpuNameValue = "CORVALOSDK_GPU_NAME";
const char* const kDeviceUidValue = "CORVALOSDK_DEVICE_UID";

namespace {

std::recursive_mutex g_registryLock;
std::mutex g_namesLock;
std::string g_company = "Corvalo";
std::string g_product = "CorvaloSDK";

// A type passes only if its own flag is set, so flags of 0 reject every value, and a type other
// than these three is refused whatever the flags.
bool typeAllowed(uint32_t type, unsigned flags) {
  return ((flags & kRrfRtRegSz) && type == reg::kSz) || ((flags & kRrfRtRegBinary) && type == reg::kBinary) ||
         ((flags & kRrfRtRegDword) && type == reg::kDword);
}

}  // namespace

std::recursive_mutex& RegistryLock() { return g_registryLock; }

void SetRegistryCompanyName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_namesLock);
  g_company = name;
}
void SetRegistryProductName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_namesLock);
  g_product = name;
}
std::string RegistryCompanyName() {
  std::lock_guard<std::mutex> lock(g_namesLock);
  return g_company;
}
std::string RegistryProductName() {
  std::lock_guard<std::mutex> lock(g_namesLock);
  return g_product;
}
std::string FallbackStoredValuesKey() {
  // The getters return copies, and these temporaries live until FormatString returns, so the
  // pointers stay valid without holding the names lock.
  return FormatString("Software\\%s\\%s", RegistryCompanyName().c_str(), RegistryProductName().c_str());
}

std::vector<uint8_t> ReadRegistryBytes(RegistryRoot root, const std::string& subKey, const std::string& valueName,
                                       unsigned flags) {
  // Names go through UTF-16 as they would at the Windows call.
  const std::string key = ToMultiByteString(ToWideString(subKey));
  const std::string name = ToMultiByteString(ToWideString(valueName));
  if (key.empty() || name.empty()) return {};
  // One read gives the value whole, so a value that grows between asking
  // for its size and reading it cannot be cut.
  reg::Value value;
  if (reg::queryValue(root, key, name, value) != reg::kOk) return {};
  if (!typeAllowed(value.type, flags)) return {};
  return value.data;
}

std::string ReadRegistryString(RegistryRoot root, const std::string& subKey, const std::string& valueName,
                               unsigned flags) {
  std::vector<uint8_t> bytes = ReadRegistryBytes(root, subKey, valueName, flags);
  if (bytes.empty()) return {};
  // The extra zero ends the byte string for the narrow case below. For UTF-16 it completes an odd
  // last byte: 41 00 42 becomes 41 00 42 00 and reads as "AB". After an even count the loop skips
  // it.
  bytes.push_back(0);
  if (flags & kRrfRtRegSz) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Units are stored low byte first, so 41 00 gives 0x0041.
      const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (unit == 0) break;
      wide += unit;
    }
    return ToMultiByteString(wide);
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()));
}

void WriteRegistryBytes(const std::string& subKey, const std::string& valueName, const std::vector<uint8_t>& data,
                        uint32_t type) {
  const std::string key = ToMultiByteString(ToWideString(subKey));
  const std::string name = ToMultiByteString(ToWideString(valueName));
  if (key.empty() || name.empty()) return;
  // The key is created only when it can't be opened; if both fail, the write is dropped without
  // telling the caller.
  if (reg::openKey(RegistryRoot::CurrentUser, key, true) != reg::kOk &&
      reg::createKey(RegistryRoot::CurrentUser, key) != reg::kOk)
    return;
  reg::setValue(RegistryRoot::CurrentUser, key, name, type, data.data(), data.size());
}

void WriteRegistryString(const std::string& subKey, const std::string& valueName, const std::string& value,
                         uint32_t type) {
  std::vector<uint8_t> data;
  // An empty value is written as zero bytes, without even a terminator, and reads back as an empty
  // string. "A" as kSz becomes 41 00 00 00.
  if (!value.empty()) {
    if (type == reg::kSz) {
      for (char16_t unit : ToWideString(value)) {
        data.push_back(static_cast<uint8_t>(unit & 0xFF));
        data.push_back(static_cast<uint8_t>(unit >> 8));
      }
      data.push_back(0);
      data.push_back(0);
    } else {
      data.assign(value.begin(), value.end());
    }
  }
  WriteRegistryBytes(subKey, valueName, data, type);
}

std::string ReadStoredValue(const std::string& valueName, const std::string& subKey, const std::string& typeText) {
  std::lock_guard<std::recursive_mutex> lock(g_registryLock);
  const unsigned flags = strcasecmp(typeText.c_str(), "SZ") == 0 ? kRrfRtRegSz : kRrfRtRegBinary;
  const std::string key = subKey.empty() ? FallbackStoredValuesKey() : subKey;
  return ReadRegistryString(RegistryRoot::CurrentUser, key, valueName, flags);
}

void WriteStoredValue(const std::string& valueName, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(g_registryLock);
  WriteRegistryString(kStoredValuesKey, valueName, value, reg::kSz);
}

// The lock is held while the producer runs, so other threads wait for its result instead of
// producing their own. The producer may itself use stored values on the same thread.
std::string LoadCachedValue(const std::string& valueName, const std::function<std::string()>& producer) {
  std::lock_guard<std::recursive_mutex> lock(g_registryLock);
  std::string value = ReadStoredValue(valueName, kStoredValuesKey, "SZ");
  // An empty result covers a missing value, a stored empty text and a value of another type alike,
  // so a stored empty text makes the next call run the producer again.
  if (!value.empty()) return value;
  value = producer ? producer() : std::string();
  WriteStoredValue(valueName, value);
  return value;
}

}  // namespace corvalo_sdk
