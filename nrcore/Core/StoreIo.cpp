// Loading, change detection, appending and write-back of a MapStore (the
// commit through the write-back journal is in WriteBackJournal.cpp).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Checksum.h"
#include "Core/FaultPoint.h"
#include "Core/LittleEndian.h"
#include "Core/MapStore.h"

namespace mapstore {

namespace {

// The varint 0x00FFFFFF spelled out: three groups of seven set bits, then 7 shifted by 21. A plain
// rewrite puts it at the front of the data area, so the first record starts at offset 4 and
// compactPlain counts from there.
const uint8_t kPlaceholder[4] = {0xFF, 0xFF, 0xFF, 0x07};

}  // namespace

// ---- loading ----

void MapStore::readMetaRecord() {
  if (!m_metaFile->isValid() && !m_metaFile->remap()) {
    KV_LOG(kLogError, "file [%s] not valid", m_metaPath.c_str());
    return;
  }
  uint8_t* bytes = m_metaFile->memory();
  m_meta.read(bytes);
  // Versions 4 and 5 are the newest whose flags are understood. Anything above falls back to
  // version 3 without flags and is written to the file at once, so the checks below and the later
  // version tests work on a known record.
  if (m_meta.version >= 6) {
    KV_LOG(kLogWarning, "%s: meta version %u unknown (flags 0x%llx), reset to 3", m_id.c_str(), m_meta.version,
           (unsigned long long)m_meta.flags);
    m_meta.version = 3;
    m_meta.flags = 0;
    m_meta.write(bytes, true);
  }
  // Flags have a meaning from version 4 on, where bit 0 switches expiry. A non-zero value in an
  // older record is cleared on file, so that a later raise to version 4 cannot turn stray bits
  // into settings.
  if (m_meta.version >= 4) {
    m_enableExpire = (m_meta.flags & 1) != 0;
    KV_LOG(kLogInfo, "meta file [%s] has flag [%llu]", m_id.c_str(), (unsigned long long)m_meta.flags);
  } else if (m_meta.flags != 0) {
    m_meta.flags = 0;
    m_meta.write(bytes, true);
  }
}

// The size to load with. From version 3 on the meta record wins over the size at the front of the
// data file; a difference is just logged here, and tryLastConfirmedState later tries the leading
// size if the checksum fails.
uint32_t MapStore::readUsedSize() {
  const uint32_t leading = leadingSize();
  if (m_meta.version < 3) return leading;
  if (leading != m_meta.actualSize) {
    KV_LOG(kLogWarning, "[%s] actual size %u, meta actual size %u", m_id.c_str(), leading, m_meta.actualSize);
  }
  return m_meta.actualSize;
}

uint32_t MapStore::leadingSize() const { return isDataMapped() ? getLe32(m_dataFile->memory()) : 0; }

// Sets the size in memory even when the data file is unmapped; the copy at the front of the file
// is then left as it was.
void MapStore::writeLeadingSize(size_t size) {
  m_actualSize = size;
  if (isDataMapped()) putLe32(m_dataFile->memory(), uint32_t(size));
}

// Works out the next meta record without touching m_meta or the file. Each feature lifts the
// version it needs: an iv to 2, a raised sequence to 3, flags to 4. A version 2 record with
// raiseSequence thus passes through 3 and leaves as 4 with zero flags, while a record already at 4
// or 5 keeps its flags.
MetaInfo MapStore::metaAfter(size_t size, uint32_t crc, const uint8_t* iv, bool raiseSequence, bool* whole) const {
  MetaInfo meta = m_meta;
  meta.crcDigest = crc;
  meta.actualSize = uint32_t(size);
  *whole = false;
  // *whole turns true as soon as more than the checksum and the size has changed, which tells the
  // caller to write the full record. A plain append to a version 4 record leaves it false.
  if (meta.version < 1) {
    meta.version = 1;
    *whole = true;
  }
  if (iv) {
    std::memcpy(meta.iv, iv, 16);
    if (meta.version < 2) meta.version = 2;
    *whole = true;
  }
  // The size and checksum are noted a second time as the last confirmed state. Later appends
  // change crcDigest and actualSize but not this pair, so tryLastConfirmedState can fall back to
  // it.
  if (raiseSequence) {
    ++meta.sequence;
    meta.lastActualSize = uint32_t(size);
    meta.lastCrcDigest = crc;
    if (meta.version < 3) meta.version = 3;
    *whole = true;
  }
  if (meta.version < 4) {
    meta.flags = 0;
    meta.version = 4;
    *whole = true;
  }
  return meta;
}

// Publishes a new used size, leading size first and meta record second. Other processes read the
// outcome in syncWithFiles: a raised sequence makes them load everything again, a changed checksum
// alone makes them try to read just the appended part. With an invalid meta file the result is
// false, but the leading size and m_actualSize have already moved.
bool MapStore::writeUsedSize(size_t size, uint32_t crc, const uint8_t* iv, bool raiseSequence) {
  writeLeadingSize(size);
  if (!m_metaFile->isValid()) return false;
  bool whole = false;
  m_meta = metaAfter(size, crc, iv, raiseSequence, &whole);
  m_actualSize = size;
  m_dataCrc = crc;
  if (raiseSequence) {
    KV_LOG(kLogInfo, "%s: sequence %u, crc %u, used %u", m_id.c_str(), m_meta.sequence, crc, uint32_t(size));
  }
  m_meta.write(m_metaFile->memory(), whole);
  return true;
}

// Leaves the computed checksum in m_dataCrc even on a mismatch, as the running value that appends
// extend. The caller must have checked that size fits the file, since the bytes are read straight
// from the mapping.
bool MapStore::dataCrcMatches(size_t size, uint32_t expected) {
  if (!isDataMapped()) return false;
  m_dataCrc = crc32(0, dataArea(), size);
  if (m_dataCrc == expected) return true;
  KV_LOG(kLogError, "%s: data crc mismatch, expected %u, computed %u", m_id.c_str(), expected, m_dataCrc);
  return false;
}

// Second chance after the recorded size or checksum failed. It tries the leading size against the
// current checksum, then the last confirmed pair. The first match needs no repair; the second sets
// recover, which makes loadStore decode greedily and rewrite the store. Records below version 3
// hold no confirmed pair, so they get no second chance.
bool MapStore::tryLastConfirmedState(bool& recover) {
  if (m_meta.version < 3) return false;
  const uint64_t fileSize = m_dataFile->size();
  const uint32_t leading = leadingSize();
  if (leading != m_actualSize) {
    KV_LOG_AS(kLogWarning, "operator ()", "leadingUsedSize %u not equal to meta actual size %lu", leading,
              (unsigned long)m_actualSize);
    if (usedSizeFits(leading, fileSize)) {
      if (dataCrcMatches(leading, m_meta.crcDigest)) {
        KV_LOG_AS(kLogInfo, "operator ()", "%s: leading size matches checksum, using it", m_id.c_str());
        // The checksum was right and just the size in the meta record was off, so the size is
        // corrected without raising the sequence: the contents have not been rewritten.
        writeUsedSize(leading, m_meta.crcDigest, nullptr, false);
        m_verified = true;
        return true;
      }
    } else {
      KV_LOG_AS(kLogWarning, "operator ()", "leadingUsedSize %u greater than file size %lu", leading,
                (unsigned long)fileSize);
    }
  }
  const uint32_t last = m_meta.lastActualSize;
  if (usedSizeFits(last, fileSize)) {
    if (dataCrcMatches(last, m_meta.lastCrcDigest)) {
      // The confirmed prefix, then the whole records after it up to the
      // recorded size; a copy of the damaged files is kept.
      saveCorruptCopy();
      // With 400 bytes confirmed and 900 recorded, decoding runs to 900, so records appended after
      // the confirmed point still get their chance. The max keeps the limit from dropping below
      // the part whose checksum matched.
      m_actualSize = std::max<size_t>(last, recordedLimit());
      // The checksum of zero bytes matches a zero digest whatever the file holds, so a confirmed
      // size of 0 proves nothing about the contents.
      m_verified = last > 0;
      recover = true;
      return true;
    }
    KV_LOG_AS(kLogError, "operator ()", "check [%s] error: lastActualSize %u, lastActualCRC %u", m_id.c_str(), last,
              m_meta.lastCrcDigest);
  } else {
    KV_LOG_AS(kLogError, "operator ()", "check [%s] error: lastActualSize %u, file size is %u", m_id.c_str(), last,
              uint32_t(fileSize));
  }
  return false;
}

// Upper bound for a greedy decode. For a file found at 5000 bytes and padded to 8192, held is
// 5000: a recorded size of 6000 is refused, the leading size is tried next, and if that does not
// fit either the limit is 4996, the file less its four leading bytes.
size_t MapStore::recordedLimit() const {
  // A file cut short was padded to whole pages when it was mapped: the
  // zeros it was padded with hold no record.
  const uint64_t held = std::min(m_dataFile->foundSize(), m_dataFile->size());
  auto inRange = [held](uint64_t n) { return usedSizeFits(n, held); };
  if (m_meta.version >= 3 && inRange(m_meta.actualSize)) return m_meta.actualSize;
  const uint32_t leading = leadingSize();
  if (inRange(leading)) return leading;
  // Both sizes lie past the end: the whole records up to the end.
  return held > 4 ? size_t(held - 4) : 0;
}

namespace {

// A damaged copy "<data file>.corrupt-<time>[-<counter>]"; the counter
// tells copies of one second apart.
struct CorruptCopy {
  long long time;
  // 0 when the name carries no counter, so the first copy of a second sorts as older than the
  // numbered ones.
  long counter;
  Path path;
};

// Finds the copies by name alone. "x.corrupt-100-2" gives time 100 and counter 2, and
// "x.corrupt-100" gives counter 0. The order, newest first, is what saveCorruptCopy relies on to
// name the next copy and to pick those to delete.
std::vector<CorruptCopy> corruptCopiesOf(const Path& dataPath) {
  const size_t slash = dataPath.rfind('/');
  const Path folder = slash == Path::npos ? Path(".") : dataPath.substr(0, slash);
  const std::string prefix = dataPath.substr(slash == Path::npos ? 0 : slash + 1) + ".corrupt-";
  std::vector<CorruptCopy> copies;
  listFolder(folder, kWalkFiles, [&](const Path& path, WalkType) {
    // Without a slash, rfind gives npos and the addition wraps to 0, so the whole path is taken as
    // the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.compare(0, prefix.size(), prefix) != 0) return;
    const char* rest = name.c_str() + prefix.size();
    char* end = nullptr;
    const long long time = std::strtoll(rest, &end, 10);
    if (end == rest) return;
    long counter = 0;
    if (*end == '-') counter = std::strtol(end + 1, &end, 10);
    if (*end != '\0') return;  // the ".crc" halves
    copies.push_back({time, counter, path});
  });
  // Newest first.
  std::sort(copies.begin(), copies.end(), [](const CorruptCopy& a, const CorruptCopy& b) {
    return a.time != b.time ? a.time > b.time : a.counter > b.counter;
  });
  return copies;
}

}  // namespace

void MapStore::saveCorruptCopy() {
  // One successful copy per object is enough, as repeated loads of the same damage would push
  // older copies out. A failed copy leaves the flag unset, so the next call tries again.
  if (m_corruptSaved) return;
  const long long now = static_cast<long long>(::time(nullptr));
  std::vector<CorruptCopy> copies = corruptCopiesOf(m_dataPath);
  Path target = m_dataPath + ".corrupt-" + std::to_string(now);
  // Later than every copy of the same second.
  if (!copies.empty() && copies.front().time >= now) {
    target = m_dataPath + ".corrupt-" + std::to_string(copies.front().time) + "-" +
             std::to_string(copies.front().counter + 1);
  }
  if (copyFile(m_dataPath, target) && copyFile(m_metaPath, target + ".crc")) {
    KV_LOG(kLogError, "%s: damaged files copied to %s", m_id.c_str(), target.c_str());
    m_corruptSaved = true;
    // Listed again so that the new copy counts towards the limit. Deletion waits until both halves
    // are written; a failed copy costs no older one.
    copies = corruptCopiesOf(m_dataPath);
    for (size_t i = kKeptCorruptCopies; i < copies.size(); ++i) {
      removeFile(copies[i].path);
      removeFile(copies[i].path + ".crc");
    }
  } else {
    KV_LOG(kLogError, "%s: fail to copy damaged files to %s", m_id.c_str(), target.c_str());
  }
}

// Decides what loadStore may do with the data area. load alone means the bytes passed a checksum,
// load with recover means decode what is readable and rewrite, and neither means the contents are
// given up and the store is reset to empty. The order is recorded size, then
// tryLastConfirmedState, then the recovery choice.
void MapStore::validateDataArea(bool& load, bool& recover) {
  const uint64_t fileSize = m_dataFile->size();
  m_actualSize = readUsedSize();
  if (usedSizeFits(m_actualSize, fileSize)) {
    if (dataCrcMatches(m_actualSize, m_meta.crcDigest)) {
      m_verified = m_actualSize > 0;
      load = true;
      return;
    }
    if (tryLastConfirmedState(recover)) {
      load = true;
      return;
    }
    // Copied before the choice is asked for, because any answer but kRecoverRecover ends with
    // loadStore resetting the used size to 0.
    saveCorruptCopy();
    const int choice = recoveryChoice(kErrorChecksum);
    if (choice == kRecoverRecover) {
      m_actualSize = recordedLimit();
      load = recover = true;
    }
    KV_LOG(kLogInfo, "%s: recovery choice %d", m_id.c_str(), choice);
    return;
  }
  KV_LOG(kLogError, "check [%s] error: %zu size in total, file size is %zu", m_id.c_str(), m_actualSize,
         size_t(fileSize));
  if (tryLastConfirmedState(recover)) {
    load = true;
    return;
  }
  saveCorruptCopy();
  const int choice = recoveryChoice(kErrorLength);
  if (choice == kRecoverRecover) {
    // Never past the size that was recorded.
    m_actualSize = recordedLimit();
    load = recover = true;
  }
  KV_LOG(kLogInfo, "%s: recovery choice %d", m_id.c_str(), choice);
}

// Tells whether the data area starts the way a rewrite would have laid it out under the present
// key. With another key the deciphered head is very unlikely to match one of the forms, so this
// catches a wrong key before a record is decoded.
bool MapStore::placeholderIsOurs() {
  // The placeholders the engine lays out: 0x0F, 0xFF, 0xFFFF, 0x00FFFFFF
  // and 0xFFFFFFFF in 1 to 5 bytes; a plain layout only ever has the last
  // two.
  static const uint8_t kForms[5][5] = {{0x0F},
                                       {0xFF, 0x01},
                                       {0xFF, 0xFF, 0x03},
                                       {0xFF, 0xFF, 0xFF, 0x07},
                                       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}};
  uint8_t head[5] = {};
  const size_t n = std::min<size_t>(5, m_actualSize);
  std::memcpy(head, dataArea(), n);
  if (m_cipher) {
    AesCfbState start;
    if (m_meta.version >= 2) {
      std::memcpy(start.vector, m_meta.iv, 16);
    } else {
      m_cipher->copyKey(start.vector);
    }
    // A fork deciphers the head, so the position of m_cipher in the stream stays untouched for the
    // decoding that follows.
    AesCfbCipher probe = m_cipher->forkAt(start);
    probe.decrypt(head, head, n);
  }
  // The forms are compared by their own length, not with the zero padding of the table. An area
  // shorter than a form cannot match it.
  for (size_t length = m_cipher ? 1 : 4; length <= 5; ++length) {
    if (length <= n && std::memcmp(head, kForms[length - 1], length) == 0) return true;
  }
  return false;
}

