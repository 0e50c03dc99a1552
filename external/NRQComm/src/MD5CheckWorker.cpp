#include "NRQComm/MD5CheckWorker.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr size_t kBufferBytes = 1 << 20;

// OpenSSL reads its configuration on first use. Done here, when the library
// loads on the main thread: done on a pool thread, the error state it leaves
// there is never freed once OpenSSL's exit cleanup runs before that thread ends.
const bool kOpenSslLoaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}  // namespace

MD5CheckWorker::MD5CheckWorker(QObject* parent) : QObject(parent) {}

MD5CheckWorker::~MD5CheckWorker() = default;

QString MD5CheckWorker::GetMd5(const QString& path) {
  if (path.isEmpty()) return QString();
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QString();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!m_buffer) m_buffer.reset(new char[kBufferBytes]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  while (ok) {
    const ssize_t n = ::read(fd, m_buffer.get(), kBufferBytes);
    if (n > 0) {
      ok = EVP_DigestUpdate(ctx, m_buffer.get(), size_t(n)) == 1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;  // a read error (a folder, an I/O fault) is no digest
    break;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return QString();
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}
