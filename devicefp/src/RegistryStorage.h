#pragma once
// The library's durable values: REG_SZ texts under HKCU
// "Software\CorvaloSDK", with a configurable fallback key
// "Software\<company>\<product>" for reads.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nrplatform/Registry.h"

namespace corvalo_sdk {

using RegistryRoot = nr::platform::registry::Hive;

// Type restriction flags of a registry read.
constexpr unsigned kRrfRtRegSz = 0x2;
constexpr unsigned kRrfRtRegBinary = 0x8;
constexpr unsigned kRrfRtRegDword = 0x10;

extern const char* const kStoredValuesKey;  // "Software\CorvaloSDK"
extern const char* const kDeviceFpValue;    // "CORVALOSDK_DEVICE_FP"
extern const char* const kSeedIdValue;      // "CORVALOSDK_SEED_ID"
extern const char* const kSeedTimeValue;    // "CORVALOSDK_SEED_TIME"
extern const char* const kGpuNameValue;     // "CORVALOSDK_GPU_NAME"
extern const char* const kDeviceUidValue;   // "CORVALOSDK_DEVICE_UID"

// The company and product of the fallback key; Setup may replace them.
void SetRegistryCompanyName(const std::string& name);
void SetRegistryProductName(const std::string& name);
std::string RegistryCompanyName();
std::string RegistryProductName();
// "Software\<company>\<product>".
std::string FallbackStoredValuesKey();

// Raw registry access (no lock of their own). A value of a type the flags do
// not allow, or anything missing, reads as nothing.
std::vector<uint8_t> ReadRegistryBytes(RegistryRoot root, const std::string& subKey, const std::string& valueName,
                                       unsigned flags);
std::string ReadRegistryString(RegistryRoot root, const std::string& subKey, const std::string& valueName,
                               unsigned flags);
// Writes under HKCU, creating the key; nothing on failure.
void WriteRegistryBytes(const std::string& subKey, const std::string& valueName, const std::vector<uint8_t>& data,
                        uint32_t type);
void WriteRegistryString(const std::string& subKey, const std::string& valueName, const std::string& value,
                         uint32_t type);

// The process-wide recursive lock of every stored-value read and write; a
// read-produce-write sequence holds it throughout.
std::recursive_mutex& RegistryLock();

// One stored value under the registry lock. An empty subKey reads the
// fallback key; typeText "SZ" (any case) reads a string value, anything else
// a binary one (its bytes up to the first zero byte).
std::string ReadStoredValue(const std::string& valueName, const std::string& subKey = "",
                            const std::string& typeText = "");
void WriteStoredValue(const std::string& valueName, const std::string& value);
// The stored string value when not empty, else the producer's value, which
// is stored (also when empty).
std::string LoadCachedValue(const std::string& valueName, const std::function<std::string()>& producer);

}  // namespace corvalo_sdk
