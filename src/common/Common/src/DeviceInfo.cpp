/*
 * Gathers facts about the machine from sysfs, procfs, Qt and the platform layer, and condenses
 * some of them into a hardware identifier. For that identifier, the firmware UUID and the strings
 * of the first disk, the system and the board are joined into one text and hashed with MD5. The
 * disk queries reduce a path to its nearest existing part first, so they also answer for a file
 * not yet created. The identifier, model, vendor and disk types are kept in statics, so later
 * calls skip the reading.
 */
#include "Common/DeviceInfo.h"

#include "Common/Logger.h"
#include "Common/WinRegistry.h"
#include "Crypto.h"
#include "nrplatform/Drives.h"
#include "nrplatform/MachineFacts.h"
#include "nrplatform/OsVersion.h"
#include "nrplatform/Utf8.h"

#include <QDateTime>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace Nerith::Common::DeviceInfo {
namespace {

namespace fs = std::filesystem;

// The strings that make up the hardware text (and the two versions).
struct HardwareInfo {
  // A string that was not found stays empty and still takes its place in hardwareText, as a bare
  // ";".
  std::string systemManufacturer, systemProduct, systemVersion, systemSerial, systemSku, systemFamily;
  std::string boardManufacturer, boardProduct, boardVersion, boardSerial, boardAssetTag, boardLocation;
  std::string diskVendor, diskProduct, diskSerial;
};

bool readFile(const std::string& path, std::string& out) {
  // Copies up to the end of the file instead of asking for its size, because procfs and sysfs
  // files do not report the length of their content. An empty file counts as read.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A sysfs attribute: the file's text without its final line break.
std::string readAttribute(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return {};
  // Removes one line break only: "ATA  \n" becomes "ATA  ", and the padding blanks stay in the
  // hardware text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// stat follows links, so a link whose target is gone counts as absent, as does a path that cannot
// be reached.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Works byte by byte and keeps the length: a two-byte UTF-8 character becomes "..". The cast
// matters where char is signed, as bytes from 128 up would be negative there.
std::string printable(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte > 126) c = '.';
  }
  return text;
}


// ---- firmware (SMBIOS structure table) ----

struct SmbiosStructure {
  // With the header kept, the offsets of the SMBIOS layout index this vector directly.
  std::vector<uint8_t> formatted;  // header included
  // In table order; string number 1 of the structure is element 0.
  std::vector<std::string> strings;
};

// The first structure of `type`; false when there is none or the table
// ends inside the structures walked so far.
bool findStructure(const std::string& table, uint8_t type, SmbiosStructure& out) {
  const size_t size = table.size();
  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t structType = uint8_t(table[pos]);
    const size_t length = uint8_t(table[pos + 1]);
    // The length counts the 4 header bytes, so a smaller one is malformed. Together with the check
    // against the end, this keeps the reads below in the table and moves pos forward on each
    // round.
    if (length < 4 || pos + length > size) return false;
    std::vector<std::string> strings;
    size_t at = pos + length;
    // A structure without strings is closed by two NULs right after its formatted part: with
    // length 27 at position 0 they are bytes 27 and 28, and the next structure starts at 29.
    if (at + 1 < size && table[at] == '\0' && table[at + 1] == '\0') {
      at += 2;
    } else {
      // Each string ends in a NUL and one more NUL closes the set: "AB\0C\0\0" yields "AB" and "C"
      // and leaves at behind the last NUL. A table that ends before the closing NUL gives false,
      // even if this was the structure sought.
      while (true) {
        const size_t nul = table.find('\0', at);
        if (nul == std::string::npos) return false;
        strings.push_back(table.substr(at, nul - at));
        at = nul + 1;
        if (at >= size) return false;
        if (table[at] == '\0') {
          ++at;
          break;
        }
      }
    }
    // Compared only now because the strings belong to the result, and because they must be walked
    // anyway to find the next structure.
    if (structType == type) {
      out.formatted.assign(table.begin() + long(pos), table.begin() + long(pos + length));
      out.strings = std::move(strings);
      return true;
    }
    pos = at;
  }
  return false;
}

// The string whose number the byte at `offset` holds.
std::string structureString(const SmbiosStructure& s, size_t offset) {
  // Structures of older firmware are shorter: one of 25 bytes has offsets 0 to 24, so a field at
  // 25 or 26 reads as empty.
  if (offset >= s.formatted.size()) return {};
  const size_t number = s.formatted[offset];
  // Numbers start at 1, and 0 means that the field has no string; number 2 is strings[1].
  if (number == 0 || number > s.strings.size()) return {};
  return printable(s.strings[number - 1]);
}

