#include "Files/ListedFiles.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "Files/CheckPkgManifestWorker.h"
#include "nrplatform/Md5.h"
#include "nrplatform/PathRules.h"

namespace Nerith::Launcher::GameFiles {

QString FileMd5(const RootedFolder& root, const std::string& name) {
  int fd = -1;
  if (name.empty() || root.openFile(name, O_RDONLY, 0, fd) != 0) return QString();
  nr::platform::Md5 md5;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    md5.add(buffer.data(), size_t(n));
  }
  ::close(fd);
  if (!ok) return QString();
  unsigned char digest[16];
  md5.finish(digest);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 16).toHex());
}

namespace {

// Largest list read.
constexpr std::uint64_t kMaxListBytes = std::uint64_t(256) << 20;

// Each line of a list's text that names a file: its layer name (in the
// file system's encoding) and its MD5 in lower case (as the line gives it
// otherwise; never empty).
void ForEachListedIn(const std::string& data, const std::function<void(std::string_view name, std::string_view md5)>& take) {
  // The line parser joins the names to a folder; any absolute one will do.
  const QString base = QStringLiteral("/r");
  std::string lower;
  for (size_t at = 0; at < data.size();) {
    const size_t newline = data.find('\n', at);
    const size_t end = newline == std::string::npos ? data.size() : newline;
    const std::string_view raw(data.data() + at, end - at);
    at = end + 1;
    // A plain line whose name is in the layer's form already is that name:
    // read from its bytes.
    std::string_view plainName, plainMd5;
    if (CheckPkgManifestWorker::ReadPlainAsciiLine(raw.data(), int(raw.size()), &plainName, &plainMd5) &&
        nr::platform::layerNameFault(plainName) == nr::platform::NameFault::None) {
      if (plainMd5.empty()) continue;
      lower.assign(plainMd5);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
      take(plainName, lower);
      continue;
    }
    const QString line = QString::fromUtf8(raw.data(), int(raw.size())).trimmed();
    QString path, md5;
    if (line.isEmpty() || !CheckPkgManifestWorker::ParseLine(base, line, &path, &md5, nullptr)) continue;
    const QString name = LayerName(path.mid(base.size() + 1));
    if (name.isEmpty()) continue;
    const std::string encoded = Encoded(name);
    const std::string sum = md5.toLower().toStdString();
    take(encoded, sum);
  }
}

// The same of the list `listName` of the root.
void ForEachListed(const RootedFolder& root, const QString& listName,
                   const std::function<void(std::string_view name, std::string_view md5)>& take) {
  const QString list = LayerName(listName);
  std::string data;
  if (list.isEmpty() || root.readFile(Encoded(list), data, kMaxListBytes) != 0) return;
  ForEachListedIn(data, take);
}

}  // namespace

QStringList ListedFiles(const RootedFolder& root, const QString& listName) {
  QStringList files;
  ForEachListed(root, listName, [&](std::string_view name, std::string_view) {
    files << QFile::decodeName(QByteArray(name.data(), int(name.size())));
  });
  return files;
}

std::map<std::string, std::string> ListedMd5s(const RootedFolder& root, const QString& listName) {
  std::map<std::string, std::string> files;
  ForEachListed(root, listName,
                [&](std::string_view name, std::string_view md5) { files[std::string(name)] = std::string(md5); });
  return files;
}

std::map<std::string, std::string> ListedMd5sOfText(const std::string& data) {
  std::map<std::string, std::string> files;
  ForEachListedIn(data, [&](std::string_view name, std::string_view md5) { files[std::string(name)] = std::string(md5); });
  return files;
}

}  // namespace Nerith::Launcher::GameFiles
