// The write-back journal: its format, the commit of a full write-back
// through it, and the completion of one whose writer died.
#include "Core/WriteBackJournal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Core/Checksum.h"
#include "Core/FaultPoint.h"
#include "Core/LittleEndian.h"
#include "Core/MapStore.h"

namespace mapstore {

namespace {

const char kMagic[8] = {'N', 'R', 'K', 'V', 'W', 'B', '0', '1'};

// The data file sizes a write-back can leave: the size it has (the
// growth of a write-back comes before its journal), or one page for the
// empty image of a clearing.
bool fileSizeFits(uint64_t fileSize, uint64_t imageSize, uint64_t dataFileSize, uint64_t page) {
  if (!usedSizeFits(imageSize, fileSize)) return false;
  return fileSize == dataFileSize || (imageSize == 0 && fileSize == page && page < dataFileSize);
}

}  // namespace

void WriteBackJournal::writeHeader(uint8_t header[kHeaderSize], uint64_t fileSize, uint32_t imageSize,
                                   uint32_t imageCrc, uint32_t crcBefore, uint32_t sizeBefore, const MetaInfo& next) {
  std::memcpy(header, kMagic, 8);
  putLe32(header + 8, uint32_t(fileSize));
  putLe32(header + 12, uint32_t(fileSize >> 32));
  putLe32(header + 16, imageSize);
  putLe32(header + 20, imageCrc);
  putLe32(header + 24, crcBefore);
  putLe32(header + 28, sizeBefore);
  next.write(header + kMetaOffset, true);
  putLe32(header + kHeaderSize - 4, crc32(0, header, kHeaderSize - 4));
}

uint64_t WriteBackJournal::maxLength(uint64_t dataFileSize) {
  return dataFileSize < 4 ? kHeaderSize : kHeaderSize + dataFileSize - 4;
}

bool WriteBackJournal::parse(const ByteBuffer& bytes, uint64_t dataFileSize, uint64_t page, WriteBackJournal& out,
                             const char** why) {
  const char* unused = nullptr;
  if (!why) why = &unused;
  const uint8_t* p = bytes.data();
  if (bytes.length() < kHeaderSize) return *why = "cut short", false;
  if (std::memcmp(p, kMagic, 8) != 0) return *why = "not a journal", false;
  if (crc32(0, p, kHeaderSize - 4) != getLe32(p + kHeaderSize - 4)) return *why = "header checksum", false;
  const uint64_t fileSize = uint64_t(getLe32(p + 8)) | uint64_t(getLe32(p + 12)) << 32;
  const uint32_t imageSize = getLe32(p + 16);
  const uint32_t imageCrc = getLe32(p + 20);
  if (bytes.length() != kHeaderSize + uint64_t(imageSize)) return *why = "cut short", false;
  if (crc32(0, p + kHeaderSize, imageSize) != imageCrc) return *why = "image checksum", false;
  MetaInfo meta;
  meta.read(p + kMetaOffset);
  // The new meta record confirms exactly the image, as every write-back's
  // does.
  if (meta.actualSize != imageSize || meta.crcDigest != imageCrc || meta.lastActualSize != imageSize ||
      meta.lastCrcDigest != imageCrc || meta.version < 4 || meta.version > 5) {
    return *why = "meta record does not confirm the image", false;
  }
  if (!fileSizeFits(fileSize, imageSize, dataFileSize, page)) return *why = "sizes do not fit the data file", false;
  out.fileSize_ = fileSize;
  out.imageSize_ = imageSize;
  out.crcBefore_ = getLe32(p + 24);
  out.sizeBefore_ = getLe32(p + 28);
  out.meta_ = meta;
  out.image_ = p + kHeaderSize;
  return true;
}

Path MapStore::journalPath() const { return m_dataPath + ".writeback"; }

bool MapStore::commitImage(const uint8_t* image, size_t size, const uint8_t* iv, uint64_t fileSize) {
  if (!isDataMapped() || !m_metaFile->isValid()) return false;
  // What the next load would not take from the journal is not written.
  if (!fileSizeFits(fileSize, size, m_dataFile->size(), pageSize())) {
    KV_LOG(kLogError, "%s: write-back of %zu bytes into a file of %llu bytes refused", m_id.c_str(), size,
           (unsigned long long)fileSize);
    return false;
  }
  const uint32_t crc = crc32(0, image, size);
  bool whole = false;
  const MetaInfo next = metaAfter(size, crc, iv, true, &whole);
  uint8_t header[WriteBackJournal::kHeaderSize];
  WriteBackJournal::writeHeader(header, fileSize, uint32_t(size), crc, m_meta.crcDigest, m_meta.actualSize, next);
  const size_t half = size / 2;
  const FilePart parts[] = {{header, sizeof header}, {image, half}, {image + half, size - half}};
  if (!writeSyncedFile(journalPath(), parts, 3, [] { faultPoint("journal part"); })) return false;
  faultPoint("journal synced");
  // From here on a kill is completed from the journal by the next load.
  const size_t oldSize = m_actualSize;
  next.write(m_metaFile->memory(), true, [] { faultPoint("meta part"); });
  m_meta = next;
  faultPoint("meta written");
  uint8_t* area = dataArea();
  if (half > 0) std::memcpy(area, image, half);
  faultPoint("image half");
  if (size > half) std::memcpy(area + half, image + half, size - half);
  // Bytes that no longer hold a live record do not stay readable.
  const size_t zeroEnd = std::min<size_t>(oldSize, size_t(fileSize - 4));
  if (zeroEnd > size) std::memset(area + size, 0, zeroEnd - size);
  putLe32(m_dataFile->memory(), uint32_t(size));
  faultPoint("image written");
  if (fileSize < m_dataFile->size()) m_dataFile->truncate(fileSize);
  m_actualSize = size;
  m_dataCrc = crc;
  KV_LOG_AS(kLogInfo, "writeUsedSize", "%s: sequence %u, crc %u, used %u", m_id.c_str(), m_meta.sequence, crc,
            uint32_t(size));
  m_dataFile->msync(true);
  m_metaFile->msync(true);
  faultPoint("files synced");
  removeFile(journalPath());
  faultPoint("journal removed");
  return true;
}

void MapStore::replayWriteBack() {
  const Path path = journalPath();
  if (!fileExists(path)) return;
  // Only a writer that died leaves a journal: a live one holds the
  // exclusive lock from its creation to its removal.
  const uint64_t gaps = m_fileLock->upgradeGaps();
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return;
  if (m_fileLock->upgradeGaps() != gaps) readMetaRecord();
  if (isDataMapped() && fileSizeOnDisk() != m_dataFile->size()) {
    // Another process sized the file while this one waited for the lock.
    m_writer.reset();
    m_dataFile->closeAll();
    m_dataFile->remap();
  }
  if (!isDataMapped() || !m_metaFile->isValid()) return;
  const uint64_t dataFileSize = m_dataFile->size();
  // A journal is dropped as a torn one is when it is longer than any the
  // data file can have, fails its checksums, or names sizes that do not
  // fit the data file: the store then loads from its own two files.
  const char* why = "longer than the data file allows";
  struct stat st;
  std::unique_ptr<ByteBuffer> bytes;
  if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) <= WriteBackJournal::maxLength(dataFileSize)) {
    bytes = readFile(path);
    why = "cut short";
  }
  WriteBackJournal journal;
  if (!bytes || !WriteBackJournal::parse(*bytes, dataFileSize, pageSize(), journal, &why)) {
    if (fileExists(path)) KV_LOG(kLogWarning, "%s: write-back journal dropped: %s", m_id.c_str(), why);
    removeFile(path);
    return;
  }
  const uint32_t sequence = journal.meta().sequence;
  const bool pairChecks = usedSizeFits(m_meta.actualSize, dataFileSize) &&
                          crc32(0, dataArea(), m_meta.actualSize) == m_meta.crcDigest;
  // Completed when the meta record was written and the data area may not
  // have been, or when the store is still exactly as the journal found it.
  const bool unfinished = sequence == m_meta.sequence && !pairChecks;
  const bool untouched = sequence == m_meta.sequence + 1 && m_meta.crcDigest == journal.crcBefore() &&
                         m_meta.actualSize == journal.sizeBefore();
  if (!unfinished && !untouched) {
    // Finished before the kill, or the store was written since.
    removeFile(path);
    return;
  }
  KV_LOG(kLogWarning, "%s: completing an interrupted write-back, sequence %u, used %u", m_id.c_str(), sequence,
         journal.imageSize());
  // Only a clearing makes the file smaller; nothing makes it larger.
  if (journal.fileSize() < dataFileSize && !m_dataFile->truncate(journal.fileSize())) return;
  uint8_t* area = dataArea();
  std::memcpy(area, journal.image(), journal.imageSize());
  std::memset(area + journal.imageSize(), 0, dataAreaSize() - journal.imageSize());
  putLe32(m_dataFile->memory(), journal.imageSize());
  journal.meta().write(m_metaFile->memory(), true);
  m_dataFile->msync(true);
  m_metaFile->msync(true);
  removeFile(path);
  readMetaRecord();
}

}  // namespace mapstore
