#include "NRQComm/MD5CheckWorker.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// Read in pieces that stay in the processor's cache while they are hashed:
// copying pieces of a megabyte out of the page cache takes four times as
// long.
constexpr size_t kBufferBytes = 128 << 10;
constexpr off_t kAheadBytes = off_t(8) << 20;

// OpenSSL reads its configuration on first use. Done here, when the library
// loads on the main thread: done on a pool thread, the error state it leaves
// there is never freed once OpenSSL's exit cleanup runs before that thread ends.
const bool kOpenSslLoaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}  // namespace

// The MD5 method looked up once and a context reused for every file: a
// lookup per file costs more than hashing a small one.
struct MD5CheckWorker::Digest {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

MD5CheckWorker::MD5CheckWorker(QObject* parent) : QObject(parent) {}

MD5CheckWorker::~MD5CheckWorker() = default;

QString MD5CheckWorker::GetMd5(const QString& path) {
  if (path.isEmpty()) return QString();
  unsigned char digest[16];
  if (!GetMd5Bytes(QFile::encodeName(path).constData(), digest)) return QString();
  return Md5Hex(digest);
}

bool MD5CheckWorker::GetMd5Bytes(const char* nativePath, unsigned char out[16]) {
  if (!nativePath || !*nativePath) return false;
  const int fd = ::open(nativePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = GetMd5BytesOfFile(fd, out);
  ::close(fd);
  return ok;
}

bool MD5CheckWorker::GetMd5BytesOfFile(int fd, unsigned char out[16]) {
  if (fd < 0) return false;
  if (!m_buffer) m_buffer.reset(new char[kBufferBytes]);
  if (!m_digest) m_digest.reset(new Digest);
  EVP_MD_CTX* ctx = m_digest->ctx;
  bool ok = m_digest->md && ctx && EVP_DigestInit_ex2(ctx, m_digest->md, nullptr) == 1;
  bool advised = false;
  off_t at = 0, asked = 0;  // bytes read; bytes asked for ahead
  while (ok) {
    const ssize_t n = ::read(fd, m_buffer.get(), kBufferBytes);
    if (n > 0) {
      at += n;
      // Read-ahead pays only for a file longer than one buffer: the disk is
      // kept busy a few buffers ahead of the hash.
      if (size_t(n) == kBufferBytes) {
        if (!advised) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        advised = true;
        if (asked - at < kAheadBytes / 2) {
          const off_t from = std::max(asked, at);
          ::posix_fadvise(fd, from, kAheadBytes, POSIX_FADV_WILLNEED);
          asked = from + kAheadBytes;
        }
      }
      ok = EVP_DigestUpdate(ctx, m_buffer.get(), size_t(n)) == 1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;  // a read error (a folder, an I/O fault) is no digest
    break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 16;
  if (!ok) return false;
  std::memcpy(out, digest, 16);
  return true;
}

QString MD5CheckWorker::Md5Hex(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  QString text(32, Qt::Uninitialized);
  QChar* out = text.data();
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = QLatin1Char(kHex[digest[i] >> 4]);
    out[2 * i + 1] = QLatin1Char(kHex[digest[i] & 15]);
  }
  return text;
}
