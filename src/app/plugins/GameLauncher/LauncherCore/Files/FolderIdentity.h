#pragma once
// The identity of a folder the launcher made, taken when it made it, and
// the test that a folder is still that one: what lets an uninstall remove a
// game's folder whole.
#include <QString>

#include <string>

#include "LauncherExport.h"

namespace Nerith::Launcher {

// What proves that a folder is the one the launcher made, taken when it
// made it: its device and inode, in decimal, and when the file system says
// it was made ("<seconds>.<nanoseconds>", "" where it does not tell). All
// "" when the launcher did not make it.
struct NR_LAUNCHER_EXPORT GameFolderIdentity {
  std::string device;
  std::string inode;
  std::string born;
  bool empty() const { return device.empty() || inode.empty(); }
};

namespace GameFiles {

// The identity of the folder (its last part not a link): device, inode and,
// where the file system tells, when it was made; empty when it cannot be
// opened.
NR_LAUNCHER_EXPORT GameFolderIdentity FolderIdentity(const QString& folder);
// The folder is still the one the identity names.
NR_LAUNCHER_EXPORT bool IsSameFolder(const QString& folder, const GameFolderIdentity& identity);

}  // namespace GameFiles
}  // namespace Nerith::Launcher