void MapStore::refuseRecords() {
  KV_LOG(kLogError, "%s: records do not decode with the cipher key given; the store is left as it is",
         m_id.c_str());
  // Turns the store into an empty, unwritable one until the next loadStore clears the flag.
  // reserveRoom, compactWith, clearAll, trim and changeCipherKey test it, which keeps the
  // undecodable bytes on disk from being overwritten.
  m_refused = true;
  if (m_plainMap) m_plainMap->clear();
  if (m_cryptMap) m_cryptMap->clear();
  m_writer.reset();
}

bool MapStore::decodeArea(size_t start, bool greedy) {
  if (m_cipher) {
    // Decoding moves the cipher along, so a decode from the start has to put it back at the iv
    // first. For any other start the cipher must already stand at that offset.
    if (start == 0) m_cipher->restartAt(m_meta.version >= 2 ? m_meta.iv : nullptr, 16);
    return MiniCoder::decodeIntoMap(dataArea(), m_actualSize, *m_cryptMap, *m_cipher, greedy, start);
  }
  return MiniCoder::decodeIntoMap(dataArea(), m_actualSize, *m_plainMap, greedy, start);
}

// gapsBefore must be read before the exclusive lock is requested. An unchanged count means the
// shared hold was kept during the upgrade, so what was loaded still matches the files.
bool MapStore::exclusiveWasClean(uint64_t gapsBefore) {
  if (!m_multiProcess || m_fileLock->upgradeGaps() == gapsBefore) return true;
  // Another process may have written while the shared hold was given up:
  // what was read is stale, so write nothing and load again next time.
  m_needLoad = true;
  return false;
}

