// Store files and journals whose numbers do not fit: a journal naming a
// data file size it cannot have, a size near 2^64, a store file that cannot
// be mapped. None of them may grow, cut or empty a store, or crash an open;
// files in today's format still open.
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Core/Checksum.h"
#include "Core/MapStore.h"
#include "KvApi.h"
#include "nrtest/TempEnv.h"

using namespace mapstore;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_lines;

void collect(int, const char*, int, const char* function, const char* message) {
  g_lines.push_back(std::string(function) + ": " + message);
}

size_t logged(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : g_lines) n += line.find(text) != std::string::npos;
  return n;
}

std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}

std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

uint32_t getLe32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
  return v;
}

uint32_t crcOf(const std::string& bytes) { return crc32(0, bytes.data(), bytes.size()); }

// Bytes from hexadecimal digits; blanks between them are left out.
std::string unhex(const std::string& digits) {
  std::string clean;
  for (char c : digits)
    if (c != ' ') clean.push_back(c);
  std::string out;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(char(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// The fields of a write-back journal, as a writer lays them out; every
// number can be set to what no writer would write.
struct JournalFields {
  uint64_t fileSize = 0;
  std::string image;
  uint32_t imageSizeField = 0;  // the image's length unless set
  uint32_t crcBefore = 0;
  uint32_t sizeBefore = 0;
  std::string meta;  // 112 bytes
  size_t extraBytes = 0;  // zero bytes after the image

  std::string bytes() const {
    std::string header = "NRKVWB01" + le64(fileSize) +
                         le32(imageSizeField ? imageSizeField : uint32_t(image.size())) + le32(crcOf(image)) +
                         le32(crcBefore) + le32(sizeBefore) + meta;
    header += le32(crcOf(header));
    return header + image + std::string(extraBytes, '\0');
  }
};

// The meta record a write-back of `image` after `metaBefore` writes.
std::string metaAfter(const std::string& metaBefore, const std::string& image) {
  std::string meta = metaBefore.substr(0, 112);
  const uint32_t crc = crcOf(image);
  const uint32_t size = uint32_t(image.size());
  meta.replace(0, 4, le32(crc));
  meta.replace(4, 4, le32(4));
  meta.replace(8, 4, le32(getLe32At(metaBefore, 8) + 1));
  meta.replace(28, 12, le32(size) + le32(size) + le32(crc));
  return meta;
}

// A data area holding one record, "k" = "forged".
const std::string kForgedImage = std::string("\xff\xff\xff\x07\x01k\x07\x06", 8) + "forged";

class DamagedFiles : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    root = env.makeDir("kv");
    g_lines.clear();
    MapStore::initEngine(root, kLogInfo, collect);
  }
  void TearDown() override { MapStore::shutdownAll(); }

  // A closed store "s" holding "k" = "kept" and "other" = "value".
  void makeStore(unsigned mode = kSingleProcess) {
    MapStore* store = MapStore::openStore("s", mode);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->setString("kept", "k"));
    ASSERT_TRUE(store->setString("value", "other"));
    MapStore::close(store);
  }
  // A journal that completes the store's next write-back with `image`, as
  // a writer killed after writing it leaves it.
  JournalFields journalFor(const std::string& image) const {
    const std::string meta = nr::test::readFile(dataPath() + ".crc");
    JournalFields j;
    j.fileSize = nr::test::readFile(dataPath()).size();
    j.image = image;
    j.crcBefore = getLe32At(meta, 0);
    j.sizeBefore = getLe32At(meta, 28);
    j.meta = metaAfter(meta, image);
    return j;
  }
  std::string dataPath() const { return root + "/s"; }
  std::string journalPath() const { return root + "/s.writeback"; }
  std::string valueOf(MapStore* store, const std::string& key) {
    std::string value;
    return store->getString(key, value) ? value : "(none)";
  }

  std::string root;
};

