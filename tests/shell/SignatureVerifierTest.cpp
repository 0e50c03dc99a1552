/*
 * Checks what the signature queries answer, and log, for files that are signed, unsigned, damaged,
 * signed under an unknown root or signed with weak keys. The fixture makes a root certificate and
 * lists it as trusted below the test's platform root; tests then issue signing certificates, sign
 * small files with them and ask about each by its wide path. Log lines are gathered while the
 * queries run and read once, after the last of them.
 */
#include "Common/SignatureVerifier.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "CapturedLog.h"
#include "nrplatform/CodeSign.h"
#include "nrtest/TempEnv.h"
#include "nrtest/OwnProcess.h"

namespace {

namespace cs = nr::platform::codesign;
namespace sv = Nerith::Common::SignatureVerifier;
using ::testing::Contains;
using ::testing::ElementsAre;

// Set when the tests are built. One test asserts that it is not empty, since the company checks
// would mean nothing without a name.
const std::string kCompany = NR_CODESIGN_COMPANY;

// One root, trusted through the platform root, and files signed under it.
class SignatureVerifierTest : public nr::test::TempEnvTest {
 protected:
  // The root is valid from an hour ago for one day, in seconds. It must be in the trusted list
  // before a file is verified, or files signed under it would count as having an untrusted root.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(cs::makeRootCertificate({"Test Root", "", -3600, 86400}, root, error)) << error;
    env.writeFile("platform/codesign/trusted-roots.pem", root.certificatePem);
  }
  // Issues a certificate under the fixture's root. The start is relative to now and the length
  // counts from there, so -7200 with 3600 gives one that ran out an hour ago.
  cs::KeyAndCertificate signer(const std::string& cn, int64_t from = -3600, int64_t length = 86400) {
    cs::KeyAndCertificate kc;
    std::string error;
    EXPECT_TRUE(cs::makeSigningCertificate(root, {cn, "Org", from, length}, kc, error)) << error;
    return kc;
  }
  // A file signed by `by` (unsigned when null); its path as wide text.
  std::wstring file(const std::string& name, const cs::KeyAndCertificate* by, const std::string& content = "payload") {
    // The content is written first because the signature is made over the finished file; later
    // edits break it.
    std::string path = env.writeFile(name, content);
    std::string error;
    if (by) {
      EXPECT_TRUE(cs::signFile(path, by->privateKeyPem, by->certificatePem, error)) << error;
    }
    return std::filesystem::path(path).wstring();
  }
  // Built before SetUp() runs. It may use env because base class members are constructed first.
  nrlog::CapturedLog log{env.path("logs")};
  cs::KeyAndCertificate root;
};

