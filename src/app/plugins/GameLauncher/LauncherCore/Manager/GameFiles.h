#pragma once
// A game's own files in its folder, worked on only through the rooted folder
// layer (nrplatform/RootedFolder.h): names taken from lists, records and
// servers as the layer takes them, the files the game's own runs wrote by
// their lists, their removal, the launcher's keys in the game's config.ini,
// and the identity of a folder the launcher made. No call follows a link in
// the folder or removes one: links there are the user's.
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <string>

#include "LauncherExport.h"
#include "Manager/GameInstallRecord.h"
#include "nrplatform/RootedFolder.h"

class DataCenter;
class OwnFolder;

namespace Nerith::Launcher::GameFiles {

using nr::platform::RootedFolder;

// A name from a list, a record or a server as the layer takes it, by the
// one rule of names (nrplatform/PathRules.h relativeName): "\" read as "/",
// empty and "." parts dropped, then every part judged. "" when it names
// nothing plain below a folder: empty, ".", absolute, with a drive, a ".."
// part, a part Windows reads as another file (a device, a stream, a
// trailing dot or blank, a short name, a refused character), or ending in
// a separator or "." (that names a folder only); `fault` tells why.
NR_LAUNCHER_EXPORT QString LayerName(const QString& text);
NR_LAUNCHER_EXPORT QString LayerName(const QString& text, nr::platform::NameFault* fault);
// The identity of a name or path (nrplatform/PathRules.h nameKey): equal for
// two names Windows opens as one file.
NR_LAUNCHER_EXPORT QString NameKey(const QString& path);
// The name's bytes for the layer, and back.
NR_LAUNCHER_EXPORT std::string Encoded(const QString& name);
NR_LAUNCHER_EXPORT QString Decoded(const std::string& name);

// The folder at the path (its last part not a link).
NR_LAUNCHER_EXPORT RootedFolder Open(const QString& folder, int* error = nullptr);

// The MD5 of a file below the folder as lower-case hex; "" when it is no
// file or cannot be read.
NR_LAUNCHER_EXPORT QString FileMd5(const RootedFolder& root, const std::string& name);
// The files a package file list in the folder names, as layer names.
NR_LAUNCHER_EXPORT QStringList ListedFiles(const RootedFolder& root, const QString& listName);
// The same with the MD5 the list gives each (lower case).
NR_LAUNCHER_EXPORT std::map<std::string, std::string> ListedMd5s(const RootedFolder& root, const QString& listName);
// The same of a list's text.
NR_LAUNCHER_EXPORT std::map<std::string, std::string> ListedMd5sOfText(const std::string& data);
// The files the chunk engine's state in the folder names, as layer names.
NR_LAUNCHER_EXPORT QStringList ChunkStateFiles(const RootedFolder& root);
// The chunk engine's job in the folder names a switch under way (a kill cut
// it off; the engine's next task ends it): the folder may hold two builds.
NR_LAUNCHER_EXPORT bool ChunkSwitchUnderWay(const RootedFolder& root);
// The chunk game's own files in the folder: those the engine's list of the
// installed builds names with the MD5 the file has (without that list, of an
// older engine's install, the state's records), as layer names. A name a
// record gives whose file has other bytes is not the game's.
NR_LAUNCHER_EXPORT QStringList ChunkGameFiles(const RootedFolder& root);
// The chunk engine's records in the folder name an installed game: its list
// of the installed builds, or its state, names a file (the files are not
// read).
NR_LAUNCHER_EXPORT bool ChunkGameRecorded(const RootedFolder& root);
// The files the chunk engine's job has under way in "staging" (the names it
// gives them there, of its own form for their paths), and its documents in
// "chunk".
NR_LAUNCHER_EXPORT QStringList ChunkEngineFiles(const RootedFolder& root);
// The names of the game's own package file lists (pkg_manifest, the voice
// packs' lists and those its packages name), plain names only.
NR_LAUNCHER_EXPORT QStringList ListNames(DataCenter* dc);
// The file names of the package files the game's data names: both versions
// with their patches and voice packs, the data center's job lists, the
// channel SDK and the plug-ins.
NR_LAUNCHER_EXPORT QStringList PackageFileNames(DataCenter* dc);
// The files the game's installs put in the folder, by their own lists: the
// package lists of the game and its voice packs, and the chunk state.
NR_LAUNCHER_EXPORT QStringList InstalledFiles(DataCenter* dc, const RootedFolder& root);
// Everything the game's own runs wrote into the folder, by what its own
// lists name: its archives and their part files, the files its package
// file lists name, the chunk engine's state, its chunks and the files the
// state names (installed and staged); its plug-ins' files (those their
// lists name with the MD5 they list, and what their own lists name); the
// lists themselves after what they name; what the platform's record of the
// folder says a package put there, and the files of the platform's own
// folder in it (".nr-package", when it is ours) but its lock and its mark,
// which go last (RemoveOwnFolder). The hold is the root's, taken alone
// (OwnFolder::TakeAlone): no job works there while they are removed.
// config.ini is dealt with apart.
NR_LAUNCHER_EXPORT QStringList GameEntries(DataCenter* dc, const OwnFolder& alone);
// The game's entries of a folder whose entries stay (another game's), read
// as they stand.
NR_LAUNCHER_EXPORT QStringList KeptGameEntries(DataCenter* dc, const RootedFolder& root);

// Under the hold taken alone: the folders left empty in the own folder (the
// staging folders of killed jobs), then the own folder itself when nothing
// is left in it. With `all`, its files go first, and once nothing but its
// lock and its mark is left, the lock and, last, the mark: an uninstall cut
// off on the way leaves a folder that is still the platform's, which the
// next hold takes.
NR_LAUNCHER_EXPORT void RemoveOwnFolder(OwnFolder& alone, bool all);
// Removes the named files (never a folder, never a link, nothing outside),
// then every folder they leave empty, deepest first.
NR_LAUNCHER_EXPORT void RemoveFilesAndEmptyFolders(RootedFolder& root, const QStringList& names);
// Test hook: called with each name before its removal.
NR_LAUNCHER_EXPORT void SetRemovalHookForTest(std::function<void(const QString& name)> hook);
// What is below the folder that is not a folder (files, links and others),
// as layer names in name order; links are not followed. A folder whose name
// the layer does not take ("C:", "nul") is named itself, not walked.
NR_LAUNCHER_EXPORT QStringList Remaining(const RootedFolder& root);

// Takes the game's version out of the folder's config.ini, durably: the
// mark that makes the game count as installed, which an uninstall takes
// first. True when no version is left there (none was, or a config.ini that
// is no file, which is never read); false when it cannot be written.
NR_LAUNCHER_EXPORT bool RemoveGameVersion(RootedFolder& root);
// Takes the launcher's keys out of the folder's config.ini; the file goes
// when nothing else is left in it. True when no config.ini is left.
NR_LAUNCHER_EXPORT bool RemoveLauncherIniKeys(RootedFolder& root);

// The identity of the folder (its last part not a link): device, inode and,
// where the file system tells, when it was made; empty when it cannot be
// opened.
NR_LAUNCHER_EXPORT GameFolderIdentity FolderIdentity(const QString& folder);
// The folder is still the one the identity names.
NR_LAUNCHER_EXPORT bool IsSameFolder(const QString& folder, const GameFolderIdentity& identity);

}  // namespace Nerith::Launcher::GameFiles
