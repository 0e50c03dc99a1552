/*
 * Runs the store engine against real files and compares the bytes on disk, the values read back
 * and the lines it logs with what the layout requires. The StoreEngine fixture gives each test a
 * fresh root and starts the engine with collect() as its log callback, which fills g_errors and
 * g_lines. Tests write through a MapStore, read or patch the data file and its ".crc" meta file
 * directly, then reopen through close() or restartEngine() so that the next load comes from the
 * files. Later tests start helper processes on the same root to check locking, reloads and killed
 * writers.
 */
#include "Core/Checksum.h"
#include "Core/MapStore.h"

#include <unistd.h>
#include <zlib.h>

#include <QProcess>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "nrtest/TempEnv.h"

using namespace mapstore;

namespace {

// Lines at error level or above, as "function: message". The vector is global because the engine
// takes a plain function as its log callback, which can carry no state of its own.
std::vector<std::string> g_errors;

struct LogLine {
  int level;
  std::string function;
  std::string message;
};
// Holds lines of every level, errors included. It is emptied in SetUp() and not by
// restartEngine(), so counts taken with logged() add up over a whole test.
std::vector<LogLine> g_lines;

// The engine's log callback. The source file and line are ignored, and the texts are copied into
// strings, so nothing here depends on the caller's buffers after the return.
void collect(int level, const char*, int, const char* function, const char* message) {
  if (level >= kLogError) g_errors.push_back(std::string(function) + ": " + message);
  g_lines.push_back({level, function, message});
}

// How many lines of `function` begin with `prefix`.
size_t logged(const std::string& function, const std::string& prefix) {
  size_t n = 0;
  for (const LogLine& line : g_lines) {
    // compare() looks at no more than prefix.size() characters from the start; a message shorter
    // than the prefix compares unequal instead of failing.
    if (line.function == function && line.message.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

ByteBuffer bytes(const std::string& text) { return ByteBuffer(text.data(), text.size()); }

// Takes the length from the buffer, so zero bytes survive. For a string value the result still
// begins with its length prefix: tests compare it with field(), whose single prefix byte holds for
// lengths up to 127, or drop two bytes with substr(2) for longer values.
std::string text(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// The stored field of a string value: its length prefix, then the bytes.
std::string field(const std::string& value) { return std::string(1, char(value.size())) + value; }

std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xff held in a signed char would give a negative
  // index into digits.
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Low byte first, as the numbers stand in both files: le32(10) gives 0a 00 00 00.
std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}

// Calls zlib's function by its global name, so the expected checksums do not come from the
// engine's own code.
uint32_t zcrc(const std::string& data) {
  return uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

void patchFile(const std::string& path, size_t offset, const std::string& data) {
  // Opening for both reading and writing keeps the rest of the file and does not create a missing
  // one. The stream is closed on return, so the patch is in the file before the next open of the
  // store.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  file.write(data.data(), std::streamsize(data.size()));
}

// Fixture with one root folder per test. MapStore pointers obtained from openStore() belong to the
// engine and end with close() or shutdownAll(), so tests fetch them again afterwards.
class StoreEngine : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    root = env.path("kv");
    // Both logs are emptied before the engine starts, so that no line of an earlier test is
    // counted. The info level is needed because many tests count info lines.
    g_errors.clear();
    g_lines.clear();
    MapStore::initEngine(root, kLogInfo, collect);
  }
  // Every store is flushed and closed; the next opens load from the files.
  void restartEngine() {
    // Pointers to stores opened before this call are no longer valid. The collected log lines
    // stay.
    MapStore::shutdownAll();
    MapStore::initEngine(root, kLogInfo, collect);
  }
  void TearDown() override {
    // The stores are closed before the base class takes down the environment their files lie in.
    MapStore::shutdownAll();
    nr::test::TempEnvTest::TearDown();
  }
  std::string root;
};

// Pins the file layout byte by byte. The first write lays down a placeholder and the record and
// raises the sequence to 1; the second adds bytes behind them and leaves the sequence and the
// confirmed size and checksum alone.
TEST_F(StoreEngine, FirstSetWritesPlaceholderThenRecordAndSecondSetOnlyAppends) {
  MapStore* store = MapStore::openStore("settings", kSingleProcess);
  ASSERT_NE(store, nullptr);
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::string data = nr::test::readFile(root + "/settings");
  std::string meta = nr::test::readFile(root + "/settings.crc");
  ASSERT_EQ(data.size(), page);
  ASSERT_EQ(meta.size(), page);
  // A new store: version 4, nothing else.
  EXPECT_EQ(hex(meta.substr(0, 12)), "000000000400000000000000");

  ASSERT_TRUE(store->putValue(bytes("ab"), "k", true));
  data = nr::test::readFile(root + "/settings");
  meta = nr::test::readFile(root + "/settings.crc");
  // The size word 0a counts what follows it: 4 placeholder bytes, then 01 6b (key length and "k"),
  // 03 (length of the value field) and 02 61 62 (length prefix and "ab"), 4 + 2 + 1 + 3 = 10.
  EXPECT_EQ(hex(data.substr(0, 14)), "0a000000ffffff07016b03026162");
  // The literal is split before "ab" because a and b are hexadecimal digits and would otherwise be
  // read as part of the \x02 escape.
  const std::string area = std::string("\xff\xff\xff\x07\x01k\x03\x02" "ab", 10);
  // Meta fields in order: checksum of the area at 0, version at 4, sequence at 8, a 16-byte vector
  // at 12, used size at 28, then the last confirmed size at 32 and its checksum at 36. The
  // confirmed state is the placeholder alone, 4 bytes.
  const std::string expected = le32(zcrc(area)) + le32(4) + le32(1) + std::string(16, '\0') + le32(10) + le32(4) +
                               le32(zcrc(area.substr(0, 4)));
  EXPECT_EQ(hex(meta.substr(0, 40)), hex(expected));
  EXPECT_EQ(meta.substr(40), std::string(meta.size() - 40, '\0'));

  ASSERT_TRUE(store->putValue(bytes("cd"), "k2", true));
  data = nr::test::readFile(root + "/settings");
  meta = nr::test::readFile(root + "/settings.crc");
  const std::string area2 = area + std::string("\x02k2\x03\x02" "cd", 7);
  // The new record takes 1 + 2 + 1 + 3 = 7 bytes, so the used size is 17. The two zero bytes
  // compared after it show that nothing was written past the record.
  EXPECT_EQ(hex(data.substr(0, 4 + 17 + 2)), hex(le32(17) + area2 + std::string(2, '\0')));
  // Sequence 1 and confirmed size 4 are unchanged, which is what marks this write as an append;
  // the checksum and the used size cover all 17 bytes.
  EXPECT_EQ(hex(meta.substr(0, 40)), hex(le32(zcrc(area2)) + le32(4) + le32(1) + std::string(16, '\0') + le32(17) +
                                         le32(4) + le32(zcrc(area.substr(0, 4)))));
}

TEST_F(StoreEngine, IdsNameFilesAndHashedIdsFolder) {
  struct Case {
    // The id with a zero byte is built with an explicit length of 3; without it the string would
    // end at "x" and be an ordinary name.
    std::string id;
    bool hashed;
  } cases[] = {{"settings", false}, {"usersettings.dat", false}, {"a\\b", true}, {"a/b", true}, {"c:d", true},
               {"*", true},         {"?", true},                 {"\"", true},   {"<", true},   {">", true},
               {"|", true},         {std::string("x\0y", 3), true}};
  for (const Case& c : cases) {
    MapStore* store = MapStore::openStore(c.id, kSingleProcess);
    ASSERT_NE(store, nullptr) << c.id;
    // An id with one of the listed special characters is stored under the MD5 text of the whole id
    // in its own folder; others are used as the file name unchanged.
    const std::string path = c.hashed ? root + "/hashed-ids/" + md5Text(c.id) : root + "/" + c.id;
    EXPECT_EQ(store->dataPath(), path);
    EXPECT_EQ(store->metaPath(), path + ".crc");
    EXPECT_TRUE(fileExists(path)) << path;
    EXPECT_TRUE(fileExists(path + ".crc")) << path;
  }
}

TEST_F(StoreEngine, OneInstancePerStoreWhateverTheRootSpelling) {
  MapStore* first = MapStore::openStore("s", kSingleProcess);
  // Goes up from root and back into its last folder, "kv", so it names the same place in other
  // words. The engine must compare the resolved paths, or two instances would map one file.
  const Path other = root + "/../kv/./";
  EXPECT_EQ(MapStore::openStore("s", kSingleProcess, nullptr, &other), first);
  const Path elsewhere = env.path("other");
  MapStore* second = MapStore::openStore("s", kSingleProcess, nullptr, &elsewhere);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  const Path elsewhere2 = env.path("other") + "//";
  EXPECT_EQ(MapStore::openStore("s", kSingleProcess, nullptr, &elsewhere2), second);
  // The paths keep the spelling without the trailing slashes that the first open used, though the
  // store was asked for again with them.
  EXPECT_EQ(second->dataPath(), elsewhere + "/s");
  EXPECT_EQ(MapStore::openStore("", kSingleProcess), nullptr);
}

TEST_F(StoreEngine, SecondOpenWithOtherKeyIsRefusedWithError) {
  const std::string key = "secret";
  const std::string otherKey = "other";
  MapStore* plain = MapStore::openStore("p", kSingleProcess);
  // The store is open without a key, so asking for it with one gets null instead of an instance
  // that would read the files differently.
  EXPECT_EQ(MapStore::openStore("p", kSingleProcess, &key), nullptr);
  // An ASSERT, because back() on an empty vector in the next check would be undefined.
  ASSERT_FALSE(g_errors.empty());
  EXPECT_NE(g_errors.back().find("another cipher key"), std::string::npos);
  // Emptied so that the count below covers just the message about the other mode.
  g_errors.clear();
  EXPECT_EQ(MapStore::openStore("p", kMultiProcess), plain);  // other mode: handed out, logged
  EXPECT_EQ(g_errors.size(), 1u);
}

TEST_F(StoreEngine, ValuesSurviveReloadAndRemovalsToo) {
  MapStore* store = MapStore::openStore("r", kSingleProcess);
  ASSERT_TRUE(store->putValue(bytes("one"), "a", true));
  ASSERT_TRUE(store->putValue(bytes("two"), "b", true));
  ASSERT_TRUE(store->putValue(bytes("three"), "a", true));
  ASSERT_TRUE(store->removeValue("b"));
  // Removing a key that is already gone reports false, as do an empty key and, without the length
  // prefix, an empty value. None of the three may leave a trace in the file that the reload would
  // show.
  EXPECT_FALSE(store->removeValue("b"));
  EXPECT_FALSE(store->putValue(bytes("x"), "", true));
  EXPECT_FALSE(store->putValue(ByteBuffer(), "k", false));
  restartEngine();
  store = MapStore::openStore("r", kSingleProcess);
  // The later of the two records for "a" wins on load, and the removal of "b" holds, which leaves
  // a count of 1.
  EXPECT_EQ(text(store->valueCopy("a")), field("three"));
  EXPECT_FALSE(store->containsKey("b"));
  EXPECT_EQ(store->count(), 1u);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(StoreEngine, GrowthKeepsEveryValueAndCompactionZeroesTheTail) {
  MapStore* store = MapStore::openStore("g", kSingleProcess);
  const std::string big(1000, 'v');
  // Forty values of a little over 1000 bytes need more than 40,000 bytes; 8 pages of 4096 are
  // 32,768, so the file has to grow several times on the way.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->putValue(bytes(big + std::to_string(i)), "key" + std::to_string(i), true));
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(nr::test::readFile(root + "/g").size(), 8 * page);
  // Overwrite everything with short values, then compact: nothing of the
  // long values stays in the file.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->putValue(bytes("s"), "key" + std::to_string(i), true));
  ASSERT_TRUE(store->compactAll());
  const std::string data = nr::test::readFile(root + "/g");
  // Sixteen equal bytes are enough to find even a fragment of an old value in the tail.
  EXPECT_EQ(data.find(big.substr(0, 16)), std::string::npos);
  restartEngine();
  store = MapStore::openStore("g", kSingleProcess);
  EXPECT_EQ(store->count(), 40u);
  EXPECT_EQ(text(store->valueCopy("key39")), field("s"));
}

TEST_F(StoreEngine, ClearLeavesOnePageOfZerosAndFreshIv) {
  MapStore* store = MapStore::openStore("c", kSingleProcess);
  store->clearAll();  // a new store: nothing to do
  // The sequence at offset 8 is still 0, so clearing a store that was never written leaves the
  // meta record's sequence alone.
  EXPECT_EQ(nr::test::readFile(root + "/c.crc").substr(8, 4), le32(0));
  std::vector<std::string> ivs;
  for (int round = 0; round < 2; ++round) {
    // About 9000 bytes, more than a 4096-byte page, so the clearing has to shorten the file as
    // well as zero it.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->putValue(bytes(std::string(900, 'q')), "k" + std::to_string(i), true));
    store->clearAll();
    const std::string data = nr::test::readFile(root + "/c");
    // The whole file is zero, the leading size word included, and so is the used size in the meta
    // record.
    EXPECT_EQ(data, std::string(data.size(), '\0'));
    EXPECT_EQ(data.size(), size_t(::sysconf(_SC_PAGESIZE)));
    const std::string meta = nr::test::readFile(root + "/c.crc");
    EXPECT_EQ(meta.substr(28, 4), le32(0));
    // The 16 bytes at offset 12 are the vector. It is renewed by a clearing even though this store
    // has no key.
    ivs.push_back(meta.substr(12, 16));
    EXPECT_NE(ivs.back(), std::string(16, '\0'));
    EXPECT_EQ(store->count(), 0u);
  }
  // Two clearings within one second still get different vectors.
  EXPECT_NE(ivs[0], ivs[1]);
}

TEST_F(StoreEngine, DamagedByteIsCopiedAsideAndReadableRecordsKept) {
  // One change to a closed pair. With a used size of 22, offset 3 is the top byte of the leading
  // size and meta offset 31 the top byte of the meta size, so 7f there makes a number far past the
  // file's end.
  struct Patch {
    bool meta;  // in the meta file, else in the data file
    size_t offset;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    bool fixCrc;  // the meta crc is made to match the damaged data area
    // Keys that must be readable after the damage. Their values are not compared, since the "value
    // byte" case alters one: "xy" becomes "xQ" and is still a whole record.
    std::vector<std::string> kept;
    bool copied;
  };
  // Data area at file offset 4: placeholder ff ff ff 07, then "a"="xy" at
  // 8, "b"="zw" at 14 and "c"="uv" at 20. Only the placeholder was
  // confirmed by a sequence increase.
  const Case cases[] = {
      // Nothing confirmed checks out: every readable record is kept.
      {"placeholder byte", {{false, 7, "\x06"}}, false, {"a", "b", "c"}, true},
      {"placeholder and length prefix", {{false, 7, "\x06"}, {false, 14, "\x7f"}}, false, {"a"}, true},
      // The checksum holds but a record cannot be read.
      {"undecodable record", {{false, 14, "\x7f"}}, true, {"a"}, true},
      // The confirmed state checks out; the whole records after it up to
      // the recorded size are kept too, and the damaged pair is copied.
      {"value byte", {{false, 13, "Q"}}, false, {"a", "b", "c"}, true},
      // No size in the file can be trusted: the whole records from the start.
      {"both sizes past the end", {{false, 3, "\x7f"}, {true, 31, "\x7f"}}, false, {"a", "b", "c"}, true},
      // The leading size still checks out: nothing is lost, nothing copied.
      {"meta size past the end", {{true, 31, "\x7f"}}, false, {"a", "b", "c"}, false},
      {"meta size short", {{true, 28, "\x0a"}}, false, {"a", "b", "c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case gives each one a store of its own; c must stay a reference into the
    // array for the subtraction to work.
    const std::string id = std::string("d") + std::to_string(&c - cases);
    MapStore* store = MapStore::openStore(id, kSingleProcess);
    ASSERT_TRUE(store->putValue(bytes("xy"), "a", true));
    ASSERT_TRUE(store->putValue(bytes("zw"), "b", true));
    ASSERT_TRUE(store->putValue(bytes("uv"), "c", true));
    MapStore::close(store);
    const std::string path = root + "/" + id;
    const std::string metaBefore = nr::test::readFile(path + ".crc");
    for (const Patch& patch : c.patches) patchFile(patch.meta ? path + ".crc" : path, patch.offset, patch.bytes);
    // The area is 4 + 3 * 6 = 22 bytes from offset 4. With its checksum made to match, the load
    // gets past that check and must notice the bad record while decoding: a key length of 7f, 127,
    // reaches past the area.
    if (c.fixCrc) patchFile(path + ".crc", 0, le32(zcrc(nr::test::readFile(path).substr(4, 22))));
    // Read before the store is opened again, because the open repairs the file.
    const std::string damaged = nr::test::readFile(path);
    store = MapStore::openStore(id, kSingleProcess);
    ASSERT_NE(store, nullptr);
    for (const std::string& key : c.kept) EXPECT_TRUE(store->containsKey(key)) << key;
    EXPECT_EQ(store->count(), c.kept.size());
    // The damaged pair is kept beside the store.
    std::vector<std::string> copies;
    listFolder(root, kWalkFiles, [&](const Path& p, WalkType) {
      if (p.find(id + ".corrupt-") != std::string::npos) copies.push_back(p);
    });
    if (!c.copied) {
      EXPECT_TRUE(copies.empty());
      MapStore::close(store);
      continue;
    }
    ASSERT_EQ(copies.size(), 2u);
    // The listing order is not relied on: the copy of the meta file has ".crc" at the end, so the
    // shorter path is the data file.
    const std::string copy = copies[0].size() < copies[1].size() ? copies[0] : copies[1];
    EXPECT_EQ(nr::test::readFile(copy), damaged);
    // Only the length is compared, because some cases have changed the meta bytes since metaBefore
    // was read.
    EXPECT_EQ(nr::test::readFile(copy + ".crc").size(), metaBefore.size());
    MapStore::close(store);
    // The second open must find the same records in what the recovery wrote.
    store = MapStore::openStore(id, kSingleProcess);
    EXPECT_EQ(store->count(), c.kept.size());
  }
}

TEST_F(StoreEngine, LastConfirmedStateThenWholeRecordsUpToTheRecordedSize) {
  MapStore* store = MapStore::openStore("l", kSingleProcess);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->putValue(bytes("v"), "k" + std::to_string(i), true));
  ASSERT_TRUE(store->compactAll());  // confirms all three
  ASSERT_TRUE(store->putValue(bytes("late"), "z", true));
  // Taken after "z" and before the ghost record, so it marks the recorded size that the patches
  // below go back to.
  const size_t used = store->actualSize();
  // A record left in the free space past the recorded size.
  ASSERT_TRUE(store->putValue(bytes("ghost"), "g", true));
  MapStore::close(store);
  // The area starts at offset 4, so this is the last byte of "late", which becomes "latX". Both
  // size fields are then set back to `used`, while the stored checksum still covers the ghost
  // record; no size checks out and the load falls back to the confirmed state.
  patchFile(root + "/l", 4 + used - 1, "X");
  patchFile(root + "/l.crc", 28, le32(uint32_t(used)));
  patchFile(root + "/l", 0, le32(uint32_t(used)));
  store = MapStore::openStore("l", kSingleProcess);
  // Three records from the confirmed state and "z" after it. "g" is whole in the file but lies
  // past the recorded size, so it must stay out.
  EXPECT_EQ(store->count(), 4u);
  EXPECT_EQ(text(store->valueCopy("z")), field("latX"));
  EXPECT_FALSE(store->containsKey("g"));
  // The recovery was written back as a new confirmed state.
  restartEngine();
  store = MapStore::openStore("l", kSingleProcess);
  EXPECT_EQ(store->count(), 4u);
  EXPECT_TRUE(MapStore::storeFilesMatch("l"));
}

// ---- enciphered stores ----

// Decodes the data area of a store file after deciphering it with `key`
// from the IV in its meta file; the placeholder must be the usual one.
PlainMap decipheredRecords(const std::string& path, const std::string& key, std::string* area) {
  const std::string data = nr::test::readFile(path);
  const std::string meta = nr::test::readFile(path + ".crc");
  uint32_t used = 0;
  // The used size comes from the meta file, not from the leading word. The area begins after that
  // word, which is not enciphered.
  std::memcpy(&used, meta.data() + 28, 4);
  *area = data.substr(4, used);
  if (!key.empty()) {
    // The cipher starts from the vector at meta offset 12 and runs over the area from its first
    // byte, in place. An empty key means the bytes are already plain.
    AesCfbCipher cipher(key.data(), key.size(), meta.data() + 12, 16);
    cipher.decrypt(area->data(), &(*area)[0], area->size());
  }
  PlainMap map;
  // The entries hold offsets into *area, so a caller that looks up a value has to use the same
  // string.
  EXPECT_TRUE(MiniCoder::decodeIntoMap(reinterpret_cast<const uint8_t*>(area->data()), area->size(), map, false));
  return map;
}

// What one map holds that the other does not, "" when they are equal.
std::string difference(const std::map<std::string, std::string>& found,
                       const std::map<std::string, std::string>& expected) {
  std::string out;
  // This pass finds extra and changed entries; the one below finds missing ones. The text names
  // the keys, which a plain comparison of two maps of 200 entries would not make easy to spot.
  for (const auto& kv : found) {
    auto it = expected.find(kv.first);
    if (it == expected.end()) out += " extra " + kv.first + "=" + hex(kv.second);
    else if (it->second != kv.second) out += " changed " + kv.first + "=" + hex(kv.second);
  }
  for (const auto& kv : expected) {
    if (!found.count(kv.first)) out += " missing " + kv.first;
  }
  return out;
}

// A data file cut short below its recorded sizes: every record wholly
// before the cut loads (the one cut through does not), the damaged pair is
// copied aside and the recovered state is what the next open finds.
TEST_F(StoreEngine, CutDataFileLoadsEveryWholeRecordFromTheStart) {
  const size_t page = pageSize();
  struct Case {
    const char* name;
    std::string key;
    size_t cutFromEnd;  // bytes cut off the used end; 0: cut at `cutAt`
    size_t cutAt;
  };
  const Case cases[] = {
      {"in the last page", "", 50, 0},
      {"at a page boundary", "", 0, page},
      {"below the last confirmed size", "", 0, 2001},
      {"enciphered, in the last page", "cut key", 50, 0},
      {"enciphered, below the last confirmed size", "cut key", 0, 2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cut" + std::to_string(&c - cases);
    // A null pointer opens the store without enciphering; the key string itself lives in the cases
    // array.
    const std::string* key = c.key.empty() ? nullptr : &c.key;
    MapStore* store = MapStore::openStore(id, kSingleProcess, key);
    ASSERT_NE(store, nullptr);
    std::vector<std::string> values;
    for (int i = 0; i < 200; ++i) {
      // Values are 31 bytes and differ in their number, so each can be found in the area without
      // doubt. The records take 36 to 38 bytes with their keys, 7490 together.
      values.push_back("value-" + std::to_string(1000 + i) + "-" + std::string(20, 'x'));
      ASSERT_TRUE(store->setString(values.back(), "k" + std::to_string(i)));
    }
    const size_t used = store->actualSize();
    MapStore::close(store);
    const std::string path = root + "/" + id;
    ASSERT_GT(nr::test::readFile(path).size(), page);
    std::string area;
    decipheredRecords(path, c.key, &area);
    // Counted from the start of the file, size word included. With 7494 bytes used, a cut of 50
    // from the end falls at 4 + 7494 - 50 = 7448: it takes the last record whole and runs through
    // the one before, as two records are at least 72 bytes.
    const size_t cut = c.cutFromEnd ? 4 + used - c.cutFromEnd : c.cutAt;
    std::map<std::string, std::string> whole;
    for (int i = 0; i < 200; ++i) {
      // Positions are looked up in the deciphered area, because a growth on the way lays the
      // records out anew. A value ends its record, so the record is whole when the value ends at
      // or before the cut.
      const size_t at = area.find(values[i]);
      ASSERT_NE(at, std::string::npos);
      if (4 + at + values[i].size() <= cut) whole["k" + std::to_string(i)] = values[i];
    }
    // Guards the test itself: the cut must leave some records and lose some.
    ASSERT_GT(whole.size(), 10u);
    ASSERT_LT(whole.size(), 200u);
    const std::string damaged = nr::test::readFile(path).substr(0, cut);
    ASSERT_EQ(::truncate(path.c_str(), off_t(cut)), 0);

    store = MapStore::openStore(id, kSingleProcess, key);
    ASSERT_NE(store, nullptr);
    std::map<std::string, std::string> found;
    for (const std::string& k : store->listKeys()) store->getString(k, found[k]);
    EXPECT_EQ(difference(found, whole), "");
    MapStore::close(store);
    std::vector<std::string> copies;
    listFolder(root, kWalkFiles, [&](const Path& p, WalkType) {
      if (p.find(id + ".corrupt-") != std::string::npos && p.find(".crc") == std::string::npos) copies.push_back(p);
    });
    ASSERT_EQ(copies.size(), 1u);
    // Just the bytes up to the cut are compared; the copy may be longer.
    EXPECT_EQ(nr::test::readFile(copies[0]).substr(0, cut), damaged);
    // Written back: the next open loads the same without a check failing.
    restartEngine();
    // The recovery may log errors of its own; from here on just those of the reopen count.
    g_errors.clear();
    store = MapStore::openStore(id, kSingleProcess, key);
    found.clear();
    for (const std::string& k : store->listKeys()) store->getString(k, found[k]);
    EXPECT_EQ(difference(found, whole), "");
    // front() is evaluated only if the check fails, and then the vector is not empty.
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
    MapStore::close(store);
  }
}

TEST_F(StoreEngine, GrowthDoublesTheFileWithRoomForMoreRecords) {
  if (pageSize() != 4096) GTEST_SKIP() << "laid out for 4096-byte pages";
  MapStore* store = MapStore::openStore("grow", kSingleProcess);
  // Ten records of 2996 bytes in all (3000 with the placeholder) ...
  for (int i = 0; i < 10; ++i) {
    // A record is 1 + 2 for the key, 2 for the field length, 2 for the length prefix and the text:
    // 300 bytes with 293, and 296 with 289. Nine of the first and one of the second make 2996.
    ASSERT_TRUE(store->putValue(bytes(std::string(i == 9 ? 289 : 293, 'g')), "k" + std::to_string(i), true));
  }
  // ... and dead records until less than 200 bytes are left.
  ASSERT_TRUE(store->putValue(bytes(std::string(894, 'z')), "z", true));
  // The record of "z" takes 900 bytes and its removal appends 3 more, which gives 3000 + 900 + 3 =
  // 3903. With the size word, 4096 - 3907 = 189 bytes are free.
  ASSERT_TRUE(store->removeValue("z"));
  EXPECT_EQ(store->actualSize(), 3903u);
  EXPECT_EQ(logged("growAndCompact", "grow: grow"), 0u);
  // A 200-byte record: need 3204, average 320, reserve 2560.
  ASSERT_TRUE(store->putValue(bytes(std::string(194, 'n')), "n", true));
  // 3204 plus a reserve of 2560 is 5764, too much for 4096 bytes and within 8192, so one doubling
  // is enough.
  EXPECT_EQ(logged("growAndCompact", "grow: grow 4096 to 8192 (need 200, reserve 2560)"), 1u);
  EXPECT_EQ(nr::test::readFile(root + "/grow").size(), 8192u);
  // The write-back dropped the dead records before the append and
  // confirmed what it laid out.
  EXPECT_EQ(store->actualSize(), 3200u);
  const std::string meta = nr::test::readFile(root + "/grow.crc");
  // The first write made sequence 1 and the growth 2. The confirmed size is 3000 and not 3200,
  // because the new record was appended after the write-back.
  EXPECT_EQ(meta.substr(8, 4), le32(2));
  EXPECT_EQ(meta.substr(32, 4), le32(3000));
  const uint32_t laidOut = zcrc(nr::test::readFile(root + "/grow").substr(4, 3000));
  EXPECT_EQ(meta.substr(36, 4), le32(laidOut));
  EXPECT_EQ(logged("writeUsedSize", "grow: sequence 2, crc " + std::to_string(laidOut) + ", used 3000"), 1u);
  restartEngine();
  store = MapStore::openStore("grow", kSingleProcess);
  EXPECT_EQ(store->count(), 11u);
  EXPECT_EQ(text(store->valueCopy("n")).substr(2), std::string(194, 'n'));
}

TEST_F(StoreEngine, TrimHalvesTheFileDownToWhatIsUsed) {
  const size_t page = pageSize();
  MapStore* store = MapStore::openStore("t", kSingleProcess);
  // A one-page store is left as it is.
  ASSERT_TRUE(store->putValue(bytes("x"), "keep", true));
  store->trim();
  // For a one-page file trim() logs that it was called and returns before either of the other two
  // lines.
  EXPECT_EQ(logged("trim", "prepare to trim t"), 1u);
  EXPECT_EQ(logged("trim", "trimming"), 0u);
  EXPECT_EQ(logged("trim", "there's no need"), 0u);
  // Grow the file well past one page, then give up nearly all of it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store->putValue(bytes(std::string(1000, 'f')), "f" + std::to_string(i), true));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store->removeValue("f" + std::to_string(i)));
  const size_t grown = nr::test::readFile(root + "/t").size();
  // The file must be large enough that a single halving could not bring it to one page.
  ASSERT_GE(grown, 16 * page);
  store->trim();
  // "keep" = "x" is the only record: 4 + 5 + 1 + 2 bytes in use.
  const std::string size = std::to_string(grown);
  EXPECT_EQ(logged("trim", "trimming t from " + size + " to " + std::to_string(page) + ", actualSize 12"), 1u);
  EXPECT_EQ(logged("trim", "finish trim t from " + size + " to " + std::to_string(page)), 1u);
  EXPECT_EQ(nr::test::readFile(root + "/t").size(), page);
  // The trimmed store takes appends and keeps them.
  ASSERT_TRUE(store->putValue(bytes("y"), "more", true));
  // A store that fills more than half its file is not cut.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(store->putValue(bytes(std::string(300, 'h')), "h" + std::to_string(i), true));
  const size_t full = nr::test::readFile(root + "/t").size();
  ASSERT_GT(full, page);
  store->trim();
  EXPECT_EQ(logged("trim", "there's no need to trim t with size " + std::to_string(full)), 1u);
  EXPECT_EQ(nr::test::readFile(root + "/t").size(), full);
  // Nothing in use: trimming clears the store.
  restartEngine();
  store = MapStore::openStore("t", kSingleProcess);
  EXPECT_EQ(text(store->valueCopy("more")), field("y"));
  // "keep", "more" and the 14 "h" records; the 64 removed ones must not come back.
  EXPECT_EQ(store->count(), 16u);
  store->clearAll();
  EXPECT_EQ(logged("clearAll", "cleaning all key-values from [t]"), 1u);
  store->trim();
  // trim() on an empty store goes through clearAll(), so its first line is logged a second time,
  // followed by the one for having nothing to clear.
  EXPECT_EQ(logged("clearAll", "cleaning all key-values from [t]"), 2u);
  EXPECT_EQ(logged("clearAll", "nothing to clear for [t]"), 1u);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(StoreEngine, ShutdownFlushesEveryStoreAndLeavesNoInstance) {
  const std::string key = "k";
  MapStore* plain = MapStore::openStore("p", kSingleProcess);
  MapStore* shared = MapStore::openStore("s", kMultiProcess, &key);
  ASSERT_TRUE(plain->putValue(bytes("one"), "a", true));
  ASSERT_TRUE(shared->putValue(bytes("two"), "b", true));
  // Destroys both instances, so plain and shared are invalid until they are assigned again below.
  MapStore::shutdownAll();
  EXPECT_EQ(logged("~MapStore", "destruct [p]"), 1u);
  EXPECT_EQ(logged("~MapStore", "destruct [s]"), 1u);
  // No store opens until the engine is set up again.
  EXPECT_EQ(MapStore::openStore("p", kSingleProcess), nullptr);
  // A refused open must not create files either.
  EXPECT_EQ(MapStore::openStore("new", kSingleProcess), nullptr);
  EXPECT_FALSE(fileExists(root + "/new"));
  // Both files hold every record.
  EXPECT_NE(nr::test::readFile(root + "/p").find("\x01" "a\x04\x03one"), std::string::npos);
  std::string area;
  // The records of the enciphered store cannot be searched for in the raw file as those of "p"
  // are, so they are decoded first.
  const PlainMap records = decipheredRecords(root + "/s", key, &area);
  EXPECT_EQ(records.count("b"), 1u);
  MapStore::initEngine(root, kLogInfo, collect);
  plain = MapStore::openStore("p", kSingleProcess);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(text(plain->valueCopy("a")), field("one"));
  shared = MapStore::openStore("s", kMultiProcess, &key);
  EXPECT_EQ(text(shared->valueCopy("b")), field("two"));
}

TEST_F(StoreEngine, MetaVersionIsUpgradedOrResetOnLoad) {
  struct Case {
    uint32_t version;
    uint64_t flags;
    uint32_t versionAfter;
    uint64_t flagsAfter;
    const char* warning;  // of readMetaRecord, or null
  };
  const Case cases[] = {
      {9, 1, 3, 0, "v0: meta version 9 unknown (flags 0x1), reset to 3"},
      {6, 0, 3, 0, "v1: meta version 6 unknown (flags 0x0), reset to 3"},
      {3, 1, 3, 0, nullptr},  // flags are not in use below version 4
      {5, 1, 5, 1, nullptr},
      {4, 0, 4, 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::string id = "v" + std::to_string(&c - cases);
    SCOPED_TRACE(id);
    MapStore* store = MapStore::openStore(id, kSingleProcess);
    ASSERT_TRUE(store->putValue(bytes("ab"), "k", true));
    MapStore::close(store);
    const std::string meta = root + "/" + id + ".crc";
    patchFile(meta, 4, le32(c.version));
    // The flags are 8 bytes at offset 104, written as a low and a high word.
    patchFile(meta, 104, le32(uint32_t(c.flags)) + le32(0));
    store = MapStore::openStore(id, kSingleProcess);
    // Read straight after the open, before any write to the store: the load itself has already put
    // the corrected version and flags in the file.
    std::string metaBytes = nr::test::readFile(meta);
    EXPECT_EQ(metaBytes.substr(4, 4), le32(c.versionAfter));
    EXPECT_EQ(metaBytes.substr(104, 8), le32(uint32_t(c.flagsAfter)) + le32(0));
    if (c.warning) {
      EXPECT_EQ(logged("readMetaRecord", c.warning), 1u);
    }
    if (c.versionAfter >= 4) {
      EXPECT_EQ(logged("readMetaRecord", "meta file [" + id + "] has flag [" + std::to_string(c.flagsAfter) + "]"), 1u);
    }
    EXPECT_EQ(text(store->valueCopy("k")), field("ab"));
    // The next write raises a version below 4 to 4; 5 stays.
    ASSERT_TRUE(store->putValue(bytes("cd"), "k2", true));
    metaBytes = nr::test::readFile(meta);
    // Version 3 becomes 4 and version 5 remains 5.
    EXPECT_EQ(metaBytes.substr(4, 4), le32(std::max<uint32_t>(c.versionAfter, 4)));
    MapStore::close(store);
  }
}

TEST_F(StoreEngine, OldMetaVersionTakesTheLeadingSize) {
  MapStore* store = MapStore::openStore("old", kSingleProcess);
  ASSERT_TRUE(store->putValue(bytes("ab"), "k", true));
  MapStore::close(store);
  // Version 2 keeps no size of its own: a stale one is not looked at.
  patchFile(root + "/old.crc", 4, le32(2));
  patchFile(root + "/old.crc", 28, le32(4));
  store = MapStore::openStore("old", kSingleProcess);
  EXPECT_EQ(text(store->valueCopy("k")), field("ab"));
  // The leading size of 10 was used. With the stale 4 from the meta record, just the placeholder
  // would have been loaded and "k" would be missing.
  EXPECT_EQ(store->actualSize(), 10u);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(StoreEngine, EncipheredValuesReadBackAndDecipherToThePlainLayout) {
  const std::string key = "0123456789abcdefEXTRA";  // only 16 bytes count
  // The texts are chosen for the size of the value field: 253 and 254 bytes plus a two-byte length
  // prefix make 255 and 256, one on each side of that step. "short" takes one prefix byte.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"short", std::string(20, 's')}, {"edge255", std::string(253, 'e')}, {"edge256", std::string(254, 'f')},
      {"long", std::string(300, 'l')}, {"other", "x"}};
  MapStore* store = MapStore::openStore("enc", kSingleProcess, &key);
  ASSERT_NE(store, nullptr);
  for (const auto& kv : values) ASSERT_TRUE(store->putValue(bytes(kv.second), kv.first, true));
  ASSERT_TRUE(store->putValue(bytes("y"), "other", true));
  // The second round has to decipher what the first one appended after its reload, so a cipher
  // stream resumed at the wrong position would show here.
  for (int round = 0; round < 2; ++round) {
    restartEngine();
    store = MapStore::openStore("enc", kSingleProcess, &key);
    EXPECT_EQ(text(store->valueCopy("short")), field(values[0].second));
    EXPECT_EQ(text(store->valueCopy("long")).substr(2), values[3].second);
    EXPECT_EQ(text(store->valueCopy("edge255")).substr(2), values[1].second);
    EXPECT_EQ(text(store->valueCopy("edge256")).substr(2), values[2].second);
    EXPECT_EQ(text(store->valueCopy("other")), field("y"));
    // An append after the reload continues the cipher stream.
    ASSERT_TRUE(store->putValue(bytes(std::string(400, char('a' + round))), "r" + std::to_string(round), true));
  }
  store->compactAll();
  std::string area;
  // Deciphering with just the first 16 bytes of the key has to work on a file written with the
  // longer one.
  const PlainMap plain = decipheredRecords(root + "/enc", key.substr(0, 16), &area);
  EXPECT_EQ(hex(area.substr(0, 4)), "ffffff07");
  // The five keys, with "other" counted once although it was written twice, and the appended "r0"
  // and "r1".
  EXPECT_EQ(plain.size(), values.size() + 2);
  const ValueRef& ref = plain.at("long");
  // The offset and the computed size lead to the value field in the area; 2 more bytes skip the
  // length prefix of a 300-byte text.
  EXPECT_EQ(area.substr(ref.offset + ref.computedSize + 2, 300), values[3].second);
}

TEST_F(StoreEngine, CipherKeyChangeToNoneAndBackKeepsEveryValue) {
  const std::string key = "first key";
  MapStore* store = MapStore::openStore("ck", kSingleProcess, &key);
  ASSERT_TRUE(store->putValue(bytes("tiny"), "a", true));
  ASSERT_TRUE(store->putValue(bytes(std::string(500, 'b')), "b", true));
  EXPECT_TRUE(store->changeCipherKey(key));  // the same key: nothing to do
  ASSERT_TRUE(store->changeCipherKey(""));
  std::string area;
  // Decoded with no key at all, so this passes only if the file now holds plain bytes.
  PlainMap plain = decipheredRecords(root + "/ck", "", &area);
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_EQ(text(store->valueCopy("a")), field("tiny"));
  ASSERT_TRUE(store->changeCipherKey("second key"));
  EXPECT_EQ(text(store->valueCopy("b")).substr(2), std::string(500, 'b'));
  // Checks the file itself; the reads through the store could still be served from what it has in
  // memory.
  plain = decipheredRecords(root + "/ck", "second key", &area);
  EXPECT_EQ(plain.size(), 2u);
  restartEngine();
  const std::string second = "second key";
  store = MapStore::openStore("ck", kSingleProcess, &second);
  EXPECT_EQ(text(store->valueCopy("a")), field("tiny"));
  EXPECT_EQ(text(store->valueCopy("b")).substr(2), std::string(500, 'b'));
}

// ---- several processes ----

class Peer {
 public:
  // Starts the helper at once and does not wait, so several of these run side by side.
  explicit Peer(const QStringList& args) {
    process_.setProgram(QString::fromStdString(nr::test::binDir() + "/kv_store_helper"));
    process_.setArguments(args);
    process_.start();
  }
  // Waits up to 20 seconds and returns the exit code, or -1 when the helper did not end in time or
  // was ended by a signal.
  int finish() {
    if (!process_.waitForFinished(20000)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  QProcess& process() { return process_; }

 private:
  QProcess process_;
};

TEST_F(StoreEngine, FourProcessesIncrementOneKey) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.emplace_back(new Peer({QString::fromStdString(root), "counter", "inc", "n", "5000"}));
  }
  // Waiting begins after all four have been started, so that they compete for the store. An
  // increment that read and wrote without holding the lock throughout would lose updates and end
  // below 4 * 5000 = 20000.
  for (auto& peer : peers) EXPECT_EQ(peer->finish(), 0);
  MapStore* store = MapStore::openStore("counter", kMultiProcess);
  EXPECT_EQ(text(store->valueCopy("n")), field("20000"));
}

TEST_F(StoreEngine, OtherProcessAppendsAndCompactionAreSeen) {
  MapStore* store = MapStore::openStore("shared", kMultiProcess);
  ASSERT_TRUE(store->putValue(bytes("mine"), "own", true));
  // The temporary lives until the end of this statement, so the other process has finished before
  // the store is read.
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "set", "x", "1"}).finish(), 0);
  EXPECT_EQ(text(store->valueCopy("x")), field("1"));
  // An append is read on its own, without a reload.
  EXPECT_EQ(logged("dropLoadedState", "drop loaded state [shared]"), 0u);
  EXPECT_EQ(logged("syncWithFiles", "[shared] oldSeq"), 0u);
  // Kept to show that the compaction moved the sequence on, which is the sign this process reads
  // to tell a rewrite from an append.
  const std::string seqBefore = nr::test::readFile(root + "/shared.crc").substr(8, 4);
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "set", "x", "2"}).finish(), 0);
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "compact"}).finish(), 0);
  EXPECT_NE(nr::test::readFile(root + "/shared.crc").substr(8, 4), seqBefore);
  EXPECT_EQ(text(store->valueCopy("x")), field("2"));
  EXPECT_EQ(text(store->valueCopy("own")), field("mine"));
  // A rewrite is seen by its sequence and loaded again in full.
  EXPECT_EQ(logged("syncWithFiles", "[shared] oldSeq 1, newSeq 2"), 1u);
  EXPECT_EQ(logged("dropLoadedState", "drop loaded state [shared]"), 1u);
  ASSERT_TRUE(store->putValue(bytes("3"), "x", true));
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "inc", "n", "2"}).finish(), 0);
  EXPECT_EQ(text(store->valueCopy("n")), field("2"));
  EXPECT_EQ(text(store->valueCopy("x")), field("3"));
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(StoreEngine, AppendThatFailsItsChecksumForcesAFullReload) {
  MapStore* store = MapStore::openStore("mm", kMultiProcess);
  ASSERT_TRUE(store->putValue(bytes("mine"), "own", true));
  // Confirms "own", which gives the recovery below a sound state to start from.
  ASSERT_TRUE(store->compactAll());
  EXPECT_EQ(Peer({QString::fromStdString(root), "mm", "set", "x", "1"}).finish(), 0);
  // Damage the last byte of the other process's record.
  const std::string meta = nr::test::readFile(root + "/mm.crc");
  uint32_t used = 0;
  std::memcpy(&used, meta.data() + 28, 4);
  // No read of the store may come between the other process's write and this patch, or the append
  // would be taken in before it is damaged.
  patchFile(root + "/mm", 4 + used - 1, "9");
  EXPECT_TRUE(store->containsKey("x"));
  EXPECT_EQ(logged("loadAppendedRecords", "appended data crc"), 1u);
  // The state confirmed by the compaction, then the whole record after it.
  EXPECT_EQ(text(store->valueCopy("own")), field("mine"));
  // The record "x" can still be decoded, so it is kept with the patched byte although the checksum
  // did not match.
  EXPECT_EQ(text(store->valueCopy("x")), field("9"));
}

