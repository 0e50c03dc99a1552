// Typed values, key queries and key expiry of one open store.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "Core/EngineClock.h"
#include "Core/MapStore.h"
#include "nrtest/TempEnv.h"

using namespace mapstore;

namespace {

// The log callback is a plain function without a context argument, so the lines are gathered in a
// global. SetUp() empties it for each test.
std::vector<std::string> g_lines;

// Builds lines such as "E getDouble: ..." from level letter, function and message; the tests
// search for parts of this form.
void collect(int level, const char*, int, const char* function, const char* message) {
  g_lines.push_back(std::string(engineLogLetter(level)) + " " + function + ": " + message);
}

// Searches all lines since the last clear. A test that must tell a new message from an older one
// clears g_lines first.
bool logged(const std::string& part) {
  for (const std::string& line : g_lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Engine time in seconds, moved by hand so that keys fall due without waiting. SetUp() puts it
// back to 1700000000.
std::atomic<int64_t> g_now{1700000000};
int64_t fakeClock() { return g_now.load(); }

// Reads a little-endian 32-bit number, highest byte first: the bytes 2C 01 00 00 give 300. The
// caller must make sure that four bytes exist from `at` on.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

// Each test gets an engine on an empty directory, a clock it controls and a captured log. The file
// helpers read the store's files directly, to check what reached the disk and not only what is in
// memory.
class TypedValues : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    root = env.path("kv");
    g_lines.clear();
    g_now = 1700000000;
    setEngineClock(fakeClock);
    MapStore::initEngine(root, kLogInfo, collect);
  }
  // The engine goes down first, so it runs on the fake clock until its end.
  void TearDown() override {
    MapStore::shutdownAll();
    setEngineClock(nullptr);
  }
  // A failed open is recorded but the null is still returned, because a fatal assertion cannot be
  // used in a function that returns a value.
  MapStore* open(const std::string& id, const std::string* key = nullptr) {
    MapStore* store = MapStore::openStore(id, kSingleProcess, key);
    EXPECT_NE(store, nullptr);
    return store;
  }
  // The engine opens nothing after shutdownAll() until it is set up again.
  void restart() {
    // Drops the stores held in memory, so later reads come from the files. Tests must call open()
    // again instead of using a pointer from before.
    MapStore::shutdownAll();
    MapStore::initEngine(root, kLogInfo, collect);
  }
  std::string meta(const std::string& id) { return nr::test::readFile(root + "/" + id + ".crc"); }
  std::string data(const std::string& id) { return nr::test::readFile(root + "/" + id); }
  std::string root;
};

TEST_F(TypedValues, EncodedSizesWithAndWithoutDueDate) {
  struct Case {
    const char* name;
    std::function<bool(MapStore*)> set;
    // Stored bytes without a due date. Integers take seven bits per byte: 300 needs 9 bits, so 2
    // bytes; 2^62 needs 63 bits, so 9; an int32 of -1 is widened to 64 bits and takes 10.
    size_t plain;
  };
  // A string carries its length in front: 300 takes 2 bytes, which makes 302. The list {"ab", "c"}
  // is 3 + 2 bytes for its items and 1 for the length of the whole, 6 in total.
  const std::vector<Case> cases = {
      {"bool", [](MapStore* s) { return s->setBool(true, "k"); }, 1},
      {"int32 -1", [](MapStore* s) { return s->setInt32(-1, "k"); }, 10},
      {"int32 300", [](MapStore* s) { return s->setInt32(300, "k"); }, 2},
      {"uint32 max", [](MapStore* s) { return s->setUInt32(UINT32_MAX, "k"); }, 5},
      {"int64 -1", [](MapStore* s) { return s->setInt64(-1, "k"); }, 10},
      {"uint64 2^62", [](MapStore* s) { return s->setUInt64(uint64_t(1) << 62, "k"); }, 9},
      {"float", [](MapStore* s) { return s->setFloat(1.5f, "k"); }, 4},
      {"double", [](MapStore* s) { return s->setDouble(2.5, "k"); }, 8},
      {"string of 300", [](MapStore* s) { return s->setString(std::string(300, 'x'), "k"); }, 302},
      {"string list", [](MapStore* s) { return s->setStringList({"ab", "c"}, "k"); }, 6},
  };
  MapStore* plain = open("plain");
  MapStore* dated = open("dated");
  // A default lifetime of 0 means that keys never fall due, yet each value still gets the four
  // bytes of a due date.
  ASSERT_TRUE(dated->enableExpiry(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.set(plain));
    ASSERT_TRUE(c.set(dated));
    EXPECT_EQ(plain->getValueSize("k", false), c.plain);
    // valueCopy() returns the stored bytes including the due date, while getValueSize() leaves it
    // out. An int32 of 300 is 6 bytes in one and 2 in the other.
    EXPECT_EQ(dated->valueCopy("k").length(), c.plain + 4);
    EXPECT_EQ(dated->getValueSize("k", false), c.plain);
  }
}

// Stored values carry no type, so a getter decodes whatever bytes it finds. A stored 2 reads as
// true and a stored true reads as 1, and -1 survives the change from int32 to int64 because it was
// written sign-extended.
TEST_F(TypedValues, ReadsDecodeWhateverTheWriterWas) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->setInt32(2, "two"));
  ASSERT_TRUE(store->setBool(true, "yes"));
  ASSERT_TRUE(store->setInt32(-1, "minus"));
  ASSERT_TRUE(store->setFloat(1.5f, "float"));
  bool has = false;
  EXPECT_TRUE(store->getBool("two", false, &has));
  EXPECT_TRUE(has);
  EXPECT_EQ(store->getInt32("yes"), 1);
  EXPECT_EQ(store->getInt32("minus"), -1);
  EXPECT_EQ(store->getInt64("minus"), -1);
  EXPECT_FLOAT_EQ(store->getFloat("float", 0, &has), 1.5f);

  // Four bytes are no double: the default, the flag clear, an error line.
  g_lines.clear();
  EXPECT_EQ(store->getDouble("float", 7.0, &has), 7.0);
  EXPECT_FALSE(has);
  EXPECT_TRUE(logged("E getDouble: "));
  // Absent and empty keys.
  EXPECT_EQ(store->getInt32("none", 9, &has), 9);
  EXPECT_FALSE(has);
  // An empty key reads as absent and gives the default; writing under it is refused.
  EXPECT_EQ(store->getUInt64("", 4, &has), 4u);
  EXPECT_FALSE(has);
  EXPECT_FALSE(store->setInt32(1, ""));
}

