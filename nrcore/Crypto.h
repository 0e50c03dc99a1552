#pragma once
// Digest and cipher functions of the core library: MD5 as hexadecimal text,
// Base64, AES-256-CBC decryption and RSA (PKCS #1 v1.5 encryption and
// SHA-256 signatures). Stateless and reentrant; texts are taken as bytes.
//
// RSA keys are text: an unencrypted PKCS #8 private key or an X.509
// SubjectPublicKeyInfo public key, as PEM or as the raw DER bytes held in
// the string. The RSA functions never throw: any failure gives an empty
// vector (false for rsaVerify). aesCbcDecrypt and base64Decode throw on
// malformed input; aesDecrypt is the non-throwing form of aesCbcDecrypt.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nrcore {

// 32 upper-case hexadecimal digits; "" for a null pointer or no bytes.
std::string md5Hex(const uint8_t* data, size_t length);
std::string md5Hex(const std::string& text);
std::string md5Hex(const std::vector<uint8_t>& bytes);

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(const uint8_t* data, size_t length);
// White space in the text is skipped; other bad text throws.
std::vector<uint8_t> base64Decode(const std::string& text);

// AES-256 in CBC mode, PKCS #7 padding removed. `keyBase64` is the Base64
// text of the 32 key bytes, `iv` the 16-byte initialisation vector. Throws
// on a bad key or vector, a partial block and bad padding.
std::vector<uint8_t> aesCbcDecrypt(const uint8_t* data, size_t length, const std::string& keyBase64,
                                   const std::vector<uint8_t>& iv);
std::vector<uint8_t> aesCbcDecrypt(const std::vector<uint8_t>& data, const std::string& keyBase64,
                                   const std::vector<uint8_t>& iv);
// As aesCbcDecrypt, but every failure gives an empty vector.
std::vector<uint8_t> aesDecrypt(const uint8_t* data, size_t length, const std::string& keyBase64,
                                const std::vector<uint8_t>& iv);
std::vector<uint8_t> aesDecrypt(const std::vector<uint8_t>& data, const std::string& keyBase64,
                                const std::vector<uint8_t>& iv);

// AES-256 in CBC mode with PKCS #7 padding added; the counterpart of
// aesCbcDecrypt. Throws on a bad key or vector.
std::vector<uint8_t> aesCbcEncrypt(const uint8_t* data, size_t length, const std::string& keyBase64,
                                   const std::vector<uint8_t>& iv);

// n bytes from the system's random generator.
std::vector<uint8_t> randomBytes(size_t n);

// PKCS #1 v1.5 encryption under a public key.
std::vector<uint8_t> rsaEncrypt(const std::string& publicKey, const uint8_t* data, size_t length);
std::vector<uint8_t> rsaEncrypt(const std::string& publicKey, const std::string& text);
std::vector<uint8_t> rsaEncrypt(const std::string& publicKey, const std::vector<uint8_t>& bytes);

// PKCS #1 v1.5 decryption with a private key.
std::vector<uint8_t> rsaDecrypt(const std::string& privateKey, const uint8_t* data, size_t length);
std::vector<uint8_t> rsaDecrypt(const std::string& privateKey, const std::string& text);
std::vector<uint8_t> rsaDecrypt(const std::string& privateKey, const std::vector<uint8_t>& bytes);

// PKCS #1 v1.5 signature over SHA-256 (plain, not a DER sequence).
std::vector<uint8_t> rsaSign(const std::string& privateKey, const uint8_t* data, size_t length);
std::vector<uint8_t> rsaSign(const std::string& privateKey, const std::string& text);
std::vector<uint8_t> rsaSign(const std::string& privateKey, const std::vector<uint8_t>& bytes);

// True only for a valid signature of the message under the key.
bool rsaVerify(const std::string& publicKey, const std::vector<uint8_t>& signature, const uint8_t* data,
               size_t length);
bool rsaVerify(const std::string& publicKey, const std::vector<uint8_t>& signature, const std::string& text);
bool rsaVerify(const std::string& publicKey, const std::vector<uint8_t>& signature,
               const std::vector<uint8_t>& bytes);

}  // namespace nrcore
