#include "nrplatform/CodeSign.h"

#include "nrplatform/Paths.h"
#include "BuiltinRoots.h"

#include <botan/auto_rng.h>
#include <botan/certstor.h>
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pkcs10.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509_ca.h>
#include <botan/x509cert.h>
#include <botan/x509path.h>
#include <botan/x509self.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nr::platform::codesign {
namespace {

constexpr char kMagic[8] = {'N', 'R', 'S', 'I', 'G', 'E', 'N', 'D'};
constexpr uint32_t kVersion = 1;
constexpr size_t kTrailerSize = 16;
constexpr uint32_t kMaxBlock = 1u << 20;
constexpr uint32_t kMaxCertificates = 8;

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The signature scheme for a key; empty when the key type is not supported.
std::string schemeFor(const std::string& algo) {
  if (algo == "RSA") return "EMSA3(SHA-256)";
  if (algo == "ECDSA") return "EMSA1(SHA-256)";
  if (algo == "Ed25519") return "Pure";
  return std::string();
}

long openError(int err) {
  if (err == ENOENT || err == ENOTDIR) return kFileNotFound;
  if (err == EACCES || err == EPERM) return kAccessDenied;
  return kNoSignature;
}

bool preadAll(int fd, uint8_t* buf, size_t len, off_t off) {
  while (len) {
    ssize_t n = ::pread(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Where the content ends and what the block holds, for a file that has a
// trailer; false when it has none.
struct Layout {
  uint64_t contentLength = 0;
  std::vector<uint8_t> block;
};

bool readLayout(int fd, uint64_t size, Layout& out) {
  if (size < kTrailerSize) return false;
  uint8_t t[kTrailerSize];
  if (!preadAll(fd, t, sizeof t, static_cast<off_t>(size - kTrailerSize))) return false;
  if (std::memcmp(t + 8, kMagic, sizeof kMagic) != 0) return false;
  uint32_t blockLength = getU32(t), version = getU32(t + 4);
  if (version != kVersion || blockLength > kMaxBlock || blockLength > size - kTrailerSize) return false;
  out.contentLength = size - kTrailerSize - blockLength;
  out.block.resize(blockLength);
  return preadAll(fd, out.block.data(), blockLength, static_cast<off_t>(out.contentLength));
}

// Splits a block into its certificates (DER) and signature; the signed
// prefix is everything before the signature's length field.
bool parseBlock(const std::vector<uint8_t>& b, std::vector<std::vector<uint8_t>>& certs, std::vector<uint8_t>& sig,
                size_t& signedPrefix) {
  size_t p = 0;
  auto take = [&](size_t n) { return b.size() - p >= n; };
  if (!take(4)) return false;
  uint32_t count = getU32(&b[p]);
  p += 4;
  if (count == 0 || count > kMaxCertificates) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!take(4)) return false;
    uint32_t len = getU32(&b[p]);
    p += 4;
    if (!take(len) || len == 0) return false;
    certs.emplace_back(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + len));
    p += len;
  }
  signedPrefix = p;
  if (!take(4)) return false;
  uint32_t len = getU32(&b[p]);
  p += 4;
  if (len == 0 || b.size() - p != len) return false;
  sig.assign(b.begin() + static_cast<long>(p), b.end());
  return true;
}

std::vector<Botan::X509_Certificate> loadPemCertificates(const std::string& pem) {
  std::vector<Botan::X509_Certificate> out;
  if (pem.empty()) return out;
  Botan::DataSource_Memory src(pem);
  while (!src.end_of_data()) {
    try {
      out.emplace_back(src);
    } catch (const std::exception&) {
      break;
    }
  }
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  return ss.str();
}

long chainStatus(Botan::Certificate_Status_Code code) {
  using C = Botan::Certificate_Status_Code;
  switch (code) {
    case C::CERT_NOT_YET_VALID:
    case C::CERT_HAS_EXPIRED: return kExpired;
    case C::CERT_ISSUER_NOT_FOUND:
    case C::CANNOT_ESTABLISH_TRUST:
    case C::CHAIN_LACKS_TRUST_ROOT: return kUntrustedRoot;
    case C::INVALID_USAGE: return kWrongUsage;
    default: return kBadChain;
  }
}

Botan::X509_Time timeFromNow(int64_t seconds) {
  return Botan::X509_Time(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

Botan::X509_Cert_Options options(const CertificateRequest& r) {
  Botan::X509_Cert_Options opts;
  opts.common_name = r.commonName;
  opts.organization = r.organization;
  opts.start = timeFromNow(r.validFromSeconds);
  opts.end = timeFromNow(r.validFromSeconds + r.validForSeconds);
  return opts;
}

}  // namespace

std::string trustedRootsFile() {
  std::string r = root();
  return r.empty() ? std::string() : r + "/codesign/trusted-roots.pem";
}

Verification verifyFile(const std::string& path) {
  Verification v;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    v.status = openError(errno);
    return v;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    v.status = kNoSignature;
    return v;
  }
  Layout layout;
  if (!readLayout(f.fd, static_cast<uint64_t>(st.st_size), layout)) {
    v.status = kNoSignature;
    return v;
  }
  std::vector<std::vector<uint8_t>> ders;
  std::vector<uint8_t> sig;
  size_t signedPrefix = 0;
  v.status = kBadSignature;
  if (!parseBlock(layout.block, ders, sig, signedPrefix)) return v;
  try {
    std::vector<Botan::X509_Certificate> chain;
    for (const auto& der : ders) chain.emplace_back(der);
    std::unique_ptr<Botan::Public_Key> key = chain[0].load_subject_public_key();
    std::string scheme = schemeFor(key->algo_name());
    if (scheme.empty()) return v;
    Botan::PK_Verifier verifier(*key, scheme);
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = 0; off < layout.contentLength;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), layout.contentLength - off));
      if (!preadAll(f.fd, buf.data(), n, static_cast<off_t>(off))) return v;
      verifier.update(buf.data(), n);
      off += n;
    }
    verifier.update(layout.block.data(), signedPrefix);
    if (!verifier.check_signature(sig)) return v;

    Botan::Certificate_Store_In_Memory roots;
    size_t rootCount = 0;
    for (const std::string& pem : {std::string(kBuiltinRootsPem), readText(trustedRootsFile())})
      for (const auto& c : loadPemCertificates(pem)) {
        roots.add_certificate(c);
        ++rootCount;
      }
    if (rootCount == 0) {
      v.status = kUntrustedRoot;
      return v;
    }
    Botan::Path_Validation_Restrictions restrictions(false, 110);
    Botan::Path_Validation_Result result = Botan::x509_path_validate(chain, restrictions, roots);
    if (!result.successful_validation()) {
      v.status = chainStatus(result.result());
      return v;
    }
    const Botan::X509_Certificate& leaf = chain[0];
    if (!leaf.allowed_extended_usage("PKIX.CodeSigning") ||
        !leaf.allowed_usage(Botan::Key_Constraints::DIGITAL_SIGNATURE)) {
      v.status = kWrongUsage;
      return v;
    }
    std::vector<std::string> cn = leaf.subject_info("X520.CommonName");
    v.signerName = cn.empty() ? std::string() : cn.front();
    v.status = kTrusted;
  } catch (const std::exception&) {
    v.status = kBadSignature;
  }
  return v;
}

