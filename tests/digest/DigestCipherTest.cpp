#include "Crypto.h"
#include "RsaFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nrcore;

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// The DER bytes of a PEM text, held in a string as the key functions take them.
std::string derOf(const std::string& pem) {
  std::string body;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(pos, end - pos);
    if (line.rfind("-----", 0) != 0) body += line + "\n";
    pos = end + 1;
  }
  return text(base64Decode(body));
}

// AES-256 test key of NIST SP 800-38A, its vector, and what another tool
// made of two plaintexts with PKCS #7 padding.
const std::string kAesKey = "YD3rEBXKcb4rc67whX13gR81LAc7YQjXLZgQowkU3/Q=";
const std::vector<uint8_t> kAesIv = fromHex("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kTwoBlocksPlain =
    fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const std::vector<uint8_t> kTwoBlocksCipher = fromHex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d3a3aa5e0213db1a9901f9036cf5102d2");
const std::vector<uint8_t> kHelloCipher = fromHex("11567e234fd4575f682ce39def007307");

}  // namespace

TEST(Md5Hex, KnownVectorsInEveryForm) {
  const struct {
    std::string input, digest;
  } cases[] = {
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {std::string("a\0b", 3), "70350F6027BCE3713F6B76473084309B"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5Hex(c.input), c.digest) << c.input;
    EXPECT_EQ(md5Hex(bytes(c.input)), c.digest) << c.input;
    EXPECT_EQ(md5Hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.digest) << c.input;
  }
  EXPECT_EQ(md5Hex(nullptr, 3), "");
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},       {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size()), c.encoded);
    EXPECT_EQ(text(base64Decode(c.encoded)), c.plain) << c.encoded;
  }
  // Long input stays on one line.
  const std::vector<uint8_t> long_(300, 0x41);
  EXPECT_EQ(base64Encode(long_.data(), long_.size()).find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, DecodingSkipsLineBreaksAndBlanks) {
  EXPECT_EQ(text(base64Decode("Zm9v\r\nYmFy\n")), "foobar");
  EXPECT_EQ(text(base64Decode(" Zm9v\tYm\nFy ")), "foobar");
}

TEST(Base64, MalformedTextThrows) {
  EXPECT_ANY_THROW(base64Decode("Zm9v!YmFy"));
  EXPECT_ANY_THROW(base64Decode("Zm9v\xc3\xa4"));
}

TEST(AesCbc, DecryptsReferenceCiphertextAndDropsPadding) {
  // A plaintext of whole blocks comes back without its extra padding block.
  EXPECT_EQ(aesCbcDecrypt(kTwoBlocksCipher, kAesKey, kAesIv), kTwoBlocksPlain);
  EXPECT_EQ(text(aesCbcDecrypt(kHelloCipher.data(), kHelloCipher.size(), kAesKey, kAesIv)), "hello");
  // The key text may carry line breaks.
  EXPECT_EQ(text(aesCbcDecrypt(kHelloCipher, "YD3rEBXKcb4rc67whX13gR81\r\nLAc7YQjXLZgQowkU3/Q=", kAesIv)), "hello");
  EXPECT_EQ(text(aesDecrypt(kHelloCipher, kAesKey, kAesIv)), "hello");
}

TEST(AesCbc, EncryptsToReferenceCiphertextWithPadding) {
  EXPECT_EQ(aesCbcEncrypt(kTwoBlocksPlain.data(), kTwoBlocksPlain.size(), kAesKey, kAesIv), kTwoBlocksCipher);
  const std::vector<uint8_t> hello = bytes("hello");
  EXPECT_EQ(aesCbcEncrypt(hello.data(), hello.size(), kAesKey, kAesIv), kHelloCipher);
  // Empty plain text is one block of padding.
  EXPECT_EQ(aesCbcDecrypt(aesCbcEncrypt(nullptr, 0, kAesKey, kAesIv), kAesKey, kAesIv), std::vector<uint8_t>{});
  EXPECT_THROW(aesCbcEncrypt(hello.data(), hello.size(), "c2hvcnQ=", kAesIv), std::exception);
}

TEST(RandomBytes, GivesTheCountAndDiffers) {
  EXPECT_TRUE(randomBytes(0).empty());
  const std::vector<uint8_t> a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(AesCbc, MalformedInputThrowsAndNonThrowingFormIsEmpty) {
  // Flipping the vector's last byte turns the final padding byte 0x0B into 0x00.
  std::vector<uint8_t> badPaddingIv = kAesIv;
  badPaddingIv[15] ^= 0x0B;
  std::vector<uint8_t> partial = kTwoBlocksCipher;
  partial.pop_back();
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    std::string key;
    std::vector<uint8_t> iv;
  } cases[] = {
      {"bad padding", kHelloCipher, kAesKey, badPaddingIv},
      {"partial block", partial, kAesKey, kAesIv},
      {"no data", {}, kAesKey, kAesIv},
      {"16-byte key", kHelloCipher, "AAECAwQFBgcICQoLDA0ODw==", kAesIv},
      {"key not Base64", kHelloCipher, "not*base64", kAesIv},
      {"15-byte vector", kHelloCipher, kAesKey, std::vector<uint8_t>(kAesIv.begin(), kAesIv.end() - 1)},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(aesCbcDecrypt(c.data, c.key, c.iv)) << c.name;
    EXPECT_TRUE(aesDecrypt(c.data, c.key, c.iv).empty()) << c.name;
  }
  try {
    aesCbcDecrypt(kHelloCipher, kAesKey, badPaddingIv);
    FAIL() << "bad padding was accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("Invalid CBC padding"));
  }
}

