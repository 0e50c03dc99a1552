#include "DeviceAttributes.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "Json.h"
#include "NetworkEngine.h"
#include "RegistryStorage.h"
#include "ReportEvents.h"
#include "StringUtils.h"
#include "SystemInfo.h"
#include "nrplatform/MachineFacts.h"

namespace corvalo_sdk {
namespace {

const char* const kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// A /proc/meminfo field in bytes; false (last error set) when missing.
bool memoryBytes(const char* field, uint64_t& bytes) {
  std::ifstream in(nr::platform::machinePath("/proc/meminfo"));
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.compare(0, std::strlen(field), field) != 0 || line.size() <= std::strlen(field) ||
        line[std::strlen(field)] != ':')
      continue;
    if (std::sscanf(line.c_str() + std::strlen(field) + 1, "%lu", &kib) != 1) break;
    bytes = kib * 1024;
    return true;
  }
  SetLastSystemError(2);
  return false;
}

std::string mebibytes(const char* field) {
  uint64_t bytes = 0;
  if (!memoryBytes(field, bytes)) return "0";
  const int64_t value = static_cast<int64_t>(static_cast<double>(bytes));
  return std::to_string(value / 1048576);
}

std::string adapterNumber(uint64_t AdapterDesc::*field, int shift) {
  AdapterDesc desc;
  if (GetPrimaryAdapterDesc(desc) != 0) return "1";
  return std::to_string((desc.*field) >> shift);
}

std::string adapterId(uint32_t AdapterDesc::*field) {
  AdapterDesc desc;
  if (GetPrimaryAdapterDesc(desc) != 0) return "1";
  return std::to_string(desc.*field);
}

std::string computerName() { return GetComputerNameText(); }

std::string unknown() { return "unknown"; }

std::string processorType() {
#if defined(__x86_64__)
  return "8664";  // PROCESSOR_AMD_X8664
#elif defined(__i386__)
  return "586";
#else
  return "0";
#endif
}

}  // namespace

std::string MakeSeedId() { return RandomString(16, 16); }

std::string MakeSeedTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

AttributeTable BuildAttributeTable(INerithNetworkEngine* network, const char* appVersion) {
  const std::string version = appVersion ? std::string(appVersion, strnlen(appVersion, 128)) : std::string();
  AttributeTable t;
  t["osVersion"] = GetWindowsVersionName;
  t["cpuName"] = [] {
    return ReadRegistryString(RegistryRoot::LocalMachine, kProcessorKey, "ProcessorNameString", kRrfRtRegSz);
  };
  t["cpuCores"] = [] {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return std::to_string(n > 0 ? n : 1);
  };
  t["cpuFrequency"] = [] {
    const std::vector<uint8_t> bytes =
        ReadRegistryBytes(RegistryRoot::LocalMachine, kProcessorKey, "~MHz", kRrfRtRegDword);
    if (bytes.size() < 4) return std::string("0");
    const uint32_t mhz = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return std::to_string(static_cast<int32_t>(static_cast<double>(mhz) > 2147483647.0 ? 2147483647.0
                                                                                         : static_cast<double>(mhz)));
  };
  t["gpuID"] = [] { return adapterId(&AdapterDesc::deviceId); };
  t["systemName"] = computerName;
  t["deviceUID"] = [] {
    return LoadCachedValue(kDeviceUidValue, [] {
      return ReadRegistryString(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                kRrfRtRegSz);
    });
  };
  t["gpuName"] = [] {
    return LoadCachedValue(kGpuNameValue, [] {
      AdapterDesc desc;
      if (GetPrimaryAdapterDesc(desc) != 0) return std::string();
      return ToMultiByteString(desc.description);
    });
  };
  t["gpuMemory"] = [] { return adapterNumber(&AdapterDesc::dedicatedVideoMemory, 20); };
  t["gpuVendorID"] = [] { return adapterId(&AdapterDesc::vendorId); };
  t["memorySize"] = [] { return mebibytes("MemTotal"); };
  t["screenSize"] = GetScreenSizeText;
  t["addressMAC"] = [network] { return network ? network->GetMacAddress() : std::string("unknown"); };
  t["deviceName"] = computerName;
  t["deviceModel"] = [] {
    return ReadRegistryString(RegistryRoot::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "BaseBoardProduct",
                              kRrfRtRegSz);
  };
  t["deviceType"] = [] { return std::string("Desktop"); };
  t["gpuAPI"] = GetDirect3DApiName;
  t["gpuVersion"] = GetDirect3DFeatureLevelName;
  t["gpuVendor"] = GetGpuVendorName;
  t["isGpuMultiTread"] = [] {
    AdapterDesc desc;
    return std::string(GetPrimaryAdapterDesc(desc) == 0 && Direct3D11DeviceAvailable() ? "true" : "false");
  };
  for (const char* name : {"bootRomVersion", "smcVersion", "board", "networkType", "proxyStatus", "batteryStatus",
                           "chargeStatus", "appMemory", "hostname", "serialNumber", "IDFV", "screenBrightness",
                           "buildTime", "appInstallTimeDiff", "appUpdateTimeDiff", "hasVpn", "packageName",
                           "macosUUID"})
    t[name] = unknown;
  t["packageVersion"] = [version] { return version; };
  t["cpuType"] = processorType;
  t["ramRemain"] = [] { return mebibytes("MemAvailable"); };
  t["ramCapacity"] = [] { return mebibytes("MemTotal"); };
  t["romRemain"] = [] {
    uint64_t freeForCaller = 0, total = 0, totalFree = 0;
    if (!GetModuleDiskSpace(freeForCaller, total, totalFree)) return std::string("0");
    return std::to_string(totalFree >> 20);
  };
  t["romCapacity"] = [] {
    uint64_t freeForCaller = 0, total = 0, totalFree = 0;
    if (!GetModuleDiskSpace(freeForCaller, total, totalFree)) return std::string("0");
    return std::to_string(total >> 20);
  };
  return t;
}

std::string BuildExtFields(const std::vector<std::string>& keys, INerithNetworkEngine* network,
                           const char* appVersion, const std::string& engineName, ReportChannel* reports) {
  const std::set<std::string> wanted(keys.begin(), keys.end());
  fpjson::JsonObject fields;
  const AttributeTable table = BuildAttributeTable(network, appVersion);
  for (const auto& [key, collector] : table) {
    if (!wanted.count(key) || !collector) continue;
    SetLastSystemError(0);
    fields.Add(key, collector());
    if (reports) reports->ReportSysAttrError(key);
  }
  if (wanted.count("engineName")) fields.Add("engineName", engineName.empty() ? std::string("Qt") : engineName);
  const std::string text = fields.ToString();
  return text.empty() ? std::string("{}") : text;
}

}  // namespace corvalo_sdk
