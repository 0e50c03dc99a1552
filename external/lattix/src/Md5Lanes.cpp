/*
 * Computes MD5 over eight independent streams, called lanes, advancing them together where the
 * processor has vectors for it. The state lies in h_ as four rows of eight words, one row for each
 * MD5 word and one column for each lane, so that a row loads straight into vector registers. The
 * constructor picks one of three roads, AVX2, SSE2 or plain code, and they must all give the same
 * state. addBlocks takes whole 64-byte blocks only; what is left of a stream goes to finish, which
 * pads it, returns the digest and starts the lane afresh.
 */
#include "Md5Lanes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The vectors need a compiler that builds one function for AVX2 and asks
// the processor at run time (GCC, Clang); SSE2 is in every x86-64.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define LATTIX_MD5_AVX2 1
#endif
#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE2__)
#include <emmintrin.h>
#define LATTIX_MD5_SSE2 1
#endif

namespace lattix::detail {
namespace {

// The state each MD5 stream begins with, one word for each row of h_.
constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,  //
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,  //
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,  //
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The round constants: the integer part of |sin(i + 1)| * 2^32.
constexpr uint32_t kK[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu,
    0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu,
    0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau,
    0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu,
    0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u,
    0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u,
    0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u,
    0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};
// The message word each step takes.
constexpr int kWord[64] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 6, 11, 0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2, 0, 7, 14, 5, 12, 3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9};

// `s` must lie between 1 and 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// One step of the 64, with the round's function and the step's constant,
// word and shift; the four words take turns as `a`.
template <int I>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* m) {
  uint32_t f;
  // The first form picks bits of c where b has a 1 and of d where it has a 0: for a 1, d ^ (c ^ d)
  // is c. The second does the same with d choosing between b and c. Both save an operation over
  // the textbook and/or form.
  if constexpr (I < 16) f = d ^ (b & (c ^ d));
  else if constexpr (I < 32) f = c ^ (d & (b ^ c));
  else if constexpr (I < 48) f = b ^ c ^ d;
  else f = c ^ (b | ~d);
  a = b + rotl(a + f + kK[I] + m[kWord[I]], kShift[I]);
}

template <int I>
inline void steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m) {
  if constexpr (I < 64) {
    step<I>(a, b, c, d, m);
    steps<I + 1>(d, a, b, c, m);
  }
}

// Hashes one 64-byte block into `h`. The words are put together byte by byte, low byte first, so
// neither the alignment of `p` nor the machine's byte order matters.
void block1(uint32_t h[4], const unsigned char* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  steps<0>(a, b, c, d, m);
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

#ifdef LATTIX_MD5_SSE2
// Word k of four rows of four words each, one row a lane, into register k.
inline void columns4(const __m128i r[4], __m128i out[4]) {
  // Traced for register 0: t0 is r0[0], r1[0], r0[1], r1[1] and t2 is the same of rows 2 and 3, so
  // their low halves joined give word 0 of lanes 0 to 3.
  const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
  out[0] = _mm_unpacklo_epi64(t0, t2);
  out[1] = _mm_unpackhi_epi64(t0, t2);
  out[2] = _mm_unpacklo_epi64(t1, t3);
  out[3] = _mm_unpackhi_epi64(t1, t3);
}

// The round functions of step for four lanes. SSE2 has no "not", so an xor with all ones stands in
// for ~d.
template <int I>
inline __m128i round4(__m128i b, __m128i c, __m128i d) {
  if constexpr (I < 16) return _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d)));
  else if constexpr (I < 32) return _mm_xor_si128(c, _mm_and_si128(d, _mm_xor_si128(b, c)));
  else if constexpr (I < 48) return _mm_xor_si128(_mm_xor_si128(b, c), d);
  else return _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))));
}

