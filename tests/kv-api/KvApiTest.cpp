// The flat key-value API: handles, open counts and result codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KvApi.h"
#include "nrtest/TempEnv.h"

using namespace nrcore;

namespace {

// Each test runs against an engine rooted in a "kv" directory of its own test environment. The
// engine is up before the body starts and is shut down afterwards, so a test need not close the
// handles it opens.
class KvApi : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    root = env.path("kv");
    // A failed assertion here makes GoogleTest skip the test body, so no test runs without an
    // engine.
    ASSERT_TRUE(kvInitialize(root.c_str(), 4, nullptr));
  }
  // This also runs after a test that has already called kvUninitialize() itself, so a second call
  // in a row has to be harmless.
  void TearDown() override { kvUninitialize(); }
  std::string root;
};

// A plain TEST, because the fixture would already have set the engine up. The root is then
// expected to read as an empty string, not as null.
TEST(KvApiSetUp, EmptyRootIsRefusedAndLeavesTheEngineUnset) {
  nr::test::TempEnv env;
  EXPECT_FALSE(kvInitialize("", 4, nullptr));
  EXPECT_FALSE(kvInitialize(nullptr, 4, nullptr));
  EXPECT_EQ(kvOpen("x", nullptr, nullptr, false), nullptr);
  EXPECT_STREQ(kvRootDir(), "");
}