TEST_F(StoreEngine, CutOrGrownFileIsReloadedBeforeItIsRead) {
  const size_t page = pageSize();
  MapStore* store = MapStore::openStore("pt", kMultiProcess);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store->putValue(bytes(std::string(1000, 'f')), "f" + std::to_string(i), true));
  ASSERT_TRUE(store->putValue(bytes("x"), "keep", true));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store->removeValue("f" + std::to_string(i)));
  ASSERT_GT(nr::test::readFile(root + "/pt").size(), 8 * page);
  // Another process cuts the file this one has mapped.
  EXPECT_EQ(Peer({QString::fromStdString(root), "pt", "trim"}).finish(), 0);
  EXPECT_EQ(nr::test::readFile(root + "/pt").size(), page);
  // The pages past the new end are still mapped here, and touching them would raise SIGBUS; the
  // change has to be noticed before the read.
  EXPECT_EQ(text(store->valueCopy("keep")), field("x"));
  EXPECT_EQ(store->count(), 1u);
  // A file whose length changed under an unchanged meta record is mapped
  // again before a write: grown, then cut below this process's mapping
  // with a record to write across the cut.
  const std::string sizes[] = {std::to_string(page), std::to_string(2 * page), std::to_string(page)};
  for (int step = 1; step <= 2; ++step) {
    ASSERT_EQ(::truncate((root + "/pt").c_str(), off_t(std::stoul(sizes[step]))), 0);
    EXPECT_EQ(text(store->valueCopy("keep")), field("x"));
    // With 4096-byte pages the value has 3996 bytes and its record 4006. After step 1 the file
    // uses 4 + 12 + 4006 = 4022 bytes, so the cut in step 2 loses no record, but the second one no
    // longer fits a single page.
    ASSERT_TRUE(store->putValue(bytes(std::string(page - 100, 'm')), "more" + std::to_string(step), true));
    EXPECT_EQ(logged("syncWithFiles", "file size has changed [pt] from " + sizes[step - 1] + " to " + sizes[step]), 1u);
    EXPECT_EQ(store->count(), size_t(1 + step));
  }
  MapStore::close(store);
  store = MapStore::openStore("pt", kMultiProcess);
  EXPECT_EQ(text(store->valueCopy("more2")).substr(2), std::string(page - 100, 'm'));
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(StoreEngine, KilledWriterLeavesEveryConfirmedRecordLoadable) {
  {
    Peer writer({QString::fromStdString(root), "killed", "hold", "a", "1"});
    // The helper's first output is the sign that its record is written; killing it earlier would
    // prove nothing.
    ASSERT_TRUE(writer.process().waitForReadyRead(10000));
    ::kill(pid_t(writer.process().processId()), SIGKILL);
    // Collects the killed process. The result is not checked, as it is -1 after a signal.
    writer.finish();
  }
  MapStore* store = MapStore::openStore("killed", kMultiProcess);
  EXPECT_EQ(text(store->valueCopy("a")), field("1"));
  MapStore::close(store);
  // Killed in the middle of a stream of appends: every record it finished
  // loads, in order.
  Peer writer({QString::fromStdString(root), "filled", "fill", "3000"});
  ASSERT_TRUE(writer.process().waitForReadyRead(10000));
  ::kill(pid_t(writer.process().processId()), SIGKILL);
  writer.finish();
  store = MapStore::openStore("filled", kMultiProcess);
  const size_t n = store->count();
  // The writer goes on after its first output until the signal arrives, so the exact number is not
  // known beforehand.
  EXPECT_GE(n, 3000u);
  // With n records in the store, finding k0 to k(n-1) with their own numbers shows that there is
  // no gap and nothing half written among them.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(text(store->valueCopy("k" + std::to_string(i))), field(std::to_string(i))) << i;
  }
}

}  // namespace