TEST_F(TypedValues, ByteRunsSizesAndCopies) {
  MapStore* store = open("s");
  const std::string big(300, 'z');
  ASSERT_TRUE(store->setString(big, "big"));
  // With true the size counts only the 300 bytes of the string; with false it includes the 2-byte
  // length in front.
  EXPECT_EQ(store->getValueSize("big", true), 300u);
  EXPECT_EQ(store->getValueSize("big", false), 302u);

  std::vector<char> buffer(300, '#');
  // One byte too little gives -1 and leaves the buffer untouched: the copy is all or nothing.
  EXPECT_EQ(store->writeValueToBuffer("big", buffer.data(), 299), -1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(300, '#'));
  EXPECT_EQ(store->writeValueToBuffer("big", buffer.data(), 300), 300);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), big);
  EXPECT_EQ(store->writeValueToBuffer("big", buffer.data(), -1), -1);
  EXPECT_EQ(store->writeValueToBuffer("none", buffer.data(), 300), -1);

  // Zero bytes inside a run survive.
  const std::string zeros("a\0b\0", 4);
  ASSERT_TRUE(store->setString(zeros, "zeros"));
  std::string out;
  ASSERT_TRUE(store->getString("zeros", out));
  EXPECT_EQ(out, zeros);

  // An empty run is a value.
  ASSERT_TRUE(store->setString("", "empty"));
  EXPECT_TRUE(store->hasKey("empty"));
  // Filled beforehand, so the empty result shows that getString() really wrote it.
  out = "x";
  EXPECT_TRUE(store->getString("empty", out));
  EXPECT_EQ(out, "");

  std::vector<std::string> list;
  // The empty item in the middle must keep its place when the list is read back.
  ASSERT_TRUE(store->setStringList({"one", "", "three"}, "list"));
  ASSERT_TRUE(store->getVector("list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"one", "", "three"}));

  // No text removes the key, also when it was absent.
  EXPECT_TRUE(store->setText(nullptr, "zeros"));
  EXPECT_FALSE(store->hasKey("zeros"));
  EXPECT_TRUE(store->setText(nullptr, "never"));
  EXPECT_TRUE(store->setText("t", "text"));
  EXPECT_TRUE(store->getString("text", out));
  EXPECT_EQ(out, "t");
}

TEST_F(TypedValues, ValuesSurviveReopen) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->setUInt64(UINT64_MAX, "u64"));
  ASSERT_TRUE(store->setDouble(-0.25, "d"));
  ASSERT_TRUE(store->setString(std::string("\0\1", 2), "b"));
  restart();
  store = open("s");
  EXPECT_EQ(store->getUInt64("u64"), UINT64_MAX);
  EXPECT_EQ(store->getDouble("d"), -0.25);
  ByteBuffer bytes = store->getBytes("b");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length()), std::string("\0\1", 2));
  EXPECT_EQ(store->keyCount(), 3u);
}

