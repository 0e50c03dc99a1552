/*
 * Gives callers one set of names for cipher directions, signature format and public key loading
 * under either Botan major version. The preprocessor keeps one branch, so a name added to one must
 * be added to the other.
 */
#pragma once
// The few places where Botan 2 and Botan 3 differ, in one header.
#include <botan/cipher_mode.h>
#include <botan/data_src.h>
#include <botan/pk_keys.h>
#include <botan/pubkey.h>
#include <botan/version.h>
#include <botan/x509_key.h>

#include <memory>

namespace nrcore::botan {

#if BOTAN_VERSION_MAJOR >= 3
constexpr Botan::Cipher_Dir kDecryption = Botan::Cipher_Dir::Decryption;
constexpr Botan::Cipher_Dir kEncryption = Botan::Cipher_Dir::Encryption;
constexpr Botan::Signature_Format kPlainSignature = Botan::Signature_Format::Standard;

inline std::unique_ptr<Botan::Public_Key> loadPublicKey(Botan::DataSource& source) {
  return Botan::X509::load_key(source);
}
#else
constexpr Botan::Cipher_Dir kDecryption = Botan::DECRYPTION;
constexpr Botan::Cipher_Dir kEncryption = Botan::ENCRYPTION;
constexpr Botan::Signature_Format kPlainSignature = Botan::IEEE_1363;

inline std::unique_ptr<Botan::Public_Key> loadPublicKey(Botan::DataSource& source) {
  // Botan 2 returns a raw pointer the caller owns; wrapping it gives both branches the same
  // ownership.
  return std::unique_ptr<Botan::Public_Key>(Botan::X509::load_key(source));
}
#endif

}  // namespace nrcore::botan