// Fills the system and board fields from one of two sources, the raw SMBIOS table or the kernel's
// sysfs attributes, and leaves the disk fields alone.
void fillFromFirmware(HardwareInfo& info) {
  std::string table;
  if (readFile(nr::platform::machinePath("/sys/firmware/dmi/tables/DMI"), table) && !table.empty()) {
    SmbiosStructure system, board;
    if (findStructure(table, 1, system)) {
      info.systemManufacturer = structureString(system, 4);
      info.systemProduct = structureString(system, 5);
      info.systemVersion = structureString(system, 6);
      info.systemSerial = structureString(system, 7);
      info.systemSku = structureString(system, 25);
      info.systemFamily = structureString(system, 26);
    }
    // A table may list several boards; the first one is used.
    if (findStructure(table, 2, board)) {
      info.boardManufacturer = structureString(board, 4);
      info.boardProduct = structureString(board, 5);
      info.boardVersion = structureString(board, 6);
      info.boardSerial = structureString(board, 7);
      info.boardAssetTag = structureString(board, 8);
      info.boardLocation = structureString(board, 10);
    }
    // A readable table settles the source: a structure missing from it leaves its fields empty and
    // is not looked up in sysfs.
    return;
  }
  // Without the raw table (not readable by everyone), the kernel's copies of
  // the same strings; it keeps no location in chassis.
  const std::string dir = nr::platform::machinePath("/sys/class/dmi/id/");
  // Replaces unprintable bytes just as structureString does for the raw table.
  const auto attr = [&](const char* name) { return printable(readAttribute(dir + name)); };
  info.systemManufacturer = attr("sys_vendor");
  info.systemProduct = attr("product_name");
  info.systemVersion = attr("product_version");
  info.systemSerial = attr("product_serial");
  info.systemSku = attr("product_sku");
  info.systemFamily = attr("product_family");
  info.boardManufacturer = attr("board_vendor");
  info.boardProduct = attr("board_name");
  info.boardVersion = attr("board_version");
  info.boardSerial = attr("board_serial");
  info.boardAssetTag = attr("board_asset_tag");
}

// The first disk: the first block device, in name order, backed by a device.
void fillFromFirstDisk(HardwareInfo& info) {
  const std::string blockDir = nr::platform::machinePath("/sys/block");
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw on a failed listing: a missing folder leaves names empty,
  // and an error on the way ends the loop with the names found so far.
  for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (exists(blockDir + "/" + name + "/device")) names.push_back(name);
  }
  if (names.empty()) return;
  // Directory order is not fixed, and the choice enters the hardware identifier, so it must be
  // repeatable. The order is by bytes: "nvme0n1" comes before "sda", and "sdaa" before "sdb".
  std::sort(names.begin(), names.end());
  const std::string disk = blockDir + "/" + names.front();
  info.diskVendor = readAttribute(disk + "/device/vendor");
  info.diskProduct = readAttribute(disk + "/device/model");
  info.diskSerial = readAttribute(disk + "/device/serial");
  if (info.diskSerial.empty()) info.diskSerial = readAttribute(disk + "/serial");
  if (info.diskSerial.empty()) {
    // Serials of ATA disks are known to udev only.
    std::string udev;
    // Holds "major:minor", so "8:0" leads to the udev record b8:0.
    const std::string dev = readAttribute(disk + "/dev");
    if (!dev.empty() && readFile(nr::platform::machinePath("/run/udev/data/b" + dev), udev)) {
      std::istringstream lines(udev);
      const std::string key = "E:ID_SERIAL_SHORT=";
      // A line shorter than the key compares as unequal. The loop does not stop at a match, so the
      // last matching line would win.
      for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size(), key) == 0) info.diskSerial = line.substr(key.size());
    }
  }
}

HardwareInfo readHardwareInfo() {
  HardwareInfo info;
  fillFromFirstDisk(info);
  fillFromFirmware(info);
  return info;
}

// The thirteen fields, each followed by ";". With `hideIds` the fields that
// identify one machine are written as "*" (for the log).
std::string hardwareText(const HardwareInfo& info, bool hideIds) {
  // An empty value stays empty even when hidden, so the log still shows which identifiers were
  // found.
  const auto id = [&](const std::string& value) { return hideIds && !value.empty() ? std::string("*") : value; };
  // GetHardwareId hashes this list: changing its order, its length or the separator would give
  // machines a new identifier.
  const std::string fields[] = {
      info.systemManufacturer, info.systemProduct,   id(info.systemSerial),  info.systemSku,
      info.systemFamily,       info.diskVendor,      info.diskProduct,       id(info.diskSerial),
      info.boardManufacturer,  info.boardProduct,    id(info.boardSerial),   id(info.boardAssetTag),
      info.boardLocation,
  };
  std::string text;
  for (const std::string& field : fields) text += field + ";";
  return text;
}

