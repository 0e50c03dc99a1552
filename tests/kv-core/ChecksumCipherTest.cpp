/*
 * Checks the store's checksum, digest and cipher code against outside answers: fixed vectors,
 * zlib's crc32 and Botan's AES-128 in CFB mode. Random input comes from generators with fixed
 * seeds, so a failing length or split fails again on the next run. The CFB tests treat a cipher as
 * a stream whose state is a 16-byte vector and a position inside the block. They carry that state
 * over split calls, wind it back over bytes already decrypted and hand it to a forked cipher. Each
 * encrypt or decrypt continues where the last one on that object stopped, so a fresh start takes a
 * new object.
 */
#include "Core/AesCfb.h"
#include "Core/Checksum.h"

#include <botan/cipher_mode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace mapstore;

namespace {

// Each byte is the low eight bits of one draw, so the order in which a test asks for its buffers
// is part of its input: swapping two calls changes both.
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Two digits make a byte. The bound i + 1 < size() drops an odd last digit, so "abc" gives the
// single byte 0xab.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return v;
}

// High half first and in lower case, the form the expected digests are written in; the byte 0x0f
// becomes "0f".
std::string toHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The reference answer. A new mode object for each call means no state is carried over, and
// finish() takes the whole message at once and leaves the result in the same buffer.
std::vector<uint8_t> botanCfb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                              const std::vector<uint8_t>& data, Botan::Cipher_Dir dir) {
  auto mode = Botan::Cipher_Mode::create_or_throw("AES-128/CFB", dir);
  mode->set_key(key.data(), key.size());
  mode->start(iv.data(), iv.size());
  Botan::secure_vector<uint8_t> buffer(data.begin(), data.end());
  mode->finish(buffer);
  return std::vector<uint8_t>(buffer.begin(), buffer.end());
}

}  // namespace

// The mapstore prefix is needed because zlib declares a global crc32 as well.
TEST(Crc32, CheckValueAndNullData) {
  EXPECT_EQ(mapstore::crc32(0, "123456789", 9), 0xCBF43926u);
  // A null pointer gives 0 and drops the running value, whatever length is passed; zlib's function
  // answers the same way.
  EXPECT_EQ(mapstore::crc32(0x12345678u, nullptr, 10), 0u);
  EXPECT_EQ(mapstore::crc32(0, "", 0), 0u);
}

TEST(Crc32, EqualsZlibOnRandomBuffersAndAnySplit) {
  std::mt19937 rng(7);
  // 7, 8 and 9 lie around a word and 63 and 64 around a longer run; 4099 leaves 3 bytes after the
  // last multiple of 8.
  for (size_t length : {1u, 7u, 8u, 9u, 63u, 64u, 1000u, 4099u}) {
    // Three spare bytes leave room for the shifted start: with length 7 the buffer has 10 bytes
    // and the window at offset 2 ends at 9.
    const auto data = randomBytes(rng, length + 3);
    for (size_t misalign = 0; misalign < 3; ++misalign) {
      const uint8_t* p = data.data() + misalign;
      const uint32_t whole = mapstore::crc32(0, p, length);
      // Asserted, since the split checks below use this value as their reference.
      ASSERT_EQ(whole, uint32_t(::crc32(0, p, uInt(length)))) << length << "+" << misalign;
      // The first piece's result is the start value for the second. 0 and length make one of the
      // pieces empty, and length - 1 cannot wrap because the smallest length is 1.
      for (size_t split : {size_t(0), size_t(1), length / 3, length - 1, length}) {
        EXPECT_EQ(mapstore::crc32(mapstore::crc32(0, p, split), p + split, length - split), whole) << length << "/" << split;
      }
    }
  }
}

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Text(c.text), c.digest) << c.text;
}