// Removing several keys costs one rewrite, however many names are given, and none at all if no
// name matches.
TEST_F(TypedValues, RemovingSeveralKeysRewritesOnceAndAbsentKeysWriteNothing) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->setInt32(1, "a"));
  ASSERT_TRUE(store->setInt32(2, "b"));
  // The four bytes at offset 8 of the .crc file hold a sequence number that goes up by one with
  // the rewrite.
  const uint32_t sequence = le32(meta("s"), 8);
  store->removeKeys({"a", "absent"});
  EXPECT_EQ(le32(meta("s"), 8), sequence + 1);
  EXPECT_FALSE(store->hasKey("a"));
  EXPECT_EQ(store->getInt32("b"), 2);

  const std::string before = data("s") + meta("s");
  store->removeKeys({"x", "y"});
  // Both files are compared byte for byte, so not even the sequence number may move.
  EXPECT_EQ(data("s") + meta("s"), before);
  restart();
  store = open("s");
  EXPECT_EQ(store->listKeys(), std::vector<std::string>{"b"});
}

// ---- expiry ----

TEST_F(TypedValues, DueDateEqualToNowReadsAbsentAndAppendsRemoval) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->enableExpiry(0));
  // Falls due at 1700000000 + 10. The key below gets due date 0, which means never.
  ASSERT_TRUE(store->setInt32(5, "soon", 10));
  ASSERT_TRUE(store->setInt32(6, "never"));  // default lifetime 0: due date 0
  EXPECT_EQ(store->expireDateOf("soon"), 1700000010u);
  EXPECT_EQ(store->expireDateOf("never"), 0u);

  // One second before the due date the value still reads. At 1700000010 it is gone, so a key is
  // expired as soon as the time equals its due date.
  g_now = 1700000009;
  EXPECT_EQ(store->getInt32("soon"), 5);
  g_now = 1700000010;
  // Listed until something reads it.
  EXPECT_EQ(store->keyCount(), 2u);
  const size_t used = store->usedSize();
  // Set to true first, so the check below shows that the read cleared it.
  bool has = true;
  EXPECT_EQ(store->getInt32("soon", -1, &has), -1);
  EXPECT_FALSE(has);
  EXPECT_TRUE(logged("deleting expired key [soon] in mapstore [s], due date 1700000010"));
  EXPECT_GT(store->usedSize(), used);  // the removal record
  EXPECT_EQ(store->listKeys(), std::vector<std::string>{"never"});

  // Far beyond the other key's due date but still within 32 bits, so due date 0 is really tested
  // as "never".
  g_now = INT64_C(4000000000);
  EXPECT_EQ(store->getInt32("never"), 6);
  restart();
  store = open("s");
  // After the reload the key stays away, because the read that found it expired also appended its
  // removal to the file.
  EXPECT_FALSE(store->hasKey("soon"));
  EXPECT_TRUE(store->hasKey("never"));
}

