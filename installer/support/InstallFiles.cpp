#include "InstallFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include "nrplatform/FileMove.h"
#include "nrplatform/FileWrite.h"

#include <algorithm>
#include <cstring>

namespace InstallFiles {
namespace {

QStringList partsOf(const QString& entry) { return entry.split(QLatin1Char('/'), Qt::KeepEmptyParts); }

}  // namespace

bool EntryInside(const QString& folder, const QString& entry) {
  if (folder.isEmpty() || entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || entry.contains(QLatin1Char('\\')))
    return false;
  const QStringList parts = partsOf(entry);
  for (const QString& part : parts)
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
  // The folder itself and every existing folder on the way must be plain
  // folders, not links that lead elsewhere.
  if (QFileInfo(folder).isSymLink()) return false;
  QString at = folder;
  for (int i = 0; i + 1 < parts.size(); ++i) {
    at += QLatin1Char('/') + parts[i];
    const QFileInfo info(at);
    if (info.isSymLink()) return false;
    if (!info.exists()) return true;
  }
  return true;
}

QStringList RemoveEntries(const QString& folder, const QStringList& entries) {
  QStringList sorted = entries;
  sorted.removeDuplicates();
  // Deepest first, so a folder's entries go before the folder.
  std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
    return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
  });
  QStringList kept;
  for (const QString& entry : sorted) {
    if (!EntryInside(folder, entry)) {
      kept << entry;
      continue;
    }
    const QString path = folder + QLatin1Char('/') + entry;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) continue;
    const bool removed = info.isDir() && !info.isSymLink() ? QDir(folder).rmdir(entry) : QFile::remove(path);
    if (!removed) kept << entry;
  }
  return kept;
}

bool WriteWhole(const QString& path, const QByteArray& bytes, QString* error) {
  int code = 0;
  if (nr::platform::writeFileWhole(QFile::encodeName(path).toStdString(), bytes.toStdString(), 0644, code)) return true;
  if (error) *error = QString::fromLocal8Bit(std::strerror(code));
  return false;
}

QString MakeKeptFolder(const QString& folder, QString* error) {
  QTemporaryDir made(folder + QStringLiteral("/.setup-kept-XXXXXX"));
  if (!made.isValid()) {
    if (error) *error = made.errorString();
    return QString();
  }
  made.setAutoRemove(false);
  return made.path();
}

bool KeepAside(const QString& folder, const QString& entry, const QString& keptFolder, QString* error) {
  if (!EntryInside(folder, entry) || !EntryInside(keptFolder, entry)) {
    if (error) *error = QStringLiteral("not a place inside the folder");
    return false;
  }
  const QString target = keptFolder + QLatin1Char('/') + entry;
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
    if (error) *error = QStringLiteral("cannot make the folder of ") + target;
    return false;
  }
  const auto moved = nr::platform::moveFileAtomically(QFile::encodeName(folder + QLatin1Char('/') + entry).toStdString(),
                                                      QFile::encodeName(target).toStdString(), false);
  if (!moved.ok && error) *error = QStringLiteral("cannot move it aside (error %1)").arg(moved.error);
  return moved.ok;
}

QStringList PutBack(const QString& folder, const QStringList& entries, const QString& keptFolder) {
  QStringList left;
  for (const QString& entry : entries) {
    const QString kept = keptFolder + QLatin1Char('/') + entry;
    const QFileInfo there(kept);
    if (!there.exists() && !there.isSymLink()) continue;
    if (!EntryInside(folder, entry)) {
      left << entry;
      continue;
    }
    const QString place = folder + QLatin1Char('/') + entry;
    const QFileInfo now(place);
    // A folder the run made in the file's place goes when it is empty.
    if (now.isDir() && !now.isSymLink() && !QDir(folder).rmdir(entry)) {
      left << entry;
      continue;
    }
    QDir().mkpath(QFileInfo(place).absolutePath());
    if (!nr::platform::moveFileAtomically(QFile::encodeName(kept).toStdString(), QFile::encodeName(place).toStdString(),
                                          true)
             .ok)
      left << entry;
  }
  // The kept folder's own folders, deepest first, while they are empty.
  QStringList folders;
  for (const QString& entry : entries) {
    QString at = entry;
    for (int cut = at.lastIndexOf(QLatin1Char('/')); cut > 0; cut = at.lastIndexOf(QLatin1Char('/'))) {
      at.truncate(cut);
      folders << at;
    }
  }
  folders.removeDuplicates();
  std::stable_sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) {
    return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
  });
  for (const QString& f : folders) QDir(keptFolder).rmdir(f);
  QDir().rmdir(keptFolder);
  return left;
}

QStringList RuntimeEntries(const QString& version) {
  return {version + QStringLiteral("/logs"), version + QStringLiteral("/logs/debug.log")};
}

bool WriteList(const QString& folder, const QStringList& entries, QString* error) {
  QByteArray bytes;
  for (const QString& entry : entries) bytes += entry.toUtf8() + '\n';
  return WriteWhole(folder + QLatin1Char('/') + ListFileName(), bytes, error);
}

QStringList ReadList(const QString& folder, bool* ok) {
  if (ok) *ok = false;
  const QString path = folder + QLatin1Char('/') + ListFileName();
  QFile in(path);
  if (QFileInfo(path).isSymLink() || !in.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  for (const QByteArray& line : in.readAll().split('\n'))
    if (!line.isEmpty()) out << QString::fromUtf8(line);
  if (ok) *ok = true;
  return out;
}

}  // namespace InstallFiles
