#pragma once
// Eight MD5 messages hashed side by side, a block of each at a time. Where
// the processor has AVX2 one instruction works on all eight; without it two
// SSE2 vectors of four lanes each (SSE2 is in every x86-64), so that a check
// of many files goes at the pace of its reads, not of one hash.
//
// NR_MD5_LANES=avx2|sse2|scalar picks the road of the lanes made after it is
// set: "sse2" is the road of a processor without AVX2, "scalar" hashes the
// lanes one after another with no vectors at all; "avx2" (or unset) takes
// the best the processor has.
#include "Digest.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

  enum class Road { Avx2, Sse2, Scalar };
  // The road of this instance: the one NR_MD5_LANES asks for when the
  // processor can take it, else the best it can.
  Road road() const { return road_; }
  // What NR_MD5_LANES holds ("" when unset) as a road; nullopt for a word
  // it does not know.
  static std::optional<Road> roadOf(std::string_view word);
  static const char* nameOf(Road road);

 private:
  Road road_;
  alignas(32) uint32_t h_[4][kLanes];
  uint64_t bytes_[kLanes];
};

}  // namespace lattix::detail