// The null id, the spelled-out default name and kvOpenDefault() all lead to one handle, whose open
// count reaches three. Two closes leave one opener and a working handle; the third unregisters it.
TEST_F(KvApi, NullIdOpensDefaultStoreAndRepeatedOpensAreCounted) {
  KvHandle first = kvOpen(nullptr, nullptr, nullptr, false);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(kvStoreId(first), "nerithkv.default");
  // The .crc file already has content after the open alone, before any value is set.
  EXPECT_EQ(nr::test::readFile(root + "/nerithkv.default.crc").size() > 0, true);
  KvHandle second = kvOpen("nerithkv.default", nullptr, nullptr, false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(kvOpenDefault(nullptr, false), first);
  EXPECT_EQ(kvSetInt32(first, "k", 1), KvOk);
  kvClose(first);
  kvClose(first);
  int32_t value = 0;
  EXPECT_EQ(kvGetInt32(first, "k", &value, 0), KvOk);  // one opener left
  EXPECT_EQ(value, 1);
  kvClose(first);
  // The caller still holds the old pointer after the last close. Passing it in must give a result
  // code or null, not a crash.
  EXPECT_EQ(kvGetInt32(first, "k", &value, 0), KvBadHandle);
  EXPECT_EQ(kvStoreId(first), nullptr);
  kvClose(first);  // closing what is not open does nothing
  // A new open finds the values on disk.
  KvHandle again = kvOpen(nullptr, nullptr, nullptr, false);
  // Reset so that the 1 checked below can only come from the reopened store, not from the earlier
  // read.
  value = 0;
  EXPECT_EQ(kvGetInt32(again, "k", &value, 0), KvOk);
  EXPECT_EQ(value, 1);
}

TEST_F(KvApi, ResultCodesOfGettersAndSetters) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  ASSERT_NE(h, nullptr);
  int notAStore = 0;
  // A non-null address that kvOpen() never returned. It points at a plain int, so a call has to
  // reject it without treating the memory as a store.
  KvHandle stranger = &notAStore;
  // 42 differs from the default 7 passed below, so the check that follows shows that a missing key
  // writes not even the default to the output.
  int32_t out = 42;
  EXPECT_EQ(kvGetInt32(h, "missing", &out, 7), KvNoKey);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(kvGetInt32(h, nullptr, &out, 7), KvNoKey);
  // The key is missing and the output is null: the null output is what gets reported.
  EXPECT_EQ(kvGetInt32(h, "missing", nullptr, 7), KvNoOutput);
  EXPECT_EQ(kvGetInt32(stranger, "k", &out, 7), KvBadHandle);
  EXPECT_EQ(kvGetInt32(nullptr, "k", &out, 7), KvBadHandle);
  EXPECT_EQ(kvSetInt32(stranger, "k", 1), KvBadHandle);
  EXPECT_EQ(kvSetBool(h, nullptr, true), KvNoKey);
  // 99 is a marker. For a store without keys the list is null and the count stays unwritten, so a
  // caller must test the pointer before using the count.
  size_t count = 99;
  EXPECT_EQ(kvAllKeys(h, &count), nullptr);  // nothing was stored
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(kvRemove(h, "missing"), KvNoKey);
  EXPECT_EQ(kvRemove(h, nullptr), KvNoKey);
  EXPECT_EQ(kvRemove(stranger, "k"), KvBadHandle);
  EXPECT_FALSE(kvContains(h, nullptr));
  EXPECT_FALSE(kvContains(stranger, "k"));

  EXPECT_EQ(kvSetBool(h, "b", true), KvOk);
  EXPECT_EQ(kvSetInt32(h, "i", -5), KvOk);
  // 4000000000 is above INT32_MAX and would come back changed if it passed through a signed 32-bit
  // value. The 64-bit cases below use the ends of their ranges for the same reason.
  EXPECT_EQ(kvSetUInt32(h, "u", 4000000000u), KvOk);
  EXPECT_EQ(kvSetInt64(h, "l", INT64_MIN), KvOk);
  EXPECT_EQ(kvSetUInt64(h, "ul", UINT64_MAX), KvOk);
  EXPECT_EQ(kvSetFloat(h, "f", 0.5f), KvOk);
  EXPECT_EQ(kvSetDouble(h, "d", 1e300), KvOk);
  bool b = false;
  uint32_t u = 0;
  int64_t l = 0;
  uint64_t ul = 0;
  float f = 0;
  double d = 0;
  EXPECT_EQ(kvGetBool(h, "b", &b, false), KvOk);
  EXPECT_EQ(kvGetInt32(h, "i", &out, 0), KvOk);
  EXPECT_EQ(kvGetUInt32(h, "u", &u, 0), KvOk);
  EXPECT_EQ(kvGetInt64(h, "l", &l, 0), KvOk);
  EXPECT_EQ(kvGetUInt64(h, "ul", &ul, 0), KvOk);
  EXPECT_EQ(kvGetFloat(h, "f", &f, 0), KvOk);
  EXPECT_EQ(kvGetDouble(h, "d", &d, 0), KvOk);
  EXPECT_TRUE(b);
  EXPECT_EQ(out, -5);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(l, INT64_MIN);
  EXPECT_EQ(ul, UINT64_MAX);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(d, 1e300);
  // A value that is no double leaves the output alone.
  d = 3;
  // "f" holds the four bytes of a float and a double needs eight. KvNoKey therefore covers a value
  // that cannot be decoded as well as an absent key.
  EXPECT_EQ(kvGetDouble(h, "f", &d, 0), KvNoKey);
  EXPECT_EQ(d, 3);

  EXPECT_TRUE(kvContains(h, "i"));
  EXPECT_EQ(kvRemove(h, "i"), KvOk);
  EXPECT_FALSE(kvContains(h, "i"));
  ASSERT_NE(kvAllKeys(h, &count), nullptr);
  // Seven keys were set (b, i, u, l, ul, f, d) and "i" was removed, which leaves six.
  EXPECT_EQ(count, 6u);
}

TEST_F(KvApi, NullKeyDoesNotTouchTheStore) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  // Data file and .crc file are compared together, so a change to either one shows. The null key
  // has to be refused before anything is written.
  const std::string before = nr::test::readFile(root + "/s") + nr::test::readFile(root + "/s.crc");
  EXPECT_EQ(kvSetBool(h, nullptr, true), KvNoKey);
  EXPECT_EQ(kvSetBytes(h, nullptr, "x", 1), KvNoKey);
  EXPECT_EQ(nr::test::readFile(root + "/s") + nr::test::readFile(root + "/s.crc"), before);
}

