#include "Files/OwnFolderRemoval.h"

#include <string>
#include <vector>

#include "Files/FileRemoval.h"
#include "Files/OwnFolder.h"
#include "Files/PackageFolder.h"
#include "nrplatform/PathRules.h"

namespace Nerith::Launcher::GameFiles {

using nr::platform::EntryKind;
using nr::platform::FolderEntry;

QStringList OwnEntries(const RootedFolder& own) {
  QStringList entries;
  const QString prefix = QLatin1String(PackageFolder::kName) + QLatin1Char('/');
  for (const QString& name : Remaining(own))
    if (name != QLatin1String(PackageFolder::kMarker) && name != QLatin1String(PackageFolder::kLock))
      entries << prefix + name;
  return entries;
}

namespace {

constexpr int kMaxFolderDepth = 256;

// Every folder below `folder` of the root, deepest first.
void FoldersBelow(const RootedFolder& root, const std::string& folder, int depth, std::vector<std::string>& out) {
  std::vector<FolderEntry> entries;
  if ((folder.empty() ? root.listRoot(entries) : root.list(folder, entries)) != 0) return;
  for (const FolderEntry& e : entries) {
    if (e.kind != EntryKind::Folder || !nr::platform::plainPart(e.name)) continue;
    const std::string name = folder.empty() ? e.name : folder + "/" + e.name;
    if (depth < kMaxFolderDepth) FoldersBelow(root, name, depth + 1, out);
    out.push_back(name);
  }
}

}  // namespace

void RemoveOwnFolder(OwnFolder& alone, bool all) {
  if (!alone.Alone() || !alone.Own().isOpen()) return;
  RootedFolder& own = alone.Own();
  if (all) RemoveFilesAndEmptyFolders(alone.Target(), OwnEntries(own));
  std::vector<std::string> folders;
  FoldersBelow(own, std::string(), 0, folders);
  for (const std::string& name : folders) own.removeEmptyFolder(name);
  if (all) {
    // Nothing but the lock and the mark is left: the lock, then the mark.
    // Cut off before the mark, the folder is still the platform's and the
    // next hold takes it; with anything else left, both stay.
    std::vector<FolderEntry> left;
    if (own.listRoot(left) != 0) return;
    for (const FolderEntry& e : left)
      if (e.name != PackageFolder::kMarker && e.name != PackageFolder::kLock) return;
    for (const char* name : {PackageFolder::kLock, PackageFolder::kMarker}) {
      if (own.kind(name) == EntryKind::None) continue;
      NoteRemoval(QLatin1String(PackageFolder::kName) + QLatin1Char('/') + QLatin1String(name));
      if (own.removeFile(name) != 0) return;
    }
  }
  alone.Target().removeEmptyFolder(PackageFolder::kName);
}

}  // namespace Nerith::Launcher::GameFiles
