/*
 * Decides whether a file has a signature that the platform check accepts and whether the expected
 * signer made it. The path functions build on one another: the company check compares against a
 * signer, the comparison fetches the signer's name, and fetching the name first requires an
 * accepted signature. The descriptor variant verifies, compares the name and hands out the content
 * from a single platform call. A refusal comes back as false or as an empty string.
 */
#include "Common/SignatureVerifier.h"

#include "Common/Logger.h"
#include "Common/StringHelper.h"
#include "Common/Version.h"
#include "nrplatform/CodeSign.h"

#include <cstdint>
#include <cstring>

#ifndef NR_CODESIGN_COMPANY
#define NR_CODESIGN_COMPANY ""
#endif

namespace Nerith::Common::SignatureVerifier {
namespace {

namespace cs = nr::platform::codesign;

constexpr const char* kCompanySigner = NR_CODESIGN_COMPANY;

void logRefusal(const cs::Verification& v) {
  NR_LOG_ERROR << "Signature is not valid, status: " << v.status << ", error: " << static_cast<uint32_t>(v.status);
  if (!v.reason.empty()) NR_LOG_ERROR << "Signature is not valid, reason: " << v.reason;
}

// Whether this system can check signatures: tested once per process.
bool companyCheckSupported() {
  // The lambda runs on the first call only, and threads arriving meanwhile wait for it; later
  // calls reuse the stored answer.
  static const bool supported = [] {
    Version system = GetSystemVersion();
    if (system < Version(6, 1, 0, 0)) {
      NR_LOG_ERROR << "Current windows version " << system.str() << " does not support signature verification.";
      return false;
    }
    return true;
  }();
  if (!supported) NR_LOG_ERROR << "Current windows version does not support signature verification.";
  return supported;
}

}  // namespace

bool IsFileDigitallySigned(const wchar_t* path) {
  if (!path) {
    NR_LOG_ERROR << "The file path cannot be empty.";
    return false;
  }
  cs::Verification v = cs::verifyFile(StringHelper::WideToUtf8(path));
  if (v.status != cs::kTrusted) {
    logRefusal(v);
    return false;
  }
  return true;
}

// Returns an empty string on each kind of failure, a signature without a signer name included, so
// callers need just one test.
std::string GetFileDigitalSignatureSigner(const wchar_t* path) {
  if (!IsFileDigitallySigned(path)) {
    NR_LOG_ERROR << "The file " << (path ? StringHelper::WideToUtf8(path) : std::string()) << " was not digitally signed";
    return std::string();
  }
  // The name comes from a signature verified in the same read of the file.
  cs::Verification v = cs::verifyFile(StringHelper::WideToUtf8(path));
  if (v.status != cs::kTrusted) {
    NR_LOG_ERROR << 0 << "CryptQueryObject failed, error: " << static_cast<uint32_t>(v.status);
    return std::string();
  }
  if (v.signerName.empty()) {
    NR_LOG_ERROR << "Failed to get subject name length";
    return std::string();
  }
  return v.signerName;
}

bool IsFileDigitallySignedBySigner(const wchar_t* path, const char* signer) {
  if (!signer) return false;
  std::string name = GetFileDigitalSignatureSigner(path);
  // An empty name means failure, so it must not match even an empty signer.
  return !name.empty() && name == signer;
}

bool IsFileDigitallySignedByCompany(const wchar_t* path) {
  if (!companyCheckSupported()) return false;
  if (std::strlen(kCompanySigner) == 0) {
    NR_LOG_ERROR << "No company signer name is configured";
    return false;
  }
  return IsFileDigitallySignedBySigner(path, kCompanySigner);
}

// If content is given, it is cleared at the start and filled only after both the status and the
// signer name have passed, so a caller that gets false holds no bytes of the file.
bool IsOpenFileDigitallySignedByCompany(int fd, const std::string& name, std::string* content, size_t maxContent) {
  if (content) content->clear();
  if (!companyCheckSupported()) return false;
  if (std::strlen(kCompanySigner) == 0) {
    NR_LOG_ERROR << "No company signer name is configured";
    return false;
  }
  std::string read;
  cs::Verification v = cs::verifyOpenFile(fd, content ? &read : nullptr, maxContent);
  if (v.status != cs::kTrusted) {
    logRefusal(v);
    NR_LOG_ERROR << "The file " << name << " was not digitally signed";
    return false;
  }
  // The comparison is exact, case included.
  if (v.signerName != kCompanySigner) {
    NR_LOG_ERROR << "The file " << name << " is signed by \"" << v.signerName << "\", not by the company";
    return false;
  }
  if (content) *content = std::move(read);
  return true;
}

}  // namespace Nerith::Common::SignatureVerifier
