#pragma once
// The device attributes the device-fp service may ask for: one collector a
// name, each giving a text, and the producers of new seed values.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalo_sdk {

class INerithNetworkEngine;
class ReportChannel;

using AttributeCollector = std::function<std::string()>;
using AttributeTable = std::unordered_map<std::string, AttributeCollector>;

// The 44 collectors; "addressMAC" asks `network` (none: "unknown"),
// "packageVersion" gives `appVersion` (at most 128 bytes, up to its zero).
AttributeTable BuildAttributeTable(INerithNetworkEngine* network, const char* appVersion);

// The compact JSON object of the requested attributes. Only requested
// collectors run; each runs with the thread's last system error cleared, and
// an error it leaves is reported. "engineName" gives `engineName` ("Qt"
// when empty).
std::string BuildExtFields(const std::vector<std::string>& keys, INerithNetworkEngine* network,
                           const char* appVersion, const std::string& engineName, ReportChannel* reports);

// Sixteen lower-case hexadecimal digits.
std::string MakeSeedId();
// Milliseconds since 1970-01-01 00:00 UTC, decimal.
std::string MakeSeedTime();

}  // namespace corvalo_sdk
