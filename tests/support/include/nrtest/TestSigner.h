#pragma once
// Code signatures for tests: a root and a code-signing certificate made by
// nr-sign in a folder of the test's own, the root trusted in a machine state
// (<platform root>/codesign/trusted-roots.pem), and files signed with them.
#include <string>
#include <vector>

namespace nr::test {

// The signer name the build counts as the company's (NR_CODESIGN_COMPANY).
std::string companySigner();

class TestSigner {
 public:
  // Makes the root and a certificate for `signerName` in `dir` (nr-sign
  // from the test program's folder), the signer's key of `keyType`
  // (nr-sign's --key-type; "" for its default); ok() tells whether that worked.
  explicit TestSigner(const std::string& dir, const std::string& signerName = companySigner(),
                      const std::string& keyType = std::string());

  bool ok() const { return ok_; }
  // Adds the root to the trusted roots of the machine state `platformRoot`.
  bool trustIn(const std::string& platformRoot) const;
  // Signs each file in place (nr-sign sign).
  bool sign(const std::vector<std::string>& files) const;
  // The signer's key and certificate files.
  std::string keyFile() const { return dir_ + "/signer-key.pem"; }
  std::string certificateFile() const { return dir_ + "/signer.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace nr::test
