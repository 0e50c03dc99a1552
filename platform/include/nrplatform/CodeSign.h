#pragma once
// Code signatures: a signature block appended to a file (the file still runs
// and reads as before) holding the signer's certificate chain and a signature
// over the file's bytes. A file is trusted when the signature verifies and the
// chain leads to a trusted root: the roots built in (CMake option
// NR_CODESIGN_TRUSTED_ROOTS) and those in <root>/codesign/trusted-roots.pem.
// The format is in platform/README.md. Thread-safe.
#include <cstdint>
#include <string>

namespace nr::platform::codesign {

// Results of verifyFile: 0 or the HRESULT Windows' trust provider gives.
constexpr long kTrusted = 0;
constexpr long kNoSignature = static_cast<int32_t>(0x800B0100);     // TRUST_E_NOSIGNATURE
constexpr long kBadSignature = static_cast<int32_t>(0x80096010);    // TRUST_E_BAD_DIGEST
constexpr long kExpired = static_cast<int32_t>(0x800B0101);         // CERT_E_EXPIRED
constexpr long kUntrustedRoot = static_cast<int32_t>(0x800B0109);   // CERT_E_UNTRUSTEDROOT
constexpr long kBadChain = static_cast<int32_t>(0x800B010A);        // CERT_E_CHAINING
constexpr long kWrongUsage = static_cast<int32_t>(0x800B0110);      // CERT_E_WRONG_USAGE
constexpr long kFileNotFound = static_cast<int32_t>(0x80070002);    // HRESULT_FROM_WIN32(2)
constexpr long kAccessDenied = static_cast<int32_t>(0x80070005);    // HRESULT_FROM_WIN32(5)

struct Verification {
  long status = kNoSignature;
  // The signer certificate's subject common name; empty when the signature
  // is not trusted or the subject has no common name.
  std::string signerName;
};

Verification verifyFile(const std::string& path);

// Appends a signature made with `privateKeyPem` (PKCS#8; RSA, ECDSA or
// Ed25519) for the chain `certificatesPem` (the signer's certificate first,
// then intermediates), replacing a signature the file already has. The file
// is replaced whole (temporary file + rename). False with `error` set.
bool signFile(const std::string& path, const std::string& privateKeyPem, const std::string& certificatesPem,
              std::string& error);

// The file of run-time trusted roots: <root>/codesign/trusted-roots.pem.
std::string trustedRootsFile();

// Key and certificate making, for the signing tool and tests: an ECDSA P-256
// key and a certificate valid from now + validFromSeconds for
// validForSeconds. A root is self-signed and may sign certificates; a signing
// certificate is issued by the given CA and allows code signing.
struct CertificateRequest {
  std::string commonName;  // left out of the subject when empty
  std::string organization;
  int64_t validFromSeconds = -3600;
  int64_t validForSeconds = 365LL * 24 * 3600;
};
struct KeyAndCertificate {
  std::string privateKeyPem;
  std::string certificatePem;
};
bool makeRootCertificate(const CertificateRequest& request, KeyAndCertificate& out, std::string& error);
bool makeSigningCertificate(const KeyAndCertificate& issuer, const CertificateRequest& request,
                            KeyAndCertificate& out, std::string& error);

}  // namespace nr::platform::codesign
