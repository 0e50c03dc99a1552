#pragma once
// The device-fp service's endpoints by environment (0 to 7), read once from
// "NerithDeviceFpSDK.endpoints.json" beside the library, else from the
// hosts built in (none by default). Only HTTPS hosts are taken.
#include <map>
#include <string>

namespace corvalo_sdk {

extern const char* const kEndpointsFileName;  // "NerithDeviceFpSDK.endpoints.json"
extern const char* const kAttrListPath;       // "/device-fp/api/getAttrList"
extern const char* const kFingerprintPath;    // "/device-fp/api/getFingerprint"

struct DeviceFpEndpoint {
  std::string attrListUrl;
  std::string fingerprintUrl;
};

struct DeviceFpEndpointTable {
  std::map<int, DeviceFpEndpoint> endpoints;
  std::string caFile;  // trusted roots for the service, "" for the machine's
};

// Parses the file's text: {"hosts":{"0":"https://host[:port]",...},
// "caFile":"<path>"}; a relative caFile is taken from `folder`.
DeviceFpEndpointTable ParseEndpoints(const std::string& text, const std::string& folder);
// Hosts as built in: "0=https://a;4=https://b".
DeviceFpEndpointTable BuiltInEndpoints(const std::string& hosts);

// The process's table, loaded on first use.
const DeviceFpEndpointTable& DeviceFpEndpoints();

}  // namespace corvalo_sdk
