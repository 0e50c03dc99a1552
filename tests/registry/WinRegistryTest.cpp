/*
 * Tests WinRegistry, the handle class over the registry store, for the status codes and data
 * conversions its callers see. The fixture opens one key for reading and writing, and tests act on
 * it through the class while checking or preparing the stored bytes through the store's own
 * functions. That separates what the class converts or refuses from what is really saved. Status
 * codes are compared as plain numbers: 0 is success, 2 a missing key or value, 5 denied access, 6
 * no valid handle and 1018 a deleted key.
 */
#include "Common/WinRegistry.h"

#include <gmock/gmock.h>

#include <QProcess>

#include "CapturedLog.h"
#include "nrplatform/Registry.h"
#include "nrtest/TempEnv.h"

namespace {

using Nerith::Common::WinRegistry;
using ::testing::ElementsAre;
namespace reg = nr::platform::registry;
using Bytes = std::vector<uint8_t>;

// Tests address this key both through the fixture's handle and by this path, so the two must name
// the same place.
const std::string kKey = "Software\\Nerith\\Test";

class WinRegistryTest : public nr::test::TempEnvTest {
 protected:
  // The 3 asks for both access bits, 1 for reading and 2 for writing, as the access test below
  // uses them singly. If this fails, the body of the test does not run.
  void SetUp() override { ASSERT_EQ(key.create(WinRegistry::KeyCurrentUser, kKey, 3, false, nullptr), 0); }
  // Stores raw bytes under the test key, bypassing every check.
  void raw(const std::string& name, uint32_t type, const Bytes& data) {
    // Lets a test store data that the class's own setters would not produce, such as a string
    // without its NUL. A failed assertion leaves only this helper, and the test goes on.
    ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, kKey, name, type, data.data(), data.size()), 0);
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a
  // failed read the caller's comparison runs on whatever v holds.
  Bytes stored(const std::string& name) {
    reg::Value v;
    EXPECT_EQ(reg::queryValue(reg::Hive::CurrentUser, kKey, name, v), 0);
    return v.data;
  }
  WinRegistry key;
};

