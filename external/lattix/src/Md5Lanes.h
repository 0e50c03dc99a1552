#pragma once
// Eight MD5 messages hashed side by side, a block of each at a time. Where
// the processor has AVX2 one instruction works on all eight, so that a
// check of many files goes at the pace of its reads, not of one hash.
#include "Digest.h"

#include <cstddef>
#include <cstdint>

namespace lattix::detail {

class Md5Lanes {
 public:
  static constexpr int kLanes = 8;
  static constexpr size_t kBlock = 64;

  // Every lane starts an empty message.
  Md5Lanes();
  void start(int lane);
  // Hashes `blocks` whole blocks of each lane's `data[lane]`; a lane given
  // nullptr is left as it was.
  void addBlocks(const unsigned char* const data[kLanes], size_t blocks);
  // The lane's message ends with these `n` bytes (any number): its MD5.
  LattixId finish(int lane, const unsigned char* tail, size_t n);

  // False: the blocks are hashed one lane after another (as without AVX2).
  static void useVectors(bool on);
  static bool vectors();

 private:
  alignas(32) uint32_t h_[4][kLanes];
  uint64_t bytes_[kLanes];
};

}  // namespace lattix::detail