void MapStore::loadStore() {
  // Both flags describe one load and are set anew by validateDataArea, tryLastConfirmedState or
  // refuseRecords.
  m_refused = false;
  m_verified = false;
  reopenReplacedFiles();
  readMetaRecord();
  followReplacedMetaFile();
  // The mapping may be older than the lock: another process may have grown
  // the file since this one mapped it. Sizes are checked against the file
  // as it is.
  if (isDataMapped() && fileSizeOnDisk() != m_dataFile->size()) {
    KV_LOG(kLogInfo, "file size has changed [%s] from %zu to %zu", m_id.c_str(), size_t(m_dataFile->size()),
           size_t(fileSizeOnDisk()));
    m_writer.reset();
    m_dataFile->closeAll();
  }
  if (!isDataMapped()) m_dataFile->remap();
  // The journal has to be completed before any size or checksum is looked at, since until then the
  // files may hold a half-written commit.
  if (isDataMapped()) replayWriteBack();
  // A completion that could not size or map the file leaves it unmapped.
  if (!isDataMapped()) {
    KV_LOG(kLogError, "file [%s] not valid", m_dataPath.c_str());
    m_needLoad = false;
    return;
  }
  if (m_cipher && m_meta.version >= 2) m_cipher->restartAt(m_meta.iv, 16);
  bool load = false;
  bool recover = false;
  validateDataArea(load, recover);
  KV_LOG(kLogInfo, "load %s: used %zu of %zu bytes, multi-process %d, meta v%u", m_id.c_str(), m_actualSize,
         size_t(m_dataFile->size()), int(m_multiProcess), m_meta.version);
  if (load && m_actualSize > 0) {
    KV_LOG(kLogInfo, "loading [%s] with crc %u sequence %u version %u", m_id.c_str(), m_meta.crcDigest,
           m_meta.sequence, m_meta.version);
    if (m_plainMap) m_plainMap->clear();
    if (m_cryptMap) m_cryptMap->clear();
    // Checked bytes that do not start like a layout of ours, or enciphered
    // ones that do not decode, were written under another cipher key (or
    // none): they are neither read nor rewritten.
    if ((m_verified || m_cipher) && !placeholderIsOurs()) {
      refuseRecords();
      m_needLoad = false;
      return;
    }
    // A failed decode of an area that was not being recovered splits by kind. With a cipher the
    // key is taken to be the wrong one and the store is refused; without one the readable records
    // are kept and the store is rewritten.
    if (!decodeArea(0, recover)) {
      if (!recover) {
        if (m_cipher) {
          refuseRecords();
          m_needLoad = false;
          return;
        }
        // An unreadable record in a checked area: keep a copy, then what
        // can be read.
        saveCorruptCopy();
        recover = true;
        decodeArea(0, true);
      }
    }
    // The writer spans the whole mapped data area and starts at 0. Moving it past the used bytes
    // makes the next record land right after the last one.
    m_writer.reset(new RecordWriter(dataArea(), dataAreaSize()));
    m_writer->seek(m_actualSize);
    m_needLoad = false;
    if (recover) {
      const uint64_t gaps = m_fileLock->upgradeGaps();
      ProcessLockGuard exclusive(m_exclusiveLock.get());
      // The running checksum covers what was decoded from.
      m_dataCrc = crc32(0, dataArea(), m_actualSize);
      if (exclusive.locked() && exclusiveWasClean(gaps)) compactAll();
    }
  } else {
    // Reached when the store is empty or its contents were given up. The files are reset under the
    // exclusive lock; if that lock fails or was gained with a gap, nothing is written.
    const uint64_t gaps = m_fileLock->upgradeGaps();
    ProcessLockGuard exclusive(m_exclusiveLock.get());
    m_writer.reset(new RecordWriter(dataArea(), dataAreaSize()));
    if (!exclusive.locked() || !exclusiveWasClean(gaps)) return;
    if (m_actualSize > 0) {
      const bool atOpen = m_needLoad;
      // Contents were discarded, so the sequence is raised to make other processes load again. A
      // store that was already empty skips this and just has its zero size and checksum written.
      writeUsedSize(0, 0, nullptr, true);
      if (!atOpen) {
        m_dataFile->msync(true);
        m_metaFile->msync(true);
      }
    } else {
      writeUsedSize(0, 0, nullptr, false);
    }
  }
  KV_LOG(kLogInfo, "loaded [%s] with %zu key-values", m_id.c_str(),
         m_plainMap ? m_plainMap->size() : m_cryptMap->size());
  m_needLoad = false;
}