TEST_F(WinRegistryTest, CreateTellsWhetherTheKeyIsNew) {
  WinRegistry k;
  bool created = true;
  EXPECT_EQ(k.create(WinRegistry::KeyCurrentUser, kKey + "\\A\\B", 3, false, &created), 0);
  EXPECT_TRUE(created);
  // The same path in another case finds the existing key, so created must turn false.
  EXPECT_EQ(k.create(WinRegistry::KeyCurrentUser, kKey + "\\a\\b", 3, false, &created), 0);
  EXPECT_FALSE(created);
  ASSERT_EQ(reg::setWriteProtected(reg::Hive::CurrentUser, kKey, true), 0);
  // Set to true first, so the false expected below proves that a failed create writes the flag
  // too.
  created = true;
  EXPECT_EQ(k.create(WinRegistry::KeyCurrentUser, kKey + "\\C", 3, false, &created), 5);
  EXPECT_FALSE(created);
  // A sub-key created through a parent handle lands below it.
  ASSERT_EQ(reg::setWriteProtected(reg::Hive::CurrentUser, kKey, false), 0);
  WinRegistry child;
  EXPECT_EQ(child.create(key, "Child", 3, false, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(reg::openKey(reg::Hive::CurrentUser, kKey + "\\Child"), 0);
}

TEST_F(WinRegistryTest, TypedValuesRoundTrip) {
  // The text mixes one-, two- and four-byte UTF-8 characters, which need one or two UTF-16 units
  // each when stored.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";
  const Bytes bin = {0, 1, 0xFE, 0xFF};
  ASSERT_EQ(key.setDWORDValue("dw", 0xDEADBEEF), 0);
  ASSERT_EQ(key.setQWORDValue("qw", 0x0102030405060708ull), 0);
  ASSERT_EQ(key.setBinaryValue("bin", bin.data(), bin.size()), 0);
  ASSERT_EQ(key.setStringValue("sz", text, WinRegistry::REG_SZ), 0);
  ASSERT_EQ(key.setStringValue("exp", "%TEMP%\\x", WinRegistry::REG_EXPAND_SZ), 0);
  ASSERT_EQ(key.setStringValue("", "default"), 0);
  // The explicit length keeps the NULs inside the string. Built from the plain literal, the value
  // would end after "x".
  ASSERT_EQ(key.setMultiStringValue("multi", std::string("x\0y\0", 4)), 0);

  uint32_t dw = 0;
  uint64_t qw = 0;
  Bytes b;
  std::string s;
  // Value names ignore case here as well: "DW" finds "dw".
  EXPECT_EQ(key.queryDWORDValue("DW", dw), 0);
  EXPECT_EQ(dw, 0xDEADBEEF);
  EXPECT_EQ(key.queryQWORDValue("qw", qw), 0);
  EXPECT_EQ(qw, 0x0102030405060708ull);
  EXPECT_EQ(key.queryBinaryValue("bin", b), 0);
  EXPECT_EQ(b, bin);
  EXPECT_EQ(key.queryStringValue("sz", s), 0);
  EXPECT_EQ(s, text);
  EXPECT_EQ(key.queryStringValue("exp", s), 0);
  EXPECT_EQ(s, "%TEMP%\\x") << "returned unexpanded";
  EXPECT_EQ(key.queryStringValue("", s), 0);
  EXPECT_EQ(s, "default");
  EXPECT_EQ(key.queryMultiStringValue("multi", s), 0);
  // Only the first string of the list is returned, although "y" is stored after it.
  EXPECT_EQ(s, "x");
  WinRegistry::ValueType type = WinRegistry::REG_NONE;
  EXPECT_EQ(key.queryValue("sz", type, b), 0);
  EXPECT_EQ(type, WinRegistry::REG_SZ);
  // queryValue hands back the stored bytes without converting them, the terminator included.
  EXPECT_EQ(b, stored("sz"));
  // Stored the Windows way: little-endian numbers, UTF-16LE text with its NUL.
  EXPECT_EQ(stored("dw"), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
  // "%TEMP%\x" has 8 characters. With the NUL that makes 9 units of 2 bytes, 18 in all.
  EXPECT_EQ(stored("exp").size(), 18u);
  EXPECT_EQ(stored("sz").size(), (6 + 2 + 1) * 2u) << "the emoji is a surrogate pair";
}

TEST_F(WinRegistryTest, ReadsCheckTypeAndShapeAndLeaveTheOutputOnFailure) {
  raw("sz-empty", reg::kSz, {});
  // Three bytes are one and a half UTF-16 units, so this cannot be read as text.
  raw("sz-odd", reg::kSz, {'a', 0, 0});
  raw("sz-no-nul", reg::kSz, {'a', 0, 'b', 0});
  raw("sz-embedded", reg::kSz, {'a', 0, 0, 0, 'b', 0, 0, 0});
  raw("dw", reg::kDword, {5, 0, 0, 0});
  raw("dw-long", reg::kDword, {5, 0, 0, 0, 0});
  raw("bin4", reg::kBinary, {5, 0, 0, 0});
  raw("multi-xy", reg::kMultiSz, {'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0});
  // A single NUL unit is too short for a list and gets a status of its own, 122. A list with no
  // data at all is accepted and reads as empty.
  raw("multi-one-unit", reg::kMultiSz, {0, 0});
  // The NUL ends the string "a", but the second one that ends the list is absent.
  raw("multi-one-nul", reg::kMultiSz, {'a', 0, 0, 0});
  raw("multi-empty", reg::kMultiSz, {});
  raw("qw-short", reg::kQword, {1, 2});

  const struct {
    const char* name;
    long stringStatus;
    const char* stringValue;
  } strings[] = {
      {"sz-empty", 0, ""},  {"sz-odd", 13, nullptr}, {"sz-no-nul", 13, nullptr}, {"sz-embedded", 0, "a"},
      {"dw", 13, nullptr},  {"missing", 2, nullptr},
  };
  for (const auto& c : strings) {
    std::string out = "untouched";
    EXPECT_EQ(key.queryStringValue(c.name, out), c.stringStatus) << c.name;
    // A null stringValue in the table means that the read fails and must leave the caller's string
    // alone.
    EXPECT_EQ(out, c.stringValue ? c.stringValue : "untouched") << c.name;
  }
  const struct {
    const char* name;
    long status;
    const char* value;
  } multis[] = {
      {"multi-xy", 0, "x"},           {"multi-empty", 0, ""},        {"multi-one-unit", 122, nullptr},
      {"multi-one-nul", 13, nullptr}, {"sz-embedded", 13, nullptr}, {"missing", 2, nullptr},
  };
  for (const auto& c : multis) {
    std::string out = "untouched";
    EXPECT_EQ(key.queryMultiStringValue(c.name, out), c.status) << c.name;
    EXPECT_EQ(out, c.value ? c.value : "untouched") << c.name;
  }
  const struct {
    const char* name;
    // Each query accepts only its own type and answers 13 for another. A DWORD that is too long
    // has the right type but the wrong size, and gives 234.
    long dwordStatus, qwordStatus, binaryStatus;
  } numbers[] = {
      {"dw", 0, 13, 13}, {"dw-long", 234, 13, 13}, {"bin4", 13, 13, 0}, {"qw-short", 13, 0, 13}, {"missing", 2, 2, 2},
  };
  for (const auto& c : numbers) {
    // Start values that no case stores, so a failed read that still wrote its output would be
    // noticed.
    uint32_t dw = 77;
    uint64_t qw = 77;
    Bytes b{7};
    EXPECT_EQ(key.queryDWORDValue(c.name, dw), c.dwordStatus) << c.name;
    EXPECT_EQ(key.queryQWORDValue(c.name, qw), c.qwordStatus) << c.name;
    EXPECT_EQ(key.queryBinaryValue(c.name, b), c.binaryStatus) << c.name;
    EXPECT_EQ(dw, c.dwordStatus ? 77u : 5u) << c.name;
    // The QWORD has only two bytes stored, {1, 2}. The read succeeds, the bytes that are absent
    // count as zero, and the result is 0x0201.
    EXPECT_EQ(qw, c.qwordStatus ? 77u : 0x0201u) << c.name;
    EXPECT_EQ(b, c.binaryStatus ? Bytes{7} : Bytes({5, 0, 0, 0})) << c.name;
  }
}

TEST_F(WinRegistryTest, StringWritesStopAtTheFirstNulAndMultiStringsEndTheirList) {
  const struct {
    std::string value;
    Bytes bytes;
  } multis[] = {
      {std::string("a\0b\0", 4), {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"abc", {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {std::string("a\0\0b", 4), {'a', 0, 0, 0, 0, 0}},
      {"", {0, 0}},
  };
  // The strings are taken up to the first empty one, then the list is ended. "a\0\0b" therefore
  // loses its "b", "abc" gains both NULs, and an empty value is stored as one NUL unit.
  for (const auto& c : multis) {
    ASSERT_EQ(key.setMultiStringValue("m", c.value), 0);
    EXPECT_EQ(stored("m"), c.bytes) << c.value;
  }
  // Five characters go in, but the text ends at the NUL inside it: "cd" is dropped and a
  // terminator is stored after "ab".
  ASSERT_EQ(key.setStringValue("s", std::string("ab\0cd", 5)), 0);
  EXPECT_EQ(stored("s"), (Bytes{'a', 0, 'b', 0, 0, 0}));
  // The arguments are sub-key, value, then value name. Missing sub-keys are created on the way,
  // both Sub and Deeper here.
  ASSERT_EQ(key.setKeyValue("Sub\\Deeper", "v", "name"), 0);
  WinRegistry sub;
  std::string out;
  ASSERT_EQ(sub.open(key, "Sub\\Deeper", 1), 0);
  EXPECT_EQ(sub.queryStringValue("name", out), 0);
  EXPECT_EQ(out, "v");
}

TEST_F(WinRegistryTest, DeleteSubKeyRefusesAKeyWithChildrenAndRecurseDeleteTakesTheTree) {
  WinRegistry k;
  ASSERT_EQ(k.create(key, "Tree\\A\\B", 3, false, nullptr), 0);
  // Reusing k moves it from Tree\A\B to Tree\C, so the value set next belongs to C.
  ASSERT_EQ(k.create(key, "Tree\\C", 3, false, nullptr), 0);
  ASSERT_EQ(k.setDWORDValue("v", 1), 0);
  // Lets go of Tree\C before the tree that contains it is deleted.
  k.close();
  EXPECT_EQ(key.deleteSubKey("Tree"), 5);
  EXPECT_EQ(reg::openKey(reg::Hive::CurrentUser, kKey + "\\Tree\\A\\B"), 0) << "nothing deleted";
  EXPECT_EQ(key.recurseDeleteKey("Tree"), 0);
  EXPECT_EQ(reg::openKey(reg::Hive::CurrentUser, kKey + "\\Tree"), 2);
  // Deleting what is already gone is reported as 2 and not passed over as success.
  EXPECT_EQ(key.recurseDeleteKey("Tree"), 2);
  EXPECT_EQ(key.deleteSubKey("Tree"), 2);
  ASSERT_EQ(key.setDWORDValue("v", 1), 0);
  EXPECT_EQ(key.deleteValue("v"), 0);
  EXPECT_EQ(key.deleteValue("v"), 2);
}

TEST_F(WinRegistryTest, SubKeysListsEveryNameTheLongestIncluded) {
  EXPECT_TRUE(key.subKeys().empty());
  const std::string longest(255, 'z');
  // Created in the order b, zzz..., A, so the expected list below shows that names come back
  // sorted and not as created.
  for (const std::string& name : {std::string("b"), longest, std::string("A")}) {
    WinRegistry k;
    ASSERT_EQ(k.create(key, name, 3, false, nullptr), 0);
  }
  EXPECT_THAT(key.subKeys(), ElementsAre("A", "b", longest));
}

TEST_F(WinRegistryTest, AFailedOpenKeepsTheKeyHeldBefore) {
  ASSERT_EQ(key.setDWORDValue("v", 9), 0);
  // The object converts to its raw handle. Comparing handles shows that the failed open did not
  // close the key and open it again.
  void* before = key;
  EXPECT_EQ(key.open(WinRegistry::KeyCurrentUser, "Software\\Missing", 3), 2);
  EXPECT_EQ(static_cast<void*>(key), before);
  uint32_t v = 0;
  EXPECT_EQ(key.queryDWORDValue("v", v), 0);
  EXPECT_EQ(v, 9u);
  // A successful open moves to the new key.
  EXPECT_EQ(key.open(WinRegistry::KeyCurrentUser, "Software", 3), 0);
  // "Software" has no value "v", so 2 instead of the earlier 9 shows that reads now go to the new
  // key.
  EXPECT_EQ(key.queryDWORDValue("v", v), 2);
}

TEST_F(WinRegistryTest, AccessBitsAndHandlesAreEnforced) {
  WinRegistry readOnly, writeOnly, none;
  ASSERT_EQ(readOnly.open(WinRegistry::KeyCurrentUser, kKey, 1), 0);
  ASSERT_EQ(writeOnly.open(WinRegistry::KeyCurrentUser, kKey, 2), 0);
  uint32_t v = 0;
  EXPECT_EQ(readOnly.setDWORDValue("v", 1), 5);
  EXPECT_EQ(readOnly.deleteValue("v"), 5);
  EXPECT_EQ(writeOnly.setDWORDValue("v", 1), 0);
  // A write handle does not imply reading: the value it has just stored can be read only through
  // the other handle.
  EXPECT_EQ(writeOnly.queryDWORDValue("v", v), 5);
  EXPECT_EQ(readOnly.queryDWORDValue("v", v), 0);
  WinRegistry child;
  EXPECT_EQ(child.create(readOnly, "New", 3, false, nullptr), 5) << "a read-only parent gets no new sub-key";
  // Creating a sub-key needs only the write bit on the parent.
  EXPECT_EQ(child.create(writeOnly, "New", 3, false, nullptr), 0);

  // No key open, a closed key, an unknown handle, a key without a hive.
  std::string s;
  EXPECT_EQ(none.queryStringValue("v", s), 6);
  EXPECT_EQ(none.setDWORDValue("v", 1), 6);
  // Closing an object that holds no key succeeds, so callers need not check first.
  EXPECT_EQ(none.close(), 0);
  int local = 0;
  // A valid address that was never given out as a key handle. It has to be refused by looking it
  // up, without being read as a key.
  void* const bogus = &local;
  EXPECT_EQ(none.open(bogus, "x", 3), 6);
  EXPECT_EQ(none.open(WinRegistry::KeyUsers, "x", 3), 6);
  // The raw value is copied before the close, because afterwards child no longer holds it. Opening
  // below it must then fail.
  void* const stale = child;
  child.close();
  EXPECT_EQ(child.setDWORDValue("v", 1), 6);
  EXPECT_EQ(none.open(stale, "", 3), 6);

  // A write-protected key opens for read only; a deleted key reports 1018.
  ASSERT_EQ(reg::setWriteProtected(reg::Hive::CurrentUser, kKey, true), 0);
  EXPECT_EQ(none.open(WinRegistry::KeyCurrentUser, kKey, 3), 5);
  EXPECT_EQ(none.open(WinRegistry::KeyCurrentUser, kKey, 1), 0);
  // This handle was opened before the key was protected. Protection is therefore checked at every
  // write and not only when a key is opened.
  EXPECT_EQ(writeOnly.setDWORDValue("v", 2), 5);
  ASSERT_EQ(reg::setWriteProtected(reg::Hive::CurrentUser, kKey, false), 0);
  // Protection had to be lifted just above, since a tree that holds a protected key cannot be
  // deleted.
  ASSERT_EQ(reg::deleteTree(reg::Hive::CurrentUser, kKey), 0);
  EXPECT_EQ(key.setDWORDValue("v", 1), 1018);
  EXPECT_EQ(key.queryDWORDValue("v", v), 1018);
  // Creating a sub-key through the handle of a deleted key does not bring the deleted path back.
  EXPECT_EQ(child.create(key, "x", 3, false, nullptr), 1018);
}

TEST_F(WinRegistryTest, ClassesRootIsTheUsersClassesKey) {
  WinRegistry k;
  ASSERT_EQ(k.create(WinRegistry::KeyClassesRoot, "nerith", 3, false, nullptr), 0);
  ASSERT_EQ(k.setStringValue("URL Protocol", "nerith"), 0);
  // Checked through the store by its full path, which shows that the classes root has no hive of
  // its own but lies in the current user's.
  EXPECT_EQ(reg::openKey(reg::Hive::CurrentUser, "Software\\Classes\\nerith"), 0);
}

TEST_F(WinRegistryTest, SubKeysOfNoKeyLogsAndGivesUpAfterFourFailures) {
  nrlog::CapturedLog log(env.path("logs"));
  WinRegistry none;
  EXPECT_TRUE(none.subKeys().empty());
  // Reading the lines closes the log, so this has to come after everything that logs. With no key
  // open, the key info fails with 6, yet enumeration is still tried at indexes 0 to 3 before it
  // gives up.
  EXPECT_THAT(log.lines(), ElementsAre(nrlog::Line{"warning", "Failed to get key info:6"},
                                       nrlog::Line{"warning", "Failed to enum sub key at:0, skip"},
                                       nrlog::Line{"warning", "Failed to enum sub key at:1, skip"},
                                       nrlog::Line{"warning", "Failed to enum sub key at:2, skip"},
                                       nrlog::Line{"warning", "Failed to enum sub key at:3, skip"},
                                       nrlog::Line{"error", "Failed to enum sub key too many times, abort"}));
}

TEST_F(WinRegistryTest, ASecondProcessReadsWhatWasWritten) {
  // The fixture's key stays open while the other process reads, so a write must reach the hive
  // file at once and not wait for a close.
  ASSERT_EQ(key.setDWORDValue("v", 5), 0);
  QProcess p;
  p.start(QString::fromStdString(nr::test::binDir() + "/nr-reg"),
          {"query", "HKCU", QString::fromStdString(kKey), "v"});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardOutput().toStdString(), "5\n");
}

}  // namespace
