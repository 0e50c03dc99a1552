/*
 * Computes AES from tables built at compile time and runs it as a CFB-128 stream that may be fed
 * in pieces. AesCfbCipher keeps the register and position, and passes data to cfbStream with
 * Botan's block function, or with the table code when Botan offers none. Inside a block, register
 * bytes before the position are ciphertext and those from it on are unused keystream; at position
 * 0 the whole register is the last ciphertext block or the start vector. rewindState relies on
 * this layout to work backwards, and forkAt can resume from the state it yields.
 */
#include "Core/AesCfb.h"

#include <botan/block_cipher.h>

#include <algorithm>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace mapstore {

namespace {

// ---- tables, computed at compile time from the field arithmetic ----

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Product in GF(2^8): for each set bit of b the current doubling of a is XORed in. For gmul(0x80,
// 3), r becomes 0x80, a doubles to 0x1B, and the result is 0x9B.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }
constexpr uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct AesTables {
  uint8_t sbox[256];
  uint8_t inverse[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

constexpr AesTables makeAesTables() {
  AesTables t{};
  for (int x = 0; x < 256; ++x) {
    // Multiplicative inverse as x^254 (0 maps to 0).
    uint8_t inv = 1, base = uint8_t(x);
    // Square and multiply: 254 is binary 11111110, so the powers 2, 4, up to 128 are multiplied in
    // and x itself is not.
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inv = gmul(inv, base);
      base = gmul(base, base);
    }
    if (x == 0) inv = 0;
    const uint8_t s =
        uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    t.sbox[x] = s;
    t.inverse[s] = uint8_t(x);
  }
  // Needs its own pass, because inverse[x] is known only after the first loop has visited every
  // input.
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = t.sbox[x];
    // One word joins SubBytes and MixColumns for a single byte, with factors 2, 1, 1, 3. For x =
    // 0, s is 0x63 and e is 0xC66363A5.
    const uint32_t e = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
    const uint8_t i = t.inverse[x];
    // The same for decryption: inverse S-box, then the InvMixColumns factors 14, 9, 13, 11.
    const uint32_t d = uint32_t(gmul(i, 14)) << 24 | uint32_t(gmul(i, 9)) << 16 |
                       uint32_t(gmul(i, 13)) << 8 | gmul(i, 11);
    for (int k = 0; k < 4; ++k) {
      // Table k serves the byte in row k. k = 0 must bypass ror32, where a shift by 32 would be
      // undefined.
      t.te[k][x] = k ? ror32(e, 8 * k) : e;
      t.td[k][x] = k ? ror32(d, 8 * k) : d;
    }
  }
  return t;
}

constexpr AesTables kAes = makeAesTables();

inline uint32_t load32be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store32be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint32_t subWord(uint32_t w) {
  return uint32_t(kAes.sbox[w >> 24]) << 24 | uint32_t(kAes.sbox[(w >> 16) & 0xFF]) << 16 |
         uint32_t(kAes.sbox[(w >> 8) & 0xFF]) << 8 | kAes.sbox[w & 0xFF];
}

// The td tables already contain the inverse S-box, so going through sbox first cancels it and
// leaves InvMixColumns alone.
inline uint32_t invMixWord(uint32_t w) {
  return kAes.td[0][kAes.sbox[w >> 24]] ^ kAes.td[1][kAes.sbox[(w >> 16) & 0xFF]] ^
         kAes.td[2][kAes.sbox[(w >> 8) & 0xFF]] ^ kAes.td[3][kAes.sbox[w & 0xFF]];
}

}  // namespace

int expandEncryptKey(const uint8_t* key, int bits, AesKeySchedule* schedule) {
  if (!key || !schedule) return -1;
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  // 128 bits give nk 4, 10 rounds and 44 words; 256 bits give 8, 14 and 60, which exactly fills
  // AesKeySchedule::words.
  const int nk = bits / 32;
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  uint32_t* w = schedule->words;
  for (int i = 0; i < nk; ++i) w[i] = load32be(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      // The first word of each group of nk is rotated left by a byte and substituted, and the
      // round constant goes into its top byte.
      temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t(rcon) << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // 256-bit keys get an extra substitution halfway through each group of eight words.
      temp = subWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  schedule->rounds = rounds;
  return 0;
}

// Transforming the middle round keys lets aesDecryptBlock use the same round shape as encryption,
// one table lookup per byte. The first and last keys stay untransformed, as no InvMixColumns goes
// with them.
int expandDecryptKey(const uint8_t* key, int bits, AesKeySchedule* schedule) {
  const int status = expandEncryptKey(key, bits, schedule);
  if (status != 0) return status;
  uint32_t* w = schedule->words;
  const int rounds = schedule->rounds;
  // Round keys in reverse order ...
  for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
    for (int k = 0; k < 4; ++k) std::swap(w[i + k], w[j + k]);
  }
  // ... and InvMixColumns on every middle round key.
  for (int i = 4; i < 4 * rounds; ++i) w[i] = invMixWord(w[i]);
  return 0;
}

void aesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesKeySchedule* schedule) {
  const uint32_t* rk = schedule->words;
  // The whole input is read before anything is written, which is what allows `in` and `out` to be
  // the same block.
  uint32_t s0 = load32be(in) ^ rk[0], s1 = load32be(in + 4) ^ rk[1];
  uint32_t s2 = load32be(in + 8) ^ rk[2], s3 = load32be(in + 12) ^ rk[3];
  const auto& te = kAes.te;
  for (int r = 1; r < schedule->rounds; ++r) {
    rk += 4;
    // ShiftRows is done by the choice of words: the byte of row 1 comes from the next column, row
    // 2 from two further, row 3 from three.
    const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^ te[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^ te[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^ te[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^ te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* sb = kAes.sbox;
  // The last round has no MixColumns, so it takes plain S-box bytes instead of the te tables.
  auto last = [sb](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t(sb[a >> 24]) << 24 | uint32_t(sb[(b >> 16) & 0xFF]) << 16 |
            uint32_t(sb[(c >> 8) & 0xFF]) << 8 | sb[d & 0xFF]) ^ k;
  };
  store32be(out, last(s0, s1, s2, s3, rk[0]));
  store32be(out + 4, last(s1, s2, s3, s0, rk[1]));
  store32be(out + 8, last(s2, s3, s0, s1, rk[2]));
  store32be(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Needs a schedule from expandDecryptKey; one from expandEncryptKey has its keys in the wrong
// order and form.
void aesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesKeySchedule* schedule) {
  const uint32_t* rk = schedule->words;
  uint32_t s0 = load32be(in) ^ rk[0], s1 = load32be(in + 4) ^ rk[1];
  uint32_t s2 = load32be(in + 8) ^ rk[2], s3 = load32be(in + 12) ^ rk[3];
  const auto& td = kAes.td;
  for (int r = 1; r < schedule->rounds; ++r) {
    rk += 4;
    // Rows shift the other way here, so row 1 comes from the previous column: s0, s3, s2, s1.
    const uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^ td[3][s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^ td[3][s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^ td[3][s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^ td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* inv = kAes.inverse;
  auto last = [inv](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return (uint32_t(inv[a >> 24]) << 24 | uint32_t(inv[(b >> 16) & 0xFF]) << 16 |
            uint32_t(inv[(c >> 8) & 0xFF]) << 8 | inv[d & 0xFF]) ^ k;
  };
  store32be(out, last(s0, s3, s2, s1, rk[0]));
  store32be(out + 4, last(s1, s0, s3, s2, rk[1]));
  store32be(out + 8, last(s2, s1, s0, s3, rk[2]));
  store32be(out + 12, last(s3, s2, s1, s0, rk[3]));
}

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  // memcpy allows any alignment. Byte order does not matter, since the values are only XORed and
  // stored back.
  std::memcpy(&v, p, 8);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The table implementation behind the interface of Botan's block ciphers.
struct TableAes {
  const AesKeySchedule* schedule;
  void encrypt(uint8_t block[16]) const { aesEncryptBlock(block, block, schedule); }
  void encrypt_n(const uint8_t* in, uint8_t* out, size_t blocks) const {
    for (size_t i = 0; i < blocks; ++i) aesEncryptBlock(in + 16 * i, out + 16 * i, schedule);
  }
};

// CFB-128 with the block function of `aes`. Deciphering feeds whole blocks
// to it in batches: the keystream of a block is the encryption of the
// ciphertext block before it.
template <typename Aes>
void cfbStream(bool encrypting, const uint8_t* in, uint8_t* out, size_t length, const Aes& aes, uint8_t vector[16],
               uint32_t* number) {
  uint32_t n = *number & 15;
  // Finish a started keystream block.
  while (n && length) {
    // c is the ciphertext byte in either direction. It is taken before `out` is written, as both
    // pointers may be the same.
    const uint8_t c = encrypting ? uint8_t(*in ^ vector[n]) : *in;
    *out = uint8_t(*in ^ vector[n]);
    // Ciphertext replaces the used keystream byte, so when n wraps to 0 the register is ready as
    // the next block's input.
    vector[n] = c;
    ++in;
    ++out;
    --length;
    n = (n + 1) & 15;
  }
  if (encrypting) {
    // Whole blocks, eight bytes at a time.
    while (length >= 16) {
      // Encryption cannot be batched: each block needs the ciphertext of the one before.
      aes.encrypt(vector);
      for (int half = 0; half < 16; half += 8) {
        const uint64_t output = load64(in + half) ^ load64(vector + half);
        store64(out + half, output);
        store64(vector + half, output);
      }
      in += 16;
      out += 16;
      length -= 16;
    }
  } else {
    constexpr size_t kBatch = 32;
    uint8_t feed[16 * kBatch];
    while (length >= 16) {
      const size_t blocks = std::min(length / 16, kBatch);
      const size_t bytes = 16 * blocks;
      // For blocks C1, C2, C3 after register V, feed becomes V, C1, C2 and C3 is the next
      // register. With one block the second copy has length 0.
      std::memcpy(feed, vector, 16);
      std::memcpy(feed + 16, in, bytes - 16);
      // Taken before `out` may overwrite `in`.
      std::memcpy(vector, in + bytes - 16, 16);
      aes.encrypt_n(feed, feed, blocks);
      for (size_t i = 0; i < bytes; i += 8) store64(out + i, load64(in + i) ^ load64(feed + i));
      in += bytes;
      out += bytes;
      length -= bytes;
    }
  }
  // The tail starts a new block.
  if (length) {
    // n is 0 here and 1 to 15 bytes remain. 20 bytes from position 0 make one whole block and a
    // tail of 4, leaving n at 4.
    aes.encrypt(vector);
    while (length--) {
      const uint8_t c = encrypting ? uint8_t(in[n] ^ vector[n]) : in[n];
      out[n] = uint8_t(in[n] ^ vector[n]);
      vector[n] = c;
      ++n;
    }
  }
  *number = n;
}

}  // namespace

void cfbEncrypt(const uint8_t* in, uint8_t* out, size_t length, const AesKeySchedule* schedule,
                uint8_t vector[16], uint32_t* number) {
  cfbStream(true, in, out, length, TableAes{schedule}, vector, number);
}

void cfbDecrypt(const uint8_t* in, uint8_t* out, size_t length, const AesKeySchedule* schedule,
                uint8_t vector[16], uint32_t* number) {
  cfbStream(false, in, out, length, TableAes{schedule}, vector, number);
}

// ---- AesCfbCipher ----

AesCfbCipher::AesCfbCipher(const void* key, size_t keyLength, const void* vector,
                           size_t vectorLength) {
  // The schedule stays null, which is what encrypt, decrypt, rewindState and hasKey test for.
  if (!key || keyLength == 0) return;
  std::memcpy(key_, key, keyLength < 16 ? keyLength : 16);
  // Must follow the copy of the key, because without a vector restartAt copies key_.
  restartAt(vector, vectorLength);
  encryptSchedule_ = new AesKeySchedule{};
  expandEncryptKey(key_, 128, encryptSchedule_);
  // Botan's AES (hardware instructions where the processor has them) for
  // the stream itself.
  std::unique_ptr<Botan::BlockCipher> aes = Botan::BlockCipher::create("AES-128");
  // Without a Botan cipher block_ stays null, and encrypt and decrypt use the schedule instead.
  if (aes) {
    aes->set_key(key_, 16);
    block_ = aes.release();
  }
}

AesCfbCipher::~AesCfbCipher() {
  // A clone's schedule and block cipher belong to the object it was forked from. The rollback
  // schedule is not shared, so it is deleted in either case.
  if (!isClone_) {
    delete encryptSchedule_;
    delete block_;
  }
  delete rollbackSchedule_;
}

// The member initialisers have run by now, so the assignment finds only null pointers to delete.
AesCfbCipher::AesCfbCipher(AesCfbCipher&& other) noexcept { *this = std::move(other); }

AesCfbCipher& AesCfbCipher::operator=(AesCfbCipher&& other) noexcept {
  if (this == &other) return *this;
  if (!isClone_) {
    delete encryptSchedule_;
    delete block_;
  }
  delete rollbackSchedule_;
  isClone_ = other.isClone_;
  block_ = other.block_;
  number_ = other.number_;
  encryptSchedule_ = other.encryptSchedule_;
  rollbackSchedule_ = other.rollbackSchedule_;
  std::memcpy(key_, other.key_, 16);
  std::memcpy(vector_, other.vector_, 16);
  // Clearing the pointers prevents a double delete and leaves `other` acting as an object without
  // a key.
  other.encryptSchedule_ = nullptr;
  other.block_ = nullptr;
  other.rollbackSchedule_ = nullptr;
  other.isClone_ = false;
  return *this;
}

AesCfbCipher AesCfbCipher::forkAt(const AesCfbState& state) const {
  AesCfbCipher clone;
  clone.isClone_ = true;
  // The clone has its own position and register, so using it does not move this stream.
  clone.number_ = state.number & 15;
  std::memcpy(clone.vector_, state.vector, 16);
  clone.encryptSchedule_ = encryptSchedule_;
  clone.block_ = block_;
  return clone;
}

void AesCfbCipher::encrypt(const void* in, void* out, size_t length) {
  if (!in || !out || !length || !encryptSchedule_) return;
  // Both paths produce the same bytes and advance the same register and position.
  if (block_) {
    cfbStream(true, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length, *block_, vector_, &number_);
    return;
  }
  cfbEncrypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length, encryptSchedule_,
             vector_, &number_);
}

void AesCfbCipher::decrypt(const void* in, void* out, size_t length) {
  if (!in || !out || !length || !encryptSchedule_) return;
  if (block_) {
    cfbStream(false, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length, *block_, vector_, &number_);
    return;
  }
  cfbDecrypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length, encryptSchedule_,
             vector_, &number_);
}

void AesCfbCipher::currentState(AesCfbState* state) const {
  if (!state) return;
  state->number = uint8_t(number_);
  std::memcpy(state->vector, vector_, 16);
}

void AesCfbCipher::copyKey(uint8_t* out) const {
  if (out) std::memcpy(out, key_, 16);
}

void AesCfbCipher::restartAt(const void* vector, size_t vectorLength) {
  number_ = 0;
  if (vector) {
    std::memcpy(vector_, vector, vectorLength < 16 ? vectorLength : 16);
  } else {
    std::memcpy(vector_, key_, 16);
  }
}

void AesCfbCipher::randomIv(uint8_t* out) {
  if (!out) return;
  size_t filled = 0;
  while (filled < 16) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop then
    // goes on from `filled`. Other errors leave the rest to random_device.
    const ssize_t got = getrandom(out + filled, 16 - filled, 0);
    if (got > 0) {
      filled += size_t(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < 16) {
    std::random_device device;
    for (size_t i = filled; i < 16; ++i) out[i] = uint8_t(device());
  }
}

void AesCfbCipher::rewindState(const uint8_t* inEnd, const uint8_t* outEnd, size_t length,
                               AesCfbState* state) {
  if (!state || !encryptSchedule_ || isClone_) return;
  // Built on the first rewind and kept for later ones.
  if (!rollbackSchedule_) {
    rollbackSchedule_ = new AesKeySchedule{};
    expandDecryptKey(key_, 128, rollbackSchedule_);
  }
  const uint32_t start = number_ & 15;
  // Works on a copy; the object's own register and position do not move.
  std::memcpy(state->vector, vector_, 16);
  uint32_t n = start;
  const uint8_t* c = inEnd;
  const uint8_t* p = outEnd;
  // Inside the current block: the keystream byte is ciphertext XOR plaintext.
  while (n > 0 && length > 0) {
    --c;
    --p;
    --length;
    --n;
    state->vector[n] = uint8_t(*c ^ *p);
  }
  // The wanted position lies inside the current block. From position 5 with length 3, bytes 4, 3
  // and 2 become keystream again and the number is 2.
  if (n > 0) {
    state->number = uint8_t(n);
    return;
  }
  // A whole keystream block is the encryption of the previous ciphertext
  // block: decrypting it gives the register at the start of the block.
  if (start != 0) aesDecryptBlock(state->vector, state->vector, rollbackSchedule_);
  while (length >= 16) {
    c -= 16;
    p -= 16;
    length -= 16;
    // Ciphertext XOR plaintext gives the block's keystream, and decrypting that gives the register
    // before it. No byte ahead of the `length` given is read.
    for (int i = 0; i < 16; ++i) state->vector[i] = uint8_t(c[i] ^ p[i]);
    aesDecryptBlock(state->vector, state->vector, rollbackSchedule_);
  }
  if (length > 0) {
    // Steps into the end of the previous block, whose ciphertext the register now holds. From
    // position 0 with length 20, one block is undone and 4 bytes remain: bytes 12 to 15 turn into
    // keystream and the number is 12.
    n = 16;
    while (length > 0) {
      --c;
      --p;
      --length;
      --n;
      state->vector[n] = uint8_t(*c ^ *p);
    }
  }
  state->number = uint8_t(n);
}

}  // namespace mapstore
