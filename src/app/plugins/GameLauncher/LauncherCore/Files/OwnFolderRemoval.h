#pragma once
// The platform's own folder of a game's folder (".nr-package", PackageFolder)
// removed by an uninstall, under its hold taken alone (OwnFolder::TakeAlone):
// what jobs left there first, its lock and its mark last.
#include <QStringList>

#include "Files/GameNames.h"
#include "LauncherExport.h"

class OwnFolder;

namespace Nerith::Launcher::GameFiles {

// Under the hold taken alone: the folders left empty in the own folder (the
// staging folders of killed jobs), then the own folder itself when nothing
// is left in it. With `all`, its files go first, and once nothing but its
// lock and its mark is left, the lock and, last, the mark: an uninstall cut
// off on the way leaves a folder that is still the platform's, which the
// next hold takes.
NR_LAUNCHER_EXPORT void RemoveOwnFolder(OwnFolder& alone, bool all);
// The files in the own folder but its lock and its mark, as names below the
// root: those two go apart, last (RemoveOwnFolder).
NR_LAUNCHER_EXPORT QStringList OwnEntries(const RootedFolder& own);

}  // namespace Nerith::Launcher::GameFiles
