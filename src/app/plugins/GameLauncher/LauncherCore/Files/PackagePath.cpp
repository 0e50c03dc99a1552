/*
 * Checks the file names that package lists carry and reads those lists under fixed limits. Names
 * go through nr::platform::relativeName, and ListNames also keeps keys that find two spellings of
 * one file. A list is opened by its checked name below a RootedFolder, then read either line by
 * line from a sliding buffer or whole into one byte array. Both ways refuse a line over
 * kLongestListLine.
 */
#include "Files/PackagePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Files/GameFolders.h"
#include "nrplatform/RootedFolder.h"

namespace PackagePath {

QString Join(const QString& root, const QString& relative) {
  // PathInside serves only as the test; the path is built anew below. Root "/games/x" with
  // "data\a.pak" gives "/games/x/data/a.pak".
  if (Nerith::Launcher::GameFolders::PathInside(root, relative).isEmpty()) return QString();
  QString path = root + QLatin1Char('/') + relative;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return path;
}

std::string NameBelow(const QString& root, const QString& path) {
  QString r = root;
  r.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (r.size() > 1 && r.endsWith(QLatin1Char('/'))) r.chop(1);
  QString p = path;
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // The character after the root has to be "/", or "/games/ab/x" would pass as below "/games/a".
  // The size test comes first: it keeps at() in range and asks for at least one character after
  // that slash.
  if (r.isEmpty() || p.size() <= r.size() + 1 || !p.startsWith(r) || p.at(r.size()) != QLatin1Char('/'))
    return std::string();
  return LayerName(p.mid(r.size() + 1));
}

std::string LayerName(const QString& relative) { return nr::platform::relativeName(relative.toStdString()); }

bool ListNames::Add(const QString& relative, QString* why) {
  nr::platform::NameFault fault = nr::platform::NameFault::None;
  const std::string name = nr::platform::relativeName(relative.toStdString(), &fault);
  switch (fault) {
    case nr::platform::NameFault::None:
      break;
    // These names are accepted without entering the keys, so true does not mean that the name can
    // be used.
    case nr::platform::NameFault::Empty:
    case nr::platform::NameFault::Absolute:
    case nr::platform::NameFault::Parent:
      return true;
    default:
      *why = QStringLiteral("%1: %2").arg(relative, QString::fromUtf8(nr::platform::nameFaultText(fault)));
      return false;
  }
  std::string twin;
  if (keys.add(name, &twin)) return true;
  *why = QStringLiteral("%1: one file on Windows with %2").arg(relative, QString::fromStdString(twin));
  return false;
}

QString LongLineText(const QString& list, qint64 line) {
  return QStringLiteral("%1: line %2 is longer than %3 bytes").arg(list).arg(line).arg(kLongestListLine);
}

ListReader::ListReader(const nr::platform::RootedFolder& folder, const QString& name) {
  const std::string n = LayerName(name);
  openError = n.empty() ? EINVAL : folder.openFile(n, O_RDONLY, 0, fd);
  // With -1 the destructor closes nothing and Next answers kReadError.
  if (openError) fd = -1;
}

ListReader::~ListReader() {
  if (fd >= 0) ::close(fd);
}

// Adds up to 64 KiB behind the unread bytes. False means that no bytes came, at the end as well as
// on an error; atEnd and failed tell which. The buffer's bytes move here, so a pointer taken into
// it before the call is no longer valid.
bool ListReader::Fill() {
  if (atEnd || failed) return false;
  // What is left of the buffer moves to its front.
  buffer.remove(0, at);
  at = 0;
  const int old = buffer.size();
  constexpr int kChunk = 64 << 10;
  buffer.resize(old + kChunk);
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer.data() + old, kChunk);
  } while (n < 0 && errno == EINTR);
  // The buffer grew by a whole chunk before the read; cutting it to what came keeps the unfilled
  // rest from being read as list text.
  buffer.resize(old + int(n > 0 ? n : 0));
  if (n < 0) failed = true;
  if (n == 0) atEnd = true;
  return n > 0;
}