void MapStore::syncWithFiles() {
  ThreadLockGuard lock(&m_lock);
  if (m_needLoad) {
    ProcessLockGuard shared(m_sharedLock.get());
    // Cleared before the load, not after it: loadStore may set the flag again through
    // exclusiveWasClean, and that request for another load must survive.
    m_needLoad = false;
    loadStore();
    return;
  }
  if (!m_multiProcess || !m_metaFile->isValid()) return;
  ProcessLockGuard shared(m_sharedLock.get());
  if (!shared.locked()) return;
  // The values are read from the mapping and compared with m_meta, which still holds what this
  // process loaded last. The sequence is tested first because a raised one means offsets may have
  // moved, and then reading just the tail would be wrong.
  const uint8_t* meta = m_metaFile->memory();
  const uint32_t crc = getLe32(meta);
  const uint32_t sequence = getLe32(meta + 8);
  if (sequence != m_meta.sequence) {
    KV_LOG(kLogInfo, "[%s] oldSeq %u, newSeq %u", m_id.c_str(), m_meta.sequence, sequence);
    dropLoadedState();
    loadStore();
    notifyChanged();
    return;
  }
  // Another process may have cut the file shorter without a rewrite (a
  // trim). Reads stay within the used size, which such a cut keeps; a
  // write needs the file's true length before it touches the free space.
  const bool writing = m_fileLock->exclusiveCount() > 0;
  if (crc == m_meta.crcDigest && !writing) return;
  const uint64_t onDisk = fileSizeOnDisk();
  if (crc == m_meta.crcDigest && onDisk == m_dataFile->size()) return;
  if (onDisk != m_dataFile->size()) {
    KV_LOG(kLogInfo, "file size has changed [%s] from %zu to %zu", m_id.c_str(), size_t(m_dataFile->size()),
           size_t(onDisk));
    dropLoadedState();
    loadStore();
  } else {
    loadAppendedRecords();
  }
  notifyChanged();
}