TEST_F(SignatureVerifierTest, ASignedFileNamesItsSignerExactly) {
  // The accented letter takes two bytes in UTF-8, so bytes and characters differ in number and a
  // length taken from the wrong one would cut the name.
  const std::string name = "N\xC3\xA9rith Games Ltd. " + std::string(40, 'x');  // 60 characters
  auto kc = signer(name);
  std::wstring path = file("app", &kc);
  EXPECT_TRUE(sv::IsFileDigitallySigned(path.c_str()));
  EXPECT_EQ(sv::GetFileDigitalSignatureSigner(path.c_str()), name);
  EXPECT_TRUE(sv::IsFileDigitallySignedBySigner(path.c_str(), name.c_str()));
  std::string otherCase = "n\xC3\xA9rith Games Ltd. " + std::string(40, 'x');
  // The comparison respects case, and an empty or null name matches nothing even though the
  // signature is valid.
  EXPECT_FALSE(sv::IsFileDigitallySignedBySigner(path.c_str(), otherCase.c_str()));
  EXPECT_FALSE(sv::IsFileDigitallySignedBySigner(path.c_str(), ""));
  EXPECT_FALSE(sv::IsFileDigitallySignedBySigner(path.c_str(), nullptr));
  // A valid signature logs nothing, not even when the name asked for is another.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SignatureVerifierTest, UntrustedOrDamagedFilesAreNotSigned) {
  auto good = signer("Signer");
  auto expired = signer("Signer", -7200, 3600);
  std::string error;
  // This signer bears the same name as the good one, so only the root it descends from can set
  // them apart.
  cs::KeyAndCertificate stranger, strangerLeaf;
  ASSERT_TRUE(cs::makeRootCertificate({"Stranger", "", -3600, 86400}, stranger, error));
  ASSERT_TRUE(cs::makeSigningCertificate(stranger, {"Signer", "", -3600, 86400}, strangerLeaf, error));

  std::wstring flipped = file("flipped", &good);
  {
    std::string bytes = nr::test::readFile(std::filesystem::path(flipped).string());
    // Changes one bit after signing and keeps the length. The signature is still there but no
    // longer fits the content, hence kBadSignature and not kNoSignature.
    bytes[2] ^= 0x01;
    std::ofstream(std::filesystem::path(flipped), std::ios::binary | std::ios::trunc) << bytes;
  }
  // The files are made while the table is filled. The root is trusted as an issuer, yet a file
  // signed with it directly is refused.
  const struct {
    const char* what;
    std::wstring path;
    long status;
  } cases[] = {
      {"no signature", file("plain", nullptr), cs::kNoSignature},
      {"a flipped byte", flipped, cs::kBadSignature},
      {"an untrusted root", file("stranger", &strangerLeaf), cs::kUntrustedRoot},
      {"an expired certificate", file("expired", &expired), cs::kExpired},
      {"signed with the root itself", file("byroot", &root), cs::kUntrustedRoot},
      {"a missing file", std::filesystem::path(env.path("missing")).wstring(), cs::kFileNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sv::IsFileDigitallySigned(c.path.c_str())) << c.what;
    EXPECT_EQ(sv::GetFileDigitalSignatureSigner(c.path.c_str()), "") << c.what;
    // The signer of these files reads as "", so comparing names alone would match the empty name;
    // the signature has to be valid as well.
    EXPECT_FALSE(sv::IsFileDigitallySignedBySigner(c.path.c_str(), "")) << c.what;
  }
  auto lines = log.lines();
  for (const auto& c : cases) {
    // The status appears twice, as a signed number and as its unsigned 32-bit form: -1 would read
    // as 4294967295 the second time.
    std::string expected = "Signature is not valid, status: " + std::to_string(c.status) +
                           ", error: " + std::to_string(static_cast<uint32_t>(c.status));
    EXPECT_THAT(lines, Contains(nrlog::Line{"error", expected})) << c.what;
    EXPECT_THAT(lines, Contains(nrlog::Line{"error", "The file " + std::filesystem::path(c.path).string() +
                                                         " was not digitally signed"}))
        << c.what;
  }
}

// Every key of the chain is held to the stated strength, the signer's
// included, and the log names the weak one.
TEST_F(SignatureVerifierTest, KeysWeakerThanRsa2048OrEc256AreRefusedWithTheirReason) {
  // An empty key text leaves the kind of key to the certificate functions, so a row names only the
  // key it is about.
  const struct {
    const char* what;
    std::string rootKey, signerKey;
    long status;
    std::string reason;
  } cases[] = {
      {"an RSA-512 signer", "", "rsa:512", cs::kWeakKey,
       "the signer's certificate \"Signer\" has a 512-bit RSA key; at least 2048 bits are needed"},
      {"an RSA-1024 signer", "", "rsa:1024", cs::kWeakKey, "has a 1024-bit RSA key"},
      {"a P-192 signer", "", "ecdsa:secp192r1", cs::kWeakKey,
       "the signer's certificate \"Signer\" has a 192-bit ECDSA key; at least 256 bits are needed"},
      {"a P-224 root", "ecdsa:secp224r1", "", cs::kWeakKey, "the root certificate has a 224-bit ECDSA key"},
      {"an RSA-1024 root", "rsa:1024", "", cs::kWeakKey, ""},
      {"an RSA-2048 signer", "", "rsa:2048", cs::kTrusted, ""},
      {"a P-384 signer under an RSA-2048 root", "rsa:2048", "ecdsa:secp384r1", cs::kTrusted, ""},
  };
  std::string roots;
  std::vector<std::string> reasons;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    cs::KeyAndCertificate caRoot, leaf;
    // Every case gets a root with a name of its own, because all of them end up in the same
    // trusted list.
    ASSERT_TRUE(cs::makeRootCertificate({"Root " + std::to_string(++n), "", -3600, 86400}, caRoot, error, c.rootKey))
        << error;
    ASSERT_TRUE(cs::makeSigningCertificate(caRoot, {"Signer", "", -3600, 86400}, leaf, error, c.signerKey)) << error;
    roots += caRoot.certificatePem;
    // The list grows with each case and is rewritten before the file is checked, so a refusal is
    // due to the key and not to an unknown root.
    env.writeFile("platform/codesign/trusted-roots.pem", roots);
    const std::wstring path = file("weak" + std::to_string(n), &leaf);
    const cs::Verification v = cs::verifyFile(std::filesystem::path(path).string());
    EXPECT_EQ(v.status, c.status);
    // An empty reason is found in any text, so rows without one check the status only.
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
    // Asking through this function is what brings the reason into the log; the texts gathered here
    // are looked up there after the loop.
    EXPECT_EQ(sv::IsFileDigitallySigned(path.c_str()), c.status == cs::kTrusted);
    if (c.status != cs::kTrusted) reasons.push_back(v.reason);
  }
  // The log is read once: reading it ends the logger.
  const auto lines = log.lines();
  for (const std::string& reason : reasons)
    EXPECT_THAT(lines, Contains(nrlog::Line{"error", "Signature is not valid, reason: " + reason}));
}

