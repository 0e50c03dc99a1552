#pragma once
// Removal in a game's folder through the rooted folder layer: the named
// files (never a folder, never a link, nothing outside) and the folders
// they leave empty; what is left below a folder, as the layer reads it.
#include <QString>
#include <QStringList>

#include <functional>

#include "Files/GameNames.h"
#include "LauncherExport.h"

namespace Nerith::Launcher::GameFiles {

// Removes the named files (never a folder, never a link, nothing outside),
// then every folder they leave empty, deepest first.
NR_LAUNCHER_EXPORT void RemoveFilesAndEmptyFolders(RootedFolder& root, const QStringList& names);
// Test hook: called with each name before its removal.
NR_LAUNCHER_EXPORT void SetRemovalHookForTest(std::function<void(const QString& name)> hook);
// Tells the test hook that the file `name` (below the game's folder) goes
// now: for a removal made elsewhere (the own folder's last files).
NR_LAUNCHER_EXPORT void NoteRemoval(const QString& name);
// What is below the folder that is not a folder (files, links and others),
// as layer names in name order; links are not followed. A folder whose name
// the layer does not take ("C:", "nul") is named itself, not walked.
NR_LAUNCHER_EXPORT QStringList Remaining(const RootedFolder& root);

}  // namespace Nerith::Launcher::GameFiles
