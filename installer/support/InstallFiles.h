#pragma once
// Files of an installation: the list of entries it put into its folder
// (read back by uninstall.exe), their removal without leaving the folder,
// and files written whole beside their place and renamed over it, so that
// nothing is ever written through a link. Qt Core only.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nr::platform {
class RootedFolder;
}

namespace InstallFiles {

// The list's file name in the install folder.
inline QString ListFileName() { return QStringLiteral("uninstall.list"); }

// Writes `bytes` to a new file beside `path` and renames it over `path`
// (a link there is replaced, its target untouched). False, with the
// reason in `error`, when that fails; `path` is then unchanged.
bool WriteWhole(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// What the programs of the version folder `version` write beside
// themselves, which the record names with the folder's files: the device
// fingerprint library's "logs/debug.log".
QStringList RuntimeEntries(const QString& version);

// Removes the entries of a folder held open: files, and folders that are
// empty then, deepest first; a link stays where it is, neither followed nor
// removed, as does an entry that is no plain name below the folder. The
// entries that stay.
QStringList RemoveEntries(nr::platform::RootedFolder& folder, const QStringList& entries);

// The list of a folder held open (one entry a line, UTF-8): written whole
// beside its place and renamed over it, and read, only as a file of that
// folder (a link or a folder at its name is refused, never followed nor
// replaced); `ok` false when it cannot be read.
bool WriteList(nr::platform::RootedFolder& folder, const QStringList& entries, QString* error = nullptr);
QStringList ReadList(const nr::platform::RootedFolder& folder, bool* ok = nullptr);
// Removes the list (a file, never a link); true when it is gone.
bool RemoveList(nr::platform::RootedFolder& folder);

}  // namespace InstallFiles
