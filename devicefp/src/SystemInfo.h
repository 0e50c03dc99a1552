#pragma once
// What the library asks the system about the machine: the Windows version
// name, the computer name, the first graphics adapter, Direct3D, the disk of
// the library's folder and the screen size. Failed system calls leave a
// Windows error number as the thread's last system error.
#include <cstdint>
#include <string>

namespace corvalo_sdk {

// The thread's last system error (in place of GetLastError/SetLastError).
uint32_t GetLastSystemError();
void SetLastSystemError(uint32_t error);

// The DXGI adapter description the library reads.
struct AdapterDesc {
  std::u16string description;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint32_t subSysId = 0;
  uint32_t revision = 0;
  uint64_t dedicatedVideoMemory = 0;
  uint64_t dedicatedSystemMemory = 0;
  uint64_t sharedSystemMemory = 0;
};

// "Windows 10", "Windows 11", "Windows Server 2016 Technical Preview", …;
// "" for an unnamed version (not cached, so asked again next time).
std::string GetWindowsVersionName();
// The computer name (at most 15 characters, as Windows keeps it); "" when
// it cannot be had.
std::string GetComputerNameText();
// 0 and the first adapter's description (cached once found), -1 without one.
int GetPrimaryAdapterDesc(AdapterDesc& out);
// Set once a Direct3D 11 device could be created on the first adapter.
bool Direct3D11DeviceAvailable();
std::string GetGpuVendorName();
std::string GetDirect3DFeatureLevelName();
// Highest Direct3D generation of the default device: "Direct3D 9.0c",
// "Direct3D 10", "Direct3D 11", "Direct3D 12" or "unknown".
std::string GetDirect3DApiName();
// Bytes free for the caller, total bytes and total free bytes of the volume
// that holds the library.
bool GetModuleDiskSpace(uint64_t& freeForCaller, uint64_t& total, uint64_t& totalFree);
// "<work-area width>x<foreground window height>".
std::string GetScreenSizeText();

// The folder of the module (library or program) that holds this code.
std::string LibraryFolder();

namespace detail {
// The folder GetModuleDiskSpace asks about, in place of the library's own.
void SetModuleFolderForTest(const std::string& folder);
}  // namespace detail

}  // namespace corvalo_sdk