TEST(Md5, BlockBoundaryLengthsAndStaticArea) {
  // 55, 56 and 64 bytes put the length word in the first, the second and a
  // fresh padding block.
  struct Case {
    // 55 bytes, a marker byte and the 8-byte length fill 64 exactly; 56 bytes would need 65 and so
    // take a second block.
    size_t length;
    const char* digest;
  } cases[] = {{55, "ef1772b6dff9a122358552954ad0df65"},
               {56, "3b0c8ac703f828b04c6c197006d17218"},
               {64, "014842d480b571495a4a0363793f7367"}};
  for (const auto& c : cases) EXPECT_EQ(md5Text(std::string(c.length, 'a')), c.digest) << c.length;
  // Without an output buffer the digest lands in an area that the next such call reuses, as the
  // equal pointers below show, so it has to be read before md5 is called again.
  uint8_t* area = md5("abc", 3, nullptr);
  EXPECT_EQ(toHex(area, 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5("a", 1, nullptr), area);
}

TEST(Aes, Fips197KnownAnswers) {
  const auto plain = fromHex("00112233445566778899aabbccddeeff");
  struct Case {
    int bits;
    const char* key;
    const char* cipher;
  } cases[] = {
      {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    const auto key = fromHex(c.key);
    AesKeySchedule enc{}, dec{};
    ASSERT_EQ(expandEncryptKey(key.data(), c.bits, &enc), 0);
    ASSERT_EQ(expandDecryptKey(key.data(), c.bits, &dec), 0);
    // 128 bits give 4 + 6 = 10 rounds, 192 give 12 and 256 give 14.
    EXPECT_EQ(enc.rounds, c.bits / 32 + 6);
    uint8_t block[16];
    aesEncryptBlock(plain.data(), block, &enc);
    EXPECT_EQ(toHex(block, 16), c.cipher) << c.bits;
    aesDecryptBlock(block, block, &dec);  // in place
    EXPECT_EQ(toHex(block, 16), "00112233445566778899aabbccddeeff") << c.bits;
  }
}

TEST(Aes, BadArgumentsGiveNegativeResults) {
  uint8_t key[32] = {};
  AesKeySchedule schedule{};
  // 0 and 320 are multiples of 64 like the valid sizes, so a test for divisibility alone would let
  // them through.
  for (int bits : {0, 100, 127, 320}) {
    EXPECT_EQ(expandEncryptKey(key, bits, &schedule), -2) << bits;
    EXPECT_EQ(expandDecryptKey(key, bits, &schedule), -2) << bits;
  }
  // A missing pointer has its own code, -1, apart from the -2 for a bad key size.
  EXPECT_EQ(expandEncryptKey(nullptr, 128, &schedule), -1);
  EXPECT_EQ(expandEncryptKey(key, 128, nullptr), -1);
  EXPECT_EQ(expandDecryptKey(nullptr, 128, &schedule), -1);
}

TEST(AesCfb, EqualsBotanCfbInBothDirections) {
  std::mt19937 rng(11);
  // One byte below, at and above the 16-byte block, then longer runs. CFB needs no padding, so the
  // output is as long as the input even for 1 byte.
  for (size_t length : {1u, 15u, 16u, 17u, 100u, 4096u, 5000u}) {
    const auto key = randomBytes(rng, 16), iv = randomBytes(rng, 16), data = randomBytes(rng, length);
    const auto expected = botanCfb(key, iv, data, Botan::ENCRYPTION);

    AesCfbCipher enc(key.data(), 16, iv.data(), 16);
    std::vector<uint8_t> out(length);
    enc.encrypt(data.data(), out.data(), length);
    ASSERT_EQ(out, expected) << length;

    // A second object, because enc has moved its state on by length bytes and decryption must
    // begin at the original vector.
    AesCfbCipher dec(key.data(), 16, iv.data(), 16);
    std::vector<uint8_t> back(length);
    dec.decrypt(out.data(), back.data(), length);
    EXPECT_EQ(back, data) << length;
    EXPECT_EQ(botanCfb(key, iv, expected, Botan::DECRYPTION), data);
  }
}

TEST(AesCfb, SplitCallsEqualOneCall) {
  std::mt19937 rng(3);
  const auto key = randomBytes(rng, 16), data = randomBytes(rng, 300);
  AesCfbCipher whole(key.data(), 16);
  std::vector<uint8_t> expected(32);
  whole.encrypt(data.data(), expected.data(), 32);
  // number() is the position inside the block: 32 bytes end on a boundary and give 0, while 5
  // bytes give 5.
  EXPECT_EQ(whole.number(), 0u);

  AesCfbCipher pieces(key.data(), 16);
  std::vector<uint8_t> out(32);
  pieces.encrypt(data.data(), out.data(), 5);
  EXPECT_EQ(pieces.number(), 5u);
  // 11 of the 27 bytes finish the first block and 16 fill the second, which brings the position
  // back to 0.
  pieces.encrypt(data.data() + 5, out.data() + 5, 27);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(pieces.number(), 0u);

  // Random pieces, in place, both directions.
  AesCfbCipher one(key.data(), 16);
  std::vector<uint8_t> reference(data.size());
  one.encrypt(data.data(), reference.data(), data.size());
  AesCfbCipher enc(key.data(), 16), dec(key.data(), 16);
  std::vector<uint8_t> work = data;
  for (size_t at = 0; at < work.size();) {
    // The draw can be 0, so empty calls are mixed in and must leave the state alone.
    const size_t n = std::min<size_t>(rng() % 40, work.size() - at);
    enc.encrypt(work.data() + at, work.data() + at, n);
    at += n;
  }
  EXPECT_EQ(work, reference);
  for (size_t at = 0; at < work.size();) {
    // Pieces of 1 to 23 bytes, cut elsewhere than the encrypted ones. In place, each cipher byte
    // must enter the state before the plain byte overwrites it.
    const size_t n = std::min<size_t>(1 + rng() % 23, work.size() - at);
    dec.decrypt(work.data() + at, work.data() + at, n);
    at += n;
  }
  EXPECT_EQ(work, data);
}

TEST(AesCfb, KeyIsFirstSixteenBytesZeroPaddedAndDefaultVector) {
  std::mt19937 rng(5);
  const auto data = randomBytes(rng, 64);
  auto encipher = [&](const void* key, size_t keyLength, const void* iv, size_t ivLength) {
    AesCfbCipher c(key, keyLength, iv, ivLength);
    std::vector<uint8_t> out(data.size());
    c.encrypt(data.data(), out.data(), data.size());
    return out;
  };
  const std::string long20 = "0123456789abcdefWXYZ";
  // Only the first 16 of the 20 key bytes count, and with no vector given those same 16 bytes
  // serve as the vector.
  EXPECT_EQ(encipher(long20.data(), 20, nullptr, 0), encipher(long20.data(), 16, long20.data(), 16));
  const uint8_t padded[16] = {'k', 'e', 'y'};
  EXPECT_EQ(encipher("key", 3, nullptr, 0), encipher(padded, 16, padded, 16));
  AesCfbCipher c("key", 3);
  uint8_t copied[16];
  c.copyKey(copied);
  EXPECT_EQ(std::memcmp(copied, padded, 16), 0);
  EXPECT_EQ(std::memcmp(c.vector(), padded, 16), 0);
  // A short vector fills the rest with zeros.
  const uint8_t shortIv[16] = {1, 2, 3};
  EXPECT_EQ(encipher("key", 3, shortIv, 3), encipher(padded, 16, shortIv, 16));
}

TEST(AesCfb, CipherWithoutKeyDoesNothing) {
  AesCfbCipher empty(nullptr, 0);
  EXPECT_FALSE(empty.hasKey());
  uint8_t data[4] = {1, 2, 3, 4};
  empty.encrypt(data, data, 4);
  empty.decrypt(data, data, 4);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[3], 4);
}

TEST(AesCfb, RewindOverAllBytesSinceRestartGivesTheVector) {
  std::mt19937 rng(9);
  const auto key = randomBytes(rng, 16), iv = randomBytes(rng, 16);
  for (size_t length : {1u, 5u, 15u, 16u, 17u, 21u, 32u, 37u, 300u}) {
    const auto plain = randomBytes(rng, length);
    std::vector<uint8_t> cipherText(length);
    AesCfbCipher enc(key.data(), 16, iv.data(), 16);
    enc.encrypt(plain.data(), cipherText.data(), length);

    AesCfbCipher dec(key.data(), 16);
    // Replaces the default vector taken from the key and puts the position at the start of a
    // block.
    dec.restartAt(iv.data(), 16);
    std::vector<uint8_t> out(length);
    dec.decrypt(cipherText.data(), out.data(), length);
    AesCfbState state;
    // Both pointers stand one past the last byte handled, and the count runs backwards from there.
    // Going back over the full length must end at position 0 with the restart vector.
    dec.rewindState(cipherText.data() + length, out.data() + length, length, &state);
    EXPECT_EQ(state.number, 0) << length;
    EXPECT_EQ(toHex(state.vector, 16), toHex(iv.data(), 16)) << length;
  }
}

TEST(AesCfb, RewoundStateDecryptsTheSameBytesAgain) {
  std::mt19937 rng(13);
  const auto key = randomBytes(rng, 16);
  const auto plain = randomBytes(rng, 200);
  std::vector<uint8_t> cipherText(plain.size());
  AesCfbCipher(key.data(), 16).encrypt(plain.data(), cipherText.data(), plain.size());

  struct Case {
    // The targets cover the ways a rewind can land: 7 - 3 = 4 stays in the first block, 20 - 10 =
    // 10 crosses into the block before, 20 - 4 = 16 hits a boundary, and 35 - 35 = 0 reaches the
    // start.
    size_t decrypted, back;
  } cases[] = {{7, 3}, {7, 7}, {20, 10}, {20, 4}, {48, 16}, {48, 33}, {200, 150}, {35, 35}};
  for (const auto& c : cases) {
    AesCfbCipher dec(key.data(), 16);
    std::vector<uint8_t> out(c.decrypted);
    // Keep the state at the rewind target to compare with.
    dec.decrypt(cipherText.data(), out.data(), c.decrypted - c.back);
    AesCfbState before;
    dec.currentState(&before);
    dec.decrypt(cipherText.data() + c.decrypted - c.back, out.data() + c.decrypted - c.back, c.back);

    AesCfbState state;
    dec.rewindState(cipherText.data() + c.decrypted, out.data() + c.decrypted, c.back, &state);
    EXPECT_EQ(state.number, before.number) << c.decrypted << "/" << c.back;
    EXPECT_EQ(toHex(state.vector, 16), toHex(before.vector, 16)) << c.decrypted << "/" << c.back;

    // The fork starts at the rewound state, so it can read the last c.back bytes again; for {20,
    // 10} it must give plain bytes 10 to 19.
    AesCfbCipher clone = dec.forkAt(state);
    EXPECT_TRUE(clone.isClone());
    std::vector<uint8_t> again(c.back);
    clone.decrypt(cipherText.data() + c.decrypted - c.back, again.data(), c.back);
    EXPECT_EQ(again, std::vector<uint8_t>(plain.begin() + long(c.decrypted - c.back),
                                          plain.begin() + long(c.decrypted)));
  }
}

TEST(AesCfb, ForkContinuesTheStreamAndRandomIvsDiffer) {
  std::mt19937 rng(17);
  const auto key = randomBytes(rng, 16), data = randomBytes(rng, 90);
  AesCfbCipher enc(key.data(), 16);
  std::vector<uint8_t> expected(90);
  enc.encrypt(data.data(), expected.data(), 90);

  AesCfbCipher parent(key.data(), 16);
  std::vector<uint8_t> out(90);
  parent.encrypt(data.data(), out.data(), 41);
  AesCfbState at41;
  parent.currentState(&at41);
  EXPECT_EQ(at41.number, 41 % 16);
  AesCfbCipher child = parent.forkAt(at41);
  // Parent and child fill one buffer, 41 + 49 = 90 bytes, which must equal the output of a single
  // cipher. The fork is made at position 9, in the middle of a block.
  child.encrypt(data.data() + 41, out.data() + 41, 49);
  EXPECT_EQ(out, expected);

  uint8_t a[16], b[16];
  AesCfbCipher::randomIv(a);
  AesCfbCipher::randomIv(b);
  EXPECT_NE(toHex(a, 16), toHex(b, 16));
  AesCfbCipher::randomIv(nullptr);
}