// Step I of two groups of four lanes, side by side so that the processor
// works on both chains at once.
template <int I>
inline void steps4(__m128i (&x)[4], __m128i (&y)[4], const __m128i* wx, const __m128i* wy) {
  if constexpr (I < 64) {
    // The roles turn through the indices in place of moving registers: step 0 writes x[0], step 1
    // writes x[3] with x[0] as its b, step 2 writes x[2]. Counting down from 64 keeps the
    // remainder from going negative.
    constexpr int a = (64 - I) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    const __m128i k = _mm_set1_epi32(static_cast<int>(kK[I]));
    __m128i tx = _mm_add_epi32(_mm_add_epi32(x[a], round4<I>(x[b], x[c], x[d])), _mm_add_epi32(k, wx[kWord[I]]));
    __m128i ty = _mm_add_epi32(_mm_add_epi32(y[a], round4<I>(y[b], y[c], y[d])), _mm_add_epi32(k, wy[kWord[I]]));
    // SSE2 has no rotate, so two shifts are joined.
    tx = _mm_or_si128(_mm_slli_epi32(tx, kShift[I]), _mm_srli_epi32(tx, 32 - kShift[I]));
    ty = _mm_or_si128(_mm_slli_epi32(ty, kShift[I]), _mm_srli_epi32(ty, 32 - kShift[I]));
    x[a] = _mm_add_epi32(x[b], tx);
    y[a] = _mm_add_epi32(y[b], ty);
    steps4<I + 1>(x, y, wx, wy);
  }
}

void blocks8Sse2(uint32_t h[4][8], const unsigned char* const data[8], size_t blocks) {
  __m128i x0[4], y0[4];
  for (int k = 0; k < 4; ++k) {
    x0[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(h[k]));
    y0[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(h[k] + 4));
  }
  for (size_t n = 0; n < blocks; ++n) {
    __m128i wx[16], wy[16];
    // Each turn reads 16 bytes of every lane and turns them into four message words: q = 2 reads
    // bytes 32 to 47, which become words 8 to 11.
    for (int q = 0; q < 4; ++q) {
      __m128i rx[4], ry[4];
      for (int j = 0; j < 4; ++j) {
        rx[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[j] + n * 64 + q * 16));
        ry[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[4 + j] + n * 64 + q * 16));
      }
      columns4(rx, wx + q * 4);
      columns4(ry, wy + q * 4);
    }
    // The block works on copies, because MD5 adds the state from before the block to the result of
    // its steps.
    __m128i x[4] = {x0[0], x0[1], x0[2], x0[3]}, y[4] = {y0[0], y0[1], y0[2], y0[3]};
    steps4<0>(x, y, wx, wy);
    for (int k = 0; k < 4; ++k) {
      x0[k] = _mm_add_epi32(x0[k], x[k]);
      y0[k] = _mm_add_epi32(y0[k], y[k]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(h[k]), x0[k]);
    _mm_store_si128(reinterpret_cast<__m128i*>(h[k] + 4), y0[k]);
  }
}
#endif