// Takes over records another process appended, without decoding the old ones again. If the used
// size went from 1000 to 1060, the checksum of the first 1000 bytes is continued over the 60 new
// ones and compared with the meta record. A size that did not grow, or a mismatch, leads to a full
// load.
void MapStore::loadAppendedRecords() {
  m_meta.read(m_metaFile->memory());
  const size_t oldSize = m_actualSize;
  const size_t newSize = readUsedSize();
  if (isDataMapped() && newSize > 0 && usedSizeFits(newSize, m_dataFile->size()) && newSize > oldSize && m_writer) {
    const uint32_t extended = crc32(m_dataCrc, dataArea() + oldSize, newSize - oldSize);
    if (extended == m_meta.crcDigest) {
      m_dataCrc = extended;
      m_actualSize = newSize;
      // The cipher already stands at the old end.
      if (m_cipher) {
        MiniCoder::decodeIntoMap(dataArea(), newSize, *m_cryptMap, *m_cipher, true, oldSize);
      } else {
        MiniCoder::decodeIntoMap(dataArea(), newSize, *m_plainMap, true, oldSize);
      }
      // seek moves on from where the writer stands, the old end, so it gets the difference and not
      // the new size.
      m_writer->seek(newSize - oldSize);
      m_hasFullWriteBack = false;
      return;
    }
    KV_LOG(kLogError, "appended data crc %u differs from meta crc %u", extended, m_meta.crcDigest);
  }
  dropLoadedState();
  loadStore();
}

// ---- lookups ----

ByteBuffer MapStore::valueCopy(const std::string& key) {
  // The thread lock comes before the process lock here as in the other entry points. syncWithFiles
  // takes both again, so they have to be re-entrant.
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  if (!shared.locked()) return ByteBuffer();
  syncWithFiles();
  // An unmapped file, a failed lock and a missing key all give the same empty buffer.
  if (!isDataMapped()) return ByteBuffer();
  if (m_plainMap) {
    auto found = m_plainMap->find(key);
    if (found == m_plainMap->end()) return ByteBuffer();
    const ByteBuffer view = found->second.value(dataArea());
    return ByteBuffer(view.data(), view.length());
  }
  auto found = m_cryptMap->find(key);
  if (found == m_cryptMap->end()) return ByteBuffer();
  const ByteBuffer view = found->second.value(dataArea(), *m_cipher);
  return ByteBuffer(view.data(), view.length());
}

bool MapStore::containsKey(const std::string& key) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  syncWithFiles();
  return m_plainMap ? m_plainMap->count(key) != 0 : m_cryptMap->count(key) != 0;
}

size_t MapStore::count() {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  syncWithFiles();
  return m_plainMap ? m_plainMap->size() : m_cryptMap->size();
}

size_t MapStore::actualSize() {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  syncWithFiles();
  return m_actualSize;
}

// ---- appending ----

bool MapStore::putValue(const ByteBuffer& value, const std::string& key, bool noPrefix) {
  // An empty value without its own length prefix is refused because such a record is how
  // removeValue marks a deletion. With noPrefix an empty value can be told apart, since its length
  // is written as one byte.
  if (key.empty() || (value.empty() && !noPrefix)) return false;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  if (m_cipher) {
    ByteBuffer prefixed;
    const ByteBuffer* field = &value;
    // Small values stay in memory and must carry their length prefix there, as the file form does.
    // They are encoded up front and noPrefix is cleared, so the prefix is not added twice. A value
    // left with noPrefix set is at or over the threshold and takes the in-file branch below.
    if (noPrefix && value.length() + varintSize32(uint32_t(value.length())) < CryptValueRef::kInFileThreshold) {
      prefixed = MiniCoder::encodeObject(value);
      field = &prefixed;
      noPrefix = false;
    }
    ValueRef ref;
    AesCfbState state;
    if (!appendRecordBytes(*field, key, noPrefix, &ref, &state)) return false;
    if (ref.valueSize < CryptValueRef::kInFileThreshold) {
      (*m_cryptMap)[key] = CryptValueRef::inMemory(field->data(), field->length());
    } else {
      // Bytes taken by the two lengths in front of key and value: a key of 10 and a value of 300
      // bytes give 1 + 2 = 3. Together with the cipher state at the start of the record this is
      // enough to decipher it on its own.
      const uint8_t prefix = uint8_t(varintSize32(ref.keySize) + varintSize32(ref.valueSize));
      (*m_cryptMap)[key] = CryptValueRef::inFile(prefix, ref.keySize, ref.valueSize, ref.offset, state);
    }
    m_hasFullWriteBack = false;
    return true;
  }
  ValueRef ref;
  if (!appendRecordBytes(value, key, noPrefix, &ref, nullptr)) return false;
  (*m_plainMap)[key] = ref;
  m_hasFullWriteBack = false;
  return true;
}

bool MapStore::removeValue(const std::string& key) {
  if (key.empty()) return false;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  // A missing key returns here, so no deletion record is spent on it.
  if (m_cipher ? m_cryptMap->count(key) == 0 : m_plainMap->count(key) == 0) return false;
  m_hasFullWriteBack = false;
  ValueRef ref;
  // The deletion is a record with an empty value, which overrides earlier ones when the file is
  // decoded. The map entry goes after the append has succeeded, so a failure leaves the key in
  // place.
  if (!appendRecordBytes(ByteBuffer(), key, false, &ref, nullptr)) return false;
  if (m_cipher) {
    m_cryptMap->erase(key);
  } else {
    m_plainMap->erase(key);
  }
  return true;
}

