/*
 * Maps attribute names to functions that collect them as text, and packs the requested ones into a
 * JSON object. BuildAttributeTable mostly just stores closures; the machine is queried when
 * BuildExtFields calls one. Registry texts, the device UID and the graphics adapter name are cut
 * to a common length, and the last two also go through the registry cache. The thread's last
 * system error carries failures from a collector to the report channel, so it is cleared before
 * each call.
 */
#include "DeviceAttributes.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "Json.h"
#include "NetworkEngine.h"
#include "RegistryStorage.h"
#include "ReportEvents.h"
#include "StringUtils.h"
#include "SystemInfo.h"
#include "nrplatform/MachineFacts.h"
#include "nrplatform/Utf8.h"

namespace corvalo_sdk {
namespace {

const char* const kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

// Physical memory in MiB: the byte count through a double and a signed
// 64-bit number, as Windows' figure is; an impossible figure (none, or one
// past the signed range) gives 0 and leaves the last error set.
std::string mebibytes(unsigned long long nr::platform::MemoryStatus::*field) {
  const unsigned long long bytes = nr::platform::memoryStatus().*field;
  const double value = static_cast<double>(bytes);
  // The test is made on the double because the largest signed 64-bit number rounds up to 2^63
  // there, and casting that back would be undefined. For a valid figure, 17179869184 bytes give
  // "16384".
  if (bytes == 0 || !(value < 9223372036854775808.0)) {
    SetLastSystemError(2);
    return "0";
  }
  return std::to_string(static_cast<int64_t>(value) / 1048576);
}

// Names and ids of the machine go out and into the registry no longer than this.
std::string bounded(const std::string& text) { return nr::platform::cutUtf8(text, nr::platform::kMaxFactLength); }

std::string machineString(const char* key, const char* value) {
  return bounded(ReadRegistryString(RegistryRoot::LocalMachine, key, value, kRrfRtRegSz));
}

// A stored attribute, bounded. A longer one stored before is stored again cut.
std::string cachedMachineText(const char* valueName, const std::function<std::string()>& producer) {
  // Held over both the load and the write-back, so that no other holder of this lock can change
  // the value between them.
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  const std::string value = LoadCachedValue(valueName, [&producer] { return bounded(producer()); });
  const std::string cut = bounded(value);
  if (cut.size() != value.size()) WriteStoredValue(valueName, cut);
  return cut;
}

// The member pointer selects which figure of the adapter to read, and the shift scales it:
// 8589934592 bytes shifted by 20 give "8192" MiB. Without an adapter description the answer is
// "1", not "0" or an empty text.
std::string adapterNumber(uint64_t AdapterDesc::*field, int shift) {
  AdapterDesc desc;
  if (GetPrimaryAdapterDesc(desc) != 0) return "1";
  return std::to_string((desc.*field) >> shift);
}

// Like adapterNumber, but for the 32-bit ids and unscaled; the id is written in decimal, so 0x1F
// gives "31".
std::string adapterId(uint32_t AdapterDesc::*field) {
  AdapterDesc desc;
  if (GetPrimaryAdapterDesc(desc) != 0) return "1";
  return std::to_string(desc.*field);
}

std::string computerName() { return GetComputerNameText(); }

std::string unknown() { return "unknown"; }

// Settled when the library is built, not by asking the processor: a 32-bit x86 build answers "586"
// on a 64-bit machine too.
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

// The first argument is the length and the second the number base, here 16 hexadecimal digits.
std::string MakeSeedId() { return RandomString(16, 16); }

std::string MakeSeedTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

AttributeTable BuildAttributeTable(INerithNetworkEngine* network, const char* appVersion) {
  // The closure below keeps this copy, so the table does not depend on the caller's buffer. The
  // limit of 128 is the width of appVersion in DeviceFpConfig, which also covers a text without a
  // zero byte.
  const std::string version = appVersion ? std::string(appVersion, strnlen(appVersion, 128)) : std::string();
  AttributeTable t;
  t["osVersion"] = GetWindowsVersionName;
  t["cpuName"] = [] { return machineString(kProcessorKey, "ProcessorNameString"); };
  t["cpuCores"] = [] {
    // sysconf gives -1 when it cannot tell; the count is then reported as 1.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return std::to_string(n > 0 ? n : 1);
  };
  t["cpuFrequency"] = [] {
    const std::vector<uint8_t> bytes =
        ReadRegistryBytes(RegistryRoot::LocalMachine, kProcessorKey, "~MHz", kRrfRtRegDword);
    // A missing value or one that is too short would be read past its end below.
    if (bytes.size() < 4) return std::string("0");
    // Lowest byte first: 10 0E 00 00 in hexadecimal is 0x0E10, so 3600. The top byte is made
    // unsigned before the shift, because a set high bit would otherwise land in the sign bit of an
    // int.
    const uint32_t mhz = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    // Values above 2147483647 are held at that limit, so the text never turns negative.
    return std::to_string(static_cast<int32_t>(static_cast<double>(mhz) > 2147483647.0 ? 2147483647.0
                                                                                         : static_cast<double>(mhz)));
  };
  t["gpuID"] = [] { return adapterId(&AdapterDesc::deviceId); };
  t["systemName"] = computerName;
  t["deviceUID"] = [] {
    return cachedMachineText(kDeviceUidValue,
                             [] { return machineString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"); });
  };
  t["gpuName"] = [] {
    return cachedMachineText(kGpuNameValue, [] {
      AdapterDesc desc;
      // Without an adapter the producer yields an empty text, unlike the numeric adapter
      // attributes with their "1".
      if (GetPrimaryAdapterDesc(desc) != 0) return std::string();
      return ToMultiByteString(desc.description);
    });
  };
  t["gpuMemory"] = [] { return adapterNumber(&AdapterDesc::dedicatedVideoMemory, 20); };
  t["gpuVendorID"] = [] { return adapterId(&AdapterDesc::vendorId); };
  t["memorySize"] = [] { return mebibytes(&nr::platform::MemoryStatus::total); };
  t["screenSize"] = GetScreenSizeText;
  // The closure keeps the bare pointer, so the network engine must live as long as the table is
  // used.
  t["addressMAC"] = [network] { return network ? network->GetMacAddress() : std::string("unknown"); };
  t["deviceName"] = computerName;
  t["deviceModel"] = [] { return machineString("HARDWARE\\DESCRIPTION\\System\\BIOS", "BaseBoardProduct"); };
  t["deviceType"] = [] { return std::string("Desktop"); };
  t["gpuAPI"] = GetDirect3DApiName;
  t["gpuVersion"] = GetDirect3DFeatureLevelName;
  t["gpuVendor"] = GetGpuVendorName;
  t["isGpuMultiTread"] = [] {
    AdapterDesc desc;
    return std::string(GetPrimaryAdapterDesc(desc) == 0 && Direct3D11DeviceAvailable() ? "true" : "false");
  };
  // These names have entries so that a request for one is answered with "unknown" instead of the
  // key being left out.
  for (const char* name : {"bootRomVersion", "smcVersion", "board", "networkType", "proxyStatus", "batteryStatus",
                           "chargeStatus", "appMemory", "hostname", "serialNumber", "IDFV", "screenBrightness",
                           "buildTime", "appInstallTimeDiff", "appUpdateTimeDiff", "hasVpn", "packageName",
                           "macosUUID"})
    t[name] = unknown;
  t["packageVersion"] = [version] { return version; };
  t["cpuType"] = processorType;
  t["ramRemain"] = [] { return mebibytes(&nr::platform::MemoryStatus::available); };
  t["ramCapacity"] = [] { return mebibytes(&nr::platform::MemoryStatus::total); };
  t["romRemain"] = [] {
    uint64_t freeForCaller = 0, total = 0, totalFree = 0;
    if (!GetModuleDiskSpace(freeForCaller, total, totalFree)) return std::string("0");
    // Takes all free space of the volume, not just the share open to the caller, in MiB.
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
  // Names requested twice collapse here, so each collector runs at most once per call. A requested
  // name that is neither in the table nor "engineName" is left out of the result without an error.
  const std::set<std::string> wanted(keys.begin(), keys.end());
  fpjson::JsonObject fields;
  const AttributeTable table = BuildAttributeTable(network, appVersion);
  // The table is unordered, so the order of the fields in the JSON text is not fixed.
  for (const auto& [key, collector] : table) {
    if (!wanted.count(key) || !collector) continue;
    // Otherwise an error left by an earlier collector would be reported under this key.
    SetLastSystemError(0);
    fields.Add(key, collector());
    if (reports) reports->ReportSysAttrError(key);
  }
  // This name has no collector because its value comes from the caller, so it is added after the
  // loop.
  if (wanted.count("engineName")) fields.Add("engineName", engineName.empty() ? std::string("Qt") : engineName);
  const std::string text = fields.ToString();
  return text.empty() ? std::string("{}") : text;
}

}  // namespace corvalo_sdk
