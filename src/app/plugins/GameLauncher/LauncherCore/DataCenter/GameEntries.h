#pragma once
// The files of a game's folder that the game's own data names: its package
// archives and lists, the files those lists and the chunk engine's records
// name, its plug-ins' files, and what the platform's record says a package
// put there. What an update may replace and an uninstall may remove is
// read from here; the names go through the rooted folder layer
// (Files/GameNames.h) like any other.
#include <QStringList>

#include "Files/GameNames.h"
#include "LauncherExport.h"

class DataCenter;
class OwnFolder;

namespace Nerith::Launcher::GameFiles {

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

}  // namespace Nerith::Launcher::GameFiles
