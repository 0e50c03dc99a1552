#include "Core/Checksum.h"
#include "Core/MapStore.h"

#include <unistd.h>
#include <zlib.h>

#include <QProcess>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "nrtest/TempEnv.h"

using namespace mapstore;

namespace {

std::vector<std::string> g_errors;

void collect(int level, const char*, int, const char* function, const char* message) {
  if (level >= kLogError) g_errors.push_back(std::string(function) + ": " + message);
}

ByteBuffer bytes(const std::string& text) { return ByteBuffer(text.data(), text.size()); }

std::string text(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// The stored field of a string value: its length prefix, then the bytes.
std::string field(const std::string& value) { return std::string(1, char(value.size())) + value; }

std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}

uint32_t zcrc(const std::string& data) {
  return uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

void patchFile(const std::string& path, size_t offset, const std::string& data) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  file.write(data.data(), std::streamsize(data.size()));
}

class StoreEngine : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    root = env.path("kv");
    g_errors.clear();
    MapStore::initEngine(root, kLogInfo, collect);
  }
  void TearDown() override {
    MapStore::shutdownAll();
    nr::test::TempEnvTest::TearDown();
  }
  std::string root;
};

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
  EXPECT_EQ(hex(data.substr(0, 14)), "0a000000ffffff07016b03026162");
  const std::string area = std::string("\xff\xff\xff\x07\x01k\x03\x02" "ab", 10);
  const std::string expected = le32(zcrc(area)) + le32(4) + le32(1) + std::string(16, '\0') + le32(10) + le32(4) +
                               le32(zcrc(area.substr(0, 4)));
  EXPECT_EQ(hex(meta.substr(0, 40)), hex(expected));
  EXPECT_EQ(meta.substr(40), std::string(meta.size() - 40, '\0'));

  ASSERT_TRUE(store->putValue(bytes("cd"), "k2", true));
  data = nr::test::readFile(root + "/settings");
  meta = nr::test::readFile(root + "/settings.crc");
  const std::string area2 = area + std::string("\x02k2\x03\x02" "cd", 7);
  EXPECT_EQ(hex(data.substr(0, 4 + 17 + 2)), hex(le32(17) + area2 + std::string(2, '\0')));
  EXPECT_EQ(hex(meta.substr(0, 40)), hex(le32(zcrc(area2)) + le32(4) + le32(1) + std::string(16, '\0') + le32(17) +
                                         le32(4) + le32(zcrc(area.substr(0, 4)))));
}

TEST_F(StoreEngine, IdsNameFilesAndHashedIdsFolder) {
  struct Case {
    std::string id;
    bool hashed;
  } cases[] = {{"settings", false}, {"usersettings.dat", false}, {"a\\b", true}, {"a/b", true}, {"c:d", true},
               {"*", true},         {"?", true},                 {"\"", true},   {"<", true},   {">", true},
               {"|", true},         {std::string("x\0y", 3), true}};
  for (const Case& c : cases) {
    MapStore* store = MapStore::openStore(c.id, kSingleProcess);
    ASSERT_NE(store, nullptr) << c.id;
    const std::string path = c.hashed ? root + "/hashed-ids/" + md5Text(c.id) : root + "/" + c.id;
    EXPECT_EQ(store->dataPath(), path);
    EXPECT_EQ(store->metaPath(), path + ".crc");
    EXPECT_TRUE(fileExists(path)) << path;
    EXPECT_TRUE(fileExists(path + ".crc")) << path;
  }
}

TEST_F(StoreEngine, OneInstancePerStoreWhateverTheRootSpelling) {
  MapStore* first = MapStore::openStore("s", kSingleProcess);
  const Path other = root + "/../kv/./";
  EXPECT_EQ(MapStore::openStore("s", kSingleProcess, nullptr, &other), first);
  const Path elsewhere = env.path("other");
  MapStore* second = MapStore::openStore("s", kSingleProcess, nullptr, &elsewhere);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  const Path elsewhere2 = env.path("other") + "//";
  EXPECT_EQ(MapStore::openStore("s", kSingleProcess, nullptr, &elsewhere2), second);
  EXPECT_EQ(second->dataPath(), elsewhere + "/s");
  EXPECT_EQ(MapStore::openStore("", kSingleProcess), nullptr);
}

