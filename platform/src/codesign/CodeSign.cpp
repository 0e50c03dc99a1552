/*
 * Signs files by appending a signature block, verifies such files against trusted roots, makes the
 * certificates for both, and lists a folder's files with their digests. A signed file is content,
 * block, trailer: readLayout finds the block from the trailer at the end, parseBlock splits it,
 * and signFile writes the same layout, so the three must change together. The signature covers the
 * content followed by the block's certificates. Package lists are built by makePackageList, turned
 * into text by packageListText and read by parsePackageList; isPackageName and isVersionText hold
 * both directions to the same rules.
 */
#include "nrplatform/CodeSign.h"

#include "nrplatform/Durable.h"

#include "nrplatform/OwnedPath.h"
#include "nrplatform/Paths.h"
#include "BuiltinRoots.h"

#include <botan/auto_rng.h>
#include <botan/certstor.h>
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/pkcs10.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/numthry.h>
#include <botan/x509_ca.h>
#include <botan/x509cert.h>
#include <botan/x509path.h>
#include <botan/x509self.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nrplatform/Utf8.h"

namespace nr::platform::codesign {
namespace {

// Ends a signed file. The 16-byte trailer is the block length, the format version and these eight
// bytes, which carry no terminating NUL.
constexpr char kMagic[8] = {'N', 'R', 'S', 'I', 'G', 'E', 'N', 'D'};
constexpr uint32_t kVersion = 1;
constexpr size_t kTrailerSize = 16;
constexpr uint32_t kMaxBlock = 1u << 20;
constexpr uint32_t kMaxCertificates = 8;

// Writes the low byte first, as getU32 reads it: 300 becomes 2C 01 00 00.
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

// pread takes its own offset, so the descriptor's file position is neither used nor moved.
// Reaching the end of the file before len bytes is a failure.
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
  // A copy would close the same descriptor twice.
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
  // blockLength must fit in front of the trailer, or the next subtraction would wrap. In a file of
  // 1000 bytes with a block of 300, the content ends at 684 and the block fills bytes 684 to 983.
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
  // p moves on only after take has allowed it, so it stays within b and the subtraction cannot
  // wrap.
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
  // The certificates lie before this point, so the signature covers them too, and changing, adding
  // or dropping one breaks it.
  signedPrefix = p;
  if (!take(4)) return false;
  uint32_t len = getU32(&b[p]);
  p += 4;
  // The signature must reach exactly to the end of the block; stray bytes after it are refused.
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
      // An entry that does not parse ends the reading; the certificates before it are kept.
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

// Folds the library's many path validation results into the few statuses callers get; results not
// named here become kBadChain.
long chainStatus(Botan::Certificate_Status_Code code) {
  using C = Botan::Certificate_Status_Code;
  switch (code) {
    case C::CERT_NOT_YET_VALID:
    case C::CERT_HAS_EXPIRED: return kExpired;
    case C::CERT_ISSUER_NOT_FOUND:
    case C::CANNOT_ESTABLISH_TRUST:
    case C::CHAIN_LACKS_TRUST_ROOT: return kUntrustedRoot;
    case C::INVALID_USAGE: return kWrongUsage;
    case C::SIGNATURE_METHOD_TOO_WEAK: return kWeakKey;
    default: return kBadChain;
  }
}

Botan::X509_Time timeFromNow(int64_t seconds) {
  return Botan::X509_Time(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

// Why a key is weaker than a chain may hold; empty when it is not.
std::string weakKeyReason(const Botan::Public_Key& key, const std::string& whose) {
  const std::string algo = key.algo_name();
  const size_t bits = key.key_length();
  // Stays 0 for algorithms not named below, such as Ed25519, so their keys pass whatever their
  // length.
  size_t least = 0;
  if (algo == "RSA" || algo == "DSA") least = kMinRsaBits;
  if (algo == "ECDSA" || algo == "ECGDSA" || algo == "ECKCDSA" || algo == "ECDH" || algo == "SM2" ||
      algo == "GOST-34.10" || algo == "GOST-34.10-2012-256" || algo == "GOST-34.10-2012-512")
    least = kMinEcBits;
  if (bits >= least) return std::string();
  return whose + " has a " + std::to_string(bits) + "-bit " + algo + " key; at least " + std::to_string(least) +
         " bits are needed";
}

std::string whoseKey(const Botan::X509_Certificate& cert, size_t index) {
  std::vector<std::string> cn = cert.subject_info("X520.CommonName");
  const std::string name = cn.empty() ? std::string() : " \"" + cn.front() + "\"";
  return (index == 0 ? "the signer's certificate" : "the chain's certificate") + name;
}

// A new private key of the requested type.
std::unique_ptr<Botan::Private_Key> makeKey(const std::string& type, Botan::RandomNumberGenerator& rng) {
  // An empty type means ECDSA on secp256r1; otherwise the text names the curve or size, as in
  // "ecdsa:secp384r1" or "rsa:2048".
  if (type.empty()) return std::make_unique<Botan::ECDSA_PrivateKey>(rng, Botan::EC_Group("secp256r1"));
  if (type.rfind("ecdsa:", 0) == 0) return std::make_unique<Botan::ECDSA_PrivateKey>(rng, Botan::EC_Group(type.substr(6)));
  if (type.rfind("rsa:", 0) == 0) {
    const size_t bits = std::stoul(type.substr(4));
    if (bits < 512 || bits > 16384) throw std::invalid_argument("RSA keys have 512 to 16384 bits");
    if (bits >= 1024) return std::make_unique<Botan::RSA_PrivateKey>(rng, bits);
    // Below what the library makes: from two primes of half the size.
    const Botan::BigInt e(65537);
    for (;;) {
      // Passing e makes the library choose primes whose predecessor shares no factor with e;
      // without that no private exponent would exist. For 1023 bits the primes have 512 and 511.
      const Botan::BigInt p = Botan::random_prime(rng, (bits + 1) / 2, e);
      const Botan::BigInt q = Botan::random_prime(rng, bits - (bits + 1) / 2, e);
      // Equal primes make no RSA modulus, and a product can fall a bit short of the requested
      // size, so either case draws a new pair.
      if (p != q && (p * q).bits() == bits) return std::make_unique<Botan::RSA_PrivateKey>(p, q, e);
    }
  }
  throw std::invalid_argument("unknown key type " + type + " (ecdsa:<curve> or rsa:<bits>)");
}

Botan::X509_Cert_Options options(const CertificateRequest& r) {
  Botan::X509_Cert_Options opts;
  opts.common_name = r.commonName;
  opts.organization = r.organization;
  opts.start = timeFromNow(r.validFromSeconds);
  // The end counts from the start, not from now: from -100 for 50 seconds is a certificate that
  // ran out 50 seconds ago.
  opts.end = timeFromNow(r.validFromSeconds + r.validForSeconds);
  return opts;
}

}  // namespace

std::string trustedRootsFile() {
  std::string r = root();
  return r.empty() ? std::string() : r + "/codesign/trusted-roots.pem";
}

namespace {

// The machine's roots; in an administrator's run only from a file no one
// but root can change.
std::string machineRootsText() {
  const std::string file = trustedRootsFile();
  // The empty text adds no certificates, so verification goes on with the built-in roots alone.
  if (file.empty() || !administratorMayUse(file)) return std::string();
  return readText(file);
}

}  // namespace

Verification verifyFile(const std::string& path) {
  // Opened once, so the checks and the reading concern the same file even if the path is replaced
  // meanwhile.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    Verification v;
    v.status = openError(errno);
    v.reason = std::string("cannot open the file: ") + std::strerror(errno);
    return v;
  }
  return verifyOpenFile(f.fd);
}

// Checks run in this order: layout, key strength, signature, chain to a root, key strength along
// that path, usage. The first failure sets status and reason and returns. content may be null;
// otherwise it is cleared at once and filled only when the result is kTrusted.
Verification verifyOpenFile(int fd, std::string* content, uint64_t maxContent) {
  Verification v;
  if (content) content->clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    v.status = kNoSignature;
    v.reason = "not a file";
    return v;
  }
  Layout layout;
  if (!readLayout(fd, static_cast<uint64_t>(st.st_size), layout)) {
    v.status = kNoSignature;
    v.reason = "no signature block";
    return v;
  }
  std::vector<std::vector<uint8_t>> ders;
  std::vector<uint8_t> sig;
  size_t signedPrefix = 0;
  // The default for the failures below that set just a reason.
  v.status = kBadSignature;
  if (!parseBlock(layout.block, ders, sig, signedPrefix)) {
    v.reason = "the signature block does not parse";
    return v;
  }
  // Tested before the reserve below. Without content the file is checked piece by piece and its
  // size does not matter.
  if (content && layout.contentLength > maxContent) {
    v.reason = "the content is larger than " + std::to_string(maxContent) + " bytes";
    return v;
  }
  try {
    std::vector<Botan::X509_Certificate> chain;
    // parseBlock refuses a count of 0, so chain[0] exists below. A certificate that does not
    // decode throws and lands in the catch.
    for (const auto& der : ders) chain.emplace_back(der);
    // Every key the file brings, the signer's first.
    for (size_t i = 0; i < chain.size(); ++i) {
      // Comes before the signature check, so a weak key is reported as such whether or not the
      // signature matches.
      const std::string weak = weakKeyReason(*chain[i].load_subject_public_key(), whoseKey(chain[i], i));
      if (!weak.empty()) {
        v.status = kWeakKey;
        v.reason = weak;
        return v;
      }
    }
    std::unique_ptr<Botan::Public_Key> key = chain[0].load_subject_public_key();
    std::string scheme = schemeFor(key->algo_name());
    if (scheme.empty()) {
      v.reason = "the signer's key type " + key->algo_name() + " signs no files";
      return v;
    }
    // This key comes from the file itself, so a match proves just that the content and
    // certificates belong together; trust in the signer comes from the path validation below.
    Botan::PK_Verifier verifier(*key, scheme);
    std::string read;
    if (content) read.reserve(static_cast<size_t>(layout.contentLength));
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = 0; off < layout.contentLength;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), layout.contentLength - off));
      if (!preadAll(fd, buf.data(), n, static_cast<off_t>(off))) {
        v.reason = "the file cannot be read";
        return v;
      }
      verifier.update(buf.data(), n);
      // Keeps the very bytes given to the verifier; reading the file a second time could return
      // something else.
      if (content) read.append(reinterpret_cast<const char*>(buf.data()), n);
      off += n;
    }
    // Content first, then the certificates, in the order signFile feeds its signer; another order
    // gives a different message.
    verifier.update(layout.block.data(), signedPrefix);
    if (!verifier.check_signature(sig)) {
      v.reason = "the signature does not match the file";
      return v;
    }

    Botan::Certificate_Store_In_Memory roots;
    size_t rootCount = 0;
    for (const std::string& pem : {std::string(kBuiltinRootsPem), machineRootsText()})
      for (const auto& c : loadPemCertificates(pem)) {
        roots.add_certificate(c);
        ++rootCount;
      }
    if (rootCount == 0) {
      v.status = kUntrustedRoot;
      v.reason = "no trusted root";
      return v;
    }
    Botan::Path_Validation_Restrictions restrictions(false, 110);
    Botan::Path_Validation_Result result = Botan::x509_path_validate(chain, restrictions, roots);
    if (!result.successful_validation()) {
      v.status = chainStatus(result.result());
      v.reason = std::string("the chain is not valid: ") + result.result_string();
      return v;
    }
    // The root's key too.
    const std::vector<std::shared_ptr<const Botan::X509_Certificate>>& path = result.cert_path();
    // The path ends with the root, which the file need not carry, so the loop over the file's own
    // certificates may not have seen its key.
    for (size_t i = 0; i < path.size(); ++i) {
      const std::string weak = weakKeyReason(*path[i]->load_subject_public_key(),
                                             i + 1 == path.size() ? "the root certificate" : whoseKey(*path[i], i));
      if (!weak.empty()) {
        v.status = kWeakKey;
        v.reason = weak;
        return v;
      }
    }
    const Botan::X509_Certificate& leaf = chain[0];
    // These are the two usages makeSigningCertificate requests; they are tested on the signer's
    // certificate, not on its issuers.
    if (!leaf.allowed_extended_usage("PKIX.CodeSigning") ||
        !leaf.allowed_usage(Botan::Key_Constraints::DIGITAL_SIGNATURE)) {
      v.status = kWrongUsage;
      v.reason = "the signer's certificate is not for code signing";
      return v;
    }
    std::vector<std::string> cn = leaf.subject_info("X520.CommonName");
    v.signerName = cn.empty() ? std::string() : cn.front();
    v.status = kTrusted;
    v.reason.clear();
    if (content) *content = std::move(read);
  } catch (const std::exception& e) {
    // The library reports undecodable certificates and the like by throwing; such a file counts as
    // badly signed.
    v.status = kBadSignature;
    v.reason = std::string("the signature block does not hold what it should: ") + e.what();
  }
  return v;
}

