/*
 * Checks the DeviceInfo queries mostly against a fake machine, a folder tree laid out like sysfs,
 * procfs and the udev database. The fixture fills that tree, with firmware tables built byte by
 * byte, and the tests compare the answers with exact strings. Some answers are kept for the life
 * of a process, so cases that need a clean start run devinfo_probe through probe() instead of
 * calling DeviceInfo here. Tests of log output open LogLines before the calls and read the lines
 * after closing it.
 */
#include "Common/DeviceInfo.h"
#include "Common/WinRegistry.h"
#include "Crypto.h"

#include "../http/LogLines.h"
#include "nrtest/TempEnv.h"
#include "nrtest/OwnProcess.h"

#include <QDateTime>
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace Nerith::Common;
namespace fs = std::filesystem;

namespace {

// One SMBIOS structure: type, formatted area after the 4-byte header, strings.
std::string structure(uint8_t type, const std::vector<uint8_t>& body, const std::vector<std::string>& strings) {
  std::string s;
  s.push_back(char(type));
  // The length byte covers the header and the formatted area but not the strings: a 23-byte body
  // gives 27.
  s.push_back(char(4 + body.size()));
  // The handle is a 16-bit little-endian number, here 1. The explicit length is needed because its
  // second byte is zero.
  s.append("\x01\x00", 2);
  s.append(body.begin(), body.end());
  // A structure ends with two zero bytes. Without strings both are written here; otherwise the
  // last string's own terminator is the first of them and one more follows, as in A 0 B 0 0.
  if (strings.empty()) s.append("\0\0", 2);
  for (const std::string& text : strings) s.append(text).push_back('\0');
  if (!strings.empty()) s.push_back('\0');
  return s;
}

// System (type 1) with its six strings at offsets 4-7, 25 and 26.
std::string systemStructure(const std::vector<std::string>& strings) {
  // Index i of the body is offset i + 4 of the structure, so 23 bytes reach offset 26 and body[21]
  // is offset 25. The values are string numbers counted from 1, in the order of the list.
  std::vector<uint8_t> body(23, 0);
  body[0] = 1, body[1] = 2, body[2] = 3, body[3] = 4, body[21] = 5, body[22] = 6;
  return structure(1, body, strings);
}

// Baseboard (type 2): strings at offsets 4-8 and 10.
std::string boardStructure(const std::vector<std::string>& strings) {
  // The same shift applies: body[4] is offset 8 and body[6] is offset 10. The value at body[9] is
  // not a string number.
  std::vector<uint8_t> body(11, 0);
  body[0] = 1, body[1] = 2, body[2] = 3, body[3] = 4, body[4] = 5, body[6] = 6, body[9] = 0x0A;
  return structure(2, body, strings);
}

// Fixture with one fake machine folder per test and a way to question a fresh process about it.
class DeviceInfoTest : public nr::test::TempEnvTest {
 protected:
  // A fresh fake machine (an empty one: every source absent).
  std::string machine() {
    const std::string dir = env.platformRoot() + "/machine";
    // Emptied first, so that files put there by an earlier case cannot supply a value the next one
    // expects to be absent.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
  // The path is relative to the machine folder, and the content goes in unchanged, so callers
  // write the closing newline that the kernel's files have.
  void put(const std::string& rel, const std::string& content) {
    env.writeFile("platform/machine/" + rel, content);
  }
  // A machine with firmware tables, a first disk behind loop devices and a UUID.
  void fullMachine() {
    machine();
    // The bytes E9 and 7F are there on purpose: each must come out as a dot. The literal with 7F
    // is split because the following A would otherwise be read as another hex digit.
    const std::string table = structure(0, {1, 2, 0, 0}, {"BIOS Maker", "1.2"}) +
                              systemStructure({"Vendor Inc", "Model\xE9 X", "1.0", "SER-SYS-1", "SKU9", "Fam"}) +
                              boardStructure({"BoardCo", "B-1", "rev2", "SER-BRD-2", "ASSET-3", "Slot\x7F" "A"}) +
                              structure(127, {}, {});
    put("sys/firmware/dmi/tables/DMI", table);
    put("sys/class/dmi/id/product_uuid", "4c4c4544-0042-1234-8000-b2c04f4d3132\n");
    // The loop device and sdb are decoys: the composition must take its disk fields from sda,
    // although sdb is written before it.
    put("sys/block/loop0/queue/rotational", "0\n");
    put("sys/block/sdb/device/model", "Second\n");
    put("sys/block/sda/device/vendor", "ATA     \n");
    put("sys/block/sda/device/model", "Disk Model\n");
    // The device number links the disk to its udev record: 8:0 leads to the file b8:0, which holds
    // the serial number.
    put("sys/block/sda/dev", "8:0\n");
    put("run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL_SHORT=DSER-4\nE:ID_TYPE=disk\n");
  }
  // The UUID is in upper case and each field ends with a semicolon even when empty, so positions
  // stay fixed. The disk vendor keeps its trailing spaces. The versions "1.0" and "rev2" from the
  // tables do not take part.
  static constexpr const char* kFullComposition =
      "HDUUID:4C4C4544-0042-1234-8000-B2C04F4D3132;HDINFO:Vendor Inc;Model. X;SER-SYS-1;SKU9;Fam;ATA     ;"
      "Disk Model;DSER-4;BoardCo;B-1;SER-BRD-2;ASSET-3;Slot.A;;";

  struct ProbeResult {
    // Stays -1 when the probe does not finish in time, which no expected exit code matches.
    int exitCode = -1;
    std::vector<std::string> lines;
  };
  ProbeResult probe(const QStringList& args) {
    QProcess process;
    process.start(QString::fromStdString(nr::test::binDir() + "/devinfo_probe"), args);
    ProbeResult result;
    if (!process.waitForFinished(30000)) return result;
    result.exitCode = process.exitCode();
    // The output ends with a newline, so the split leaves one empty entry after the printed lines.
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
    for (const QString& line : lines) result.lines.push_back(line.toStdString());
    return result;
  }

  // The device of the test folder as sysfs names it ("8:1").
  std::string testFolderDevice() {
    struct stat st {};
    if (::stat(env.dir().c_str(), &st) != 0) return {};
    // Sysfs names devices by decimal major and minor numbers. File systems without a block device,
    // such as tmpfs, have major 0, which the disk type tests take as the sign to skip.
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  }
};

}  // namespace

TEST_F(DeviceInfoTest, HardwareIdComposesFirmwareDiskAndUuid) {
  // Each case prepares the machine and gives the text that is hashed into the id, along with the
  // model and vendor expected from the same sources.
  const struct {
    const char* name;
    std::function<void()> setUp;
    std::string composition, model, vendor;
  } cases[] = {
      {"full machine", [&] { fullMachine(); }, kFullComposition, "Model. X", "Vendor Inc"},
      // With no readable source the id is still a 32-digit id, of the empty composition.
      {"empty machine", [&] { machine(); }, "HDUUID:;HDINFO:;;;;;;;;;;;;;;", "", ""},
      {"old short system structure, cut-off baseboard, UUID of F digits",
       [&] {
         machine();
         // Formatted area up to offset 7 only: SKU and family lie beyond it;
         // product number 9 is beyond the strings, serial number 0 means none.
         const std::string table =
             structure(1, {1, 9, 2, 0}, {"Vendor", "v1"}) + boardStructure({"Cut", "Off"}).substr(0, 20);
         // The baseboard's formatted part takes 15 bytes, so 20 bytes end inside its second
         // string. The structure never closes, and even its complete string "Cut" must not be
         // used.
         put("sys/firmware/dmi/tables/DMI", table);
         // A UUID made only of F digits counts as absent, so the HDUUID field stays empty.
         put("sys/class/dmi/id/product_uuid", "ffffffff-FFFF-ffff-FFFF-ffffffffffff\n");
       },
       "HDUUID:;HDINFO:Vendor;;;;;;;;;;;;;;", "", "Vendor"},
      {"kernel's copies when the raw table is missing",
       [&] {
         machine();
         put("sys/class/dmi/id/sys_vendor", "Acme\n");
         // The closing newline is removed, while the control byte before it becomes a dot.
         put("sys/class/dmi/id/product_name", "Box\x01\n");
         put("sys/class/dmi/id/board_serial", "BS-7\n");
         put("sys/block/vda/device/vendor", "0x1af4\n");
         // There is no udev record in this case, so the disk's serial number comes from this file.
         put("sys/block/vda/serial", "VSER\n");
       },
       "HDUUID:;HDINFO:Acme;Box.;;;;0x1af4;;VSER;;;BS-7;;;;", "Box.", "Acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    // A new process for each case, because a hardware id once computed would be kept for the next
    // one.
    const ProbeResult result = probe({"hwid", "none"});
    ASSERT_EQ(result.exitCode, 0);
    ASSERT_GE(result.lines.size(), 3u);
    EXPECT_EQ(result.lines[0], nrcore::md5Hex(c.composition));
    EXPECT_EQ(result.lines[1], c.model);
    EXPECT_EQ(result.lines[2], c.vendor);
  }
  // The empty composition's digest, worked out by another tool.
  machine();
  EXPECT_EQ(probe({"hwid", "none"}).lines.at(0), "7F8EFB84CCBE87BE0481CD2F2628FDDE");
}

TEST_F(DeviceInfoTest, HardwareIdIsTheSameWhicheverCallComesFirst) {
  fullMachine();
  const std::string expected = nrcore::md5Hex(std::string(kFullComposition));
  // Every call that reads the machine's or the process's state.
  for (const char* first : {"none", "model", "vendor", "disktype", "sdk", "uuid", "ip"}) {
    const ProbeResult result = probe({"hwid", first});
    ASSERT_EQ(result.exitCode, 0) << first;
    EXPECT_EQ(result.lines.at(0), expected) << first;
  }
  // The id is computed once per process, so this holds only while no earlier test in the same
  // process has asked for it on another machine.
  EXPECT_EQ(DeviceInfo::GetHardwareId(), expected);
  // Equal addresses show that the same stored string is returned, not a new copy for each call.
  EXPECT_EQ(&DeviceInfo::GetHardwareId(), &DeviceInfo::GetHardwareId());
}

TEST_F(DeviceInfoTest, SerialNumbersAndIdentifiersNeverReachTheLog) {
  // The hardware id is computed once per process, while this test reads the log.
  if (!nr::test::inOwnProcess()) return;
  fullMachine();
  nr::test::LogLines log(env.path("logs"));
  const std::string id = DeviceInfo::GetHardwareId();
  const std::vector<std::string> lines = log.close();
  ASSERT_FALSE(lines.empty());
  // Guards against an empty success: the line describing the hardware must have been logged, or
  // the absence of serial numbers would prove nothing.
  bool sawInfo = false;
  for (const std::string& line : lines) {
    sawInfo = sawInfo || line.find("hardware info:") != std::string::npos;
    // The UUID's start is looked for in both cases, since the file holds it in lower case and the
    // composition in upper case. The finished id must not appear either.
    for (const std::string& secret : {std::string("SER-SYS-1"), std::string("SER-BRD-2"), std::string("DSER-4"),
                                      std::string("ASSET-3"), std::string("4C4C4544"), std::string("4c4c4544"), id})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_TRUE(sawInfo);
}

TEST_F(DeviceInfoTest, MachineModelIsKeptOnceKnown) {
  machine();
  EXPECT_EQ(DeviceInfo::GetMachineModel(), "");
  EXPECT_EQ(DeviceInfo::GetMachineVendor(), "");
  // An empty answer is asked again; a known one is kept.
  put("sys/class/dmi/id/product_name", "Box \xC3\xA4\n");
  put("sys/class/dmi/id/sys_vendor", "Acme\n");
  // The ä takes two bytes in UTF-8 and each becomes a dot, hence two of them.
  EXPECT_EQ(DeviceInfo::GetMachineModel(), "Box ..");
  EXPECT_EQ(DeviceInfo::GetMachineVendor(), "Acme");
  put("sys/class/dmi/id/product_name", "Other\n");
  EXPECT_EQ(DeviceInfo::GetMachineModel(), "Box ..");
}

TEST_F(DeviceInfoTest, DiskTypeFollowsTheDiskOfTheMount) {
  const std::string device = testFolderDevice();
  if (device.empty() || device.rfind("0:", 0) == 0) GTEST_SKIP() << "test folder is not on a block device";
  const struct {
    const char* name;
    std::function<void()> setUp;
    int type;
  } cases[] = {
      {"rotating", [&] { put("sys/dev/block/" + device + "/queue/rotational", "1\n"); }, DeviceInfo::HDD},
      {"solid state", [&] { put("sys/dev/block/" + device + "/queue/rotational", "0\n"); }, DeviceInfo::SSD},
      {"partition of a rotating disk",
       [&] {
         // The partition has no rotational file of its own; the answer must come from its parent
         // disk, found by following the link to the real folder.
         put("sys/devices/pci0/block/sdb/queue/rotational", "1\n");
         put("sys/devices/pci0/block/sdb/sdb2/partition", "2\n");
         fs::create_directories(env.platformRoot() + "/machine/sys/dev/block");
         // The relative target is resolved from sys/dev/block, so two steps up lead to sys, as in
         // the real tree.
         fs::create_directory_symlink("../../devices/pci0/block/sdb/sdb2",
                                      env.platformRoot() + "/machine/sys/dev/block/" + device);
       },
       DeviceInfo::HDD},
      {"persistent memory",
       [&] {
         // The rotational value 0 alone would mean SSD; the pmem device must be told apart before
         // that.
         put("sys/devices/nd/pmem0/queue/rotational", "0\n");
         fs::create_directories(env.platformRoot() + "/machine/sys/dev/block");
         fs::create_directory_symlink("../../devices/nd/pmem0", env.platformRoot() + "/machine/sys/dev/block/" + device);
       },
       DeviceInfo::SCM},
      {"unknown disk", [] {}, DeviceInfo::Unspecified},
      {"system older than 6.2",
       [&] {
         // The same file yields SSD in the second case, so only the reported system version
         // explains the different answer.
         put("sys/dev/block/" + device + "/queue/rotational", "0\n");
         env.writeFile("platform/system/osversion", "6.1.7601\n");
       },
       DeviceInfo::Unspecified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine();
    // The version file lies outside the machine folder, so machine() does not remove it and it has
    // to go separately.
    fs::remove(env.platformRoot() + "/system/osversion");
    c.setUp();
    // The path does not exist, so the mount must be found from its nearest existing parent. The
    // probe is needed because the type is cached within a process.
    const ProbeResult result = probe({"disktype", QString::fromStdString(env.path("not/yet/made"))});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.lines.at(0), std::to_string(c.type));
  }
}

TEST_F(DeviceInfoTest, DiskTypeIsCachedPerMountRoot) {
  const std::string device = testFolderDevice();
  if (device.empty() || device.rfind("0:", 0) == 0) GTEST_SKIP() << "test folder is not on a block device";
  machine();
  put("sys/dev/block/" + device + "/queue/rotational", "0\n");
  EXPECT_EQ(DeviceInfo::GetDiskType(env.path("games/one")), DeviceInfo::SSD);
  // Another path on the same mount shares the entry, even after the disk "changed".
  put("sys/dev/block/" + device + "/queue/rotational", "1\n");
  // The file now says HDD, so SSD can only come from the entry stored by the first call.
  EXPECT_EQ(DeviceInfo::GetDiskType(env.makeDir("other")), DeviceInfo::SSD);

  nr::test::LogLines log(env.path("logs"));
  EXPECT_EQ(DeviceInfo::GetDiskType(""), DeviceInfo::Unspecified);
  // The bytes FF and FE are not valid UTF-8. The path is refused, and the log line must still
  // carry them unchanged.
  EXPECT_EQ(DeviceInfo::GetDiskType("/tmp/\xFF\xFE"), DeviceInfo::Unspecified);
  EXPECT_EQ(log.closeAndFind({"Invalid path: /tmp/\xFF\xFE, error:"}).size(), 1u);
}

TEST_F(DeviceInfoTest, DiskSpaceOfTheNearestExistingFolder) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(env.dir().c_str(), &st), 0);
  const auto [total, free] = DeviceInfo::GetDiskSpaceInfo(env.path("missing/deeper/file.bin"));
  // Block counts are in units of f_frsize, so the product is the size in bytes.
  EXPECT_EQ(total, uint64_t(st.f_blocks) * st.f_frsize);
  const uint64_t expectedFree = uint64_t(st.f_bfree) * st.f_frsize;
  // Other processes may write between the two measurements, so 256 MiB of drift is allowed. The
  // smaller value is taken from the larger because an unsigned difference would wrap around.
  EXPECT_LE(std::max(free, expectedFree) - std::min(free, expectedFree), uint64_t(256) << 20);
  EXPECT_LE(free, total);

  nr::test::LogLines log(env.path("logs"));
  // An empty path gives zeros without an "Invalid path" line; the count of one below belongs to
  // the malformed path alone.
  EXPECT_EQ(DeviceInfo::GetDiskSpaceInfo(""), std::make_tuple(uint64_t(0), uint64_t(0)));
  EXPECT_EQ(DeviceInfo::GetDiskSpaceInfo("/tmp/bad\xC3"), std::make_tuple(uint64_t(0), uint64_t(0)));
  const std::vector<std::string> lines = log.closeAndFind({"Invalid path: "});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Invalid path: /tmp/bad\xC3, error:"), std::string::npos);
}

TEST_F(DeviceInfoTest, ProcessorAndMemoryFromTheSystemFiles) {
  machine();
  put("proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Fancy CPU @ 3.00GHz  \nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: Second\n");
  put("proc/meminfo", "MemTotal:       16 kB\nMemFree:         4 kB\nMemAvailable:    8 kB\n");
  // The first processor's name is used, with its trailing spaces kept.
  EXPECT_EQ(DeviceInfo::GetCPUInfo(), "Fancy CPU @ 3.00GHz  ");
  // The file counts in units of 1024 bytes: 16 kB gives 16384, and 8 kB available gives 8192.
  EXPECT_EQ(DeviceInfo::GetMemoryInfo(), std::make_tuple(uint64_t(16384), uint64_t(8192)));
  put("proc/meminfo", "MemTotal:       16 kB\nMemFree:         4 kB\n");
  // Without MemAvailable the free memory stands in for it: 4 * 1024 = 4096.
  EXPECT_EQ(DeviceInfo::GetMemoryInfo(), std::make_tuple(uint64_t(16384), uint64_t(4096)));
  put("proc/cpuinfo", "processor\t: 0\nHardware\t: Board X\n");
  // Some processors list no model name; the Hardware line is then the fallback.
  EXPECT_EQ(DeviceInfo::GetCPUInfo(), "Board X");
  fs::remove_all(env.platformRoot() + "/machine/proc");
  EXPECT_EQ(DeviceInfo::GetCPUInfo(), "");
  EXPECT_EQ(DeviceInfo::GetMemoryInfo(), std::make_tuple(uint64_t(0), uint64_t(0)));

  // The real machine.
  fs::remove_all(env.platformRoot() + "/machine");
  // With the machine folder gone the system's own files are read, so only relations between the
  // figures can be checked.
  const auto [total, available] = DeviceInfo::GetMemoryInfo();
  EXPECT_GT(available, 0u);
  EXPECT_GE(total, available);
}

TEST_F(DeviceInfoTest, SdkDeviceIdReportsItsThreeOutcomes) {
  WinRegistry key;
  // The assertion returns from this lambda only, and it needs a void function to compile. The key
  // must exist before a value can be set in it.
  const auto write = [&](const std::function<void()>& f) {
    ASSERT_EQ(key.create(WinRegistry::KeyCurrentUser, "SOFTWARE\\CorvaloSDK", 3), 0);
    f();
  };
  // The order matters: the registry is not reset between cases, so the missing key and the missing
  // value must come before the cases that write one.
  const struct {
    const char* name;
    std::function<void()> setUp;
    std::string id;
    int code;
    std::string message;
  } cases[] = {
      {"no key", [] {}, "", 2, "Failed to read SDK did from registry, value not found"},
      {"key without the value", [&] { write([] {}); }, "", 2, "Failed to read SDK did from registry, value not found"},
      {"empty value", [&] { write([&] { key.setStringValue("CORVALOSDK_DEVICE_ID", ""); }); }, "", 1,
       "Failed to read SDK did from registry, value found but return empty"},
      {"text", [&] { write([&] { key.setStringValue("CORVALOSDK_DEVICE_ID", "did-0042"); }); }, "did-0042", 0, ""},
      {"number", [&] { write([&] { key.setDWORDValue("CORVALOSDK_DEVICE_ID", 42); }); }, "42", 0, ""},
  };
  nr::test::LogLines log(env.path("logs"));
  size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    int code = -1;
    // Preset to values no case expects, so a call that leaves either output untouched is noticed;
    // success must also clear the message.
    std::string message = "stale";
    EXPECT_EQ(DeviceInfo::GetSDKDeviceId(code, message), c.id);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    // Adds one for each non-zero code: the missing key, the missing value and the empty value, so
    // three.
    failures += c.code != 0;
  }
  // Each failure is logged once, at ERROR.
  EXPECT_EQ(log.closeAndFind({"[error]", "Failed to read SDK did from registry"}).size(), failures);
}