TEST_F(StoreEngine, SecondOpenWithOtherKeyIsRefusedWithError) {
  const std::string key = "secret";
  const std::string otherKey = "other";
  MapStore* plain = MapStore::openStore("p", kSingleProcess);
  EXPECT_EQ(MapStore::openStore("p", kSingleProcess, &key), nullptr);
  ASSERT_FALSE(g_errors.empty());
  EXPECT_NE(g_errors.back().find("another cipher key"), std::string::npos);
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
  EXPECT_FALSE(store->removeValue("b"));
  EXPECT_FALSE(store->putValue(bytes("x"), "", true));
  EXPECT_FALSE(store->putValue(ByteBuffer(), "k", false));
  MapStore::shutdownAll();
  store = MapStore::openStore("r", kSingleProcess);
  EXPECT_EQ(text(store->valueCopy("a")), field("three"));
  EXPECT_FALSE(store->containsKey("b"));
  EXPECT_EQ(store->count(), 1u);
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(StoreEngine, GrowthKeepsEveryValueAndCompactionZeroesTheTail) {
  MapStore* store = MapStore::openStore("g", kSingleProcess);
  const std::string big(1000, 'v');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->putValue(bytes(big + std::to_string(i)), "key" + std::to_string(i), true));
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(nr::test::readFile(root + "/g").size(), 8 * page);
  // Overwrite everything with short values, then compact: nothing of the
  // long values stays in the file.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->putValue(bytes("s"), "key" + std::to_string(i), true));
  ASSERT_TRUE(store->compactAll());
  const std::string data = nr::test::readFile(root + "/g");
  EXPECT_EQ(data.find(big.substr(0, 16)), std::string::npos);
  MapStore::shutdownAll();
  store = MapStore::openStore("g", kSingleProcess);
  EXPECT_EQ(store->count(), 40u);
  EXPECT_EQ(text(store->valueCopy("key39")), field("s"));
}

TEST_F(StoreEngine, ClearLeavesOnePageOfZerosAndFreshIv) {
  MapStore* store = MapStore::openStore("c", kSingleProcess);
  store->clearAll();  // a new store: nothing to do
  EXPECT_EQ(nr::test::readFile(root + "/c.crc").substr(8, 4), le32(0));
  std::vector<std::string> ivs;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->putValue(bytes(std::string(900, 'q')), "k" + std::to_string(i), true));
    store->clearAll();
    const std::string data = nr::test::readFile(root + "/c");
    EXPECT_EQ(data, std::string(data.size(), '\0'));
    EXPECT_EQ(data.size(), size_t(::sysconf(_SC_PAGESIZE)));
    const std::string meta = nr::test::readFile(root + "/c.crc");
    EXPECT_EQ(meta.substr(28, 4), le32(0));
    ivs.push_back(meta.substr(12, 16));
    EXPECT_NE(ivs.back(), std::string(16, '\0'));
    EXPECT_EQ(store->count(), 0u);
  }
  // Two clearings within one second still get different vectors.
  EXPECT_NE(ivs[0], ivs[1]);
}

TEST_F(StoreEngine, DamagedByteIsCopiedAsideAndReadableRecordsKept) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::string>> patches;  // data file offset, bytes
    std::vector<std::string> kept;
    bool copied;
  };
  // Data area at file offset 4: placeholder ff ff ff 07, then "a"="xy" at
  // 8, "b"="zw" at 14 and "c"="uv" at 20. Only the placeholder was
  // confirmed by a sequence increase.
  const Case cases[] = {
      // Nothing confirmed checks out: every readable record is kept.
      {"placeholder byte", {{7, "\x06"}}, {"a", "b", "c"}, true},
      {"placeholder and length prefix", {{7, "\x06"}, {14, "\x7f"}}, {"a"}, true},
      // The confirmed state checks out and is loaded; the rest is copied.
      {"value byte", {{13, "Q"}}, {}, true},
      // The leading size still checks out: nothing is lost, nothing copied.
      {"meta size", {}, {"a", "b", "c"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("d") + std::to_string(&c - cases);
    MapStore* store = MapStore::openStore(id, kSingleProcess);
    ASSERT_TRUE(store->putValue(bytes("xy"), "a", true));
    ASSERT_TRUE(store->putValue(bytes("zw"), "b", true));
    ASSERT_TRUE(store->putValue(bytes("uv"), "c", true));
    MapStore::close(store);
    const std::string path = root + "/" + id;
    const std::string metaBefore = nr::test::readFile(path + ".crc");
    for (const auto& patch : c.patches) patchFile(path, patch.first, patch.second);
    if (c.patches.empty()) patchFile(path + ".crc", 31, "\x7f");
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
    const std::string copy = copies[0].size() < copies[1].size() ? copies[0] : copies[1];
    EXPECT_EQ(nr::test::readFile(copy), damaged);
    EXPECT_EQ(nr::test::readFile(copy + ".crc").size(), metaBefore.size());
    MapStore::close(store);
    store = MapStore::openStore(id, kSingleProcess);
    EXPECT_EQ(store->count(), c.kept.size());
  }
}

TEST_F(StoreEngine, LastConfirmedStateLoadsWhenLaterAppendIsDamaged) {
  MapStore* store = MapStore::openStore("l", kSingleProcess);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->putValue(bytes("v"), "k" + std::to_string(i), true));
  ASSERT_TRUE(store->compactAll());  // confirms all three
  ASSERT_TRUE(store->putValue(bytes("late"), "z", true));
  const size_t used = store->actualSize();
  MapStore::close(store);
  patchFile(root + "/l", 4 + used - 1, "X");
  store = MapStore::openStore("l", kSingleProcess);
  EXPECT_EQ(store->count(), 3u);
  EXPECT_FALSE(store->containsKey("z"));
}

