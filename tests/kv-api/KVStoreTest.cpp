// The exported store handle.
#include "Common/KVStore.h"
#include "Common/Logger.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "nrtest/TempEnv.h"

using Nerith::Common::KVStore;

namespace {

// Exercises the KVStore handle: typed values and their defaults, opening and comparing stores,
// sharing with another process, and behaviour around shutdown. The fixture starts the engine on a
// "data" folder and stops it after each test; with the engine stopped, getters give defaults and
// setters return false. Handles for the same id and root compare equal and see each other's
// writes. Tests that must prove a value reached the files stop the engine, start it again on the
// same root and fetch a new handle.
class KVStoreHandle : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    root = env.path("data");
    ASSERT_TRUE(KVStore::initialize(root, "unused"));
  }
  void TearDown() override { KVStore::uninitialize(); }
  std::string root;
};

// Does not use the fixture, which would already have started the engine with a good root. After
// the refusal a handle can still be asked for, but it stores nothing: the set returns false and
// the get gives 0.
TEST(KVStoreSetUp, EmptyRootIsRefused) {
  nr::test::TempEnv env;
  EXPECT_FALSE(KVStore::initialize("", ""));
  KVStore store = KVStore::getStore("x", "", "", false);
  EXPECT_FALSE(store.setInt32("k", 1));
  EXPECT_EQ(store.getInt32("k"), 0);
}

// A write the store cannot make room for (a full disk) fails, keeps what was
// stored, and its reason reaches the process log once, as an error.
TEST_F(KVStoreHandle, AWriteThatCannotGrowTheStoreFailsAndLogsItsReasonOnce) {
  // The logger has to run before the write fails, or the reason would not reach the file read
  // below.
  Nerith::Common::Log::InitializeLogger(env.path("logs"), Nerith::Common::LogLevel::INFO);
  KVStore store = KVStore::getStore("grow.dat", "", "", true);
  ASSERT_TRUE(store.setString("small", "x"));
  // 256 << 10 is 262144 bytes, far more than the one short value stored so far, so the write needs
  // more room.
  const std::string big(256 << 10, 'v');
  ::setenv("NR_KV_FAIL_GROW", "1", 1);
  // The result is kept in a variable so that the forced failure is switched off before anything is
  // checked; the retry below must not meet it.
  const bool written = store.setString("big", big);
  ::unsetenv("NR_KV_FAIL_GROW");
  EXPECT_FALSE(written);
  EXPECT_EQ(store.getString("small"), "x");
  EXPECT_EQ(store.getString("big"), "");
  // Room again: the same write goes through.
  EXPECT_TRUE(store.setString("big", big));
  EXPECT_EQ(store.getString("big"), big);
  // The logger is closed before its file is read, so the text searched is complete.
  Nerith::Common::Log::ExitLogger();
  const std::string log = nr::test::readFile(env.path("logs/kv_api_handle_test.log"));
  std::vector<std::string> reasons;
  // Walks the log line by line. end is the next newline or, for a last line without one, the size
  // of the log, so end + 1 moves past the line and the loop ends.
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    // Matches on the system's own text for a full disk, so the check does not depend on the
    // wording around it.
    if (line.find(std::strerror(ENOSPC)) != std::string::npos) reasons.push_back(line);
  }
  ASSERT_EQ(reasons.size(), 1u) << log;
  EXPECT_NE(reasons[0].find("[error]"), std::string::npos) << reasons[0];
  EXPECT_NE(reasons[0].find("grow.dat"), std::string::npos) << reasons[0];
}

TEST_F(KVStoreHandle, OpensStoreFilesInTheRootFolder) {
  KVStore store = KVStore::getStore("usersettings.dat", "", "", true);
  EXPECT_TRUE(store.setBoolean("first", true));
  EXPECT_FALSE(nr::test::readFile(root + "/usersettings.dat").empty());
  EXPECT_FALSE(nr::test::readFile(root + "/usersettings.dat.crc").empty());
  EXPECT_NE(KVStore::getRoot().find("data"), std::string::npos);

  // An empty id stands for the default store, which has a fixed file name of its own.
  KVStore defaults = KVStore::getStore("", "", "", false);
  EXPECT_TRUE(defaults.setInt32("k", 1));
  EXPECT_FALSE(nr::test::readFile(root + "/nerithkv.default").empty());
}

// A store's values can be made durable on the spot; a store never opened
// has nothing to sync.
TEST_F(KVStoreHandle, SyncAnswersWhetherTheStoreIsOnDisk) {
  KVStore store = KVStore::getStore("gamedata.dat", "", "", true);
  ASSERT_TRUE(store.setString("g1", "{}"));
  EXPECT_TRUE(store.sync());
  EXPECT_EQ(store.getString("g1"), "{}");
  EXPECT_FALSE(KVStore().sync());
}