TEST_F(DeviceInfoTest, MachineUuidIsTheMachineIdFollowedByTheTime) {
  machine();
  put("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The clock is read on both sides of the call, so the time inside the id must fall between the
  // two readings.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const std::string id = DeviceInfo::GetMachineUuid();
  const qint64 after = QDateTime::currentMSecsSinceEpoch();
  ASSERT_EQ(id.rfind("0123456789abcdef0123456789abcdef", 0), 0u) << id;
  // The machine id takes the first 32 characters; the rest is the time in milliseconds.
  const std::string millis = id.substr(32);
  ASSERT_FALSE(millis.empty());
  EXPECT_TRUE(std::all_of(millis.begin(), millis.end(), ::isdigit)) << id;
  EXPECT_GE(std::stoll(millis), before);
  EXPECT_LE(std::stoll(millis), after);

  // Without a machine id, a random one: two calls differ entirely.
  machine();
  const std::string first = DeviceInfo::GetMachineUuid(), second = DeviceInfo::GetMachineUuid();
  EXPECT_EQ(first.find('-'), std::string::npos);
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 32, ::isxdigit)) << first;
  // Only the random part is compared, because the times at the end could differ by themselves and
  // hide a repeated id.
  EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
}

TEST_F(DeviceInfoTest, IpAddressSkipsLoopback) {
  const std::string ip = DeviceInfo::GetIPAddress();
  // A machine without a network may have no address, so an empty answer is accepted.
  if (!ip.empty()) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &address), 1) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  // A network namespace of its own has only a loopback interface.
  const ProbeResult isolated = probe({"ip-isolated"});
  // The probe exits with 77 when the system refuses it a new network namespace.
  if (isolated.exitCode == 77) GTEST_SKIP() << "no permission for a network namespace";
  ASSERT_EQ(isolated.exitCode, 0);
  // The probe prints the address in brackets, so an empty answer is visible as such.
  EXPECT_EQ(isolated.lines.at(0), "[]");
}

