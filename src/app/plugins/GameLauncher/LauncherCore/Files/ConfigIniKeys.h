#pragma once
// The launcher's keys in a game's config.ini, taken out through the rooted
// folder layer, durably (the uninstall's). The accessor that reads and
// writes the file's values is GameConfigIni.
#include "Files/GameNames.h"
#include "LauncherExport.h"

namespace Nerith::Launcher::GameFiles {

// Takes the game's version out of the folder's config.ini, durably: the
// mark that makes the game count as installed, which an uninstall takes
// first. True when no version is left there (none was, or a config.ini that
// is no file, which is never read); false when it cannot be written.
NR_LAUNCHER_EXPORT bool RemoveGameVersion(RootedFolder& root);
// Takes the launcher's keys out of the folder's config.ini; the file goes
// when nothing else is left in it. True when no config.ini is left.
NR_LAUNCHER_EXPORT bool RemoveLauncherIniKeys(RootedFolder& root);

}  // namespace Nerith::Launcher::GameFiles
