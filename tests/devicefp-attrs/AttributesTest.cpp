/*
 * Checks the text each device attribute yields on a machine described by small files. A test
 * writes those files under the platform root, asks BuildExtFields for a list of keys, usually
 * through collect(), and reads the JSON members back as text. The GPU name and the device id also
 * pass through a store in the current user's registry hive, so tests look there too, or plant a
 * value before collecting. Failed lookups still give a member, and show up as events only once the
 * recorder's handler is registered. Whatever a test fakes must be in place before the collect()
 * call meant to see it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "AttrTestSupport.h"
#include "DeviceAttributes.h"
#include "Json.h"
#include "NetworkEngine.h"
#include "RegistryStorage.h"
#include "SystemInfo.h"
#include "nrplatform/Registry.h"
#include "nrplatform/Utf8.h"

using namespace corvalo_sdk;
namespace reg = nr::platform::registry;

namespace {

// Ties together the attribute request, a look into the registry store and the event recorder. Each
// test gets a fresh fixture, and the base class skips it unless it runs in its own process, so
// values kept in memory cannot leak between tests.
class FpAttributes : public fptest::FreshProcessTest {
 protected:
  // The requested attributes as a JSON object.
  fpjson::JsonObject collect(const std::vector<std::string>& keys, const char* appVersion = "",
                             INerithNetworkEngine* network = nullptr) {
    fpjson::JsonObject o;
    // The ASSERT macros return without a value and so cannot be used in a function returning an
    // object. A failed parse is recorded here and the test carries on with whatever o holds.
    EXPECT_TRUE(o.Parse(BuildExtFields(keys, network, appVersion, "", &reports)));
    return o;
  }
  // Walks the linked list of members under the root. The result is a set, so it shows which keys
  // are present, not their order or whether one was written twice.
  static std::set<std::string> keysOf(const fpjson::JsonObject& o) {
    std::set<std::string> out;
    for (const fpjson::JsonNode* m = o.Root()->firstChild; m; m = m->next) out.insert(*m->key);
    return out;
  }
  // Looks only at the status of the query, so a value that exists with empty data counts as
  // stored.
  bool stored(const char* name) {
    reg::Value v;
    return reg::queryValue(reg::Hive::CurrentUser, kStoredValuesKey, name, v) == reg::kOk;
  }

  // Declared before reports and so destroyed after it: the registered handler keeps a pointer to
  // this recorder, which has to outlive the channel that calls it.
  fptest::EventRecorder recorder;
  ReportChannel reports;
};

// The eight names are distinct, which lets a test compare this vector's size with the size of a
// set of keys.
const std::vector<std::string> kGpuKeys{"gpuID",   "gpuVendorID", "gpuMemory", "isGpuMultiTread",
                                        "gpuName", "gpuAPI",      "gpuVendor", "gpuVersion"};

}  // namespace

TEST_F(FpAttributes, TableHoldsTheFortyFourNames) {
  const AttributeTable table = BuildAttributeTable(nullptr, "");
  EXPECT_EQ(table.size(), 44u);
  // The engine name has no collector in the table, yet BuildExtFields still answers for it, as a
  // later test shows with "Qt" and "Unity".
  EXPECT_EQ(table.count("engineName"), 0u);
  for (const char* name : {"bootRomVersion", "hostname", "macosUUID", "IDFV", "hasVpn"}) {
    // Stops before at(), which would throw for a name the table lacks.
    ASSERT_EQ(table.count(name), 1u) << name;
    EXPECT_EQ(table.at(name)(), "unknown") << name;
  }
  EXPECT_EQ(table.at("deviceType")(), "Desktop");
  // The table was built without a network engine, so there is no source for an address.
  EXPECT_EQ(table.at("addressMAC")(), "unknown");
#if defined(__x86_64__)
  EXPECT_EQ(table.at("cpuType")(), "8664");
#endif
}

TEST_F(FpAttributes, MachineWithoutAnAdapter) {
  fptest::makeFakeMachine(env);
  const fpjson::JsonObject o = collect(kGpuKeys);
  const std::pair<const char*, const char*> expected[] = {
      {"gpuID", "1"},        {"gpuVendorID", "1"},     {"gpuMemory", "1"},      {"isGpuMultiTread", "false"},
      {"gpuName", ""},       {"gpuAPI", "unknown"},    {"gpuVendor", "unknown"}, {"gpuVersion", "unknown"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(o.MemberText(key), value) << key;
  // gpuName is expected to be empty, which says little about whether the member exists. The count
  // settles that all eight were written.
  EXPECT_EQ(keysOf(o).size(), kGpuKeys.size());
  // The empty name is stored, so it is produced again next time.
  reg::Value v;
  ASSERT_EQ(reg::queryValue(reg::Hive::CurrentUser, kStoredValuesKey, kGpuNameValue, v), reg::kOk);
  EXPECT_TRUE(v.data.empty());
}

TEST_F(FpAttributes, MachineWithAnAdapter) {
  fptest::makeFakeMachine(env);
  // The ids are hexadecimal in the files and decimal in the result: 0x10de is 4318 and 0x2484 is
  // 9348. The memory is given in bytes and goes out in MiB: 8589934592 / 1048576 = 8192.
  fptest::addAdapter(env, "0x10de", "0x2484", "8589934592");
  env.writeFile("platform/system/gpu", "NVIDIA GeForce RTX 3070\n");
  env.writeFile("platform/system/d3d", "12_1\n");
  const fpjson::JsonObject o = collect(kGpuKeys);
  const std::pair<const char*, const char*> expected[] = {
      {"gpuID", "9348"},     {"gpuVendorID", "4318"},  {"gpuMemory", "8192"},    {"isGpuMultiTread", "true"},
      {"gpuName", "NVIDIA GeForce RTX 3070"},          {"gpuAPI", "Direct3D 11"}, {"gpuVendor", "NVIDIA"},
      {"gpuVersion", "Direct3D 11.0"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(o.MemberText(key), value) << key;
  EXPECT_EQ(ReadStoredValue(kGpuNameValue, kStoredValuesKey, "SZ"), "NVIDIA GeForce RTX 3070");
}

TEST_F(FpAttributes, StoredNamesOutliveAnAdapterChange) {
  fptest::makeFakeMachine(env);
  fptest::addAdapter(env, "0x1002", "0x73bf");
  env.writeFile("platform/system/gpu", "AMD Radeon RX 6800\n");
  env.writeFile("platform/machine/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // Both values are planted before collecting, and they win over the adapter name and machine id
  // written above. The vendor has no stored value here, so it follows the present adapter and
  // reads "AMD".
  WriteStoredValue(kGpuNameValue, "Old GPU");
  WriteStoredValue(kDeviceUidValue, "old-uid");
  const fpjson::JsonObject o = collect({"gpuName", "deviceUID", "gpuVendor"});
  EXPECT_EQ(o.MemberText("gpuName"), "Old GPU");
  EXPECT_EQ(o.MemberText("deviceUID"), "old-uid");
  EXPECT_EQ(o.MemberText("gpuVendor"), "AMD");
}

TEST_F(FpAttributes, MachineFactsThroughTheRegistry) {
  fptest::makeFakeMachine(env);
  // Only the first processor block has a name and a clock rate. The rate is rounded to the nearest
  // whole number, so 2995.6 becomes 2996.
  env.writeFile("platform/machine/proc/cpuinfo",
                "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 2995.6\n\nprocessor\t: 1\n");
  env.writeFile("platform/machine/sys/class/dmi/id/board_name", "B550 GAMING\n");
  env.writeFile("platform/machine/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // Figures in kB go out divided by 1024: 16384000 gives 16000 and 8192000 gives 8000.
  env.writeFile("platform/machine/proc/meminfo", "MemTotal:       16384000 kB\nMemAvailable:    8192000 kB\n");
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "testbox\n");
  env.writeFile("platform/system/screen", "workarea 0 0 1920 1040\n");
  const fpjson::JsonObject o = collect({"cpuName", "cpuFrequency", "deviceModel", "deviceUID", "memorySize",
                                        "ramCapacity", "ramRemain", "systemName", "deviceName", "hostname",
                                        "screenSize", "osVersion", "packageVersion", "cpuCores"},
                                       "3.2.1");
  const std::pair<const char*, const char*> expected[] = {
      {"cpuName", "Test CPU @ 3.00GHz"},
      {"cpuFrequency", "2996"},
      {"deviceModel", "B550 GAMING"},
      {"deviceUID", "0123456789abcdef0123456789abcdef"},
      {"memorySize", "16000"},
      {"ramCapacity", "16000"},
      {"ramRemain", "8000"},
      {"systemName", "testbox"},
      {"deviceName", "testbox"},
      {"hostname", "unknown"},
      {"screenSize", "1920x1040"},
      {"osVersion", "Windows 10"},
      {"packageVersion", "3.2.1"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(o.MemberText(key), value) << key;
  // The fake files do not settle the number of cores, so only its form is checked: a positive
  // decimal without a leading zero.
  EXPECT_TRUE(std::regex_match(o.MemberText("cpuCores"), std::regex("[1-9][0-9]*")));
  EXPECT_EQ(ReadStoredValue(kDeviceUidValue, kStoredValuesKey, "SZ"), "0123456789abcdef0123456789abcdef");

  // A value of the hive wins over the machine's own.
  const uint32_t mhz = 1234;
  ASSERT_EQ(reg::createKey(reg::Hive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0"), reg::kOk);
  ASSERT_EQ(reg::setValue(reg::Hive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "~MHz",
                          reg::kDword, &mhz, 4),
            reg::kOk);
  // This second collect in the same process sees the new value, so the frequency is looked up on
  // each request and the 2996 from before is not reused.
  EXPECT_EQ(collect({"cpuFrequency"}).MemberText("cpuFrequency"), "1234");
  // Fewer than four bytes give 0.
  ASSERT_EQ(reg::setValue(reg::Hive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "~MHz",
                          reg::kDword, &mhz, 2),
            reg::kOk);
  EXPECT_EQ(collect({"cpuFrequency"}).MemberText("cpuFrequency"), "0");
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(FpAttributes, EmptyMachineGivesTheFallbacks) {
  fptest::makeFakeMachine(env);
  const fpjson::JsonObject o =
      collect({"cpuName", "cpuFrequency", "deviceModel", "deviceUID", "memorySize", "ramRemain", "packageVersion"});
  // Attributes that are texts fall back to an empty string and those that are figures to "0", so a
  // consumer can still read the latter as numbers.
  for (const char* key : {"cpuName", "deviceModel", "deviceUID", "packageVersion"}) EXPECT_EQ(o.MemberText(key), "") << key;
  for (const char* key : {"cpuFrequency", "memorySize", "ramRemain"}) EXPECT_EQ(o.MemberText(key), "0") << key;
}

TEST_F(FpAttributes, OnlyRequestedCollectorsRunAndFailuresAreReported) {
  fptest::makeFakeMachine(env);
  env.writeFile("platform/machine/proc/cpuinfo", "model name\t: Test CPU\n");
  // Twenty characters are too many for the name lookup. It fails, which leaves systemName empty
  // and produces the one event expected below.
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "a-much-too-long-name\n");
  reports.RegisterReportLogHandler(recorder.handler());
  const fpjson::JsonObject o = collect({"cpuName", "engineName", "noSuchKey", "cpuName", "", "systemName"});
  // The unknown key and the empty key leave no member, while systemName keeps its place although
  // its lookup failed.
  EXPECT_EQ(keysOf(o), (std::set<std::string>{"cpuName", "engineName", "systemName"}));
  EXPECT_EQ(o.MemberText("engineName"), "Qt");
  EXPECT_EQ(o.MemberText("systemName"), "");
  // Collecting the device id or the GPU name writes to the store, as other tests show. Finding
  // neither value there proves that collectors nobody asked for did not run.
  EXPECT_FALSE(stored(kDeviceUidValue));
  EXPECT_FALSE(stored(kGpuNameValue));
  const auto events = recorder.waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "get_sys_attr_failed");
  EXPECT_EQ(events[0].code, -3);
  EXPECT_EQ(events[0].message, "get sys attr (systemName) failed, err no is:111");
  EXPECT_EQ(events[0].extra, R"({"log_level":3})");

  EXPECT_EQ(BuildExtFields({"nothing"}, nullptr, "", "Unity", &reports), "{}");
  EXPECT_EQ(BuildExtFields({"engineName"}, nullptr, "", "Unity", &reports), R"({"engineName":"Unity"})");

  // With a folder that does not exist, both disk figures fail and read "0", and each failure sends
  // its own event.
  detail::SetModuleFolderForTest(env.path("gone"));
  const fpjson::JsonObject rom = collect({"romRemain", "romCapacity"});
  EXPECT_EQ(rom.MemberText("romRemain"), "0");
  EXPECT_EQ(rom.MemberText("romCapacity"), "0");
  // The recorder never forgets events, so the two new ones are awaited as a total of three, the
  // hostname failure still being the first.
  const auto more = recorder.waitFor(3);
  ASSERT_EQ(more.size(), 3u);
  // Compared as a set, so the test does not depend on which of the two failures is reported first.
  std::set<std::string> messages{more[1].message, more[2].message};
  EXPECT_EQ(messages, (std::set<std::string>{"get sys attr (romRemain) failed, err no is:3",
                                             "get sys attr (romCapacity) failed, err no is:3"}));
  detail::SetModuleFolderForTest("");
  const fpjson::JsonObject real = collect({"romRemain", "romCapacity"});
  // Only the capacity must be above zero, since a full disk may truly have nothing left.
  EXPECT_GT(std::stoull(real.MemberText("romCapacity")), 0u);
}

TEST_F(FpAttributes, AddressOfTheNetworkEngineAndSeedProducers) {
  env.writeFile("platform/system/adapters", "eth0 00-1A-2B-3C-4D-5E 192.0.2.7\n");
  // The address loses its dashes. The next call leaves out the engine and gets "unknown" although
  // the adapter file is still there.
  EXPECT_EQ(collect({"addressMAC"}, "", NerithNetworkEngine::Instance()).MemberText("addressMAC"), "001A2B3C4D5E");
  EXPECT_EQ(collect({"addressMAC"}).MemberText("addressMAC"), "unknown");

  EXPECT_TRUE(std::regex_match(MakeSeedId(), std::regex("[0-9a-f]{16}")));
  const long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const long long seed = std::stoll(MakeSeedTime());
  // The seed is a time in milliseconds, taken after before was read, so it cannot be smaller
  // unless the clock is set back. The upper bound leaves a minute for a slow machine.
  EXPECT_GE(seed, before);
  EXPECT_LT(seed, before + 60000);
}

TEST_F(FpAttributes, ImpossibleMemoryFiguresReadAsZero) {
  fptest::makeFakeMachine(env);
  // The expected values are whole MiB, rounded down: 9007199254740991 kB / 1024 is just under
  // 8796093022208 and so gives 8796093022207. The last case has no MemAvailable line, and its 1024
  // kB of MemFree supply the "1".
  const struct {
    const char* meminfo;
    const char* total;
    const char* available;
  } cases[] = {
      {"MemTotal: -5 kB\nMemAvailable: -1 kB\n", "0", "0"},
      // 2^53 kB is 2^63 bytes, past a signed 64-bit number; 2^64 kB wraps.
      {"MemTotal: 9007199254740992 kB\nMemAvailable: 18446744073709551616 kB\n", "0", "0"},
      {"MemTotal: 9007199254740991 kB\nMemAvailable: 2048 kB\n", "8796093022207", "2"},
      {"MemTotal: 16 MB\nMemFree: 1024 kB\n", "0", "1"},
  };
  for (const auto& c : cases) {
    // The file is rewritten within one process, which works because the memory figures are read
    // afresh on each collect.
    env.writeFile("platform/machine/proc/meminfo", c.meminfo);
    const fpjson::JsonObject o = collect({"memorySize", "ramCapacity", "ramRemain"});
    EXPECT_EQ(o.MemberText("memorySize"), c.total) << c.meminfo;
    EXPECT_EQ(o.MemberText("ramCapacity"), c.total) << c.meminfo;
    EXPECT_EQ(o.MemberText("ramRemain"), c.available) << c.meminfo;
  }
}

TEST_F(FpAttributes, MachineTextsGoOutBoundedAndWellFormed) {
  fptest::makeFakeMachine(env);
  fptest::addAdapter(env, "0x10de", "0x2484");
  env.writeFile("platform/machine/etc/machine-id", std::string(16 << 20, 'a') + "\n");
  env.writeFile("platform/machine/proc/cpuinfo", "model name\t: " + std::string(4 << 20, 'C') + "\n");
  env.writeFile("platform/machine/sys/class/dmi/id/board_name", std::string(100001, 'B') + "\n");
  // The byte 0xFF cannot occur in UTF-8. It goes out as the replacement character U+FFFD, whose
  // three bytes are EF BF BD.
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "box\xFF\n");
  env.writeFile("platform/system/gpu", std::string(1000, 'G') + "\n");
  const std::vector<std::string> keys{"deviceUID", "cpuName", "deviceModel", "systemName", "gpuName",
                                      "packageVersion"};
  // The version ends in 0xC3, which opens a two-byte sequence that never finishes, so a text
  // passed in by the caller is repaired just like one read from the machine.
  const std::string text = BuildExtFields(keys, nullptr, "1.0\xC3", "", &reports);
  EXPECT_TRUE(nr::platform::isValidUtf8(text.data(), text.size()));
  // Three texts of 256 bytes and one of 127 make 895, so the limit leaves ample room for keys and
  // short values, while one uncut text would break it.
  EXPECT_LT(text.size(), 2048u);
  fpjson::JsonObject o;
  ASSERT_TRUE(o.Parse(text));
  EXPECT_EQ(o.MemberText("deviceUID"), std::string(256, 'a'));
  EXPECT_EQ(o.MemberText("cpuName"), std::string(256, 'C'));
  EXPECT_EQ(o.MemberText("deviceModel"), std::string(256, 'B'));
  EXPECT_EQ(o.MemberText("systemName"), "box\xEF\xBF\xBD");
  EXPECT_EQ(o.MemberText("gpuName"), std::string(127, 'G'));  // what DXGI's description holds
  EXPECT_EQ(o.MemberText("packageVersion"), "1.0\xEF\xBF\xBD");
  // The store receives the cut text as well, not the 16 MiB that were read.
  EXPECT_EQ(ReadStoredValue(kDeviceUidValue, kStoredValuesKey, "SZ"), std::string(256, 'a'));
  EXPECT_EQ(ReadStoredValue(kGpuNameValue, kStoredValuesKey, "SZ"), std::string(127, 'G'));

  // An over-long id stored before goes out cut and is stored again cut.
  WriteStoredValue(kDeviceUidValue, std::string(100001, 'u'));
  // The planted id still wins over the machine id of 'a' characters, but is held to the same 256
  // bytes. Collecting also replaces the stored copy, as the next line checks.
  EXPECT_EQ(collect({"deviceUID"}).MemberText("deviceUID"), std::string(256, 'u'));
  EXPECT_EQ(ReadStoredValue(kDeviceUidValue, kStoredValuesKey, "SZ"), std::string(256, 'u'));
}