TEST_F(SignatureVerifierTest, ANullPathIsRefusedWithItsOwnText) {
  EXPECT_FALSE(sv::IsFileDigitallySigned(nullptr));
  EXPECT_EQ(sv::GetFileDigitalSignatureSigner(nullptr), "");
  // Two calls give three lines, in this order. The double space in the last marks where the path
  // would stand.
  EXPECT_THAT(log.lines(), ElementsAre(nrlog::Line{"error", "The file path cannot be empty."},
                                       nrlog::Line{"error", "The file path cannot be empty."},
                                       nrlog::Line{"error", "The file  was not digitally signed"}));
}

TEST_F(SignatureVerifierTest, CompanyCheckNeedsTheCompanysOwnValidSignature) {
  ASSERT_FALSE(kCompany.empty());
  auto company = signer(kCompany);
  // Begins with the company's name, so a comparison by prefix would wrongly accept it.
  auto other = signer(kCompany + " Ltd");
  auto nameless = signer("");
  EXPECT_TRUE(sv::IsFileDigitallySignedByCompany(file("ours", &company).c_str()));
  EXPECT_FALSE(sv::IsFileDigitallySignedByCompany(file("theirs", &other).c_str()));
  EXPECT_FALSE(sv::IsFileDigitallySignedByCompany(file("unsigned", nullptr).c_str()));
  // The signature is valid but its certificate has an empty name, so the signer cannot be read.
  // This shows that being signed and being signed by the company are separate questions.
  std::wstring anonymous = file("anonymous", &nameless);
  EXPECT_TRUE(sv::IsFileDigitallySigned(anonymous.c_str()));
  EXPECT_FALSE(sv::IsFileDigitallySignedByCompany(anonymous.c_str())) << "an unreadable signer never matches";
  EXPECT_THAT(log.lines(), Contains(nrlog::Line{"error", "Failed to get subject name length"}));
}

TEST_F(SignatureVerifierTest, CompanyCheckFailsOnSystemsTooOldToCheck) {
  // The check runs once per process: this test needs a process that made none.
  if (!nr::test::inOwnProcess()) return;
  // Must be written before the first company check, because what that check finds about the system
  // holds for the rest of the process.
  env.writeFile("platform/system/osversion", "6.0.6002\n");
  auto company = signer(kCompany);
  std::wstring ours = file("ours", &company);
  // The file carries the company's valid signature, so the system version alone causes the
  // refusal.
  EXPECT_FALSE(sv::IsFileDigitallySignedByCompany(ours.c_str()));
  EXPECT_FALSE(sv::IsFileDigitallySignedByCompany(ours.c_str()));
  // The version line is logged once, by the first call, while the refusal is logged by both, which
  // makes three lines. ElementsAre allows no others.
  EXPECT_THAT(log.lines(),
              ElementsAre(nrlog::Line{"error", "Current windows version 6.0.6002.0 does not support signature verification."},
                          nrlog::Line{"error", "Current windows version does not support signature verification."},
                          nrlog::Line{"error", "Current windows version does not support signature verification."}));
}

}  // namespace