TEST_F(TypedValues, DueDatesSaturateInsteadOfWrappingIntoThePast) {
  MapStore* store = open("s");
  // Ten seconds below the 32-bit limit, so a lifetime of 100 overflows. Wrapping would give due
  // date 89, long past, and the key would vanish at once; stopping at UINT32_MAX keeps it
  // readable.
  g_now = int64_t(UINT32_MAX) - 10;
  ASSERT_TRUE(store->enableExpiry(100));
  ASSERT_TRUE(store->setString("v", "k"));
  EXPECT_EQ(store->expireDateOf("k"), UINT32_MAX);
  std::string out;
  EXPECT_TRUE(store->getString("k", out));
  EXPECT_EQ(out, "v");
  // A lifetime of 0 stays 0 even this close to the limit, since 0 marks a key that never expires.
  EXPECT_EQ(dueDateAfter(0), 0u);
  g_now = INT64_C(1) << 40;  // a clock past 2106 stays at the top too
  EXPECT_EQ(engineNow32(), UINT32_MAX);
}

TEST_F(TypedValues, HasKeyDropsExpiredKeyButListKeysBeforeStillShowsIt) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->enableExpiry(0));
  ASSERT_TRUE(store->setBool(true, "k", 1));
  g_now += 2;
  // listKeys() does not look at due dates. hasKey() does, and removes the key it finds expired, so
  // the second listing is empty.
  EXPECT_EQ(store->listKeys(), std::vector<std::string>{"k"});
  EXPECT_FALSE(store->hasKey("k"));
  EXPECT_TRUE(store->listKeys().empty());
}

TEST_F(TypedValues, ShortValueInDatedStoreIsReturnedUnchanged) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->enableExpiry(0));
  const uint8_t two[2] = {7, 8};
  // putValue() stores the bytes as given, without a due date. Two bytes are too few to hold one,
  // so nothing is cut off and the due date reads as 0.
  ASSERT_TRUE(store->putValue(ByteBuffer(two, 2), "short", false));
  const ByteBuffer value = store->valueWithoutDueDate("short");
  ASSERT_EQ(value.length(), 2u);
  EXPECT_EQ(value.data()[1], 8);
  EXPECT_EQ(store->expireDateOf("short"), 0u);
}

TEST_F(TypedValues, EmptyRunIsRefusedWhileExpiryIsOn) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->enableExpiry(0));
  // A store without expiry accepts an empty string as a value. With expiry on the write fails and
  // no key appears.
  EXPECT_FALSE(store->setString("", "k"));
  EXPECT_FALSE(store->hasKey("k"));
}

TEST_F(TypedValues, ExpiredKeysLeaveMemoryFirstAndTheFileOnlyAtWriteBack) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->enableExpiry(0));
  ASSERT_TRUE(store->setInt32(1, "old", 5));
  ASSERT_TRUE(store->setInt32(2, "new", 500));
  g_now += 10;
  // Ten seconds on, only "old" with its lifetime of 5 is due. It leaves the map in memory, and the
  // file still has it until a write-back.
  EXPECT_EQ(store->dropExpiredKeys(), 1u);
  EXPECT_TRUE(logged("deleted 1 expired keys inside [s]"));
  EXPECT_EQ(store->listKeys(), std::vector<std::string>{"new"});
  // Not yet out of the file: a reload brings it back, a read removes it.
  store->dropLoadedState();
  EXPECT_EQ(store->keyCount(), 2u);
  EXPECT_FALSE(store->hasKey("old"));
  // A write-back leaves dropped keys out of the file.
  store->dropLoadedState();
  store->dropExpiredKeys();
  // Writes the remaining keys back, and the reload after it shows what the file now holds.
  ASSERT_TRUE(store->compactAll());
  store->dropLoadedState();
  EXPECT_EQ(store->listKeys(), std::vector<std::string>{"new"});
}

