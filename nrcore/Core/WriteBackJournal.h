#pragma once
// The journal of a full write-back, "<data file>.writeback": the new data
// area and its meta record, written and synced before either store file
// is touched (layout and replay rules in FORMAT.md).
//
// A journal is outside input like the store files: its numbers are used
// only through a WriteBackJournal that parse() made, and parse() accepts
// only a journal whose every size fits the data file it lies beside.
#include <cstddef>
#include <cstdint>

#include "Core/ByteBuffer.h"
#include "Core/MetaInfo.h"

namespace mapstore {

class WriteBackJournal {
 public:
  // Magic, data file size (64 bits), image size, image CRC, the CRC and
  // size the store had before, the new meta record, CRC of all before it.
  static constexpr size_t kMetaOffset = 32;
  static constexpr size_t kHeaderSize = kMetaOffset + MetaInfo::kSize + 4;

  // The header of a journal for `image` of `imageSize` bytes, to be
  // written in front of it.
  static void writeHeader(uint8_t header[kHeaderSize], uint64_t fileSize, uint32_t imageSize, uint32_t imageCrc,
                          uint32_t crcBefore, uint32_t sizeBefore, const MetaInfo& next);

  // The longest journal that can belong to a data file of `dataFileSize`
  // bytes: a longer file is dropped without being read.
  static uint64_t maxLength(uint64_t dataFileSize);

  // Checks the journal in `bytes` (which must outlive the result) against
  // its own checksums and against the data file of `dataFileSize` bytes:
  // a write-back never grows the data file (its growth comes before the
  // journal), and cuts it only when it clears the store (to one page of
  // `page` bytes). False, with the reason in `why`, for anything else.
  static bool parse(const ByteBuffer& bytes, uint64_t dataFileSize, uint64_t page, WriteBackJournal& out,
                    const char** why);

  uint64_t fileSize() const { return fileSize_; }
  uint32_t imageSize() const { return imageSize_; }
  const uint8_t* image() const { return image_; }
  uint32_t crcBefore() const { return crcBefore_; }
  uint32_t sizeBefore() const { return sizeBefore_; }
  const MetaInfo& meta() const { return meta_; }

 private:
  uint64_t fileSize_ = 0;
  uint32_t imageSize_ = 0;
  uint32_t crcBefore_ = 0;
  uint32_t sizeBefore_ = 0;
  MetaInfo meta_;
  const uint8_t* image_ = nullptr;
};

}  // namespace mapstore