bool MapStore::appendRecordBytes(const ByteBuffer& value, const std::string& key, bool noPrefix, ValueRef* ref,
                                 AesCfbState* state) {
  const size_t keyBytes = key.size() + varintSize32(uint32_t(key.size()));
  size_t valueLength = value.length();
  // With noPrefix the stored value is its length plus its bytes. A 10-byte value gives valueLength
  // 11, and the record holds the key, a varint 11, a varint 10 and the 10 bytes.
  if (noPrefix) valueLength += varintSize32(uint32_t(value.length()));
  if (!ValueRef::fits(key.size(), valueLength)) {
    KV_LOG(kLogError, "%s: key of %zu bytes too long", m_id.c_str(), key.size());
    return false;
  }
  const size_t total = keyBytes + valueLength + varintSize32(uint32_t(valueLength));
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  if (!reserveRoom(total) || !isDataMapped()) return false;
  // Taken after reserveRoom, which may rewrite the store and so change both the cipher state and
  // the offset of the next record. The state has to be the one before this record is enciphered.
  if (m_cipher && valueLength >= CryptValueRef::kInFileThreshold && state) m_cipher->currentState(state);
  const size_t offset = m_actualSize;
  try {
    m_writer->writeString(key);
    if (noPrefix) m_writer->writeRawVarint32(int32_t(valueLength));
    m_writer->writeData(value);
  } catch (const std::exception& e) {
    KV_LOG(kLogError, "%s", e.what());
    return false;
  }
  uint8_t* bytes = dataArea() + offset;
  // Written in the clear, then enciphered in place, which also moves the cipher to the new end.
  // The used size is raised after that, so it never covers bytes that are not yet in their final
  // form.
  if (m_cipher) m_cipher->encrypt(bytes, bytes, total);
  m_actualSize += total;
  extendChecksum(bytes, total);
  *ref = ValueRef(key.size(), valueLength, uint32_t(offset));
  return true;
}

bool MapStore::reserveRoom(size_t n) {
  if (!isDataMapped()) {
    KV_LOG(kLogWarning, "[%s] file not valid", m_id.c_str());
    return false;
  }
  if (m_refused) return false;
  // An empty map skips the quick way even when there is room: the rewrite lays down the
  // placeholder and, with a cipher, a fresh iv, both of which must precede the first record.
  if (m_writer && n < m_writer->spaceLeft() && !isEmptyMap()) return true;
  dropExpiredKeys();
  Prepared prepared;
  prepareRewrite(prepared);
  return growAndCompact(n, prepared);
}

// Measures the new layout and changes nothing in the files. For a plain map the live records are
// summed up; for an enciphered one the in-file records are counted by size, and those held in
// memory are encoded anew into prepared.encoded.
void MapStore::prepareRewrite(Prepared& prepared) {
  prepared.total = 4;
  prepared.placeholder = 4;
  if (m_plainMap) {
    for (const auto& entry : *m_plainMap) prepared.total += entry.second.computedSize + entry.second.valueSize;
    return;
  }
  size_t inFile = 0;
  size_t lowest = SIZE_MAX;
  KeyValueList inMemory;
  for (const auto& entry : *m_cryptMap) {
    const CryptValueRef& ref = entry.second;
    if (ref.kind() == CryptValueRef::kInFile) {
      inFile += ref.prefixSize() + ref.keySize() + ref.valueSize();
      lowest = std::min<size_t>(lowest, ref.offset());
    } else {
      inMemory.emplace_back(entry.first, ref.value(dataArea(), *m_cipher));
    }
  }
  // The first record carried over stays where it is when it starts within
  // the usual placeholder's room.
  prepared.placeholder = lowest >= 1 && lowest <= 5 ? lowest : 4;
  prepared.encoded = MiniCoder::encodeObject(inMemory);
  size_t payload = 0;
  if (prepared.encoded.length() > 0) {
    RecordReader reader(prepared.encoded.data(), prepared.encoded.length());
    // The encoded block begins with its own length. That length is read to get the payload size
    // and is left out of the new layout, where the placeholder stands in its place.
    payload = reader.readUInt32();
  }
  prepared.total = prepared.placeholder + inFile + payload;
}

// Builds the enciphered layout in two passes: the in-file records are deciphered run by run into
// out, then placeholder, records and in-memory payload are enciphered in file order. The order
// matters because in CFB mode each block depends on the ciphertext before it.
void MapStore::compactCrypt(AesCfbCipher* encrypting, const Prepared& prepared, uint8_t* out, size_t& end) {
  std::vector<CryptValueRef*> refs;
  for (auto& entry : *m_cryptMap) {
    if (entry.second.kind() == CryptValueRef::kInFile) refs.push_back(&entry.second);
  }
  std::sort(refs.begin(), refs.end(),
            [](const CryptValueRef* a, const CryptValueRef* b) { return a->offset() < b->offset(); });
  const uint8_t* area = dataArea();
  auto recordSize = [](const CryptValueRef* ref) { return size_t(ref->prefixSize()) + ref->keySize() + ref->valueSize(); };
  // Deciphered runs follow the placeholder, in offset order.
  size_t target = prepared.placeholder;
  size_t i = 0;
  while (i < refs.size()) {
    const size_t runStart = refs[i]->offset();
    size_t runEnd = runStart + recordSize(refs[i]);
    // Records that touch form one run and are deciphered in one go from the state of the first.
    // Sizes of 300 at offset 4 and 280 at offset 304 make the run 4 to 584.
    size_t j = i + 1;
    while (j < refs.size() && refs[j]->offset() == runEnd) runEnd += recordSize(refs[j++]);
    AesCfbCipher fork = m_cipher->forkAt(refs[i]->state());
    fork.decrypt(area + runStart, out + target, runEnd - runStart);
    for (size_t k = i; k < j; ++k) refs[k]->setOffset(uint32_t(refs[k]->offset() - runStart + target));
    target += runEnd - runStart;
    i = j;
  }
  // Indexed by the placeholder's length: each value is one whose varint takes that many bytes, for
  // example 0xFF for 2. prepareRewrite keeps the length between 1 and 5, so entry 0 is filler.
  static const uint32_t kValues[] = {0, 0x0F, 0xFF, 0xFFFF, 0x00FFFFFF, 0xFFFFFFFF};
  RecordWriter placeholder(out, prepared.placeholder);
  placeholder.writeRawVarint32(int32_t(kValues[prepared.placeholder]));
  if (encrypting) {
    encrypting->encrypt(out, out, prepared.placeholder);
    for (CryptValueRef* ref : refs) {
      AesCfbState state;
      // The state is saved just before the record is enciphered, since later reads restart from
      // it. The old state belonged to the previous iv and place.
      encrypting->currentState(&state);
      ref->setState(state);
      encrypting->encrypt(out + ref->offset(), out + ref->offset(), recordSize(ref));
    }
  }
  if (prepared.encoded.length() > 0) {
    RecordReader reader(prepared.encoded.data(), prepared.encoded.length());
    const size_t payload = reader.readUInt32();
    std::memcpy(out + target, prepared.encoded.data() + reader.position(), payload);
    if (encrypting) encrypting->encrypt(out + target, out + target, payload);
    target += payload;
  }
  end = target;
}