TEST_F(KVStoreHandle, TypedValuesRoundTripAndDefaults) {
  KVStore store = KVStore::getStore("s", "", "", false);
  EXPECT_TRUE(store.setBoolean("b", true));
  EXPECT_TRUE(store.setInt32("i", -5));
  // 4000000000 is above the signed 32-bit maximum of 2147483647, and the next value needs more
  // than 32 bits, so a lost sign or a narrowed width would show when they are read back.
  EXPECT_TRUE(store.setUInt32("u", 4000000000u));
  EXPECT_TRUE(store.setInt64("l", -(int64_t(1) << 40)));
  EXPECT_TRUE(store.setUInt64("ul", 18446744073709551615ull));
  EXPECT_TRUE(store.setFloat("f", 2.5f));
  EXPECT_TRUE(store.setDouble("d", -1.25));
  EXPECT_TRUE(store.setString("s", "text"));
  EXPECT_TRUE(store.setByteArray("a", {1, 2, 3}));
  EXPECT_TRUE(store.getBoolean("b"));
  EXPECT_EQ(store.getInt32("i"), -5);
  EXPECT_EQ(store.getUInt32("u"), 4000000000u);
  EXPECT_EQ(store.getInt64("l"), -(int64_t(1) << 40));
  EXPECT_EQ(store.getUInt64("ul"), 18446744073709551615ull);
  EXPECT_EQ(store.getFloat("f"), 2.5f);
  EXPECT_EQ(store.getDouble("d"), -1.25);
  EXPECT_EQ(store.getString("s"), "text");
  EXPECT_EQ(store.getByteArray("a"), (std::vector<uint8_t>{1, 2, 3}));

  // Never written, or not readable as the type.
  EXPECT_EQ(store.getInt32("never"), 0);
  EXPECT_FALSE(store.getBoolean("never"));
  EXPECT_EQ(store.getString("never"), "");
  EXPECT_TRUE(store.getByteArray("never").empty());
  // "f" was written as a float. Asking for it as a double gives the default 0.0, not 2.5: the
  // getter does not convert between the two types.
  EXPECT_EQ(store.getDouble("f"), 0.0);

  // A handle made without getStore has no store behind it, so it acts like one whose key is
  // missing, and its setter fails.
  KVStore empty;
  EXPECT_EQ(empty.getInt32("i"), 0);
  EXPECT_FALSE(empty.setInt32("i", 1));
  EXPECT_FALSE(empty.contains("i"));
  EXPECT_TRUE(empty.allKeys().empty());

  std::vector<std::string> keys = store.allKeys();
  // The order of allKeys is not relied on. The nine names also show that reading "never" did not
  // create a key.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d", "f", "i", "l", "s", "u", "ul"}));
  store.deleteAll();
  EXPECT_TRUE(store.allKeys().empty());
}

TEST_F(KVStoreHandle, ZeroBytesAndEmptyTextsSurvive) {
  KVStore store = KVStore::getStore("s", "", "", false);
  EXPECT_TRUE(store.setByteArray("two", {0x00, 0x01}));
  EXPECT_EQ(store.getByteArray("two"), (std::vector<uint8_t>{0x00, 0x01}));
  // The length is given because a string built from the literal alone would stop at its first zero
  // byte and be empty.
  const std::string zeros("\0a\0\0b", 5);
  EXPECT_TRUE(store.setString("z", zeros));
  EXPECT_EQ(store.getString("z"), zeros);
  EXPECT_TRUE(store.setString("empty", ""));
  // getString returns "" for a missing key too, so only contains can tell that the empty text was
  // stored.
  EXPECT_TRUE(store.contains("empty"));
  EXPECT_EQ(store.getString("empty"), "");
}

TEST_F(KVStoreHandle, LongTextsComeBackWhole) {
  // One store without a key and one with, so the lengths are tried on plain and enciphered values
  // alike.
  for (KVStore store : {KVStore::getStore("plain", "", "", false), KVStore::getStore("sealed", "0123456789abcdef")}) {
    // 255, 256 and 257 lie around a one-byte limit and 5000 well past it. The zero byte in front
    // and the 'y' at the end expose a text cut at a zero or short of its last byte.
    for (size_t length : {255u, 256u, 257u, 5000u}) {
      SCOPED_TRACE(length);
      std::string text(length, 'x');
      text[0] = '\0';
      text[length - 1] = 'y';
      ASSERT_TRUE(store.setString("t", text));
      EXPECT_EQ(store.getString("t"), text);
      // Reading the same key as bytes must give the bare length, with no terminator or length
      // prefix counted in.
      EXPECT_EQ(store.getByteArray("t").size(), length);
    }
  }
}