#ifdef LATTIX_MD5_AVX2
// The same work as blocks8Sse2 with all eight lanes in one register. It may run only where
// hasAvx2() holds, which chosenRoad sees to, and it needs the rows of `h` aligned to 32 bytes.
__attribute__((target("avx2"))) void blocks8(uint32_t h[4][8], const unsigned char* const data[8], size_t blocks) {
  __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(h[0]));
  __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(h[1]));
  __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(h[2]));
  __m256i d0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(h[3]));
  const __m256i ones = _mm256_set1_epi32(-1);
  for (size_t n = 0; n < blocks; ++n) {
    __m256i w[16];
    for (int half = 0; half < 2; ++half) {
      __m256i r[8];
      for (int j = 0; j < 8; ++j)
        r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[j] + n * 64 + half * 32));
      // Rows of eight words, one row a lane, turned into columns: word k of
      // every lane in one register.
      const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
      const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
      const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
      const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
      const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
      const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
      const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
      const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
      __m256i* out = w + half * 8;
      // The unpacks work within each 128-bit half, so u0 holds word 0 of lanes 0 to 3 in its low
      // half and word 4 of them in its high half; u4 holds the same for lanes 4 to 7. 0x20 joins
      // the two low halves into word 0, and 0x31 the two high halves into word 4.
      out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
      out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
      out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
      out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
      out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
      out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
      out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
      out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    }
    // Here the values move between the names at the end of each step, where steps4 turns indices.
    // With the loop fully unrolled, the tests on `i` and the moves can be settled at compile time.
    __m256i a = a0, b = b0, cc = c0, d = d0;
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      __m256i f;
      if (i < 16) f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(cc, d)));
      else if (i < 32) f = _mm256_xor_si256(cc, _mm256_and_si256(d, _mm256_xor_si256(b, cc)));
      else if (i < 48) f = _mm256_xor_si256(_mm256_xor_si256(b, cc), d);
      else f = _mm256_xor_si256(cc, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
      __m256i t = _mm256_add_epi32(_mm256_add_epi32(a, f),
                                   _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(kK[i])), w[kWord[i]]));
      t = _mm256_or_si256(_mm256_slli_epi32(t, kShift[i]), _mm256_srli_epi32(t, 32 - kShift[i]));
      a = d;
      d = cc;
      cc = b;
      b = _mm256_add_epi32(b, t);
    }
    a0 = _mm256_add_epi32(a0, a);
    b0 = _mm256_add_epi32(b0, b);
    c0 = _mm256_add_epi32(c0, cc);
    d0 = _mm256_add_epi32(d0, d);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(h[0]), a0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(h[1]), b0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(h[2]), c0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(h[3]), d0);
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
bool hasAvx2() { return false; }
#endif

#ifdef LATTIX_MD5_SSE2
constexpr bool kSse2 = true;
#else
constexpr bool kSse2 = false;
#endif

// Takes the road named in the environment, or AVX2 when nothing or an unknown word is set, then
// steps down to what can run here. The order of the two tests matters: AVX2 may fall to SSE2,
// which the second test may lower to plain code. A slower road asked for is never raised.
Md5Lanes::Road chosenRoad() {
  const char* env = std::getenv("NR_MD5_LANES");
  Md5Lanes::Road road = Md5Lanes::roadOf(env ? env : "").value_or(Md5Lanes::Road::Avx2);
  if (road == Md5Lanes::Road::Avx2 && !hasAvx2()) road = Md5Lanes::Road::Sse2;
  if (road == Md5Lanes::Road::Sse2 && !kSse2) road = Md5Lanes::Road::Scalar;
  return road;
}

}  // namespace

// Words must match exactly. An unknown one gives nullopt, so that the caller decides what it
// means; the empty word counts as no choice and gives the fastest road.
std::optional<Md5Lanes::Road> Md5Lanes::roadOf(std::string_view word) {
  if (word.empty() || word == "avx2") return Road::Avx2;
  if (word == "sse2") return Road::Sse2;
  if (word == "scalar" || word == "off") return Road::Scalar;
  return std::nullopt;
}

// Each name returned is a word roadOf reads back to the same road.
const char* Md5Lanes::nameOf(Road road) {
  switch (road) {
    case Road::Avx2: return "avx2";
    case Road::Sse2: return "sse2";
    case Road::Scalar: break;
  }
  return "scalar";
}

Md5Lanes::Md5Lanes() : road_(chosenRoad()) {
  for (int l = 0; l < kLanes; ++l) start(l);
}

// Drops whatever the lane had taken in. The byte count must go back with the state, since finish
// pads with the stream's whole length.
void Md5Lanes::start(int lane) {
  for (int k = 0; k < 4; ++k) h_[k][lane] = kInit[k];
  bytes_[lane] = 0;
}

