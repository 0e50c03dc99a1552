/*
 * Picks the fingerprint or seed value to use and stores what it picked. Both loaders hold the
 * registry lock throughout, try the main key, then a fallback, then make a new value, and write
 * the result back so that the next call can find it at the first read.
 */
#include "StoredValues.h"

#include <mutex>

#include "NetworkEngine.h"
#include "RegistryStorage.h"
#include "ReportEvents.h"
#include "StringUtils.h"

namespace corvalo_sdk {
namespace {

// Text counts as URL-safe when encoding leaves it unchanged.
bool urlSafe(const std::string& text) { return NerithNetworkEngine::Instance()->UrlEncode(text.c_str()) == text; }

}  // namespace

bool IsInvalidDeviceFp(const std::string& text) {
  if (text.empty() || text.size() > kMaxStoredValueBytes || !urlSafe(text)) return true;
  // "1234567890" passes and "12345abcde" does not; a mixed text of 12 characters is not held to
  // digits.
  if (text.size() == 10 || text.size() == 11) {
    for (char c : text)
      if (c < '0' || c > '9') return true;
  }
  return false;
}

bool IsInvalidStoredValue(const std::string& text) {
  return text.empty() || text.size() > kMaxStoredValueBytes || !urlSafe(text);
}

std::string LoadDeviceFp(ReportChannel* reports) {
  // Read, make and write as one step, so two threads agree on one value.
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  std::string fp = ReadStoredValue(kDeviceFpValue, kStoredValuesKey, "SZ");
  if (!IsInvalidDeviceFp(fp)) return fp;
  fp = ReadStoredValue(kDeviceFpValue, "", "");
  if (IsInvalidDeviceFp(fp)) {
    fp = RandomString(10, 10);
    if (reports) reports->ReportEvent("generate_default_fp", 2, 0, "");
  }
  WriteStoredValue(kDeviceFpValue, fp);
  return fp;
}

std::string LoadSeedValue(const std::string& name, const std::function<std::string()>& generator) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  std::string value = ReadStoredValue(name, kStoredValuesKey, "SZ");
  if (!IsInvalidStoredValue(value)) return value;
  value = ReadStoredValue(name, "Software\\Corvalo\\CorvaloSDK", "SZ");
  // The generator runs with the lock held, and its result is stored without the check above, so it
  // must return a usable value.
  if (IsInvalidStoredValue(value)) value = generator ? generator() : std::string();
  WriteStoredValue(name, value);
  return value;
}

}  // namespace corvalo_sdk