TEST_F(DeviceInfoTest, ProcessIoCounterCountsThisProcess) {
  // The counters run for the whole process, so only differences between two readings say anything
  // about the transfers made here.
  DeviceInfo::IoCounter before, after;
  DeviceInfo::GetProcessIoCounter(before);
  const std::string file = env.path("io.bin");
  const std::vector<char> block(1 << 20, 'x');
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
  std::vector<char> back(block.size());
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
  ::close(fd);
  DeviceInfo::GetProcessIoCounter(after);
  // At least the one mebibyte written, not exactly that, as other activity in the process is
  // counted too.
  EXPECT_GE(after.writeTransferCount - before.writeTransferCount, block.size());
  EXPECT_GE(after.readTransferCount - before.readTransferCount, block.size());
  EXPECT_GT(after.writeOperationCount, before.writeOperationCount);
  EXPECT_GT(after.readOperationCount, before.readOperationCount);
}

TEST_F(DeviceInfoTest, GraphicsAdapterFromItsStandInFile) {
  EXPECT_EQ(DeviceInfo::GetGPUInfo(), "");
  env.writeFile("platform/system/gpu", "Virtual Display Adapter\r\nsecond line\n");
  // Only the first line counts, and its carriage return is removed along with the newline.
  EXPECT_EQ(DeviceInfo::GetGPUInfo(), "Virtual Display Adapter");
}
