/*
 * Reads little-endian numbers, byte blocks and length-prefixed text from a device, and finds the
 * trailer's cookie near the end of a file. ReadInt64, ReadBytes and ReadText rest on ReadFully and
 * move the device forward, so callers must read fields in stored order.
 */
#include "FileOperator.h"

#include <QDebug>
#include <QDir>

#include <cstring>

namespace FileOperator {
namespace {

qint64 fromLittleEndian(const char* p) {
  quint64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<quint8>(p[i]);
  return static_cast<qint64>(v);
}

}  // namespace

// A failure is only logged; the caller has to ask isOpen().
void OpenForRead(QFileDevice& file) {
  if (!file.open(QIODevice::ReadOnly))
    qDebug().noquote() << QStringLiteral("Cannot open file \"%1\" for reading: %2")
                              .arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
}

void OpenForWrite(QFileDevice& file) {
  if (!file.open(QIODevice::WriteOnly))
    qDebug().noquote() << QStringLiteral("Cannot open file \"%1\" for writing: %2")
                              .arg(QDir::toNativeSeparators(file.fileName()), file.errorString());
}

qint64 FindTrailerMark(QFile& file, qint64 cookie) {
  const qint64 size = file.size();
  const qint64 window = qMin(size, kTrailerWindow);
  if (window < 8) return -1;
  QByteArray bytes;
  if (uchar* map = file.map(size - window, window)) {
    // This constructor copies the bytes, so the map can be released before the search.
    bytes = QByteArray(reinterpret_cast<const char*>(map), static_cast<int>(window));
    file.unmap(map);
  } else {
    const qint64 at = file.pos();
    if (!file.seek(size - window)) return -1;
    bytes.resize(static_cast<int>(window));
    const qint64 got = ReadFully(file, bytes.data(), window);
    // Puts the position back, so that this path, like the mapped one, leaves the file where it
    // was.
    file.seek(at);
    if (got != window) return -1;
  }
  char mark[8];
  // Lowest byte first: 123456789 is 0x075BCD15 and is searched for as 15 CD 5B 07 and four zero
  // bytes.
  for (int i = 0; i < 8; ++i) mark[i] = static_cast<char>((static_cast<quint64>(cookie) >> (8 * i)) & 0xFF);
  // Searches backwards so that the last match wins over equal bytes earlier in the program or
  // archive. The index is turned into a file offset: in a 3 MiB file with a 1 MiB window, n = 100
  // means 2 MiB + 100.
  for (qint64 n = window - 8; n >= 0; --n)
    if (std::memcmp(bytes.constData() + n, mark, 8) == 0) return size - window + n;
  return -1;
}

qint64 ReadFully(QIODevice& dev, char* buffer, qint64 n) {
  // Gives 0 at the end of the data, n when complete and -1 when cut short: 5 bytes left of 8
  // wanted give -1.
  if (dev.atEnd()) return 0;
  qint64 done = 0;
  while (done < n) {
    const qint64 got = dev.read(buffer + done, n - done);
    if (got <= 0) {
      // A short read ends here: no retry without limit.
      if (got < 0 || !dev.waitForReadyRead(0)) return -1;
      continue;
    }
    done += got;
  }
  return n;
}

qint64 ReadInt64(QIODevice& dev, bool* ok) {
  char buf[8] = {};
  const qint64 got = ReadFully(dev, buf, 8);
  if (ok) *ok = got == 8;
  return got == 8 ? fromLittleEndian(buf) : 0;
}

QByteArray ReadBytes(QIODevice& dev, qint64 n) {
  if (n < 0 || n > kMaxReadBytes) {
    qWarning() << "FileOperator::ReadBytes refuses the count" << n;
    return QByteArray();
  }
  // Zero-filled first: after a short read the result still has n bytes, with zeros where nothing
  // arrived.
  QByteArray bytes(static_cast<int>(n), '\0');
  ReadFully(dev, bytes.data(), n);
  return bytes;
}

QString ReadText(QIODevice& dev, qint64 maxLength, bool* ok) {
  if (ok) *ok = false;
  bool have = false;
  const qint64 length = ReadInt64(dev, &have);
  if (!have) return QString();
  if (length == 0) {
    if (ok) *ok = true;
    return QString();
  }
  // The length is checked before it sizes the buffer; ok stays false.
  if (length < 0 || length > maxLength) return QString();
  QByteArray bytes(static_cast<int>(length), '\0');
  if (ReadFully(dev, bytes.data(), length) != length) return QString();
  if (ok) *ok = true;
  // The text ends at the first NUL, even if the stored length goes further.
  const int zero = bytes.indexOf('\0');
  return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

}  // namespace FileOperator
