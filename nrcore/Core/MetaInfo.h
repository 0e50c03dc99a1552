#pragma once
// The meta record: the first 112 bytes of a store's ".crc" file, and the
// bound of the sizes it and the data file hold (layout in FORMAT.md).
#include <cstddef>
#include <cstdint>
#include <functional>

namespace mapstore {

// The 112-byte record at the start of the meta file.
struct MetaInfo {
  static constexpr size_t kSize = 112;

  uint32_t crcDigest = 0;
  uint32_t version = 1;
  uint32_t sequence = 0;
  uint8_t iv[16] = {};
  uint32_t actualSize = 0;
  uint32_t lastActualSize = 0;
  uint32_t lastCrcDigest = 0;
  uint32_t reserved[16] = {};
  uint64_t flags = 0;

  void read(const uint8_t* bytes);
  // Whole: all 112 bytes, the sequence first; otherwise only the crc
  // digest and actual size. `between` runs after each field written.
  void write(uint8_t* bytes, bool whole, const std::function<void()>& between = nullptr) const;
};

// Whether a data area of `used` bytes, as a size read from a store file
// says, fits a data file of `fileSize` bytes after its 4-byte leading
// size. Every size read from a store file is checked with it before use.
inline bool usedSizeFits(uint64_t used, uint64_t fileSize) { return used <= fileSize && fileSize - used >= 4; }

}  // namespace mapstore
