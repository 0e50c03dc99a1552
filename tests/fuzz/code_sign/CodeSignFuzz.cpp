// Signature blocks and signed package lists (platform CodeSign). The first
// byte picks the form of the rest (its value modulo 3):
//   0  a whole file, verified as it is;
//   1  a file's content, signed by a chain this process trusts and then
//      verified: it is trusted and its content comes back;
//   2  the text of a package's signed list of files.
// Nothing but a file whose signature and chain hold is trusted, and a file
// that is not trusted hands back no content.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FuzzTarget.h"
#include "nrplatform/CodeSign.h"

namespace nr::fuzz::code_sign_target {

namespace cs = nr::platform::codesign;

struct Chain {
  cs::KeyAndCertificate root, signer;
  std::string chainPem;
};

// A root trusted by this process's machine state and a signer under it.
const Chain& chain() {
  static const Chain made = [] {
    Chain c;
    std::string error;
    cs::CertificateRequest root{"Fuzz Root", "Fuzz"}, signer{"Nerith", "Nerith"};
    if (!cs::makeRootCertificate(root, c.root, error) || !cs::makeSigningCertificate(c.root, signer, c.signer, error))
      nr::fuzz::checkFailed(__FILE__, __LINE__, "chain", error);
    c.chainPem = c.signer.certificatePem + c.root.certificatePem;
    const std::string roots = cs::trustedRootsFile();
    std::filesystem::create_directories(std::filesystem::path(roots).parent_path());
    nr::fuzz::writeFile(roots, c.root.certificatePem);
    return c;
  }();
  return made;
}

cs::Verification verifyBytes(std::string_view bytes, std::string* content) {
  const int fd = ::memfd_create("signed", MFD_CLOEXEC);
  NR_FUZZ_CHECK(fd >= 0, "no memory file");
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    NR_FUZZ_CHECK(n > 0, "cannot write the memory file");
    at += size_t(n);
  }
  const cs::Verification v = cs::verifyOpenFile(fd, content, content ? bytes.size() : 0);
  std::string digest;
  NR_FUZZ_CHECK(cs::sha256OfOpenFile(fd, digest) && digest.size() == 64, "no digest of an open file");
  ::close(fd);
  return v;
}

}  // namespace nr::fuzz::code_sign_target

NR_FUZZ_TARGET(code_sign) {
  using namespace nr::fuzz::code_sign_target;
  nr::fuzz::Bytes in(data, size);
  const int form = in.byte() % 3;
  const std::string_view rest = in.rest();
  chain();
  if (form == 0) {
    std::string content = "untouched";
    const cs::Verification v = verifyBytes(rest, &content);
    NR_FUZZ_CHECK((v.status == 0) == v.reason.empty(), "a verdict and its reason disagree: " + v.reason);
    if (v.status != 0) NR_FUZZ_CHECK(content.empty() || content == "untouched", "content of an untrusted file");
    if (v.status == 0) NR_FUZZ_CHECK(content.size() < rest.size() && rest.substr(0, content.size()) == content, "content that is not the file's start");
    return;
  }
  if (form == 1) {
    const std::string path = nr::fuzz::freshFolder("code_sign") + "/program.exe";
    nr::fuzz::writeFile(path, rest);
    std::string error;
    NR_FUZZ_CHECK(cs::signFile(path, chain().signer.privateKeyPem, chain().chainPem, error), "cannot sign: " + error);
    const std::string signedBytes = nr::fuzz::readFile(path);
    std::string content;
    const cs::Verification v = verifyBytes(signedBytes, &content);
    NR_FUZZ_CHECK(v.status == 0, "a file signed here is not trusted: " + v.reason);
    NR_FUZZ_CHECK(v.signerName == "Nerith", "the signer is named " + v.signerName);
    // A signature found in the content is replaced, so the content is the
    // file's bytes before the signature it had.
    NR_FUZZ_CHECK(content.size() <= rest.size() && rest.substr(0, content.size()) == content, "the content came back otherwise");
    NR_FUZZ_CHECK(cs::verifyFile(path).status == 0, "the signed file is not trusted by its path");
    return;
  }
  cs::PackageList list;
  std::string error;
  if (!cs::parsePackageList(std::string(rest), list, error)) {
    NR_FUZZ_CHECK(!error.empty(), "a refused list without its reason");
    return;
  }
  for (const auto& [name, digest] : list.files) NR_FUZZ_CHECK(cs::isPackageName(name), "a listed name that is not a package name: " + name);
  cs::PackageList again;
  NR_FUZZ_CHECK(cs::parsePackageList(cs::packageListText(list), again, error), "a written list does not read back: " + error);
  NR_FUZZ_CHECK(again.version == list.version && again.files == list.files, "a written list reads otherwise");
}
