/*
 * Keeps the record of an installation's entries and removes those entries. Apart from WriteWhole,
 * which takes a path, the file operations go through a RootedFolder the caller holds open.
 * WriteList and ReadList share one format, and RemoveEntries takes a list of the same form and
 * hands back what it could not remove.
 */
#include "InstallFiles.h"

#include <QFile>
#include "nrplatform/FileWrite.h"
#include "nrplatform/RootedFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace InstallFiles {
namespace {

// Entries deepest first, so a folder's entries go before the folder.
QStringList deepestFirst(const QStringList& entries) {
  QStringList sorted = entries;
  sorted.removeDuplicates();
  // More slashes sort first: "v/logs/debug.log" (2) goes before "v/logs" (1), and that before "v"
  // (0), so each folder can be empty by its turn.
  std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
    return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
  });
  return sorted;
}

// The most a record may hold.
constexpr std::uint64_t kMaxListBytes = 64u << 20;

}  // namespace

bool WriteWhole(const QString& path, const QByteArray& bytes, QString* error) {
  int code = 0;
  if (nr::platform::writeFileWhole(QFile::encodeName(path).toStdString(), bytes.toStdString(), 0644, code)) return true;
  if (error) *error = QString::fromLocal8Bit(std::strerror(code));
  return false;
}

QStringList RemoveEntries(nr::platform::RootedFolder& folder, const QStringList& entries) {
  using nr::platform::EntryKind;
  QStringList kept;
  for (const QString& entry : deepestFirst(entries)) {
    const std::string name = entry.toUtf8().toStdString();
    // A refused name is never passed to stat or to a removal; it is only reported as kept.
    if (entry.contains(QLatin1Char('\\')) || !nr::platform::RootedFolder::validName(name)) {
      kept << entry;
      continue;
    }
    nr::platform::EntryInfo info;
    const int err = folder.stat(name, info);
    // ENOTDIR means that a parent in the name is not a folder, so the entry cannot exist.
    if ((err == 0 && info.kind == EntryKind::None) || err == ENOTDIR) continue;  // not there
    // Any other stat error carries over, skips the switch and keeps the entry.
    int removed = err;
    if (!removed) {
      switch (info.kind) {
        case EntryKind::Folder: removed = folder.removeEmptyFolder(name); break;
        case EntryKind::File: removed = folder.removeFile(name); break;
        default: removed = ELOOP; break;  // a link, or what no installation writes
      }
    }
    // An entry that vanished between stat and removal counts as removed.
    if (removed && removed != ENOENT) kept << entry;
  }
  return kept;
}

QStringList RuntimeEntries(const QString& version) {
  return {version + QStringLiteral("/logs"), version + QStringLiteral("/logs/debug.log")};
}

bool WriteList(nr::platform::RootedFolder& folder, const QStringList& entries, QString* error) {
  QByteArray bytes;
  for (const QString& entry : entries) bytes += entry.toUtf8() + '\n';
  const int err = folder.writeFile(ListFileName().toStdString(), std::string_view(bytes.constData(), bytes.size()));
  if (err && error) *error = QString::fromStdString(nr::platform::RootedFolder::errorText(err));
  return err == 0;
}

QStringList ReadList(const nr::platform::RootedFolder& folder, bool* ok) {
  if (ok) *ok = false;
  std::string text;
  if (folder.readFile(ListFileName().toStdString(), text, kMaxListBytes) != 0) return {};
  QStringList out;
  // The newline after the last entry leaves an empty last piece: "a\nb\n" splits into "a", "b" and
  // "".
  for (const QByteArray& line : QByteArray::fromStdString(text).split('\n'))
    if (!line.isEmpty()) out << QString::fromUtf8(line);
  // An empty record gives an empty list with `ok` true, which tells it apart from a failed read.
  if (ok) *ok = true;
  return out;
}

bool RemoveList(nr::platform::RootedFolder& folder) {
  const int err = folder.removeFile(ListFileName().toStdString());
  return err == 0 || err == ENOENT;
}

}  // namespace InstallFiles