bool MapStore::growAndCompact(size_t n, Prepared& prepared, AesCfbCipher* newCipher, bool noCipher) {
  const size_t needed = prepared.total + 4 + n;
  const size_t count = m_plainMap ? m_plainMap->size() : m_cryptMap->size();
  const size_t average = needed / std::max<size_t>(1, count);
  // Leaves room for at least eight more records of average size, or half the present count if that
  // is more. With needed 4096 and 20 keys the average is 204 and the reserve 2040; 6136 does not
  // fit in 4096, so the file doubles to 8192.
  const size_t future = average * std::max<size_t>(8, (count + 1) / 2);
  size_t fileSize = size_t(m_dataFile->size());
  if (needed >= fileSize || needed + future >= fileSize) {
    const size_t oldSize = fileSize;
    while (needed + future >= fileSize) fileSize *= 2;
    KV_LOG(kLogInfo, "%s: grow %zu to %zu (need %zu, reserve %zu)", m_id.c_str(), oldSize, fileSize, n, future);
    if (!m_dataFile->truncate(fileSize)) return false;
    if (!isDataMapped()) {
      KV_LOG(kLogWarning, "[%s] file not valid", m_id.c_str());
      return false;
    }
  }
  return writeBackAll(prepared, newCipher, noCipher);
}

// Copies the live records to out in offset order and closes the gaps left by overwritten ones. A
// 20-byte record at 4 and a 30-byte one at 60 end up at 4 and 24. The offsets in the map change
// here, before the commit, which is why a failed commit has to drop the loaded state.
void MapStore::compactPlain(uint8_t* out, size_t& end) {
  std::vector<ValueRef*> refs;
  refs.reserve(m_plainMap->size());
  for (auto& entry : *m_plainMap) refs.push_back(&entry.second);
  std::sort(refs.begin(), refs.end(), [](const ValueRef* a, const ValueRef* b) { return a->offset < b->offset; });
  const uint8_t* area = dataArea();
  size_t target = 4;
  size_t i = 0;
  while (i < refs.size()) {
    // One run of records that lie back to back moves as one block.
    const size_t runStart = refs[i]->offset;
    size_t runEnd = runStart + refs[i]->computedSize + refs[i]->valueSize;
    size_t j = i + 1;
    while (j < refs.size() && refs[j]->offset == runEnd) {
      runEnd += refs[j]->computedSize + refs[j]->valueSize;
      ++j;
    }
    std::memcpy(out + target, area + runStart, runEnd - runStart);
    for (size_t k = i; k < j; ++k) refs[k]->offset = uint32_t(refs[k]->offset - runStart + target);
    target += runEnd - runStart;
    i = j;
  }
  std::memcpy(out, kPlaceholder, 4);
  end = target;
}

// The new layout is made in memory, then committed through the journal.
bool MapStore::writeBackAll(Prepared& prepared, AesCfbCipher* newCipher, bool noCipher) {
  // noCipher wins over both ciphers, then a new cipher over the current one. Each enciphered
  // rewrite starts from a new random iv, which commitImage is handed along with the image.
  AesCfbCipher* encrypting = noCipher ? nullptr : (newCipher ? newCipher : m_cipher.get());
  uint8_t iv[16];
  if (encrypting) {
    AesCfbCipher::randomIv(iv);
    encrypting->restartAt(iv, 16);
  }
  std::unique_ptr<uint8_t[]> image(new uint8_t[std::max<size_t>(prepared.total, 5)]);
  size_t end = 4;
  if (m_plainMap) {
    if (prepared.encoded.length() > 0) {
      std::memcpy(image.get(), kPlaceholder, 4);
      RecordReader reader(prepared.encoded.data(), prepared.encoded.length());
      const size_t payload = size_t(reader.readUInt32());
      std::memcpy(image.get() + 4, prepared.encoded.data() + reader.position(), payload);
      end = 4 + payload;
    } else {
      compactPlain(image.get(), end);
    }
    // A plain map has no per-record cipher state to keep, so the finished image is enciphered as a
    // whole. This is the path from a plain store to one with a key.
    if (encrypting) encrypting->encrypt(image.get(), image.get(), end);
  } else {
    compactCrypt(encrypting, prepared, image.get(), end);
  }
  if (!commitImage(image.get(), end, encrypting ? iv : nullptr, m_dataFile->size())) {
    // The files are as they were; the map, offsets and cipher are read
    // from them again.
    dropLoadedState();
    return false;
  }
  m_writer.reset(new RecordWriter(dataArea(), dataAreaSize()));
  m_writer->seek(end);
  // From here until the next append or removal the layout holds live records without gaps, and
  // compactWith can return at once.
  m_hasFullWriteBack = true;
  return true;
}

