/*
 * Answers questions about the machine by asking the platform layer, dladdr and statvfs, and puts
 * the results into Windows terms. The version name and the first adapter are cached under
 * g_cacheLock once found; the Direct3D names, computer name, disk space and screen size are asked
 * for on each call. GetPrimaryAdapterDesc also tries to create a device and so sets the flag that
 * Direct3D11DeviceAvailable returns. The computer name and disk functions record a failure through
 * SetLastSystemError, to be read on the same thread.
 */
#include "SystemInfo.h"

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <map>
#include <mutex>

#include "StringUtils.h"
#include "nrplatform/Graphics.h"
#include "nrplatform/MachineFacts.h"
#include "nrplatform/OsVersion.h"
#include "nrplatform/Screen.h"

namespace corvalo_sdk {
namespace {

namespace gfx = nr::platform::graphics;

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr size_t kMaxAdapterDescription = 127;

// A later success does not reset this, so read it only after a call that reported failure.
thread_local uint32_t t_lastError = 0;

// Guards the cached values and the test folder below. It is not recursive, so code holding it must
// not call another function here that takes it.
std::mutex g_cacheLock;
std::string g_versionName;
bool g_adapterFilled = false;
AdapterDesc g_adapter;
bool g_d3d11Available = false;
std::string g_moduleFolderForTest;

uint32_t windowsErrorOf(int error) {
  switch (error) {
    case ENOENT: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

// The lock covers only the look at the test folder and is released before LibraryFolder runs.
std::string moduleFolder() {
  {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (!g_moduleFolderForTest.empty()) return g_moduleFolderForTest;
  }
  return LibraryFolder();
}

}  // namespace

std::string LibraryFolder() {
  Dl_info info{};
  // Its address lies inside the binary that holds this code, which lets dladdr name that file.
  static const int anchor = 0;
  if (!dladdr(&anchor, &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const size_t cut = path.find_last_of('/');
  // "/opt/app/lib.so" gives "/opt/app", "/lib.so" keeps its slash and gives "/", and a bare file
  // name gives ".".
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
}

uint32_t GetLastSystemError() { return t_lastError; }
void SetLastSystemError(uint32_t error) { t_lastError = error; }

namespace detail {
void SetModuleFolderForTest(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  g_moduleFolderForTest = folder;
}
}  // namespace detail

std::string GetWindowsVersionName() {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  const std::optional<nr::platform::OsVersion> version = nr::platform::osVersion();
  // A name found earlier is returned even if the version cannot be read this time.
  if (!g_versionName.empty() || !version) return g_versionName;
  const bool workstation = nr::platform::productType() == nr::platform::ProductType::Workstation;
  const int major = version->major, minor = version->minor, build = version->build;
  // Returned directly, without going into the cache.
  if (major > 10) return FormatString("Windows %d.%d.%d", major, minor, build);
  std::string name;
  if (major == 5) {
    if (minor == 0) name = "Windows 2000";
    else if (minor == 1) name = "Windows XP";
    else if (minor == 2) name = workstation ? "Windows XP Professional x64 Edition" : "Windows Server 2003";
  } else if (major == 6) {
    // Rows follow the minor version 0 to 3, columns are workstation and server: 6.1 on a server
    // gives "Windows Server 2008 R2".
    static const char* const names[4][2] = {{"Windows Vista", "Windows Server 2008"},
                                           {"Windows 7", "Windows Server 2008 R2"},
                                           {"Windows 8", "Windows Server 2012"},
                                           {"Windows 8.1", "Windows Server 2012 R2"}};
    if (minor >= 0 && minor <= 3) name = names[minor][workstation ? 0 : 1];
  } else if (major == 10) {
    // Only the build separates the two workstation names: 19045 gives "Windows 10", 22000 gives
    // "Windows 11". Servers get one name whatever their build.
    name = workstation ? (build < 22000 ? "Windows 10" : "Windows 11") : "Windows Server 2016 Technical Preview";
  }
  if (!name.empty()) g_versionName = name;
  return g_versionName;
}

std::string GetComputerNameText() {
  // A line far past the 15 characters is not read whole.
  const std::optional<std::string> line =
      nr::platform::firstLineOf(nr::platform::machinePath("/proc/sys/kernel/hostname"), 256);
  if (!line) {
    SetLastSystemError(kErrorFileNotFound);
    return {};
  }
  std::string name = *line;
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  // Windows keeps 15 characters; a longer name does not fit the buffer.
  const std::u16string wide = ToWideString(name);
  // Counted in UTF-16 units after trailing blanks are trimmed, so a character outside the basic
  // plane counts as two.
  if (wide.size() > 15) {
    SetLastSystemError(kErrorBufferOverflow);
    return {};
  }
  // Through UTF-16 as Windows gives it: bad bytes come out as U+FFFD.
  return ToMultiByteString(wide);
}

int GetPrimaryAdapterDesc(AdapterDesc& out) {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  // The lock stays held through the whole first query, so threads arriving together wait and then
  // share one result.
  if (g_adapterFilled) {
    out = g_adapter;
    return 0;
  }
  const std::vector<gfx::Adapter> adapters = gfx::adapters();
  // Nothing is cached here, so an adapter that appears later is still found.
  if (adapters.empty()) return -1;
  AdapterDesc desc;
  desc.description = ToWideString(adapters[0].description);
  // DXGI keeps 127 units of description (and its zero); no pair is split.
  if (desc.description.size() > kMaxAdapterDescription) {
    // Index 126 is the last unit kept. If it is a high surrogate, its partner would be cut off, so
    // 126 units are kept instead of 127.
    const bool splitsPair = desc.description[kMaxAdapterDescription - 1] >= 0xD800 &&
                            desc.description[kMaxAdapterDescription - 1] <= 0xDBFF;
    desc.description.resize(kMaxAdapterDescription - (splitsPair ? 1 : 0));
  }
  // The subsystem, revision and other memory fields are not filled and stay 0.
  desc.vendorId = adapters[0].vendorId;
  desc.deviceId = adapters[0].deviceId;
  desc.dedicatedVideoMemory = adapters[0].dedicatedVideoMemory;
  g_adapter = desc;
  g_adapterFilled = true;
  out = desc;
  uint32_t level = 0;
  // Tried once, when the adapter is first cached; a failure leaves the flag false but the call
  // still returns 0.
  if (gfx::createDevice({}, level)) g_d3d11Available = true;
  return 0;
}

// Asks nothing itself: the answer is false until GetPrimaryAdapterDesc has succeeded once.
bool Direct3D11DeviceAvailable() {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  return g_d3d11Available;
}

std::string GetGpuVendorName() {
  AdapterDesc desc;
  if (GetPrimaryAdapterDesc(desc) != 0) return "unknown";
  static const std::map<uint32_t, const char*> vendors{
      {0x10DE, "NVIDIA"}, {0x12D2, "NVIDIA"}, {0x1002, "AMD"}, {0x163C, "Intel"}, {0x8086, "Intel"}};
  // Looked up by PCI vendor id, where two ids may share a name; an id outside the table gives
  // "unknown", just like a missing adapter.
  const auto it = vendors.find(desc.vendorId);
  return it == vendors.end() ? "unknown" : it->second;
}

std::string GetDirect3DFeatureLevelName() {
  uint32_t level = 0;
  if (!gfx::createDevice({}, level)) return "unknown";
  static const std::map<uint32_t, const char*> names{
      {gfx::kLevel9_1, "Direct3D 9.1"},   {gfx::kLevel9_2, "Direct3D 9.2"},   {gfx::kLevel9_3, "Direct3D 9.3"},
      {gfx::kLevel10_0, "Direct3D 10.0"}, {gfx::kLevel10_1, "Direct3D 10.1"}, {gfx::kLevel11_0, "Direct3D 11.0"},
      {gfx::kLevel11_1, "Direct3D 11.1"}, {gfx::kLevel12_0, "Direct3D 12.0"}, {gfx::kLevel12_1, "Direct3D 12.1"}};
  const auto it = names.find(level);
  return it == names.end() ? "unknown" : it->second;
}

std::string GetDirect3DApiName() {
  uint32_t level = 0;
  if (!gfx::createDevice({}, level)) return "unknown";
  if (level >= gfx::kLevel9_1 && level <= gfx::kLevel9_3) return "Direct3D 9.0c";
  if (level == gfx::kLevel10_0 || level == gfx::kLevel10_1) return "Direct3D 10";
  if (level == gfx::kLevel11_0 || level == gfx::kLevel11_1) return "Direct3D 11";
  if (level == gfx::kLevel12_0 || level == gfx::kLevel12_1) return "Direct3D 12";
  return "unknown";
}

bool GetModuleDiskSpace(uint64_t& freeForCaller, uint64_t& total, uint64_t& totalFree) {
  const std::string folder = moduleFolder();
  struct statvfs st {};
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) {
    // An empty folder means statvfs was not called, so errno would tell nothing about it.
    SetLastSystemError(folder.empty() ? kErrorPathNotFound : windowsErrorOf(errno));
    return false;
  }
  // f_bavail leaves out blocks reserved for privileged users, which f_bfree below includes. Counts
  // are in units of f_frsize, and widening first keeps the product in 64 bits: 1000 blocks of 4096
  // give 4096000 bytes.
  freeForCaller = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  totalFree = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return true;
}

std::string GetScreenSizeText() {
  nr::platform::screen::Rect area, window;
  const bool haveArea = nr::platform::screen::workArea(area);
  const bool haveWindow = nr::platform::screen::foregroundWindow(window);
  // A span that is negative or does not fit an int is no size: 0.
  auto span = [](int from, int to) {
    // Subtracted in 64 bits, because two int coordinates far apart could overflow an int.
    const int64_t d = static_cast<int64_t>(to) - from;
    return d < 0 || d > INT32_MAX ? 0 : static_cast<int>(d);
  };
  // Width and height come from different rectangles: a work area from 0 to 1920 across and a
  // window from 100 to 900 down give "1920x800". With neither, the text is "0x0".
  const int width = haveArea ? span(area.left, area.right) : 0;
  // Without a foreground window the work area's height stands in.
  const int height = haveWindow ? span(window.top, window.bottom) : (haveArea ? span(area.top, area.bottom) : 0);
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace corvalo_sdk
