#pragma once
// Facts about the machine: processor, memory, disks, graphics adapter,
// network address, operating system, a stable hardware id, a machine id and
// the device id that the device fingerprint library keeps in the registry.
// Every function answers in every case: failures give an empty text, zeros
// or DiskType Unspecified, usually with a log line.
//
// The hardware id, machine model and machine vendor are computed on first
// use without a lock: the first call of each must finish before other
// threads call it. The disk-type cache is locked; the rest keeps no state.
#include <cstdint>
#include <string>
#include <tuple>

#include "Common/CommonExport.h"

namespace Nerith::Common::DeviceInfo {

// Media types in the numbering of the storage management's physical disks.
enum DiskType : int { Unspecified = 0, HDD = 3, SSD = 4, SCM = 5 };

// The I/O counters of the calling process.
struct IoCounter {
  uint64_t readOperationCount = 0;
  uint64_t writeOperationCount = 0;
  uint64_t otherOperationCount = 0;
  uint64_t readTransferCount = 0;   // bytes
  uint64_t writeTransferCount = 0;  // bytes
  uint64_t otherTransferCount = 0;  // bytes
};

// The processor's name as the system stores it, blanks included.
NR_COMMON_EXPORT std::string GetCPUInfo();
// Processor architecture, host name and the operating system's names.
NR_COMMON_EXPORT std::string GetDeviceModel();
NR_COMMON_EXPORT std::string GetDeviceName();
NR_COMMON_EXPORT std::string GetSystemInfo();
NR_COMMON_EXPORT std::string GetSystemKernelVersion();
NR_COMMON_EXPORT std::string GetSystemType();
NR_COMMON_EXPORT std::string GetSystemVersion();

// (total physical bytes, available physical bytes).
NR_COMMON_EXPORT std::tuple<uint64_t, uint64_t> GetMemoryInfo();
// All zero when the counters cannot be read.
NR_COMMON_EXPORT void GetProcessIoCounter(IoCounter& counter);

// (total bytes, free bytes) of the volume holding `path` (the nearest
// existing folder of it); the free bytes are not reduced by quotas.
NR_COMMON_EXPORT std::tuple<uint64_t, uint64_t> GetDiskSpaceInfo(const std::string& path);
// Media type of the disk holding `path`, remembered per mount root.
NR_COMMON_EXPORT DiskType GetDiskType(const std::string& path);

// Name of the video controller; empty when none is known.
NR_COMMON_EXPORT std::string GetGPUInfo();
// First IPv4 address of an interface that is up and not loopback; empty
// when there is none.
NR_COMMON_EXPORT std::string GetIPAddress();

// 32 upper-case hexadecimal digits from the firmware's UUID, its system and
// baseboard strings and the first disk's identity; fixed for the process.
NR_COMMON_EXPORT const std::string& GetHardwareId();
// The firmware's system product name and manufacturer (non-printable bytes
// shown as "."); kept once non-empty.
NR_COMMON_EXPORT const std::string& GetMachineModel();
NR_COMMON_EXPORT const std::string& GetMachineVendor();
// The machine's unique id (or a random one) without "-", followed by the
// current time in milliseconds since 1970: a new text on every call.
NR_COMMON_EXPORT std::string GetMachineUuid();

// The fingerprint library's device id, HKCU "SOFTWARE\CorvaloSDK" value
// "CORVALOSDK_DEVICE_ID". errorCode: 0 found, 1 present but empty,
// 2 missing (errorMessage says which and is logged).
NR_COMMON_EXPORT std::string GetSDKDeviceId(int& errorCode, std::string& errorMessage);

}  // namespace Nerith::Common::DeviceInfo