TEST_F(KvApi, ByteRunsCopyUpToTheCapacity) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  // Zero bytes inside the run show that the length comes from the size argument and not from a
  // terminator.
  const char value[] = {'a', 0, 'b', 0, 'c'};
  ASSERT_EQ(kvSetBytes(h, "k", value, sizeof value), KvOk);
  size_t size = 0;
  ASSERT_EQ(kvGetValueSize(h, "k", &size), KvOk);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(kvGetValueSize(h, "k", nullptr), KvNoOutput);
  EXPECT_EQ(kvGetValueSize(h, "none", &size), KvNoKey);

  char out[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  size_t copied = 0;
  // Three of the five bytes fit. kvGetBytes() still answers KvOk, so only the copied count tells
  // how much arrived; the '#' at index 3 proves that nothing was written past the capacity.
  EXPECT_EQ(kvGetBytes(h, "k", out, 3, &copied), KvOk);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(std::string(out, 4), std::string("a\0b#", 4));
  EXPECT_EQ(kvGetBytes(h, "k", out, sizeof out, nullptr), KvOk);
  EXPECT_EQ(std::memcmp(out, value, 5), 0);
  EXPECT_EQ(kvGetBytes(h, "none", out, sizeof out, &copied), KvNoKey);
  // A null destination is accepted when the capacity is 0, since nothing is copied. With a
  // capacity of 4 the same null is an error.
  EXPECT_EQ(kvGetBytes(h, "k", nullptr, 0, &copied), KvOk);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(kvGetBytes(h, "k", nullptr, 4, &copied), KvNoOutput);

  // An empty run is a stored value.
  ASSERT_EQ(kvSetBytes(h, "empty", nullptr, 0), KvOk);
  EXPECT_TRUE(kvContains(h, "empty"));
  EXPECT_EQ(kvGetValueSize(h, "empty", &size), KvOk);
  EXPECT_EQ(size, 0u);
}

// One look-up gives the length and the bytes: a read into room taken for
// an earlier, shorter value says that it was cut and how much it needs.
TEST_F(KvApi, ReadBytesReportsTheLengthItNeeded) {
  KvHandle h = kvOpen("s", nullptr, nullptr, true);
  const std::string longer(300, 'L');
  ASSERT_EQ(kvSetBytes(h, "k", "short", 5), KvOk);
  size_t size = 0;
  ASSERT_EQ(kvGetValueSize(h, "k", &size), KvOk);
  ASSERT_EQ(kvSetBytes(h, "k", longer.data(), longer.size()), KvOk);  // a writer in between
  // Room for the old five-byte value, while the store now holds 300 bytes.
  std::string out(size, '#');
  size_t length = 0;
  // Unlike kvGetBytes(), a cut read has its own code. The five bytes that fit are still copied,
  // and length gives the full 300, which the second attempt uses to size its buffer.
  EXPECT_EQ(kvReadBytes(h, "k", &out[0], out.size(), &length), KvTooSmall);
  EXPECT_EQ(length, longer.size());
  EXPECT_EQ(out, longer.substr(0, 5));
  out.assign(length, '#');
  EXPECT_EQ(kvReadBytes(h, "k", &out[0], out.size(), &length), KvOk);
  EXPECT_EQ(out, longer);

  // A length of 99 means the output was left alone, as for a missing key or a null destination
  // with room claimed. A null destination with capacity 0 works as a size query: 300 with
  // KvTooSmall for "k", 0 with KvOk for the empty value.
  struct Case {
    const char* key;
    size_t capacity;
    bool nullDst;
    int32_t code;
    size_t length;
  } cases[] = {
      {"k", 400, false, KvOk, 300},         {"k", 299, false, KvTooSmall, 300},
      {"k", 0, true, KvTooSmall, 300},      {"empty", 0, true, KvOk, 0},
      {"none", 400, false, KvNoKey, 99},    {"k", 4, true, KvNoOutput, 99},
  };
  ASSERT_EQ(kvSetBytes(h, "empty", nullptr, 0), KvOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " into " + std::to_string(c.capacity));
    std::string room(c.capacity, '#');
    length = 99;
    EXPECT_EQ(kvReadBytes(h, c.key, c.nullDst ? nullptr : &room[0], c.capacity, &length), c.code);
    EXPECT_EQ(length, c.length);
  }
  // The length is a required output here, whereas kvGetBytes() accepts null for its copied count.
  EXPECT_EQ(kvReadBytes(h, "k", &out[0], out.size(), nullptr), KvNoOutput);
  EXPECT_EQ(kvReadBytes(nullptr, "k", &out[0], out.size(), &length), KvBadHandle);
  kvClose(h);
}

