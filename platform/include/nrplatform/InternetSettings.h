#pragma once
// Stands in for WinHTTP's view of the current user's Internet settings and
// for proxy discovery. The settings are registry values of the registry
// stand-in, under HKCU "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings"; discovery (WPAD, configuration scripts) finds nothing here and
// sends nothing.
#include <string>

namespace nr::platform::internet {

// The key the settings are read from.
extern const char* const kSettingsKey;

struct ProxyConfig {
  bool autoDetect = false;    // "AutoDetect" REG_DWORD non-zero
  std::string autoConfigUrl;  // "AutoConfigURL" REG_SZ
  std::string proxy;          // "ProxyServer" REG_SZ, only while "ProxyEnable" REG_DWORD is non-zero
  std::string proxyBypass;    // "ProxyOverride" REG_SZ, same condition
};

// False when the settings cannot be read (the hive is corrupt or
// unreadable); a missing key or value reads as not set.
bool currentUserProxyConfig(ProxyConfig& out);

// Automatic proxy discovery or a configuration script for the URL: there is
// no discovery service on this machine, so it always fails (false) and
// leaves proxyList alone.
bool proxyForUrl(const std::string& url, bool autoDetect, const std::string& configUrl, std::string& proxyList);

}  // namespace nr::platform::internet
