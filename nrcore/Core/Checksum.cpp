/*
 * Computes the store engine's checksums: a CRC-32 that can be continued from call to call, and MD5
 * as raw bytes or hexadecimal text. A CRC request takes one of two routes. On x86-64 processors
 * with the needed instructions, runs of 128 bytes or more are folded 16 bytes at a time and zlib
 * finishes the tail; everything else goes through zlib alone. Both routes give the same number, so
 * a value begun on one can be continued on the other.
 */
#include "Core/Checksum.h"

#include <array>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "nrplatform/Md5.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mapstore {

namespace {

// zlib's CRC-32 (same polynomial and results), fed in pieces its uInt can
// count.
uint32_t zlibCrc32(uint32_t previous, const uint8_t* p, size_t length) {
  uLong c = previous;
  // A length above 32 bits would be cut by the uInt cast, so 2.5 GiB goes in as pieces of 1, 1 and
  // 0.5 GiB.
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
  // The running CRC enters through the first four bytes, which is how this run continues an
  // earlier one.
  __m128i x1 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = load128(p + 16), x3 = load128(p + 32), x4 = load128(p + 48);
  p += 64;
  length -= 64;
  // Of 208 bytes, 64 are loaded above, two rounds here take 128, and the last 16 go through the
  // single-lane loop below.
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
  // Shrinks the 128-bit remainder to 96 bits, and the next line to 64, before the final reduction.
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
    // zlib inverts the CRC on entry and exit but the folding does not, so both inversions are done
    // here. With 200 bytes, 192 are folded and zlib continues over the last 8.
    const uint32_t c = ~foldedCrc32(~previous, p, folded);
    return zlibCrc32(c, p + folded, length - folded);
  }
#endif
  return zlibCrc32(previous, p, length);
}

uint8_t* md5(const void* data, size_t length, uint8_t* out) {
  static uint8_t staticDigest[16];
  if (!out) out = staticDigest;
  nr::platform::Md5 digest;
  if (data && length) digest.add(data, length);
  digest.finish(out);
  return out;
}

std::string md5Text(const std::string& text) {
  uint8_t digest[16];
  md5(text.data(), text.size(), digest);
  char hex[33];
  // Each call also writes a terminator that the next pair overwrites; the last one lands in
  // hex[32], hence 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%2.2x", digest[i]);
  return std::string(hex, 32);
}

}  // namespace mapstore