// Advances each lane with data by the same number of blocks. A null pointer means that the lane
// sits this call out, with its state and byte count unchanged.
void Md5Lanes::addBlocks(const unsigned char* const data[kLanes], size_t blocks) {
  if (blocks == 0) return;
  for (int l = 0; l < kLanes; ++l)
    if (data[l]) bytes_[l] += blocks * kBlock;
  // Stays null on the plain road, which leads to the loop at the end.
  void (*eight)(uint32_t[4][8], const unsigned char* const[8], size_t) = nullptr;
#ifdef LATTIX_MD5_AVX2
  if (road_ == Road::Avx2) eight = blocks8;
#endif
#ifdef LATTIX_MD5_SSE2
  if (road_ == Road::Sse2) eight = blocks8Sse2;
#endif
  if (eight) {
    // A lane without data hashes zeros; its state is put back after.
    constexpr size_t kPiece = 1024;  // blocks of zeros at hand
    alignas(32) static const unsigned char zeros[kPiece * kBlock] = {};
    uint32_t kept[4][kLanes];
    std::memcpy(kept, h_, sizeof kept);
    const unsigned char* p[kLanes];
    bool idle = false;
    for (int l = 0; l < kLanes; ++l) {
      p[l] = data[l] ? data[l] : zeros;
      idle = idle || !data[l];
    }
    // With every lane busy the zeros are not needed, so the whole run goes in one call.
    if (!idle) {
      eight(h_, p, blocks);
      return;
    }
    // An idle lane reads the same zeros again for each piece, so no piece may be longer than they
    // are: 2500 blocks go as 1024, 1024 and 452. Only lanes with data move on.
    for (size_t done = 0; done < blocks;) {
      const size_t n = std::min(kPiece, blocks - done);
      eight(h_, p, n);
      for (int l = 0; l < kLanes; ++l)
        if (data[l]) p[l] += n * kBlock;
      done += n;
    }
    for (int l = 0; l < kLanes; ++l)
      if (!data[l])
        for (int k = 0; k < 4; ++k) h_[k][l] = kept[k][l];
    return;
  }
  for (int l = 0; l < kLanes; ++l) {
    if (!data[l]) continue;
    uint32_t h[4] = {h_[0][l], h_[1][l], h_[2][l], h_[3][l]};
    for (size_t n = 0; n < blocks; ++n) block1(h, data[l] + n * kBlock);
    for (int k = 0; k < 4; ++k) h_[k][l] = h[k];
  }
}

// Ends one lane with plain code, whatever the road, so the other lanes are not touched. `tail` may
// have any length, none included.
LattixId Md5Lanes::finish(int lane, const unsigned char* tail, size_t n) {
  uint32_t h[4] = {h_[0][lane], h_[1][lane], h_[2][lane], h_[3][lane]};
  // Taken before the loop below lowers n. A length past 64 bits wraps, as MD5 defines it.
  const uint64_t bits = (bytes_[lane] + n) * 8;
  for (; n >= kBlock; n -= kBlock, tail += kBlock) block1(h, tail);
  unsigned char last[2 * kBlock] = {};
  // With n at 0, `tail` may be null, which memcpy must not be given.
  if (n) std::memcpy(last, tail, n);
  last[n] = 0x80;
  // The 0x80 byte and the 8-byte length must fit behind the tail: 55 bytes make exactly 64 and
  // take one block, while 56 need a second, with the length in bytes 120 to 127.
  const size_t size = n + 1 + 8 <= kBlock ? kBlock : 2 * kBlock;
  for (int i = 0; i < 8; ++i) last[size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  block1(h, last);
  if (size == 2 * kBlock) block1(h, last + kBlock);
  LattixId out;
  // Each state word goes out low byte first: 0x67452301 would give the bytes 01 23 45 67.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 4; ++i) out.b[4 * k + i] = static_cast<uint8_t>(h[k] >> (8 * i));
  start(lane);
  return out;
}

}  // namespace lattix::detail
