#include "Core/MetaInfo.h"

#include <atomic>
#include <cstring>

#include "Core/LittleEndian.h"

namespace mapstore {

void MetaInfo::read(const uint8_t* p) {
  crcDigest = getLe32(p);
  version = getLe32(p + 4);
  sequence = getLe32(p + 8);
  std::memcpy(iv, p + 12, 16);
  actualSize = getLe32(p + 28);
  lastActualSize = getLe32(p + 32);
  lastCrcDigest = getLe32(p + 36);
  for (int i = 0; i < 16; ++i) reserved[i] = getLe32(p + 40 + 4 * i);
  flags = uint64_t(getLe32(p + 104)) | uint64_t(getLe32(p + 108)) << 32;
}

namespace {

// One store of all four bytes where `p` is aligned (the mapped meta file),
// so that a writer killed midway never leaves a mix of two values.
void putLe32Once(uint8_t* p, uint32_t v) {
  if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) != 0) {
    putLe32(p, v);
    return;
  }
  uint8_t bytes[4];
  putLe32(bytes, v);
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  *reinterpret_cast<volatile uint32_t*>(p) = word;
}

}  // namespace

void MetaInfo::write(uint8_t* p, bool whole, const std::function<void()>& between) const {
  auto step = [&between] {
    // Kept in program order: a kill leaves exactly the fields written
    // before it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (between) between();
  };
  if (whole) {
    // The sequence goes first: cut short before it, the record is the old
    // one; after it, the record has the journal's sequence, and the next
    // load completes the write-back unless the pair still checks.
    putLe32Once(p + 8, sequence);
    step();
  }
  putLe32Once(p, crcDigest);
  step();
  putLe32Once(p + 28, actualSize);
  if (!whole) return;
  step();
  putLe32(p + 4, version);
  step();
  std::memcpy(p + 12, iv, 16);
  step();
  putLe32(p + 32, lastActualSize);
  putLe32(p + 36, lastCrcDigest);
  step();
  for (int i = 0; i < 16; ++i) putLe32(p + 40 + 4 * i, reserved[i]);
  putLe32(p + 104, uint32_t(flags));
  putLe32(p + 108, uint32_t(flags >> 32));
}

}  // namespace mapstore
