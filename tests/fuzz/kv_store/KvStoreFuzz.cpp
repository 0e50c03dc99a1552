// The key-value store's files (nrcore's store engine): the input is a data
// file, its ".crc" meta file and a write-back journal (split at the part
// mark; an empty journal part means no journal). The first byte's bits:
//   1   the meta record's CRC is made to match the data area it names;
//   2   the journal is made whole as a writer writes it (its magic, the data
//       file's length, image size and CRC, a new meta record of version 4
//       that confirms the image, the header CRC), its other fields kept;
//   4   the store is opened with a cipher key;
//   8   opened for several processes;
//   16  each file is padded with zeros to whole pages;
//   32  with 2, the journal follows the meta file: the CRC and size it
//       records from before are the meta file's and its new sequence is one
//       more (64: the same), so that a load completes it.
// Opening the pair never crashes and never grows a file without bound,
// every key it lists reads, and a value written afterwards reads back after
// a reopen (unless the key given does not fit the store, when every write
// fails).
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/Checksum.h"
#include "Core/EngineLog.h"
#include "Core/MapStore.h"
#include "FuzzTarget.h"

namespace nr::fuzz::kv_store_target {

using mapstore::MapStore;

constexpr size_t kPage = 4096;
constexpr size_t kMetaSize = 112;
constexpr size_t kJournalHeader = 32 + kMetaSize + 4;
// No file of the store may end up larger than this after an open.
constexpr long long kLargestFile = 16ll << 20;

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + size_t(i)])) << (8 * i);
  return v;
}

void putLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

void padToPages(std::string& s) {
  if (s.empty() || s.size() % kPage != 0) s.resize((s.size() / kPage + 1) * kPage, '\0');
}

void fixMeta(const std::string& data, std::string& meta) {
  if (meta.size() < kMetaSize || data.size() < 4) return;
  const size_t actual = std::min<size_t>(le32(meta, 28), data.size() - 4);
  putLe32(meta, 0, mapstore::crc32(0, data.data() + 4, actual));
}

void fixJournal(std::string& journal, size_t dataFileSize, const std::string& meta, unsigned flags) {
  if (journal.size() < kJournalHeader) journal.resize(kJournalHeader, '\0');
  journal.replace(0, 8, "NRKVWB01");
  putLe32(journal, 8, uint32_t(dataFileSize));
  putLe32(journal, 12, uint32_t(uint64_t(dataFileSize) >> 32));
  const uint32_t imageSize = uint32_t(journal.size() - kJournalHeader);
  putLe32(journal, 16, imageSize);
  const uint32_t imageCrc = mapstore::crc32(0, journal.data() + kJournalHeader, imageSize);
  putLe32(journal, 20, imageCrc);
  if ((flags & (32 | 64)) && meta.size() >= kMetaSize) {
    putLe32(journal, 24, le32(meta, 0));
    putLe32(journal, 28, le32(meta, 28));
    putLe32(journal, 32 + 8, le32(meta, 8) + ((flags & 64) ? 0 : 1));
  }
  // The new meta record confirms the image: CRC, version, actual size and
  // the last confirmed pair.
  putLe32(journal, 32 + 0, imageCrc);
  putLe32(journal, 32 + 4, 4);
  putLe32(journal, 32 + 28, imageSize);
  putLe32(journal, 32 + 32, imageSize);
  putLe32(journal, 32 + 36, imageCrc);
  putLe32(journal, kJournalHeader - 4, mapstore::crc32(0, journal.data(), kJournalHeader - 4));
}

void checkSizes(const std::string& dir, const char* when) {
  for (const char* name : {"/s.dat", "/s.dat.crc", "/s.dat.writeback"})
    NR_FUZZ_CHECK(nr::fuzz::fileSize(dir + name) <= kLargestFile,
                  std::string(when) + " left " + name + " of " + std::to_string(nr::fuzz::fileSize(dir + name)) + " bytes");
}

}  // namespace nr::fuzz::kv_store_target

NR_FUZZ_TARGET(kv_store) {
  using namespace nr::fuzz::kv_store_target;
  if (size == 0) return;
  // NR_FUZZ_KV_LOG=1 shows the engine's log (standard output).
  static const int logLevel = std::getenv("NR_FUZZ_KV_LOG") ? mapstore::kLogDebug : mapstore::kLogNone;
  MapStore::initEngine(nr::fuzz::scratch() + "/kv-root", logLevel, nullptr);
  const unsigned flags = data[0];
  const auto parts = nr::fuzz::splitParts(data + 1, size - 1, 3);
  std::string dataFile(parts[0]), meta(parts[1]), journal(parts[2]);
  const bool withJournal = !journal.empty();
  if (flags & 1) fixMeta(dataFile, meta);
  if (flags & 16) {
    padToPages(dataFile);
    padToPages(meta);
  }
  if ((flags & 2) && withJournal) fixJournal(journal, dataFile.size(), meta, flags);
  const std::string dir = nr::fuzz::freshFolder("kv_store");
  nr::fuzz::writeFile(dir + "/s.dat", dataFile);
  nr::fuzz::writeFile(dir + "/s.dat.crc", meta);
  if (withJournal) nr::fuzz::writeFile(dir + "/s.dat.writeback", journal);

  const std::string key = "secret-key-1";
  const std::string* cryptKey = (flags & 4) ? &key : nullptr;
  const unsigned mode = (flags & 8) ? mapstore::kMultiProcess : mapstore::kSingleProcess;
  bool written = false;
  MapStore* store = MapStore::openStore("s.dat", mode, cryptKey, &dir);
  if (store) {
    checkSizes(dir, "an open");
    for (const std::string& k : store->listKeys()) {
      store->getBytes(k);
      std::string text;
      store->getString(k, text);
      store->getInt64(k);
      store->getValueSize(k, true);
    }
    store->count();
    written = store->setString("fuzz value", "fuzz-key");
    MapStore::close(store);
  }
  MapStore::shutdownAll();
  MapStore::initEngine(nr::fuzz::scratch() + "/kv-root", logLevel, nullptr);
  checkSizes(dir, "a write");
  // A second open of what the first left.
  MapStore* again = MapStore::openStore("s.dat", mode, cryptKey, &dir);
  NR_FUZZ_CHECK(again || !written, "the store does not open again");
  if (again) {
    again->listKeys();
    std::string text;
    if (written)
      NR_FUZZ_CHECK(again->getString("fuzz-key", text) && text == "fuzz value", "a value written is lost: [" + text + "]");
    MapStore::close(again);
  }
  MapStore::shutdownAll();
  MapStore::initEngine(nr::fuzz::scratch() + "/kv-root", logLevel, nullptr);
  checkSizes(dir, "a second open");
}