bool signFile(const std::string& path, const std::string& privateKeyPem, const std::string& certificatesPem,
              std::string& error) {
  try {
    Botan::DataSource_Memory keySrc(privateKeyPem);
    std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(keySrc);
    std::string scheme = schemeFor(key->algo_name());
    if (scheme.empty()) return error = "unsupported key type " + key->algo_name(), false;
    std::vector<Botan::X509_Certificate> chain = loadPemCertificates(certificatesPem);
    if (chain.empty()) return error = "no certificate", false;
    if (chain.size() > kMaxCertificates) return error = "too many certificates", false;
    std::unique_ptr<Botan::Public_Key> certKey = chain[0].load_subject_public_key();
    if (certKey->public_key_bits() != key->public_key_bits())
      return error = "the first certificate is not the key's", false;

    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return error = "cannot read " + path + ": " + std::strerror(errno ? errno : EINVAL), false;
    Layout layout;
    uint64_t contentLength = static_cast<uint64_t>(st.st_size);
    if (readLayout(in.fd, contentLength, layout)) contentLength = layout.contentLength;

    std::vector<uint8_t> block;
    putU32(block, static_cast<uint32_t>(chain.size()));
    for (const auto& c : chain) {
      std::vector<uint8_t> der = c.BER_encode();
      putU32(block, static_cast<uint32_t>(der.size()));
      block.insert(block.end(), der.begin(), der.end());
    }
    Botan::AutoSeeded_RNG rng;
    Botan::PK_Signer signer(*key, rng, scheme);
    const std::string tmp = path + ".nr-sign." + std::to_string(::getpid());
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) return error = "cannot write " + tmp + ": " + std::strerror(errno), false;
    auto writeAll = [&](const uint8_t* p, size_t n) {
      while (n) {
        ssize_t w = ::write(out.fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    };
    bool ok = true;
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = 0; ok && off < contentLength;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), contentLength - off));
      ok = preadAll(in.fd, buf.data(), n, static_cast<off_t>(off)) && writeAll(buf.data(), n);
      signer.update(buf.data(), n);
      off += n;
    }
    signer.update(block);
    std::vector<uint8_t> sig = signer.signature(rng);
    putU32(block, static_cast<uint32_t>(sig.size()));
    block.insert(block.end(), sig.begin(), sig.end());
    std::vector<uint8_t> trailer;
    putU32(trailer, static_cast<uint32_t>(block.size()));
    putU32(trailer, kVersion);
    trailer.insert(trailer.end(), kMagic, kMagic + sizeof kMagic);
    ok = ok && writeAll(block.data(), block.size()) && writeAll(trailer.data(), trailer.size()) &&
         ::fchmod(out.fd, st.st_mode & 07777) == 0 && ::fsync(out.fd) == 0;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      error = "cannot write " + path + ": " + std::strerror(errno ? errno : EIO);
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool makeRootCertificate(const CertificateRequest& request, KeyAndCertificate& out, std::string& error) {
  try {
    Botan::AutoSeeded_RNG rng;
    Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    Botan::X509_Cert_Options opts = options(request);
    opts.CA_key(1);
    Botan::X509_Certificate cert = Botan::X509::create_self_signed_cert(opts, key, "SHA-256", rng);
    out.privateKeyPem = Botan::PKCS8::PEM_encode(key);
    out.certificatePem = cert.PEM_encode();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool makeSigningCertificate(const KeyAndCertificate& issuer, const CertificateRequest& request,
                            KeyAndCertificate& out, std::string& error) {
  try {
    Botan::AutoSeeded_RNG rng;
    Botan::DataSource_Memory keySrc(issuer.privateKeyPem);
    std::unique_ptr<Botan::Private_Key> caKey = Botan::PKCS8::load_key(keySrc);
    std::vector<Botan::X509_Certificate> caCert = loadPemCertificates(issuer.certificatePem);
    if (caCert.empty()) return error = "no issuer certificate", false;
    Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group("secp256r1"));
    Botan::X509_Cert_Options opts = options(request);
    opts.constraints = Botan::Key_Constraints::DIGITAL_SIGNATURE;
    opts.add_ex_constraint("PKIX.CodeSigning");
    Botan::PKCS10_Request req = Botan::X509::create_cert_req(opts, key, "SHA-256", rng);
    Botan::X509_CA ca(caCert.front(), *caKey, "SHA-256", rng);
    Botan::X509_Certificate cert = ca.sign_request(req, rng, opts.start, opts.end);
    out.privateKeyPem = Botan::PKCS8::PEM_encode(key);
    out.certificatePem = cert.PEM_encode();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace nr::platform::codesign