TEST_F(TypedValues, EnablingExpiryOnNewStoreChangesOnlyTheMetaRecord) {
  MapStore* store = open("s");
  const std::string dataBefore = data("s");
  const std::string metaBefore = meta("s");
  ASSERT_TRUE(store->enableExpiry(60));
  EXPECT_TRUE(logged("file is new, don't need a full writeback [s], just update meta file"));
  EXPECT_EQ(data("s"), dataBefore);
  const std::string metaAfter = meta("s");
  // Bit 0 of the word at offset 104 records that expiry is on.
  EXPECT_EQ(le32(metaAfter, 104) & 1, 1u);
  EXPECT_EQ(le32(metaAfter, 4), 4u);
  EXPECT_EQ(le32(metaAfter, 8), le32(metaBefore, 8) + 1);
  // 92 bytes from offset 12 reach up to 104, so everything between the sequence number and the
  // flag word must stay as it was.
  EXPECT_EQ(metaAfter.substr(12, 92), metaBefore.substr(12, 92));
  // The flag is stored: a reopened store keeps it, with no default lifetime.
  restart();
  store = open("s");
  EXPECT_TRUE(store->expiryEnabled());
  // The lifetime of 60 was held in memory only. After a reopen new keys never expire unless the
  // lifetime is set again.
  EXPECT_EQ(store->defaultLifetime(), 0u);
  ASSERT_TRUE(store->setInt32(1, "k"));
  // One byte for the number 1 and four for its due date.
  EXPECT_EQ(store->valueCopy("k").length(), 5u);
}

TEST_F(TypedValues, SwitchingExpiryRewritesEveryValue) {
  // Runs once plain and once with a key, since switching expiry has to decode and write back every
  // value in both kinds of store.
  for (const std::string cipher : {"", "secret key"}) {
    SCOPED_TRACE(cipher.empty() ? "plain" : "enciphered");
    const std::string id = cipher.empty() ? "plain" : "crypt";
    // The previous round moved the clock on by 100 seconds, and the due dates checked below count
    // from this time.
    g_now = 1700000000;
    MapStore* store = open(id, cipher.empty() ? nullptr : &cipher);
    ASSERT_TRUE(store->setInt32(-7, "i"));
    ASSERT_TRUE(store->setString(std::string(400, 'L'), "long"));
    ASSERT_TRUE(store->setString("short", "s"));
    ASSERT_TRUE(store->enableExpiry(100));
    EXPECT_TRUE(logged("turn on recording expire date for all keys inside [" + id + "] from now 1700000000"));
    // Values written before the switch get a due date too, counted from the moment of the switch:
    // 1700000000 + 100.
    for (const char* key : {"i", "long", "s"}) EXPECT_EQ(store->expireDateOf(key), 1700000100u) << key;
    EXPECT_EQ(store->getInt32("i"), -7);
    EXPECT_EQ(store->getValueSize("long", true), 400u);

    // "f" is written after the move and falls due at 1700000200, so it outlives the three older
    // keys.
    g_now += 100;  // everything written before is due now
    ASSERT_TRUE(store->setString("fresh", "f"));
    EXPECT_FALSE(store->hasKey("s"));
    std::string fresh;
    EXPECT_TRUE(store->getString("f", fresh));

    ASSERT_TRUE(store->disableExpiry());
    EXPECT_TRUE(logged("erase previous recorded expire date for all keys inside [" + id + "]"));
    EXPECT_FALSE(store->expiryEnabled());
    // Five letters and one length byte: the four bytes of the due date are gone again.
    EXPECT_EQ(store->getValueSize("f", false), 6u);
    restart();
    store = open(id, cipher.empty() ? nullptr : &cipher);
    EXPECT_FALSE(store->expiryEnabled());
    std::string out;
    ASSERT_TRUE(store->getString("f", out));
    EXPECT_EQ(out, "fresh");
    EXPECT_EQ(le32(meta(id), 104) & 1, 0u);
  }
}

}  // namespace
