/*
 * Makes a throw-away root and signer certificate with the nr-sign program that lies beside the
 * test binary, and signs files with them. The constructor writes keys and certificates into one
 * directory, which has to stay in place because trustIn and sign read them from there. Signatures
 * can be checked against a platform folder once trustIn has added the root to it.
 */
#include "nrtest/TestSigner.h"

#include "nrtest/RunProgram.h"
#include "nrtest/TempEnv.h"

#include <filesystem>
#include <fstream>

namespace nr::test {
namespace {

int nrSign(const QStringList& args) {
  return runProgram(QString::fromStdString(binDir() + "/nr-sign"), args, binDir());
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::string companySigner() { return NR_CODESIGN_COMPANY; }

TestSigner::TestSigner(const std::string& dir, const std::string& signerName, const std::string& keyType) : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  QStringList cert = {"make-cert", "--ca-key", q(dir_ + "/root-key.pem"), "--ca-cert", q(dir_ + "/root.pem"), "--cn",
                      q(signerName), "--key-out", q(dir_ + "/signer-key.pem"), "--cert-out", q(dir_ + "/signer.pem")};
  if (!keyType.empty()) cert << "--key-type" << q(keyType);
  // The root comes first, since make-cert reads its key and certificate; when it fails, && skips
  // the second run and ok_ is false.
  ok_ = nrSign({"make-root", "--cn", "Test Root", "--key-out", q(dir_ + "/root-key.pem"), "--cert-out",
                q(dir_ + "/root.pem")}) == 0 &&
        nrSign(cert) == 0;
}

bool TestSigner::trustIn(const std::string& platformRoot) const {
  const std::filesystem::path file = std::filesystem::path(platformRoot) / "codesign" / "trusted-roots.pem";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Appends, so roots already in the file stay trusted.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << readFile(dir_ + "/root.pem");
  return static_cast<bool>(out);
}

bool TestSigner::sign(const std::vector<std::string>& files) const {
  if (files.empty()) return true;
  QStringList args = {"sign", "--key", q(dir_ + "/signer-key.pem"), "--cert", q(dir_ + "/signer.pem")};
  for (const std::string& f : files) args << q(f);
  return nrSign(args) == 0;
}

}  // namespace nr::test
