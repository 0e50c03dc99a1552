#pragma once
// AES (FIPS-197) and the CFB mode with 128-bit feedback (SP 800-38A), plus
// the per-store stream cipher object built on them.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Botan {
class BlockCipher;
}

namespace mapstore {

// Expanded key: 4 * (rounds + 1) round-key words, rounds 10, 12 or 14.
struct AesKeySchedule {
  uint32_t words[60];
  int rounds;
};

// 0 on success; -1 when `key` or `schedule` is null; -2 for a bit count
// other than 128, 192 or 256.
int expandEncryptKey(const uint8_t* key, int bits, AesKeySchedule* schedule);
// The schedule of the equivalent inverse cipher; same results.
int expandDecryptKey(const uint8_t* key, int bits, AesKeySchedule* schedule);

// One 16-byte block; `in` and `out` may be the same block.
void aesEncryptBlock(const uint8_t in[16], uint8_t out[16], const AesKeySchedule* schedule);
void aesDecryptBlock(const uint8_t in[16], uint8_t out[16], const AesKeySchedule* schedule);

// CFB-128 over `length` bytes (in and out may be the same). `vector` is the
// feedback register and `number` the position (0..15) inside the current
// keystream block; both are updated, so a stream may be fed in pieces.
// Both directions use the encryption schedule.
void cfbEncrypt(const uint8_t* in, uint8_t* out, size_t length, const AesKeySchedule* schedule,
                uint8_t vector[16], uint32_t* number);
void cfbDecrypt(const uint8_t* in, uint8_t* out, size_t length, const AesKeySchedule* schedule,
                uint8_t vector[16], uint32_t* number);

// A saved position of a CFB stream.
struct AesCfbState {
  uint8_t number = 0;
  uint8_t vector[16] = {};
};

// AES-128 in CFB-128 mode with its running position. Not thread-safe.
class AesCfbCipher {
 public:
  // Without a key (null or length 0) the object stays empty and does
  // nothing. Otherwise the key is the first min(keyLength, 16) bytes padded
  // with zeros, and the vector the first min(vectorLength, 16) bytes of
  // `vector` (rest zero), or a copy of the key when no vector is given.
  AesCfbCipher(const void* key, size_t keyLength, const void* vector = nullptr,
               size_t vectorLength = 0);
  ~AesCfbCipher();
  AesCfbCipher(AesCfbCipher&& other) noexcept;
  AesCfbCipher& operator=(AesCfbCipher&& other) noexcept;
  AesCfbCipher(const AesCfbCipher&) = delete;
  AesCfbCipher& operator=(const AesCfbCipher&) = delete;

  // A clone positioned at `state` that borrows this object's key schedule;
  // it has no key bytes and must not outlive this object.
  AesCfbCipher forkAt(const AesCfbState& state) const;

  // Nothing when a pointer is null, the length is 0 or there is no key.
  void encrypt(const void* in, void* out, size_t length);
  void decrypt(const void* in, void* out, size_t length);

  void currentState(AesCfbState* state) const;
  void copyKey(uint8_t* out) const;  // 16 bytes
  // Position 0; vector = the first min(vectorLength, 16) bytes over the old
  // contents, or a copy of the key without a vector.
  void restartAt(const void* vector, size_t vectorLength);

  // 16 fresh random bytes for a new stream (nothing when `out` is null).
  static void randomIv(uint8_t* out);

  // The state as it was before the last `length` bytes that this object
  // decrypted; `inEnd` and `outEnd` point just past those ciphertext and
  // plaintext bytes. Does nothing in a clone (it has no key bytes).
  void rewindState(const uint8_t* inEnd, const uint8_t* outEnd, size_t length,
                   AesCfbState* state);

  bool hasKey() const { return encryptSchedule_ != nullptr; }
  bool isClone() const { return isClone_; }
  uint32_t number() const { return number_; }
  const uint8_t* vector() const { return vector_; }

 private:
  AesCfbCipher() = default;

  bool isClone_ = false;
  uint32_t number_ = 0;
  AesKeySchedule* encryptSchedule_ = nullptr;  // owned unless a clone
  Botan::BlockCipher* block_ = nullptr;        // the same key; owned unless a clone
  AesKeySchedule* rollbackSchedule_ = nullptr;  // owned, made by rewindState
  uint8_t key_[16] = {};
  uint8_t vector_[16] = {};
};

}  // namespace mapstore