void MapStore::extendChecksum(const uint8_t* bytes, size_t length) {
  if (!bytes) return;
  // Just the new bytes are run through the checksum, continuing from the old value. The sequence
  // stays the same, which lets other processes read the tail through loadAppendedRecords.
  m_dataCrc = crc32(m_dataCrc, bytes, length);
  writeUsedSize(m_actualSize, m_dataCrc, nullptr, false);
}

bool MapStore::compactWith(AesCfbCipher* newCipher, bool noCipher) {
  // What is laid out again must be the store as it is now: another process
  // may have written since this one last looked.
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  if (!m_needLoad) syncWithFiles();
  if (m_refused) return false;
  // Nothing to gain when the layout is already compact. With a load still pending, the map does
  // not yet reflect the files and must not be written back.
  if (m_hasFullWriteBack || m_needLoad) return true;
  if (!isDataMapped()) {
    KV_LOG(kLogWarning, "[%s] file not valid", m_id.c_str());
    return false;
  }
  dropExpiredKeys();
  if (isEmptyMap()) {
    clearAll();
    return true;
  }
  Prepared prepared;
  prepareRewrite(prepared);
  if (m_dataFile->size() < prepared.total + 4) {
    // Asks for the missing bytes; growAndCompact adds its own reserve and doubles the file until
    // both fit.
    return growAndCompact(size_t(prepared.total + 4 - m_dataFile->size()), prepared, newCipher, noCipher);
  }
  return writeBackAll(prepared, newCipher, noCipher);
}

bool MapStore::compactAll() {
  ThreadLockGuard lock(&m_lock);
  return compactWith(nullptr, false);
}

void MapStore::clearAll() {
  KV_LOG(kLogInfo, "cleaning all key-values from [%s]", m_id.c_str());
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return;
  syncWithFiles();
  const size_t page = pageSize();
  if (m_dataFile->size() == page && m_actualSize == 0) {
    KV_LOG(kLogInfo, "nothing to clear for [%s]", m_id.c_str());
    return;
  }
  if (m_refused) return;
  uint8_t iv[16];
  AesCfbCipher::randomIv(iv);
  // An empty image: the kept page is zeroed and the rest cut off.
  if (!commitImage(nullptr, 0, iv, page)) return;
  // The cipher has to start from the iv just committed, or the next bytes written would not match
  // the meta record.
  if (m_cipher) m_cipher->restartAt(iv, 16);
  dropLoadedState();
  loadStore();
}

void MapStore::trim() {
  ThreadLockGuard lock(&m_lock);
  KV_LOG(kLogInfo, "prepare to trim %s", m_id.c_str());
  // Decided under the exclusive lock: an emptiness seen under the shared one
  // may no longer hold when the clearing starts.
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return;
  syncWithFiles();
  if (m_actualSize == 0) {
    clearAll();
    return;
  }
  const size_t page = pageSize();
  if (m_dataFile->size() <= page) return;
  if (m_refused) return;
  // Compacting first makes m_actualSize the size of the live records, from which the new length is
  // worked out.
  if (!compactWith(nullptr, false) || !isDataMapped()) return;
  const size_t fileSize = size_t(m_dataFile->size());
  // Halved while more than twice the used size remains. For 65536 bytes with 5000 used the limit
  // is 10008, so it goes through 32768 and 16384 and stops at 8192. The result stays above
  // m_actualSize + 4, so no used byte is cut off.
  size_t newSize = fileSize;
  while (newSize > (m_actualSize + 4) * 2) newSize /= 2;
  newSize = std::max(newSize, page);
  if (newSize == fileSize) {
    KV_LOG(kLogInfo, "there's no need to trim %s with size %zu, actualSize %zu", m_id.c_str(), fileSize,
           m_actualSize);
    return;
  }
  KV_LOG(kLogInfo, "trimming %s from %zu to %zu, actualSize %zu", m_id.c_str(), fileSize, newSize, m_actualSize);
  if (m_dataFile->truncate(newSize)) {
    m_writer.reset(new RecordWriter(dataArea(), dataAreaSize()));
    m_writer->seek(m_actualSize);
    KV_LOG(kLogInfo, "finish trim %s from %zu to %zu", m_id.c_str(), fileSize, newSize);
  }
}

bool MapStore::changeCipherKey(const std::string& key) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  if (m_refused) return false;
  if (!m_cipher && key.empty()) return true;
  // The comparison stops at a zero byte and at 16 characters, so a longer key that agrees in those
  // counts as the same and no rewrite is done.
  if (m_cipher && !key.empty() && std::string(key.c_str()).substr(0, 16) == cipherKey()) return true;
  std::unique_ptr<AesCfbCipher> fresh;
  if (!key.empty()) fresh.reset(new AesCfbCipher(key.data(), key.size()));
  if (m_cipher && fresh) {
    KV_LOG(kLogInfo, "changeCipherKey with new aes key");
  } else if (m_cipher) {
    KV_LOG(kLogInfo, "changeCipherKey to no aes key");
  } else {
    KV_LOG(kLogInfo, "changeCipherKey to a aes key");
  }
  // Cleared so that compactWith cannot take its early return: a compact layout still has to be
  // rewritten for the new key.
  m_hasFullWriteBack = false;
  // The old cipher stays in m_cipher during the rewrite because the records are deciphered with
  // it. If the rewrite fails, it remains the valid one.
  if (!compactWith(fresh.get(), !fresh)) return false;
  // The map is rebuilt from the rewritten file at the next access.
  dropLoadedState();
  m_cipher = std::move(fresh);
  // The kind of map follows the cipher, and the rest of the code takes it that exactly one of the
  // two exists.
  m_plainMap.reset(m_cipher ? nullptr : new PlainMap);
  m_cryptMap.reset(m_cipher ? new CryptMap : nullptr);
  return true;
}

}  // namespace mapstore