// ---- enciphered stores ----

// Decodes the data area of a store file after deciphering it with `key`
// from the IV in its meta file; the placeholder must be the usual one.
PlainMap decipheredRecords(const std::string& path, const std::string& key, std::string* area) {
  const std::string data = nr::test::readFile(path);
  const std::string meta = nr::test::readFile(path + ".crc");
  uint32_t used = 0;
  std::memcpy(&used, meta.data() + 28, 4);
  *area = data.substr(4, used);
  if (!key.empty()) {
    AesCfbCipher cipher(key.data(), key.size(), meta.data() + 12, 16);
    cipher.decrypt(area->data(), &(*area)[0], area->size());
  }
  PlainMap map;
  EXPECT_TRUE(MiniCoder::decodeIntoMap(reinterpret_cast<const uint8_t*>(area->data()), area->size(), map, false));
  return map;
}

TEST_F(StoreEngine, EncipheredValuesReadBackAndDecipherToThePlainLayout) {
  const std::string key = "0123456789abcdefEXTRA";  // only 16 bytes count
  const std::vector<std::pair<std::string, std::string>> values = {
      {"short", std::string(20, 's')}, {"edge255", std::string(253, 'e')}, {"edge256", std::string(254, 'f')},
      {"long", std::string(300, 'l')}, {"other", "x"}};
  MapStore* store = MapStore::openStore("enc", kSingleProcess, &key);
  ASSERT_NE(store, nullptr);
  for (const auto& kv : values) ASSERT_TRUE(store->putValue(bytes(kv.second), kv.first, true));
  ASSERT_TRUE(store->putValue(bytes("y"), "other", true));
  for (int round = 0; round < 2; ++round) {
    MapStore::shutdownAll();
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
  const PlainMap plain = decipheredRecords(root + "/enc", key.substr(0, 16), &area);
  EXPECT_EQ(hex(area.substr(0, 4)), "ffffff07");
  EXPECT_EQ(plain.size(), values.size() + 2);
  const ValueRef& ref = plain.at("long");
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
  PlainMap plain = decipheredRecords(root + "/ck", "", &area);
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_EQ(text(store->valueCopy("a")), field("tiny"));
  ASSERT_TRUE(store->changeCipherKey("second key"));
  EXPECT_EQ(text(store->valueCopy("b")).substr(2), std::string(500, 'b'));
  plain = decipheredRecords(root + "/ck", "second key", &area);
  EXPECT_EQ(plain.size(), 2u);
  MapStore::shutdownAll();
  const std::string second = "second key";
  store = MapStore::openStore("ck", kSingleProcess, &second);
  EXPECT_EQ(text(store->valueCopy("a")), field("tiny"));
  EXPECT_EQ(text(store->valueCopy("b")).substr(2), std::string(500, 'b'));
}

// ---- several processes ----

class Peer {
 public:
  explicit Peer(const QStringList& args) {
    process_.setProgram(QString::fromStdString(nr::test::binDir() + "/kv_store_helper"));
    process_.setArguments(args);
    process_.start();
  }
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
  for (auto& peer : peers) EXPECT_EQ(peer->finish(), 0);
  MapStore* store = MapStore::openStore("counter", kMultiProcess);
  EXPECT_EQ(text(store->valueCopy("n")), field("20000"));
}

TEST_F(StoreEngine, OtherProcessAppendsAndCompactionAreSeen) {
  MapStore* store = MapStore::openStore("shared", kMultiProcess);
  ASSERT_TRUE(store->putValue(bytes("mine"), "own", true));
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "set", "x", "1"}).finish(), 0);
  EXPECT_EQ(text(store->valueCopy("x")), field("1"));
  const std::string seqBefore = nr::test::readFile(root + "/shared.crc").substr(8, 4);
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "set", "x", "2"}).finish(), 0);
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "compact"}).finish(), 0);
  EXPECT_NE(nr::test::readFile(root + "/shared.crc").substr(8, 4), seqBefore);
  EXPECT_EQ(text(store->valueCopy("x")), field("2"));
  EXPECT_EQ(text(store->valueCopy("own")), field("mine"));
  ASSERT_TRUE(store->putValue(bytes("3"), "x", true));
  EXPECT_EQ(Peer({QString::fromStdString(root), "shared", "inc", "n", "2"}).finish(), 0);
  EXPECT_EQ(text(store->valueCopy("n")), field("2"));
  EXPECT_EQ(text(store->valueCopy("x")), field("3"));
}

TEST_F(StoreEngine, KilledWriterLeavesEveryConfirmedRecordLoadable) {
  Peer writer({QString::fromStdString(root), "killed", "hold", "a", "1"});
  ASSERT_TRUE(writer.process().waitForReadyRead(10000));
  ::kill(pid_t(writer.process().processId()), SIGKILL);
  writer.finish();
  MapStore* store = MapStore::openStore("killed", kMultiProcess);
  EXPECT_EQ(text(store->valueCopy("a")), field("1"));
}

}  // namespace