// The firmware's UUID of the machine, in upper case; empty when absent or
// all F digits.
std::string productUuid() {
  std::string uuid = readAttribute(nr::platform::machinePath("/sys/class/dmi/id/product_uuid"));
  uuid.erase(std::remove_if(uuid.begin(), uuid.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; }),
             uuid.end());
  // Comes before the comparison below, so a UUID of lower-case f digits is caught too. Only ASCII
  // letters change, whatever the locale.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  if (uuid == "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF") return {};
  return printable(uuid);
}

// ---- volumes ----

// The nearest existing folder (or file) of `path`, made absolute first.
fs::path nearestExisting(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  // Making a path absolute needs the current folder, which may be gone; the path is then used as
  // given.
  if (ec) p = fs::path(path);
  return fs::path(nr::platform::nearestExisting(p.string()));
}

// Follows the sysfs link of the device number to its folder and judges the disk by the attributes
// there.
DiskType mediaTypeOf(dev_t device) {
  if (major(device) == 0) return Unspecified;  // no block device: network, memory and overlay file systems
  const std::string link = nr::platform::machinePath("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                                                     std::to_string(minor(device)));
  std::error_code ec;
  fs::path dir = fs::canonical(link, ec);
  if (ec) return Unspecified;
  // A partition's folder lies inside that of its disk, and the queue attributes belong to the
  // disk: for sda1 the search moves up to sda.
  if (exists((dir / "partition").string())) dir = dir.parent_path();
  // Tested before the rotational flag, which would otherwise decide the type of persistent memory
  // as well.
  if (dir.filename().string().rfind("pmem", 0) == 0) return SCM;
  const std::string rotational = readAttribute((dir / "queue" / "rotational").string());
  if (rotational == "1") return HDD;
  if (rotational == "0") return SSD;
  return Unspecified;
}

std::string invalidPathLine(const std::string& path) { return "Invalid path: " + path + ", error:invalid UTF-8 text"; }

}  // namespace

std::string GetCPUInfo() { return nr::platform::cpuName(); }

// Yields the CPU architecture, such as "x86_64"; the product name comes from GetMachineModel.
std::string GetDeviceModel() { return QSysInfo::currentCpuArchitecture().toStdString(); }
std::string GetDeviceName() { return QSysInfo::machineHostName().toStdString(); }
std::string GetSystemInfo() { return QSysInfo::prettyProductName().toStdString(); }
std::string GetSystemKernelVersion() { return QSysInfo::kernelVersion().toStdString(); }
std::string GetSystemType() { return QSysInfo::productType().toStdString(); }
std::string GetSystemVersion() { return QSysInfo::productVersion().toStdString(); }

std::tuple<uint64_t, uint64_t> GetMemoryInfo() {
  const nr::platform::MemoryStatus status = nr::platform::memoryStatus();
  return {status.total, status.available};
}

void GetProcessIoCounter(IoCounter& counter) {
  // Cleared first, so the caller gets zeros rather than old values when the file cannot be read or
  // lacks a line.
  counter = IoCounter{};
  std::string text;
  if (!readFile("/proc/self/io", text)) return;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    uint64_t value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "syscr:") counter.readOperationCount = value;
    if (key == "syscw:") counter.writeOperationCount = value;
    // rchar and wchar count the bytes passed through read and write calls, including those served
    // from the page cache, so they are not disk traffic.
    if (key == "rchar:") counter.readTransferCount = value;
    if (key == "wchar:") counter.writeTransferCount = value;
  }
}

// Returns total and free bytes, in that order; a failure gives {0, 0}.
std::tuple<uint64_t, uint64_t> GetDiskSpaceInfo(const std::string& path) {
  if (path.empty()) return {0, 0};
  if (!nr::platform::isValidUtf8(path.data(), path.size())) {
    NR_LOG_ERROR << invalidPathLine(path);
    return {0, 0};
  }
  const fs::path target = nearestExisting(path);
  struct statvfs st {};
  if (::statvfs(target.c_str(), &st) != 0) {
    std::ostringstream code;
    code << std::hex << errno;
    NR_LOG_WARN << "GetDiskFreeSpaceExW failed. Err code = 0x" << code.str();
    return {0, 0};
  }
  // f_blocks and f_bfree count units of f_frsize; f_bsize stands in when that is 0. For example,
  // 1000 blocks of 4096 give 4096000 bytes. f_bfree includes blocks reserved for privileged users.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return {uint64_t(st.f_blocks) * unit, uint64_t(st.f_bfree) * unit};
}

