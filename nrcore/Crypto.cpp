/*
 * Wraps Botan's hash, Base64, AES and RSA calls as free functions over byte ranges; the string and
 * vector overloads forward to the pointer forms. Nothing is kept between calls, as each builds its
 * own key, cipher and generator objects. Both AES directions run through aesCbc, which lets
 * Botan's exceptions pass, and aesDecrypt is the layer that catches them. The RSA functions first
 * parse the key text, then turn a refused key or an exception into an empty vector or false.
 */
#include "Crypto.h"

#include "BotanCompat.h"

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/pkcs8.h>

#include <exception>
#include <memory>

namespace nrcore {
namespace {

const char* const kEncryptionPadding = "PKCS1v15";
// Shared by rsaSign and rsaVerify: a signature only verifies when padding and hash agree on both
// sides.
const char* const kSignaturePadding = "PKCS1v15(SHA-256)";
constexpr size_t kReseedInterval = 1024;

const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Keys other than RSA are refused like malformed ones.
std::unique_ptr<Botan::Private_Key> loadPrivateKey(const std::string& text) {
  Botan::DataSource_Memory source(text);
  // load_key tells PEM from DER by itself and throws on text it cannot parse; a null return is
  // left for keys of another algorithm.
  std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(source);
  if (!key || key->algo_name() != "RSA") return nullptr;
  return key;
}

std::unique_ptr<Botan::Public_Key> loadPublicKey(const std::string& text) {
  Botan::DataSource_Memory source(text);
  std::unique_ptr<Botan::Public_Key> key = botan::loadPublicKey(source);
  if (!key || key->algo_name() != "RSA") return nullptr;
  return key;
}

// Botan's secure_vector has its own allocator and so is a different type from std::vector; the
// bytes have to be copied across.
template <typename T>
std::vector<uint8_t> toVector(const T& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// AES-256 in CBC mode with PKCS#7 padding, in either direction.
std::vector<uint8_t> aesCbc(Botan::Cipher_Dir direction, const uint8_t* data, size_t length,
                            const std::string& keyBase64, const std::vector<uint8_t>& iv) {
  const Botan::secure_vector<uint8_t> key = Botan::base64_decode(keyBase64, true);
  // No padding is named, and Botan's CBC then takes PKCS#7. The key must be set before start,
  // which loads the vector for this one message.
  std::unique_ptr<Botan::Cipher_Mode> mode = Botan::Cipher_Mode::create_or_throw("AES-256/CBC", direction);
  mode->set_key(key);
  mode->start(iv);
  Botan::secure_vector<uint8_t> buffer;
  if (length > 0) buffer.assign(data, data + length);
  // Works in place and resizes the buffer: encrypting 20 bytes leaves 32, and encrypting 16 also
  // leaves 32, because a full padding block is added; decrypting strips it again.
  mode->finish(buffer);
  return toVector(buffer);
}

}  // namespace

std::string md5Hex(const uint8_t* data, size_t length) {
  // An empty input thus gives no digest at all, not MD5's value for the empty message.
  if (data == nullptr || length == 0) return {};
  std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw("MD5");
  hash->update(data, length);
  const Botan::secure_vector<uint8_t> digest = hash->final();
  return Botan::hex_encode(digest.data(), digest.size(), true);
}

std::string md5Hex(const std::string& text) { return md5Hex(bytesOf(text), text.size()); }

std::string md5Hex(const std::vector<uint8_t>& bytes) { return md5Hex(bytes.data(), bytes.size()); }

std::string base64Encode(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  return Botan::base64_encode(data, length);
}

std::vector<uint8_t> base64Decode(const std::string& text) {
  return toVector(Botan::base64_decode(text, true));
}

std::vector<uint8_t> aesCbcDecrypt(const uint8_t* data, size_t length, const std::string& keyBase64,
                                   const std::vector<uint8_t>& iv) {
  return aesCbc(botan::kDecryption, data, length, keyBase64, iv);
}

std::vector<uint8_t> aesCbcDecrypt(const std::vector<uint8_t>& data, const std::string& keyBase64,
                                   const std::vector<uint8_t>& iv) {
  return aesCbcDecrypt(data.data(), data.size(), keyBase64, iv);
}

std::vector<uint8_t> aesDecrypt(const uint8_t* data, size_t length, const std::string& keyBase64,
                                const std::vector<uint8_t>& iv) {
  try {
    return aesCbcDecrypt(data, length, keyBase64, iv);
  } catch (const std::exception&) {
    // An encrypted empty message decrypts to the same empty vector, so the result alone does not
    // tell it from a failure.
    return {};
  }
}

std::vector<uint8_t> aesDecrypt(const std::vector<uint8_t>& data, const std::string& keyBase64,
                                const std::vector<uint8_t>& iv) {
  return aesDecrypt(data.data(), data.size(), keyBase64, iv);
}

std::vector<uint8_t> aesCbcEncrypt(const uint8_t* data, size_t length, const std::string& keyBase64,
                                   const std::vector<uint8_t>& iv) {
  return aesCbc(botan::kEncryption, data, length, keyBase64, iv);
}

std::vector<uint8_t> randomBytes(size_t n) {
  // Seeded from the system when constructed; if that fails Botan throws, and the exception reaches
  // the caller.
  Botan::AutoSeeded_RNG rng(kReseedInterval);
  std::vector<uint8_t> out(n);
  if (n > 0) rng.randomize(out.data(), n);
  return out;
}

std::vector<uint8_t> rsaEncrypt(const std::string& publicKey, const uint8_t* data, size_t length) {
  try {
    std::unique_ptr<Botan::Public_Key> key = loadPublicKey(publicKey);
    if (!key) return {};
    Botan::AutoSeeded_RNG rng(kReseedInterval);
    Botan::PK_Encryptor_EME encryptor(*key, rng, kEncryptionPadding);
    // The padding is random, so the same text encrypts differently each time. It takes at least 11
    // bytes: a 2048-bit key holds at most 256 - 11 = 245 bytes, and longer input throws and ends
    // as an empty vector.
    return encryptor.encrypt(data, length, rng);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> rsaEncrypt(const std::string& publicKey, const std::string& text) {
  return rsaEncrypt(publicKey, bytesOf(text), text.size());
}

std::vector<uint8_t> rsaEncrypt(const std::string& publicKey, const std::vector<uint8_t>& bytes) {
  return rsaEncrypt(publicKey, bytes.data(), bytes.size());
}

std::vector<uint8_t> rsaDecrypt(const std::string& privateKey, const uint8_t* data, size_t length) {
  try {
    std::unique_ptr<Botan::Private_Key> key = loadPrivateKey(privateKey);
    if (!key) return {};
    Botan::AutoSeeded_RNG rng(kReseedInterval);
    Botan::PK_Decryptor_EME decryptor(*key, rng, kEncryptionPadding);
    return toVector(decryptor.decrypt(data, length));
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> rsaDecrypt(const std::string& privateKey, const std::string& text) {
  return rsaDecrypt(privateKey, bytesOf(text), text.size());
}

std::vector<uint8_t> rsaDecrypt(const std::string& privateKey, const std::vector<uint8_t>& bytes) {
  return rsaDecrypt(privateKey, bytes.data(), bytes.size());
}

std::vector<uint8_t> rsaSign(const std::string& privateKey, const uint8_t* data, size_t length) {
  try {
    std::unique_ptr<Botan::Private_Key> key = loadPrivateKey(privateKey);
    if (!key) return {};
    Botan::AutoSeeded_RNG rng(kReseedInterval);
    Botan::PK_Signer signer(*key, rng, kSignaturePadding, botan::kPlainSignature);
    signer.update(data, length);
    // Completes the hash fed by update. The signature is as long as the modulus, 256 bytes for a
    // 2048-bit key, and the same input and key give the same bytes each time.
    return signer.signature(rng);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> rsaSign(const std::string& privateKey, const std::string& text) {
  return rsaSign(privateKey, bytesOf(text), text.size());
}

std::vector<uint8_t> rsaSign(const std::string& privateKey, const std::vector<uint8_t>& bytes) {
  return rsaSign(privateKey, bytes.data(), bytes.size());
}

bool rsaVerify(const std::string& publicKey, const std::vector<uint8_t>& signature, const uint8_t* data,
               size_t length) {
  try {
    std::unique_ptr<Botan::Public_Key> key = loadPublicKey(publicKey);
    if (!key) return false;
    Botan::PK_Verifier verifier(*key, kSignaturePadding, botan::kPlainSignature);
    // A mismatch returns false without throwing; the handler covers keys that do not parse.
    return verifier.verify_message(data, length, signature.data(), signature.size());
  } catch (...) {
    return false;
  }
}

bool rsaVerify(const std::string& publicKey, const std::vector<uint8_t>& signature, const std::string& text) {
  return rsaVerify(publicKey, signature, bytesOf(text), text.size());
}

bool rsaVerify(const std::string& publicKey, const std::vector<uint8_t>& signature,
               const std::vector<uint8_t>& bytes) {
  return rsaVerify(publicKey, signature, bytes.data(), bytes.size());
}

}  // namespace nrcore
