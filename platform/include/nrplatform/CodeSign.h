#pragma once
// Code signatures: a signature block appended to a file (the file still runs
// and reads as before) holding the signer's certificate chain and a signature
// over the file's bytes. A file is trusted when the signature verifies and the
// chain leads to a trusted root: the roots built in (CMake option
// NR_CODESIGN_TRUSTED_ROOTS) and those in <root>/codesign/trusted-roots.pem
// (in an administrator's run only while no one but root can change it).
// The format is in platform/README.md. Thread-safe.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
constexpr long kWeakKey = static_cast<int32_t>(0x80096004);         // TRUST_E_CERT_SIGNATURE

// The weakest keys a chain may hold, the signer's included.
constexpr size_t kMinRsaBits = 2048;
constexpr size_t kMinEcBits = 256;

struct Verification {
  long status = kNoSignature;
  // The signer certificate's subject common name; empty when the signature
  // is not trusted or the subject has no common name.
  std::string signerName;
  // Why the file is not trusted, in words; empty when it is.
  std::string reason;
};

Verification verifyFile(const std::string& path);

// verifyFile for a file already open for reading (read with pread, from its
// start; the descriptor stays open). With `content`, a trusted file's
// content (its bytes before the signature block) is returned, read in the
// same pass that checked it; a content longer than `maxContent` bytes is
// then refused (kBadSignature).
Verification verifyOpenFile(int fd, std::string* content = nullptr, uint64_t maxContent = 0);

// Appends a signature made with `privateKeyPem` (PKCS#8; RSA, ECDSA or
// Ed25519) for the chain `certificatesPem` (the signer's certificate first,
// then intermediates), replacing a signature the file already has. The file
// is replaced whole (temporary file + rename). False with `error` set.
bool signFile(const std::string& path, const std::string& privateKeyPem, const std::string& certificatesPem,
              std::string& error);

// The file of run-time trusted roots: <root>/codesign/trusted-roots.pem.
std::string trustedRootsFile();

// Key and certificate making, for the signing tool and tests: a key and a
// certificate valid from now + validFromSeconds for validForSeconds. A root
// is self-signed and may sign certificates; a signing certificate is issued
// by the given CA and allows code signing. The key is ECDSA P-256 unless
// `keyType` says "ecdsa:<curve>" (secp256r1, secp384r1, secp192r1, ...) or
// "rsa:<bits>" (512 or more; weak ones are for tests of their refusal).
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
bool makeRootCertificate(const CertificateRequest& request, KeyAndCertificate& out, std::string& error,
                         const std::string& keyType = std::string());
bool makeSigningCertificate(const KeyAndCertificate& issuer, const CertificateRequest& request,
                            KeyAndCertificate& out, std::string& error, const std::string& keyType = std::string());

// The SHA-256 digest of an open file's bytes (read with pread from its
// start) as 64 lower-case hexadecimal digits; false when it cannot be read.
bool sha256OfOpenFile(int fd, std::string& hex);

// A package's signed list of its files: the file kPackageListName at the
// top of a package folder, signed as any file is (signFile), whose content
// is the text
//     version <d>[.<d>]...\n
//     <SHA-256, 64 lower-case hex digits><two blanks><name>\n   (one a file)
// Names are relative, "/"-separated, byte for byte as in the folder, each
// one a packageName; files are listed in byte order, the list itself not.
constexpr const char kPackageListName[] = "package.files";
constexpr uint64_t kMaxPackageListBytes = 16u << 20;

struct PackageList {
  std::string version;
  std::vector<std::pair<std::string, std::string>> files;  // name, SHA-256
};

// Whether a relative name can be carried by the list and named on Windows:
// well-formed UTF-8, parts neither empty nor "." or "..", and no control
// character, "\\" or one of <>:"|?*.
bool isPackageName(const std::string& name);

std::string packageListText(const PackageList& list);
// False with `error` when the text is not such a list (a bad or repeated
// name, a bad digest, no or a bad version line).
bool parsePackageList(const std::string& text, PackageList& list, std::string& error);

// Lists every file below `folder` (the list file left out) with its digest.
// Links and other special files, and names that are no packageName, are
// refused with `error`.
bool makePackageList(const std::string& folder, const std::string& version, PackageList& list, std::string& error);

}  // namespace nr::platform::codesign
