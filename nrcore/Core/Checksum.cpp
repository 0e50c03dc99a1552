#include "Core/Checksum.h"

#include <array>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mapstore {

namespace {

// zlib's CRC-32 (same polynomial and results), fed in pieces its uInt can
// count.
uint32_t zlibCrc32(uint32_t previous, const uint8_t* p, size_t length) {
  uLong c = previous;
  constexpr size_t kPiece = size_t(1) << 30;
  while (length > 0) {
    const size_t n = length < kPiece ? length : kPiece;
    c = ::crc32(c, p, uInt(n));
    p += n;
    length -= n;
  }
  return uint32_t(c);
}

#if defined(__x86_64__)
#define NR_CRC_FOLDING 1

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldInto(__m128i x, __m128i k, __m128i data) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register form of the CRC (no inversion before or after) of `length`
// bytes, at least 64 and a multiple of 16, by carry-less multiplication:
// four lanes of 16 bytes folded 64 bytes on, then into one lane, then
// reduced to 32 bits (Barrett).
__attribute__((target("pclmul,sse4.1"))) uint32_t foldedCrc32(uint32_t crc, const uint8_t* p, size_t length) {
  const __m128i by64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i by4 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = load128(p + 16), x3 = load128(p + 32), x4 = load128(p + 48);
  p += 64;
  length -= 64;
  for (; length >= 64; p += 64, length -= 64) {
    x1 = foldInto(x1, by64, load128(p));
    x2 = foldInto(x2, by64, load128(p + 16));
    x3 = foldInto(x3, by64, load128(p + 32));
    x4 = foldInto(x4, by64, load128(p + 48));
  }
  x1 = foldInto(x1, by16, x2);
  x1 = foldInto(x1, by16, x3);
  x1 = foldInto(x1, by16, x4);
  for (; length >= 16; p += 16, length -= 16) x1 = foldInto(x1, by16, load128(p));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by16, 0x10));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), by4, 0x00), _mm_srli_si128(x1, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool canFold() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

uint32_t crc32(uint32_t previous, const void* data, size_t length) {
  if (!data) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
#ifdef NR_CRC_FOLDING
  // Long runs by folding, the tail of under 16 bytes by zlib.
  if (length >= 128 && canFold()) {
    const size_t folded = length & ~size_t(15);
    const uint32_t c = ~foldedCrc32(~previous, p, folded);
    return zlibCrc32(c, p + folded, length - folded);
  }
#endif
  return zlibCrc32(previous, p, length);
}

namespace {

inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// MD5 as in RFC 1321.
constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5Block(uint32_t h[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32le(block + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const uint32_t next = b + rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

uint8_t* md5(const void* data, size_t length, uint8_t* out) {
  static uint8_t staticDigest[16];
  if (!out) out = staticDigest;
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = static_cast<const uint8_t*>(data);
  if (!p) length = 0;
  const uint64_t bits = uint64_t(length) * 8;
  size_t rest = length;
  while (rest >= 64) {
    md5Block(h, p);
    p += 64;
    rest -= 64;
  }
  uint8_t tail[128] = {};
  if (rest) std::memcpy(tail, p, rest);
  tail[rest] = 0x80;
  const size_t tailLength = rest < 56 ? 64 : 128;
  for (int i = 0; i < 8; ++i) tail[tailLength - 8 + i] = uint8_t(bits >> (8 * i));
  md5Block(h, tail);
  if (tailLength == 128) md5Block(h, tail + 64);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h[i] >> (8 * j));
  }
  return out;
}

std::string md5Text(const std::string& text) {
  uint8_t digest[16];
  md5(text.data(), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%2.2x", digest[i]);
  return std::string(hex, 32);
}

}  // namespace mapstore