ListReader::Result ListReader::Next(QString* line) {
  if (fd < 0) return kReadError;
  if (atStart) {
    // One read may bring fewer than three bytes, so reading goes on until the mark can be judged
    // or the file ends.
    while (buffer.size() < 3 && Fill()) {
    }
    if (buffer.startsWith("\xEF\xBB\xBF")) at = 3;
    atStart = false;
  }
  for (;;) {
    if (failed) return kReadError;
    const char* data = buffer.constData() + at;
    const int left = buffer.size() - at;
    const void* newline = std::memchr(data, '\n', size_t(left));
    const int length = newline ? int(static_cast<const char*>(newline) - data) : left;
    // The limit is 6 * 4096 + 1024 = 25600 bytes, counted before "\r" is dropped. An unfinished
    // line is measured too, so Fill is called with at most 25600 bytes left and the buffer stays
    // within 25600 + 65536. Since failed is set, later calls give kReadError.
    if (length > kLongestListLine) {
      ++lineNumber;
      failed = true;
      return kTooLong;
    }
    // A last line without "\n" still counts, but nothing follows a final "\n": "a\nb" gives two
    // lines, "a\n" gives one.
    if (newline || (atEnd && left > 0)) {
      QByteArray bytes(data, length);
      bytes.replace('\r', QByteArray());
      *line = QString::fromUtf8(bytes);
      at += newline ? length + 1 : length;
      ++lineNumber;
      return kLine;
    }
    if (atEnd) return kEnd;
    Fill();
  }
}

// Appends without clearing, and lines read before a failure stay in the list, so the result has to
// be checked before they are used.
ListReader::Result ListReader::ReadAll(QStringList* lines) {
  QString line;
  for (;;) {
    const Result r = Next(&line);
    if (r != kLine) return r;
    lines->append(line);
  }
}

// Unlike ListReader, this keeps the byte order mark and every "\r" in the bytes. On kTooLong
// `*error` stays 0.
ListReader::Result ReadListBytes(const nr::platform::RootedFolder& folder, const QString& name, qint64 maxBytes,
                                 QByteArray* bytes, int* error) {
  bytes->clear();
  *error = 0;
  const std::string n = LayerName(name);
  int fd = -1;
  const int err = n.empty() ? EINVAL : folder.openFile(n, O_RDONLY, 0, fd);
  if (err) {
    *error = err;
    return ListReader::kReadError;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > maxBytes) {
    ::close(fd);
    *error = EFBIG;
    return ListReader::kReadError;
  }
  if (st.st_size > 0) bytes->reserve(int(st.st_size));
  qint64 run = 0;  // bytes since the last "\n"
  constexpr int kChunk = 1 << 20;
  ListReader::Result result = ListReader::kEnd;
  for (;;) {
    const int old = bytes->size();
    // Checked again while reading, as fstat may have failed or the file may have grown since. A
    // file of exactly maxBytes passes.
    if (qint64(old) > maxBytes) {
      *error = EFBIG;
      result = ListReader::kReadError;
      break;
    }
    bytes->resize(old + kChunk);
    ssize_t got = 0;
    do {
      got = ::read(fd, bytes->data() + old, kChunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      *error = errno;
      bytes->resize(old);
      result = ListReader::kReadError;
      break;
    }
    bytes->resize(old + int(got));
    if (got == 0) break;
    const char* p = bytes->constData() + old;
    const char* end = p + got;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', size_t(end - p));
      if (!nl) {
        // The line goes on in the next chunk, so its length is carried over: 20000 bytes here and
        // 6000 there make 26000, which is over the limit.
        run += end - p;
        break;
      }
      run += static_cast<const char*>(nl) - p;
      if (run > kLongestListLine) break;
      run = 0;
      p = static_cast<const char*>(nl) + 1;
    }
    // The break above leaves only the inner loop; this test ends the reading, and also catches a
    // long line that has no "\n" yet.
    if (run > kLongestListLine) {
      result = ListReader::kTooLong;
      break;
    }
  }
  ::close(fd);
  if (result != ListReader::kEnd) bytes->clear();
  return result;
}

}  // namespace PackagePath
