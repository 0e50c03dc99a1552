#pragma once
// What killed jobs left in a root's own folder (PackageFolder), removed by
// the next job that finds the root free (OwnFolder, under the root's lock
// held alone): only what the platform made there.
//   - the staging folders a dead job's ledger names (unpack.*, patch.*,
//     aside.*), each only while it is the folder made, but for `keep` (the
//     folders of a switch still to be resumed);
//   - the temporary files of the folder's record writes (".<record>.nrtmp.
//     <pid>.<n>") whose writer no longer runs;
//   - a switch's owners record when no switch is under way;
//   - with `keptDownloads`, every downloaded file and part file it does not
//     name (an older version's, a package no list names any more).
// Anything else there (a link, a folder or a file of the user's, a folder
// no ledger names) is left as it is and named.
#include <set>
#include <string>
#include <vector>

#include "nrplatform/RootedFolder.h"

namespace OwnFolderSweep {

struct Result {
  std::vector<std::string> removed;  // names below the own folder
  std::vector<std::string> left;     // names below the own folder, with the reason
};

Result Sweep(nr::platform::RootedFolder& own, const std::set<std::string>& keep,
             const std::set<std::string>* keptDownloads);

// The temporary files our writes of the root's own records (its
// config.ini) left there when their writer was killed: removed, while no
// job works on the root. Names below the root.
std::vector<std::string> SweepRootTemporaries(nr::platform::RootedFolder& root);

}  // namespace OwnFolderSweep