TEST_F(KVStoreHandle, RemoveReportsWhetherAValueWasThere) {
  KVStore store = KVStore::getStore("s", "", "", false);
  EXPECT_FALSE(store.remove("k"));
  EXPECT_TRUE(store.setInt32("k", 1));
  EXPECT_TRUE(store.remove("k"));
  EXPECT_FALSE(store.remove("k"));
  EXPECT_FALSE(store.contains("k"));
}

TEST_F(KVStoreHandle, SameStoreOpenedTwiceGivesTheSameHandle) {
  KVStore a = KVStore::getStore("s", "", "", true);
  KVStore b = KVStore::getStore("s", "", "", true);
  KVStore other = KVStore::getStore("t", "", "", true);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != other);
  EXPECT_TRUE(a.setString("k", "v"));
  EXPECT_EQ(b.getString("k"), "v");
  KVStore copy = other;
  // copy already refers to another store, so the assignment has to make it follow a; the read of
  // "v" confirms it.
  copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.getString("k"), "v");
}

TEST_F(KVStoreHandle, DefaultStoreIsOpenedOnceWithTheFirstArguments) {
  KVStore& first = KVStore::defaultStore("a", true);
  // The second call gets the same object back, so its key "b" and its false are ignored.
  KVStore& second = KVStore::defaultStore("b", false);
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(first.setInt32("k", 3));
  EXPECT_EQ(second.getInt32("k"), 3);
  // Enciphered with the first key: only that key reads it back.
  KVStore::uninitialize();
  ASSERT_TRUE(KVStore::initialize(root, ""));
  // Opens the default store by its empty id with the key "a". Reading 3 shows that the first
  // call's key was the one used.
  EXPECT_EQ(KVStore::getStore("", "a", "", false).getInt32("k"), 3);
}

TEST_F(KVStoreHandle, AfterUninitialiseGettersGiveDefaultsAndSettersFalse) {
  KVStore store = KVStore::getStore("s", "", "", false);
  ASSERT_TRUE(store.setInt32("i", 5));
  ASSERT_TRUE(store.setString("s", "x"));
  KVStore::uninitialize();
  // 5 is still in the file, but the handle has lost its store, so this is the default and not a
  // stored value.
  EXPECT_EQ(store.getInt32("i"), 0);
  EXPECT_EQ(store.getString("s"), "");
  EXPECT_FALSE(store.contains("i"));
  EXPECT_FALSE(store.remove("i"));
  EXPECT_TRUE(store.allKeys().empty());
  EXPECT_FALSE(store.setInt32("i", 6));
  EXPECT_FALSE(store.setBoolean("b", true));
  EXPECT_FALSE(store.setString("s", "y"));
  EXPECT_FALSE(store.setByteArray("a", {1}));
  EXPECT_FALSE(store.setUInt64("u", 1));
  // A new start opens a new instance on the same files.
  ASSERT_TRUE(KVStore::initialize(root, ""));
  KVStore again = KVStore::getStore("s", "", "", false);
  EXPECT_EQ(again.getInt32("i"), 5);
  // The old handle stays cut off even though its store is open again; only handles fetched after
  // the restart reach it.
  EXPECT_EQ(store.getInt32("i"), 0);
}

TEST_F(KVStoreHandle, OwnRootFolderKeepsItsOwnStore) {
  const std::string elsewhere = env.path("elsewhere");
  KVStore local = KVStore::getStore("s", "", "", false);
  KVStore remote = KVStore::getStore("s", "", elsewhere, false);
  EXPECT_TRUE(local != remote);
  EXPECT_TRUE(remote.setInt32("k", 9));
  // 0 is the default for a missing key: the 9 went only to the store in the other folder, though
  // both share the id "s".
  EXPECT_EQ(local.getInt32("k"), 0);
  EXPECT_FALSE(nr::test::readFile(elsewhere + "/s").empty());
}

TEST_F(KVStoreHandle, AnotherProcessSeesWritesOfMultiProcessStores) {
  KVStore store = KVStore::getStore("usersettings.dat", "", "", true);
  // Written before the helper starts, so the value is there for it to read.
  ASSERT_TRUE(store.setString("mine", "here"));
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/kv_api_helper"),
               {QString::fromStdString(root), "usersettings.dat", "theirs", "there"});
  ASSERT_TRUE(helper.waitForFinished(60000));
  EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  // The helper read this process's value and wrote its own.
  EXPECT_EQ(store.getString("theirs"), "there");
  // "here" went out under "mine" and came back under "echo", so sharing is tested in both
  // directions.
  EXPECT_EQ(store.getString("echo"), "here");
}

}  // namespace
