#include "Files/FolderIdentity.h"

#include "Files/GameNames.h"

namespace Nerith::Launcher::GameFiles {

using nr::platform::EntryInfo;

GameFolderIdentity FolderIdentity(const QString& folder) {
  GameFolderIdentity identity;
  const RootedFolder root = Open(folder);
  if (!root.isOpen()) return identity;
  const EntryInfo self = root.identity();
  identity.device = std::to_string(self.device);
  identity.inode = std::to_string(self.inode);
  if (self.bornSeconds || self.bornNanoseconds)
    identity.born = std::to_string(self.bornSeconds) + "." + std::to_string(self.bornNanoseconds);
  return identity;
}

bool IsSameFolder(const QString& folder, const GameFolderIdentity& identity) {
  if (identity.empty()) return false;
  const GameFolderIdentity now = FolderIdentity(folder);
  // A folder made again in its place may get the inode back, never the
  // time it was made.
  return now.device == identity.device && now.inode == identity.inode &&
         (identity.born.empty() || now.born == identity.born);
}

}  // namespace Nerith::Launcher::GameFiles