TEST_F(KvApi, AllKeysBelongToTheCallingThread) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  ASSERT_EQ(kvSetInt32(h, "a", 1), KvOk);
  ASSERT_EQ(kvSetInt32(h, "b", 2), KvOk);
  size_t count = 0;
  const char* const* keys = kvAllKeys(h, &count);
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(count, 2u);
  // Copies the strings, so the original pointers can be read again later and compared with what
  // they showed now.
  std::vector<std::string> mine(keys, keys + count);
  // The second thread adds "c" and lists three keys. If both threads shared one list, this call
  // would overwrite or free the strings that keys still points to.
  std::thread other([h] {
    ASSERT_EQ(kvSetInt32(h, "c", 3), KvOk);
    size_t n = 0;
    EXPECT_NE(kvAllKeys(h, &n), nullptr);
    EXPECT_EQ(n, 3u);
  });
  other.join();
  // This thread's list is untouched by the other thread's call.
  EXPECT_EQ(std::vector<std::string>(keys, keys + count), mine);
  // Without a place for the count the list is refused, although the store has keys.
  EXPECT_EQ(kvAllKeys(h, nullptr), nullptr);
}

TEST_F(KvApi, ClearAllAndDropLoadedState) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  ASSERT_EQ(kvSetInt32(h, "a", 1), KvOk);
  // Makes the next query load the store from its file again, so "a" must have reached the file.
  kvDropLoadedState(h);
  EXPECT_TRUE(kvContains(h, "a"));
  kvClearAll(h);
  EXPECT_FALSE(kvContains(h, "a"));
  size_t count = 0;
  EXPECT_EQ(kvAllKeys(h, &count), nullptr);
}

TEST_F(KvApi, UninitialiseUnregistersEveryHandle) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  ASSERT_EQ(kvSetInt32(h, "a", 1), KvOk);
  kvUninitialize();
  // The handle was never closed, yet shutting the engine down invalidates it. Several setters, a
  // getter and the other queries are tried with it.
  EXPECT_EQ(kvSetInt32(h, "a", 2), KvBadHandle);
  EXPECT_EQ(kvSetBool(h, "a", true), KvBadHandle);
  EXPECT_EQ(kvSetBytes(h, "a", "x", 1), KvBadHandle);
  EXPECT_EQ(kvSetDouble(h, "a", 1), KvBadHandle);
  int32_t out = 0;
  EXPECT_EQ(kvGetInt32(h, "a", &out, 0), KvBadHandle);
  EXPECT_FALSE(kvContains(h, "a"));
  EXPECT_EQ(kvStoreId(h), nullptr);
  // The engine opens again after a new initialisation, with the data kept.
  ASSERT_TRUE(kvInitialize(root.c_str(), 4, nullptr));
  KvHandle again = kvOpen("s", nullptr, nullptr, false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(kvGetInt32(again, "a", &out, 0), KvOk);
  // Still 1: the refused write of 2 left no trace in the file.
  EXPECT_EQ(out, 1);
}

// Four threads keep using one handle while it is closed, opened again and torn down with the
// engine. The test passes if no call crashes or hangs and each checked code is an expected one.
TEST_F(KvApi, CloseAndUninitialiseWaitForCallsInFlight) {
  KvHandle h = kvOpen("s", nullptr, nullptr, false);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "k" + std::to_string(t);
      int32_t value = 0;
      for (int i = 0; !stop; ++i) {
        const int32_t set = kvSetInt32(h, key.c_str(), i);
        const int32_t get = kvGetInt32(h, key.c_str(), &value, 0);
        // The text replaces the integer under the same key, so the value keeps changing its size
        // as well as its content.
        std::string text(64, char('a' + t));
        kvSetBytes(h, key.c_str(), text.data(), text.size());
        size_t n = 0;
        kvAllKeys(h, &n);
        // Success and KvBadHandle are both right, depending on where the close falls. The set and
        // the get are separate calls, so the handle can vanish between them.
        if ((set != KvOk && set != KvBadHandle) || (get != KvOk && get != KvNoKey && get != KvBadHandle)) ++odd;
        ++calls;
      }
    });
  }
  while (calls < 200) std::this_thread::yield();
  // There was one open, so this close unregisters the handle. The 200 calls awaited before it make
  // sure that the threads are already at work.
  kvClose(h);
  // Waiting for 200 more calls shows that calls on the closed handle return instead of blocking.
  const int afterClose = calls;
  while (calls < afterClose + 200) std::this_thread::yield();
  // Reopened and torn down again while the threads keep calling.
  ASSERT_NE(kvOpen("s", nullptr, nullptr, false), nullptr);
  // The threads are stopped only after this returns, so the shutdown really overlaps with their
  // calls.
  kvUninitialize();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(odd, 0);
}

}  // namespace
