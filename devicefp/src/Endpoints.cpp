/*
 * Builds the table of service addresses for each environment once, on first use. A JSON file in
 * the library's folder decides when it can be opened, otherwise the host list built into the
 * library. Both sources pass through addHost, so the same checks apply to either.
 */
#include "Endpoints.h"

#include <strings.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "Json.h"
#include "StringUtils.h"
#include "SystemInfo.h"

#ifndef NR_DEVICEFP_DEFAULT_HOSTS
#define NR_DEVICEFP_DEFAULT_HOSTS ""
#endif

namespace corvalo_sdk {

const char* const kEndpointsFileName = "NerithDeviceFpSDK.endpoints.json";
const char* const kAttrListPath = "/device-fp/api/getAttrList";
const char* const kFingerprintPath = "/device-fp/api/getFingerprint";

namespace {

void addHost(DeviceFpEndpointTable& table, const std::string& environment, std::string host) {
  // The environment is a single digit from 0 to 7; entries such as "8" or "01" are skipped
  // silently.
  if (environment.size() != 1 || environment[0] < '0' || environment[0] > '7') return;
  if (strncasecmp(host.c_str(), "https://", 8) != 0 || host.size() <= 8) return;
  while (!host.empty() && host.back() == '/') host.pop_back();
  // Trailing slashes are gone by now, as both paths begin with one. A later entry for the same
  // environment replaces the earlier.
  table.endpoints[environment[0] - '0'] = {host + kAttrListPath, host + kFingerprintPath};
}

}  // namespace

DeviceFpEndpointTable ParseEndpoints(const std::string& text, const std::string& folder) {
  DeviceFpEndpointTable table;
  fpjson::JsonObject file;
  if (!file.Parse(text) || file.Root()->type != fpjson::JsonObjectType) return table;
  fpjson::JsonObject hosts;
  if (file.Get("hosts", hosts) && hosts.Root()->type == fpjson::JsonObjectType) {
    for (const fpjson::JsonNode* m = hosts.Root()->firstChild; m; m = m->next) {
      if (m->type == fpjson::JsonString && m->key) addHost(table, *m->key, m->text);
    }
  }
  std::string ca = file.MemberText("caFile");
  // A relative name is taken from the library's folder, not the current one: "ca.pem" in "/opt/x"
  // becomes "/opt/x/ca.pem".
  if (!ca.empty() && ca[0] != '/') ca = folder + "/" + ca;
  table.caFile = ca;
  return table;
}

DeviceFpEndpointTable BuiltInEndpoints(const std::string& hosts) {
  DeviceFpEndpointTable table;
  std::vector<std::string> entries;
  SplitString(hosts, ";", entries);
  for (const std::string& entry : entries) {
    // Splits at the first '=', so any further one stays in the host part.
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) addHost(table, entry.substr(0, eq), entry.substr(eq + 1));
  }
  return table;
}

const DeviceFpEndpointTable& DeviceFpEndpoints() {
  static const DeviceFpEndpointTable table = [] {
    const std::string folder = LibraryFolder();
    std::ifstream in(folder + "/" + kEndpointsFileName);
    // Used only when the file cannot be opened; one that opens but does not parse gives an empty
    // table.
    if (!in) return BuiltInEndpoints(NR_DEVICEFP_DEFAULT_HOSTS);
    std::stringstream text;
    text << in.rdbuf();
    return ParseEndpoints(text.str(), folder);
  }();
  return table;
}

}  // namespace corvalo_sdk
