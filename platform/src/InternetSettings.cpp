/*
 * Reads the current user's proxy settings from the registry key kSettingsKey. Each value is
 * fetched by a typed reader, and a missing value counts as its default, while any other failure
 * makes the whole read fail.
 */
#include "nrplatform/InternetSettings.h"

#include <cstring>

#include "nrplatform/Registry.h"

namespace nr::platform::internet {

const char* const kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

namespace {

namespace reg = nr::platform::registry;

// 0 and the value, 2 when absent, another status on failure.
long readDword(const char* name, uint32_t& out) {
  reg::Value v;
  const long status = reg::queryValue(reg::Hive::CurrentUser, kSettingsKey, name, v);
  if (status != reg::kOk) return status;
  out = 0;
  // A value of another type or size reads as 0 with a good status, so it acts like a switch that
  // is off.
  if (v.type == reg::kDword && v.data.size() == 4) std::memcpy(&out, v.data.data(), 4);
  return reg::kOk;
}

long readString(const char* name, std::string& out) {
  reg::Value v;
  const long status = reg::queryValue(reg::Hive::CurrentUser, kSettingsKey, name, v);
  if (status != reg::kOk) return status;
  out.clear();
  if (v.type == reg::kSz || v.type == reg::kExpandSz) reg::stringFromData(v.data, out);
  return reg::kOk;
}

bool readable(long status) { return status == reg::kOk || status == reg::kNotFound; }

}  // namespace

bool currentUserProxyConfig(ProxyConfig& out) {
  out = ProxyConfig{};
  uint32_t autoDetect = 0, enable = 0;
  std::string proxy, bypass;
  // The script URL is read straight into out, which is why the failure branch resets out again.
  if (!readable(readDword("AutoDetect", autoDetect)) || !readable(readString("AutoConfigURL", out.autoConfigUrl)) ||
      !readable(readDword("ProxyEnable", enable)) || !readable(readString("ProxyServer", proxy)) ||
      !readable(readString("ProxyOverride", bypass))) {
    out = ProxyConfig{};
    return false;
  }
  out.autoDetect = autoDetect != 0;
  // A stored server and bypass list are passed on only while the proxy is enabled.
  if (enable != 0) {
    out.proxy = proxy;
    out.proxyBypass = bypass;
  }
  return true;
}

bool proxyForUrl(const std::string&, bool, const std::string&, std::string&) { return false; }

}  // namespace nr::platform::internet
