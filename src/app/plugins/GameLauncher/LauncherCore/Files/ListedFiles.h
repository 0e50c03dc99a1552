#pragma once
// The files a package file list in a game's folder names (pkg_manifest, a
// voice pack's list, a plug-in's list), read through the rooted folder
// layer, and the MD5 of a file there to hold them against.
#include <QString>
#include <QStringList>

#include <map>
#include <string>

#include "Files/GameNames.h"
#include "LauncherExport.h"

namespace Nerith::Launcher::GameFiles {

// The MD5 of a file below the folder as lower-case hex; "" when it is no
// file or cannot be read.
NR_LAUNCHER_EXPORT QString FileMd5(const RootedFolder& root, const std::string& name);
// The files a package file list in the folder names, as layer names.
NR_LAUNCHER_EXPORT QStringList ListedFiles(const RootedFolder& root, const QString& listName);
// The same with the MD5 the list gives each (lower case).
NR_LAUNCHER_EXPORT std::map<std::string, std::string> ListedMd5s(const RootedFolder& root, const QString& listName);
// The same of a list's text.
NR_LAUNCHER_EXPORT std::map<std::string, std::string> ListedMd5sOfText(const std::string& data);

}  // namespace Nerith::Launcher::GameFiles
