#pragma once
// Files of an installation: the list of entries it put into its folder
// (read back by uninstall.exe), their removal without leaving the folder,
// and files written whole beside their place and renamed over it, so that
// nothing is ever written through a link. Qt Core only.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace InstallFiles {

// The list's file name in the install folder.
inline QString ListFileName() { return QStringLiteral("uninstall.list"); }

// Whether `entry` ("/" separated, relative) names a place inside `folder`:
// not empty, not absolute, no "." or ".." part, and no existing link on the
// way to it (the entry itself may be one: it is removed, never followed).
bool EntryInside(const QString& folder, const QString& entry);

// Removes the entries that lie inside `folder`, deepest first: files and
// links, and folders that are empty then. The entries that stay.
QStringList RemoveEntries(const QString& folder, const QStringList& entries);

// Writes `bytes` to a new file beside `path` and renames it over `path`
// (a link there is replaced, its target untouched). False, with the
// reason in `error`, when that fails; `path` is then unchanged.
bool WriteWhole(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// A new folder inside `folder` for the files a run keeps aside; "" (with
// the reason in `error`) when it cannot be made.
QString MakeKeptFolder(const QString& folder, QString* error = nullptr);
// Moves the file (or link) `entry` of `folder` to the same place below
// `keptFolder`, making the folders on the way. False, with the reason in
// `error`, when it cannot; the file is then where it was.
bool KeepAside(const QString& folder, const QString& entry, const QString& keptFolder, QString* error = nullptr);
// Puts the kept `entries` back into `folder`, each replacing what is at its
// place now (a file, a link or an empty folder), and removes the folders of
// `keptFolder` that are empty then. The entries that could not be put back
// (they stay in `keptFolder`).
QStringList PutBack(const QString& folder, const QStringList& entries, const QString& keptFolder);

// What the programs of the version folder `version` write beside
// themselves, which the record names with the folder's files: the device
// fingerprint library's "logs/debug.log".
QStringList RuntimeEntries(const QString& version);

// The list of `folder` (one entry a line, UTF-8), written whole.
bool WriteList(const QString& folder, const QStringList& entries, QString* error = nullptr);
// The entries of the list of `folder`; `ok` false when it cannot be read.
QStringList ReadList(const QString& folder, bool* ok = nullptr);

}  // namespace InstallFiles
