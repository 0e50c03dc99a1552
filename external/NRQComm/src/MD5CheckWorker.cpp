#include "NRQComm/MD5CheckWorker.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

MD5CheckWorker::MD5CheckWorker(QObject* parent) : QObject(parent) {}

QString MD5CheckWorker::GetMd5(const QString& path) {
  if (path.isEmpty()) return QString();
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QString();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  QCryptographicHash hash(QCryptographicHash::Md5);
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      hash.addData(buf.data(), static_cast<int>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;  // a read error (a folder, an I/O fault) is no digest
    break;
  }
  ::close(fd);
  if (!ok) return QString();
  return QString::fromLatin1(hash.result().toHex());
}