TEST(Rsa, SignatureMatchesReferenceAndVerifies) {
  const std::vector<uint8_t> reference = fromHex(fixture::kSignatureHex);
  const std::string message = fixture::kSignedMessage;
  // PKCS #1 v1.5 signatures are deterministic: PEM and DER keys give the reference bytes.
  EXPECT_EQ(rsaSign(fixture::kPrivateKeyPem, message), reference);
  EXPECT_EQ(rsaSign(derOf(fixture::kPrivateKeyPem), bytes(message)), reference);
  EXPECT_TRUE(rsaVerify(fixture::kPublicKeyPem, reference, message));
  EXPECT_TRUE(rsaVerify(derOf(fixture::kPublicKeyPem), reference, bytes(message)));
  EXPECT_TRUE(rsaVerify(fixture::kPublicKeyPem, reference, reinterpret_cast<const uint8_t*>(message.data()),
                        message.size()));
}

TEST(Rsa, VerifyIsFalseForEveryBadInput) {
  const std::vector<uint8_t> reference = fromHex(fixture::kSignatureHex);
  std::vector<uint8_t> flipped = reference;
  flipped[40] ^= 0x01;
  const struct {
    const char* name;
    std::string key;
    std::vector<uint8_t> signature;
    std::string message;
  } cases[] = {
      {"empty signature", fixture::kPublicKeyPem, {}, fixture::kSignedMessage},
      {"flipped bit", fixture::kPublicKeyPem, flipped, fixture::kSignedMessage},
      {"other message", fixture::kPublicKeyPem, reference, "the launcher configuration!"},
      {"private key", fixture::kPrivateKeyPem, reference, fixture::kSignedMessage},
      {"garbage key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", reference,
       fixture::kSignedMessage},
      {"empty key", "", reference, fixture::kSignedMessage},
  };
  for (const auto& c : cases) EXPECT_FALSE(rsaVerify(c.key, c.signature, c.message)) << c.name;
}

TEST(Rsa, DecryptsReferenceCiphertextAndRoundTrips) {
  const std::vector<uint8_t> reference = fromHex(fixture::kCiphertextHex);
  EXPECT_EQ(text(rsaDecrypt(fixture::kPrivateKeyPem, reference)), "secret text");
  EXPECT_EQ(text(rsaDecrypt(derOf(fixture::kPrivateKeyPem), reference.data(), reference.size())), "secret text");

  // Random padding from the seeded generator: two encryptions differ, both decrypt.
  const std::vector<uint8_t> first = rsaEncrypt(fixture::kPublicKeyPem, "round trip");
  const std::vector<uint8_t> second = rsaEncrypt(derOf(fixture::kPublicKeyPem), bytes("round trip"));
  ASSERT_EQ(first.size(), 128u);
  EXPECT_NE(first, second);
  EXPECT_EQ(text(rsaDecrypt(fixture::kPrivateKeyPem, first)), "round trip");
  EXPECT_EQ(text(rsaDecrypt(fixture::kPrivateKeyPem, std::string(second.begin(), second.end()))), "round trip");

  // The longest message a 1024-bit key takes is 117 bytes.
  EXPECT_EQ(rsaEncrypt(fixture::kPublicKeyPem, std::string(117, 'x')).size(), 128u);
  EXPECT_TRUE(rsaEncrypt(fixture::kPublicKeyPem, std::string(118, 'x')).empty());
}

TEST(Rsa, FailuresGiveEmptyResults) {
  const std::vector<uint8_t> reference = fromHex(fixture::kCiphertextHex);
  std::vector<uint8_t> damaged = reference;
  damaged[0] ^= 0x80;
  const std::vector<std::function<std::vector<uint8_t>()>> calls = {
      [&] { return rsaDecrypt(fixture::kEncryptedPrivateKeyPem, reference); },
      [&] { return rsaDecrypt(fixture::kPublicKeyPem, reference); },
      [&] { return rsaDecrypt(fixture::kPrivateKeyPem, damaged); },
      [&] { return rsaDecrypt(fixture::kPrivateKeyPem, std::vector<uint8_t>(reference.begin(), reference.end() - 1)); },
      [&] { return rsaEncrypt(fixture::kPrivateKeyPem, "text"); },
      [&] { return rsaEncrypt("not a key", "text"); },
      [&] { return rsaSign(fixture::kEncryptedPrivateKeyPem, "text"); },
      [&] { return rsaSign(fixture::kPublicKeyPem, "text"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(calls[i]().empty()) << "call " << i;
}
