/*
 * Turns a byte stream of any length into its 16-byte MD5 digest. add() runs each whole 64-byte
 * block through blocks() and keeps the remainder in tail_; finish() pads that remainder, appends
 * the stream's length and writes out the state. The running byte count serves both as that length
 * and, modulo 64, as the fill level of tail_. An object is ready once built, takes add() calls in
 * stream order, and can be used again after finish().
 */
#pragma once
// MD5 of a byte stream, fed piece by piece. A single stream cannot be
// spread over threads, so this one is written for the speed of one core:
// each step keeps the work that does not wait for the previous step's
// result off its chain, and input is fetched ahead of use, which matters
// when the bytes were just written by another core. Not thread-safe; a
// value type.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nr::platform {

class Md5 {
 public:
  Md5() { reset(); }

  // tail_ needs no clearing: with a count of 0 its bytes are written before they are read.
  void reset() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    bytes_ = 0;
  }

  // With 10 bytes held, adding 100 uses 54 to fill and compress tail_; the other 46 make no whole
  // block and become the new tail.
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Read before the count grows, since it says where in tail_ the new bytes go.
    size_t held = size_t(bytes_ % 64);
    bytes_ += n;
    if (held > 0) {
      const size_t part = n < 64 - held ? n : 64 - held;
      std::memcpy(tail_ + held, p, part);
      p += part;
      n -= part;
      held += part;
      // Falling through here would copy from the start of tail_ and overwrite the held bytes.
      if (held < 64) return;
      blocks(tail_, 1);
    }
    blocks(p, n / 64);
    std::memcpy(tail_, p + n / 64 * 64, n % 64);
  }

  // The 16 bytes of the digest; the stream starts over after it.
  void finish(unsigned char out[16]) {
    // Taken before padding, which must not count; the product wraps modulo 2^64, as MD5 defines
    // its length field.
    const uint64_t bits = bytes_ * 8;
    size_t held = size_t(bytes_ % 64);
    tail_[held++] = 0x80;
    // The last 8 bytes of the final block hold the length. A tail of 55 bytes becomes 56 with the
    // 0x80 and still fits; one of 56 becomes 57 and needs a second block.
    if (held > 56) {
      std::memset(tail_ + held, 0, 64 - held);
      blocks(tail_, 1);
      held = 0;
    }
    std::memset(tail_ + held, 0, 56 - held);
    for (int i = 0; i < 8; ++i) tail_[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    blocks(tail_, 1);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(state_[i / 4] >> (8 * (i % 4)));
    reset();
  }

 private:
  // s must lie between 1 and 31, because 0 would shift by 32, which is undefined; the steps below
  // use 4 to 23.
  static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
  // Assembled byte by byte, so neither the alignment of p nor the host's byte order matters.
  static uint32_t word(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

  // A count of 0 leaves the state unchanged, so add() can call this without a whole block.
  void blocks(const unsigned char* p, size_t count) {
    static constexpr uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (; count > 0; --count, p += 64) {
#if defined(__GNUC__)
      // 32 blocks ahead; near the end this address lies past the input, but a prefetch is only a
      // hint and does not fault.
      __builtin_prefetch(p + 2048);
#endif
      uint32_t m[16];
      for (int i = 0; i < 16; ++i) m[i] = word(p + 4 * i);
      const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
      // The round functions, written so that only their last operation
      // waits for b: G's two halves have no bit in common, so they add.
#define NRQ_MD5_F(a, b, c, d, i, s, t) a += m[i] + k[t]; a += ((c ^ d) & b) ^ d; a = rotl(a, s) + b;
// Takes b's bit where d has a 1 and c's where it has a 0.
#define NRQ_MD5_G(a, b, c, d, i, s, t) a += m[i] + k[t]; a += ~d & c; a += d & b; a = rotl(a, s) + b;
#define NRQ_MD5_H(a, b, c, d, i, s, t) a += m[i] + k[t]; a += (c ^ d) ^ b; a = rotl(a, s) + b;
#define NRQ_MD5_I(a, b, c, d, i, s, t) a += m[i] + k[t]; a += (b | ~d) ^ c; a = rotl(a, s) + b;
      // The arguments rotate instead of the values: each step updates the variable named first,
      // and after four steps the roles are back in place.
      NRQ_MD5_F(a, b, c, d, 0, 7, 0)   NRQ_MD5_F(d, a, b, c, 1, 12, 1)  NRQ_MD5_F(c, d, a, b, 2, 17, 2)
      NRQ_MD5_F(b, c, d, a, 3, 22, 3)  NRQ_MD5_F(a, b, c, d, 4, 7, 4)   NRQ_MD5_F(d, a, b, c, 5, 12, 5)
      NRQ_MD5_F(c, d, a, b, 6, 17, 6)  NRQ_MD5_F(b, c, d, a, 7, 22, 7)  NRQ_MD5_F(a, b, c, d, 8, 7, 8)
      NRQ_MD5_F(d, a, b, c, 9, 12, 9)  NRQ_MD5_F(c, d, a, b, 10, 17, 10) NRQ_MD5_F(b, c, d, a, 11, 22, 11)
      NRQ_MD5_F(a, b, c, d, 12, 7, 12) NRQ_MD5_F(d, a, b, c, 13, 12, 13) NRQ_MD5_F(c, d, a, b, 14, 17, 14)
      NRQ_MD5_F(b, c, d, a, 15, 22, 15)
      NRQ_MD5_G(a, b, c, d, 1, 5, 16)  NRQ_MD5_G(d, a, b, c, 6, 9, 17)  NRQ_MD5_G(c, d, a, b, 11, 14, 18)
      NRQ_MD5_G(b, c, d, a, 0, 20, 19) NRQ_MD5_G(a, b, c, d, 5, 5, 20)  NRQ_MD5_G(d, a, b, c, 10, 9, 21)
      NRQ_MD5_G(c, d, a, b, 15, 14, 22) NRQ_MD5_G(b, c, d, a, 4, 20, 23) NRQ_MD5_G(a, b, c, d, 9, 5, 24)
      NRQ_MD5_G(d, a, b, c, 14, 9, 25) NRQ_MD5_G(c, d, a, b, 3, 14, 26) NRQ_MD5_G(b, c, d, a, 8, 20, 27)
      NRQ_MD5_G(a, b, c, d, 13, 5, 28) NRQ_MD5_G(d, a, b, c, 2, 9, 29)  NRQ_MD5_G(c, d, a, b, 7, 14, 30)
      NRQ_MD5_G(b, c, d, a, 12, 20, 31)
      NRQ_MD5_H(a, b, c, d, 5, 4, 32)  NRQ_MD5_H(d, a, b, c, 8, 11, 33) NRQ_MD5_H(c, d, a, b, 11, 16, 34)
      NRQ_MD5_H(b, c, d, a, 14, 23, 35) NRQ_MD5_H(a, b, c, d, 1, 4, 36) NRQ_MD5_H(d, a, b, c, 4, 11, 37)
      NRQ_MD5_H(c, d, a, b, 7, 16, 38) NRQ_MD5_H(b, c, d, a, 10, 23, 39) NRQ_MD5_H(a, b, c, d, 13, 4, 40)
      NRQ_MD5_H(d, a, b, c, 0, 11, 41) NRQ_MD5_H(c, d, a, b, 3, 16, 42) NRQ_MD5_H(b, c, d, a, 6, 23, 43)
      NRQ_MD5_H(a, b, c, d, 9, 4, 44)  NRQ_MD5_H(d, a, b, c, 12, 11, 45) NRQ_MD5_H(c, d, a, b, 15, 16, 46)
      NRQ_MD5_H(b, c, d, a, 2, 23, 47)
      NRQ_MD5_I(a, b, c, d, 0, 6, 48)  NRQ_MD5_I(d, a, b, c, 7, 10, 49) NRQ_MD5_I(c, d, a, b, 14, 15, 50)
      NRQ_MD5_I(b, c, d, a, 5, 21, 51) NRQ_MD5_I(a, b, c, d, 12, 6, 52) NRQ_MD5_I(d, a, b, c, 3, 10, 53)
      NRQ_MD5_I(c, d, a, b, 10, 15, 54) NRQ_MD5_I(b, c, d, a, 1, 21, 55) NRQ_MD5_I(a, b, c, d, 8, 6, 56)
      NRQ_MD5_I(d, a, b, c, 15, 10, 57) NRQ_MD5_I(c, d, a, b, 6, 15, 58) NRQ_MD5_I(b, c, d, a, 13, 21, 59)
      NRQ_MD5_I(a, b, c, d, 4, 6, 60)  NRQ_MD5_I(d, a, b, c, 11, 10, 61) NRQ_MD5_I(c, d, a, b, 2, 15, 62)
      NRQ_MD5_I(b, c, d, a, 9, 21, 63)
#undef NRQ_MD5_F
#undef NRQ_MD5_G
#undef NRQ_MD5_H
#undef NRQ_MD5_I
      a += a0;
      b += b0;
      c += c0;
      d += d0;
    }
    state_[0] = a;
    state_[1] = b;
    state_[2] = c;
    state_[3] = d;
  }

  uint32_t state_[4];
  uint64_t bytes_;
  unsigned char tail_[64];  // bytes past the last whole block
};

}  // namespace nr::platform