DiskType GetDiskType(const std::string& path) {
  const std::optional<nr::platform::OsVersion> os = nr::platform::osVersion();
  // Versions below 6.2 get no answer: 6.1 stops here, while 6.2 and 10.0 go on. This comes before
  // the path checks, so a bad path is not logged in that case.
  if (!os || os->major < 6 || (os->major == 6 && os->minor < 2)) return Unspecified;
  if (path.empty()) return Unspecified;
  if (!nr::platform::isValidUtf8(path.data(), path.size())) {
    NR_LOG_ERROR << invalidPathLine(path);
    return Unspecified;
  }
  static std::mutex mutex;
  static std::unordered_map<std::string, DiskType> cache;

  dev_t device = 0;
  // The drive's root is the cache key, so paths on one drive share an entry.
  const std::string root = nr::platform::driveOf(nearestExisting(path).string(), &device);
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = cache.find(root);
    if (it != cache.end()) return it->second;
  }
  // Runs without the lock, so other callers need not wait for sysfs. Two threads may both probe
  // the same root; the later one then overwrites the entry. Unspecified is kept as well, so such a
  // drive is not probed again.
  const DiskType type = device == 0 ? Unspecified : mediaTypeOf(device);
  std::lock_guard<std::mutex> lock(mutex);
  cache[root] = type;
  return type;
}

std::string GetGPUInfo() { return nr::platform::gpuName(); }

std::string GetIPAddress() { return nr::platform::firstIpv4Address(); }

const std::string& GetHardwareId() {
  static std::string id;
  // The hash is never empty, so reading and logging stop after the first full run.
  if (!id.empty()) return id;
  const std::string uuid = productUuid();
  // The UUID and the serial numbers identify the machine: the log only says
  // whether they were found.
  NR_LOG_INFO << "hardware uuid:" << (uuid.empty() ? "none" : "found");
  const HardwareInfo info = readHardwareInfo();
  NR_LOG_INFO << "hardware info:" << hardwareText(info, true);
  // The labels, separators and field order are all part of the hashed text and must stay as they
  // are for identifiers to remain the same. A value that could not be read enters as empty text:
  // without a UUID the text begins "HDUUID:;".
  id = nrcore::md5Hex("HDUUID:" + uuid + ";" + "HDINFO:" + hardwareText(info, false) + ";");
  return id;
}

const std::string& GetMachineModel() {
  static std::string model;
  // An empty result is not final: the firmware is read again on the next call. The same holds for
  // GetMachineVendor.
  if (model.empty()) {
    HardwareInfo info;
    fillFromFirmware(info);
    model = info.systemProduct;
  }
  return model;
}

const std::string& GetMachineVendor() {
  static std::string vendor;
  if (vendor.empty()) {
    HardwareInfo info;
    fillFromFirmware(info);
    vendor = info.systemManufacturer;
  }
  return vendor;
}

// The time is part of the result, so calls in different milliseconds differ even on one machine; a
// caller that needs a lasting value must store it.
std::string GetMachineUuid() {
  std::string id = nr::platform::machineId();
  // Without a machine id a random UUID takes its place; its 36 characters shrink to 32 once the
  // dashes are gone.
  if (id.empty()) id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id + std::to_string(QDateTime::currentMSecsSinceEpoch());
}

// Reports 0 with a value, 1 when the registry entry exists but gives no text, and 2 when the key
// or the entry could not be read.
std::string GetSDKDeviceId(int& errorCode, std::string& errorMessage) {
  errorCode = 0;
  errorMessage.clear();
  std::string value;
  bool present = false;
  WinRegistry key;
  if (key.open(WinRegistry::KeyCurrentUser, "SOFTWARE\\CorvaloSDK", WinRegistry::AccessRead) == 0) {
    WinRegistry::ValueType type = WinRegistry::REG_NONE;
    std::vector<uint8_t> data;
    // This first query tells the type, which decides the typed read below. Numbers become decimal
    // text, so a DWORD of 42 gives "42"; a type not handled leaves value empty and ends as code 1.
    if (key.queryValue("CORVALOSDK_DEVICE_ID", type, data) == 0) {
      present = true;
      uint32_t dword = 0;
      uint64_t qword = 0;
      if (type == WinRegistry::REG_SZ || type == WinRegistry::REG_EXPAND_SZ) {
        key.queryStringValue("CORVALOSDK_DEVICE_ID", value);
      } else if (type == WinRegistry::REG_DWORD && key.queryDWORDValue("CORVALOSDK_DEVICE_ID", dword) == 0) {
        value = std::to_string(dword);
      } else if (type == WinRegistry::REG_QWORD && key.queryQWORDValue("CORVALOSDK_DEVICE_ID", qword) == 0) {
        value = std::to_string(qword);
      }
    }
  }
  if (value.empty()) {
    if (present) {
      errorCode = 1;
      errorMessage = "Failed to read SDK did from registry, value found but return empty";
    } else {
      errorCode = 2;
      errorMessage = "Failed to read SDK did from registry, value not found";
    }
    NR_LOG_ERROR << errorMessage;
  }
  return value;
}

}  // namespace Nerith::Common::DeviceInfo