// Writes the content, a new block and a trailer through replaceDurably. certificatesPem must begin
// with the signer's certificate, followed by any issuers, up to kMaxCertificates in all. On
// failure error says why.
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
    // A certificate for another key would lead to a signature that verifyOpenFile cannot match, so
    // this is caught before writing.
    if (certKey->public_key_bits() != key->public_key_bits())
      return error = "the first certificate is not the key's", false;

    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return error = "cannot read " + path + ": " + std::strerror(errno ? errno : EINVAL), false;
    Layout layout;
    uint64_t contentLength = static_cast<uint64_t>(st.st_size);
    // Leaves out an existing block and trailer, so signing again replaces the signature: with 684
    // bytes of content in a signed file of 1000, just the 684 are copied and signed.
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
    nr::platform::DurableOptions options;
    options.temporaryName = [](std::string_view leaf, unsigned serial) {
      // The process id keeps two signers at work on the same file from choosing the same name:
      // "app" gives "app.nr-sign.4711.0" for process 4711 and serial 0.
      return std::string(leaf) + ".nr-sign." + std::to_string(::getpid()) + "." + std::to_string(serial);
    };
    const int err = nr::platform::replaceDurably(
        path,
        [&](int out) {
          auto writeAll = [&](const uint8_t* p, size_t n) {
            while (n) {
              ssize_t w = ::write(out, p, n);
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
          // block still ends with the last certificate here, so this is the same prefix parseBlock
          // reports as signedPrefix. The signature must be made before its length and bytes are
          // appended.
          signer.update(block);
          std::vector<uint8_t> sig = signer.signature(rng);
          putU32(block, static_cast<uint32_t>(sig.size()));
          block.insert(block.end(), sig.begin(), sig.end());
          std::vector<uint8_t> trailer;
          putU32(trailer, static_cast<uint32_t>(block.size()));
          putU32(trailer, kVersion);
          trailer.insert(trailer.end(), kMagic, kMagic + sizeof kMagic);
          // The mode is set after the writes because writing may clear the set-user-ID and
          // set-group-ID bits.
          ok = ok && writeAll(block.data(), block.size()) && writeAll(trailer.data(), trailer.size()) &&
               ::fchmod(out, st.st_mode & 07777) == 0;
          // A failure that left errno at 0 still has to return nonzero, or it would count as
          // success.
          return ok ? 0 : errno ? errno : EIO;
        },
        st.st_mode & 07777, options);
    if (err) {
      error = "cannot write " + path + ": " + std::strerror(err);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool makeRootCertificate(const CertificateRequest& request, KeyAndCertificate& out, std::string& error,
                         const std::string& keyType) {
  try {
    Botan::AutoSeeded_RNG rng;
    std::unique_ptr<Botan::Private_Key> key = makeKey(keyType, rng);
    Botan::X509_Cert_Options opts = options(request);
    // Marks the certificate as an authority with a path limit of 1, so at most one intermediate
    // authority may stand between it and a signer.
    opts.CA_key(1);
    Botan::X509_Certificate cert = Botan::X509::create_self_signed_cert(opts, *key, "SHA-256", rng);
    out.privateKeyPem = Botan::PKCS8::PEM_encode(*key);
    out.certificatePem = cert.PEM_encode();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool makeSigningCertificate(const KeyAndCertificate& issuer, const CertificateRequest& request,
                            KeyAndCertificate& out, std::string& error, const std::string& keyType) {
  try {
    Botan::AutoSeeded_RNG rng;
    Botan::DataSource_Memory keySrc(issuer.privateKeyPem);
    std::unique_ptr<Botan::Private_Key> caKey = Botan::PKCS8::load_key(keySrc);
    std::vector<Botan::X509_Certificate> caCert = loadPemCertificates(issuer.certificatePem);
    if (caCert.empty()) return error = "no issuer certificate", false;
    std::unique_ptr<Botan::Private_Key> key = makeKey(keyType, rng);
    Botan::X509_Cert_Options opts = options(request);
    opts.constraints = Botan::Key_Constraints::DIGITAL_SIGNATURE;
    opts.add_ex_constraint("PKIX.CodeSigning");
    Botan::PKCS10_Request req = Botan::X509::create_cert_req(opts, *key, "SHA-256", rng);
    Botan::X509_CA ca(caCert.front(), *caKey, "SHA-256", rng);
    // A certificate request carries no validity period, so the times are passed to the authority
    // separately.
    Botan::X509_Certificate cert = ca.sign_request(req, rng, opts.start, opts.end);
    out.privateKeyPem = Botan::PKCS8::PEM_encode(*key);
    out.certificatePem = cert.PEM_encode();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Hashes from offset 0 whatever the file position, in pieces of up to 64 KiB. hex is set only on
// success, in lower case as isDigest requires.
bool sha256OfOpenFile(int fd, std::string& hex) {
  std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw("SHA-256");
  std::vector<uint8_t> buf(1 << 16);
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash->update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  hex = Botan::hex_encode(hash->final(), false);
  return true;
}

bool isPackageName(const std::string& name) {
  if (name.empty() || !isValidUtf8(name.data(), name.size())) return false;
  // Control characters are refused because a line break would split the name's line in the list.
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::strchr("\\<>:\"|?*", c) != nullptr) return false;
  size_t at = 0;
  for (;;) {
    const size_t slash = name.find('/', at);
    const std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    // Empty parts catch a leading, trailing or doubled slash, so absolute paths fail; ".." would
    // lead out of the folder.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

namespace {

bool isVersionText(const std::string& v) {
  // "1.2.3" passes; "1..2", ".1" and "1." do not.
  if (v.empty() || v.size() > 64 || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos)
    return false;
  return v.find_first_not_of("0123456789.") == std::string::npos;
}

bool isDigest(const std::string& d) {
  return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every file below the open folder `dir` (named `prefix` in the list).
bool listFolder(int dir, const std::string& prefix, PackageList& list, std::string& error, int depth) {
  if (depth > 64) return error = prefix + " lies too deep", false;
  // On success the stream owns dir, and closedir at the end closes it; a failed fdopendir leaves
  // the closing to this function.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return error = "cannot read " + prefix + ": " + std::strerror(errno), false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  bool ok = true;
  for (const std::string& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Skipped at the top level, because the list cannot contain its own digest; deeper files of
    // that name are listed.
    if (prefix.empty() && name == kPackageListName) continue;
    if (!isPackageName(rel)) {
      error = "the name " + rel + " cannot be carried by the list";
      ok = false;
      break;
    }
    struct stat st {};
    // Without following links, a link shows up as a link and is refused below instead of bringing
    // in files from elsewhere.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = "cannot read " + rel + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // Opened relative to the folder already held and without following links, so a folder
      // replaced by a link after fstatat makes the open fail.
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !listFolder(sub, rel, list, error, depth + 1)) {
        if (sub < 0) error = "cannot open " + rel + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      error = rel + " is a link or a special file";
      ok = false;
      break;
    }
    Fd f(::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string digest;
    if (f.fd < 0 || !sha256OfOpenFile(f.fd, digest)) {
      error = "cannot read " + rel + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    list.files.emplace_back(rel, digest);
  }
  ::closedir(d);
  return ok;
}

}  // namespace

std::string packageListText(const PackageList& list) {
  // Gives "version 1.2" on the first line, then for a file its 64 digits, two spaces and the name.
  std::string out = "version " + list.version + "\n";
  for (const auto& [name, digest] : list.files) out += digest + "  " + name + "\n";
  return out;
}

bool parsePackageList(const std::string& text, PackageList& list, std::string& error) {
  // list is filled as lines are read, so after a failure it may hold a part of them.
  list = PackageList();
  size_t at = 0, line = 0;
  std::vector<std::string> seen;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Requiring the last line break means that a text cut short inside its last line is refused.
    if (end == std::string::npos) return error = "the list does not end with a line break", false;
    const std::string l = text.substr(at, end - at);
    at = end + 1;
    ++line;
    if (line == 1) {
      if (l.rfind("version ", 0) != 0 || !isVersionText(l.substr(8)))
        return error = "the list does not begin with its version", false;
      list.version = l.substr(8);
      continue;
    }
    const std::string digest = l.substr(0, 64), name = l.size() > 66 ? l.substr(66) : std::string();
    // The digest takes 64 characters and the separator two, so the name begins at 66. The length
    // is tested first because compare throws when a line is shorter than 64.
    if (l.size() <= 66 || !isDigest(digest) || l.compare(64, 2, "  ") != 0 || !isPackageName(name))
      return error = "line " + std::to_string(line) + " of the list is not a digest and a name", false;
    if (name == kPackageListName) return error = "the list names itself", false;
    list.files.emplace_back(name, digest);
    seen.push_back(name);
  }
  if (line == 0) return error = "the list is empty", false;
  std::sort(seen.begin(), seen.end());
  // Once sorted, equal names are neighbours, wherever they stood in the list.
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
    return error = "the list names a file twice", false;
  return true;
}

bool makePackageList(const std::string& folder, const std::string& version, PackageList& list, std::string& error) {
  list = PackageList();
  if (!isVersionText(version)) return error = "the version " + version + " is not numbers joined by dots", false;
  list.version = version;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return error = "cannot open " + folder + ": " + std::strerror(errno), false;
  if (!listFolder(dir, std::string(), list, error, 0)) return false;
  // The order in which a folder is read is not fixed; sorting by name gives the same text for the
  // same files.
  std::sort(list.files.begin(), list.files.end());
  return true;
}

}  // namespace nr::platform::codesign