// A journal is taken only when every size in it fits the data file beside
// it; otherwise it is dropped as a torn one and the store loads from its own
// files, which stay as they were.
TEST_F(DamagedFiles, JournalWhoseSizesDoNotFitIsDroppedAndTheStoreLoadsAsItWas) {
  const uint64_t page = pageSize();
  struct Case {
    const char* name;
    void (*damage)(JournalFields& j, uint64_t page);
    bool taken;
  };
  const Case cases[] = {
      {"sizes that fit: the write-back is completed", [](JournalFields&, uint64_t) {}, true},
      {"data file of 256 MiB", [](JournalFields& j, uint64_t) { j.fileSize = uint64_t(256) << 20; }, false},
      {"data file one page larger", [](JournalFields& j, uint64_t page) { j.fileSize += page; }, false},
      {"data file size that wraps in page rounding", [](JournalFields& j, uint64_t) { j.fileSize = ~uint64_t(0); },
       false},
      {"data file size of 2^63", [](JournalFields& j, uint64_t) { j.fileSize = uint64_t(1) << 63; }, false},
      {"data file size of 0", [](JournalFields& j, uint64_t) { j.fileSize = 0; }, false},
      {"data file too small for the image",
       [](JournalFields& j, uint64_t) { j.fileSize = j.image.size() + 3; }, false},
      {"data file cut by a write-back that does not clear",
       [](JournalFields& j, uint64_t page) { j.fileSize = page; }, false},
      {"image size past the journal's end", [](JournalFields& j, uint64_t) { j.imageSizeField = 0xFFFFFFF0u; }, false},
      {"bytes after the image", [](JournalFields& j, uint64_t) { j.extraBytes = 1; }, false},
      {"meta record sized for another image",
       [](JournalFields& j, uint64_t) { j.meta.replace(28, 4, le32(uint32_t(j.image.size() + 1))); }, false},
      {"meta record confirming another checksum", [](JournalFields& j, uint64_t) { j.meta.replace(36, 4, le32(7)); },
       false},
      {"meta record of an unknown version", [](JournalFields& j, uint64_t) { j.meta.replace(4, 4, le32(9)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    // More than a page, so that a journal can name a smaller file.
    {
      MapStore* store = MapStore::openStore("s", kSingleProcess);
      ASSERT_NE(store, nullptr);
      ASSERT_TRUE(store->setString(std::string(page, 'x'), "big"));
      ASSERT_TRUE(store->removeKey("big"));
      ASSERT_TRUE(store->setString("kept", "k"));
      MapStore::close(store);
    }
    const std::string dataBefore = nr::test::readFile(dataPath());
    ASSERT_GT(dataBefore.size(), page);
    JournalFields journal = journalFor(kForgedImage);
    c.damage(journal, page);
    writeBytes(journalPath(), journal.bytes());
    g_lines.clear();

    MapStore* store = MapStore::openStore("s", kSingleProcess);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(valueOf(store, "k"), c.taken ? "forged" : "kept");
    EXPECT_FALSE(fs::exists(journalPath()));
    EXPECT_EQ(fs::file_size(dataPath()), dataBefore.size());
    if (!c.taken) {
      EXPECT_EQ(nr::test::readFile(dataPath()), dataBefore);
      EXPECT_EQ(logged("write-back journal dropped"), 1u);
    }
    MapStore::close(store);
  }
}

// A journal longer than any the data file can have is dropped unread.
TEST_F(DamagedFiles, JournalLongerThanTheDataFileAllowsIsNotRead) {
  makeStore();
  const std::string dataBefore = nr::test::readFile(dataPath());
  JournalFields journal = journalFor(std::string(kForgedImage) + std::string(dataBefore.size(), 'z'));
  writeBytes(journalPath(), journal.bytes());
  MapStore* store = MapStore::openStore("s", kSingleProcess);
  EXPECT_EQ(valueOf(store, "k"), "kept");
  EXPECT_EQ(logged("write-back journal dropped: longer than the data file allows"), 1u);
  EXPECT_EQ(nr::test::readFile(dataPath()), dataBefore);
  EXPECT_FALSE(fs::exists(journalPath()));
}

// Every size of the pair is checked against the file before it is used:
// sizes at and past the end, where adding the leading size word wraps a
// 32-bit sum, open with what the other sizes vouch for.
TEST_F(DamagedFiles, SizesPastTheDataFileOpenWithWhatTheOtherSizesVouchFor) {
  const uint32_t page = uint32_t(pageSize());
  struct Patch {
    bool meta;  // else the data file
    size_t offset;
    uint32_t value;
  };
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    bool valueKept;  // "k" still reads "kept" (else only "other" is sure)
  };
  const Case cases[] = {
      {"meta size 2^32 - 1", {{true, 28, 0xFFFFFFFFu}}, true},
      {"meta size 2^32 - 4", {{true, 28, 0xFFFFFFFCu}}, true},
      {"meta size 3 bytes short of the end", {{true, 28, page - 3}}, true},
      {"meta size 4 bytes short of the end", {{true, 28, page - 4}}, true},
      {"leading size 2^32 - 1 of a version 2 record", {{true, 4, 2}, {false, 0, 0xFFFFFFFFu}}, true},
      {"both sizes 2^32 - 1", {{true, 28, 0xFFFFFFFFu}, {false, 0, 0xFFFFFFFFu}}, true},
      {"last confirmed size 2^32 - 1 and a damaged value",
       {{true, 32, 0xFFFFFFFFu}, {false, 12, 0x21212121u}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    makeStore();
    for (const Patch& p : c.patches) {
      std::fstream file(p.meta ? dataPath() + ".crc" : dataPath(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(std::streamoff(p.offset));
      file.write(le32(p.value).data(), 4);
    }
    MapStore* store = MapStore::openStore("s", kSingleProcess);
    ASSERT_NE(store, nullptr);
    if (c.valueKept) EXPECT_EQ(valueOf(store, "k"), "kept");
    EXPECT_EQ(valueOf(store, "other"), "value");
    MapStore::close(store);
    EXPECT_EQ(fs::file_size(dataPath()), page);
    // What was loaded was written back as a whole state.
    EXPECT_TRUE(MapStore::storeFilesMatch("s"));
  }
}

// Reading a value, by the tool and by the API, never changes the size or
// the bytes of a store's files, whatever the journal beside them says.
TEST_F(DamagedFiles, ReadOnlyOpenLeavesTheDataFileAsItWas) {
  for (const uint64_t fileSize : {uint64_t(256) << 20, ~uint64_t(0)}) {
    SCOPED_TRACE(fileSize);
    for (const bool tool : {true, false}) {
      SCOPED_TRACE(tool ? "nr-kvtool get" : "kvReadBytes");
      fs::remove_all(root);
      fs::create_directories(root);
      makeStore(kMultiProcess);
      const std::string dataBefore = nr::test::readFile(dataPath());
      const std::string metaBefore = nr::test::readFile(dataPath() + ".crc");
      JournalFields journal = journalFor(std::string("\xff\xff\xff\x07", 4));
      journal.fileSize = fileSize;
      writeBytes(journalPath(), journal.bytes());
      if (tool) {
        QProcess get;
        get.start(QString::fromStdString(nr::test::binDir() + "/nr-kvtool"),
                  {"--root", QString::fromStdString(root), "get", "s", "k", "string"});
        ASSERT_TRUE(get.waitForFinished(60000));
        EXPECT_EQ(get.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(get.exitCode(), 0);
        EXPECT_EQ(get.readAllStandardOutput().toStdString(), "kept\n");
      } else {
        ASSERT_TRUE(nrcore::kvInitialize(root.c_str(), 4, nullptr));
        nrcore::KvHandle handle = nrcore::kvOpen("s", "", "", true);
        ASSERT_NE(handle, nullptr);
        char value[16] = {};
        size_t length = 0;
        EXPECT_EQ(nrcore::kvReadBytes(handle, "k", value, sizeof value, &length), nrcore::KvOk);
        EXPECT_EQ(std::string(value, length), "kept");
        nrcore::kvClose(handle);
        nrcore::kvUninitialize();
        MapStore::initEngine(root, kLogInfo, collect);
      }
      EXPECT_EQ(nr::test::readFile(dataPath()), dataBefore);
      EXPECT_EQ(nr::test::readFile(dataPath() + ".crc"), metaBefore);
    }
  }
}

// Store files that cannot be mapped leave the store empty and refusing
// writes, never crash it.
TEST_F(DamagedFiles, StoreFileThatCannotBeMappedNeverCrashesAnOpen) {
  // The meta file is a folder, and a journal that a store without a meta
  // record would complete lies beside the data file.
  {
    fs::create_directories(root + "/m.crc");
    JournalFields journal;
    journal.fileSize = pageSize();
    journal.image = kForgedImage;
    journal.meta = metaAfter(std::string(112, '\0'), kForgedImage);
    writeBytes(root + "/m", std::string(pageSize(), '\0'));
    writeBytes(root + "/m.writeback", journal.bytes());
    MapStore* store = MapStore::openStore("m", kSingleProcess);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->count(), 0u);
    EXPECT_FALSE(store->setString("v", "k2"));
    MapStore::close(store);
    EXPECT_EQ(nr::test::readFile(root + "/m"), std::string(pageSize(), '\0'));
  }
  // The data file is a folder; another process changes the meta record of
  // a store this one has open.
  {
    makeStore(kMultiProcess);
    fs::remove(dataPath());
    fs::create_directories(dataPath());
    MapStore* store = MapStore::openStore("s", kMultiProcess);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->containsKey("k"));
    std::fstream meta(dataPath() + ".crc", std::ios::in | std::ios::out | std::ios::binary);
    meta.write(le32(12345).data(), 4);
    meta.close();
    EXPECT_FALSE(store->containsKey("k"));
    EXPECT_EQ(valueOf(store, "k"), "(none)");
    EXPECT_FALSE(store->setString("v", "k2"));
    MapStore::close(store);
  }
}

// A size whose page multiple no file can have is refused; the file keeps
// its length, bytes and mapping.
TEST_F(DamagedFiles, TruncateRefusesSizesWhosePageMultipleOverflows) {
  const uint64_t page = pageSize();
  MemoryFile file(root + "/f");
  ASSERT_TRUE(file.isValid());
  std::memcpy(file.memory(), "kept", 4);
  for (const uint64_t size : {~uint64_t(0), ~uint64_t(0) - page + 2, uint64_t(1) << 63,
                              uint64_t(std::numeric_limits<off_t>::max())}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(file.truncate(size));
    ASSERT_TRUE(file.isValid());
    EXPECT_EQ(file.size(), page);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.memory()), 4), "kept");
    EXPECT_EQ(fs::file_size(root + "/f"), page);
  }
  uint64_t rounded = 0;
  EXPECT_TRUE(pageMultipleFor(0, page, rounded));
  EXPECT_EQ(rounded, page);
  EXPECT_TRUE(pageMultipleFor(page + 1, page, rounded));
  EXPECT_EQ(rounded, 2 * page);
  EXPECT_TRUE(file.truncate(3 * page - 1));
  EXPECT_EQ(file.size(), 3 * page);
}

// A pair and a journal written by today's engine: a compaction of "a" = "1",
// "b" = "22", "a" = "333", its writer killed once the new meta record was
// written. The pair alone loads the records; with the journal the
// compaction is completed.
TEST_F(DamagedFiles, FilesInTodaysFormatOpen) {
  if (pageSize() != 4096) GTEST_SKIP() << "written with 4096-byte pages";
  const std::string data =
      unhex("16000000 ffffff07 01610201 31016203 02323201 61040333 3333") + std::string(4096 - 26, '\0');
  const std::string meta =
      unhex("9e1d0109 04000000 02000000 00000000 00000000 00000000 00000000 11000000 11000000 9e1d0109") +
      std::string(4096 - 40, '\0');
  const std::string journal = unhex(
      "4e524b56 57423031 00100000 00000000 11000000 9e1d0109 094aa9ab 16000000"
      "9e1d0109 04000000 02000000 00000000 00000000 00000000 00000000 11000000 11000000 9e1d0109"
      "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
      "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
      "00000000 00000000 41066d2e ffffff07 01620302 32320161 04033333 33");
  ASSERT_EQ(journal.size(), 165u);
  // The meta record before the compaction: sequence 1, the 22 bytes of
  // three records.
  std::string metaBefore = meta;
  metaBefore.replace(0, 12, le32(crcOf(data.substr(4, 22))) + le32(4) + le32(1));
  metaBefore.replace(28, 4, le32(22));
  metaBefore.replace(32, 8, le32(4) + le32(crcOf(data.substr(4, 4))));
  for (const bool withJournal : {false, true}) {
    SCOPED_TRACE(withJournal ? "with the journal" : "the pair alone");
    fs::remove_all(root);
    fs::create_directories(root);
    writeBytes(dataPath(), data);
    writeBytes(dataPath() + ".crc", withJournal ? meta : metaBefore);
    if (withJournal) writeBytes(journalPath(), journal);
    g_lines.clear();
    MapStore* store = MapStore::openStore("s", kSingleProcess);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(valueOf(store, "a"), "333");
    EXPECT_EQ(valueOf(store, "b"), "22");
    EXPECT_EQ(store->count(), 2u);
    EXPECT_EQ(logged("completing an interrupted write-back"), withJournal ? 1u : 0u);
    EXPECT_EQ(logged("crc mismatch"), 0u);
    EXPECT_FALSE(fs::exists(journalPath()));
    MapStore::close(store);
    if (withJournal) {
      EXPECT_EQ(nr::test::readFile(dataPath()).substr(0, 21), unhex("11000000 ffffff07 01620302 32320161 04033333 33"));
    }
  }
}

}  // namespace
