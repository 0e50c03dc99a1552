#pragma once
// Who besides one user may change what a path names, judged as OpenSSH's
// StrictModes judges a key file's path: whoever may write a folder on the
// way may rename, replace or add what lies in it. One rule for the folders
// an administrators' run takes its installation and machine state from and
// for the folders a user's games are installed in and started from.
#include <string>

namespace nr::platform {

// Why anyone but `owner` and root could change what `path` names; "" when
// nobody else could. Looked at from "/" down, one part at a time, without
// following a link:
//  - every folder on the way is owned by `owner` or root, and writable by
//    neither its group nor others unless it is a shared folder (sticky:
//    only an entry's owner renames or removes it, as the shared "games"
//    folder and /tmp are);
//  - the entry at `path` is owned by `owner` or root and writable by neither
//    its group nor others (a shared folder is refused there);
//  - a link at a part is refused, as is a file where a folder is meant.
// A missing entry is judged by the folders above it: what would be made
// there is then made by its owner alone. `path` must be absolute, without
// "." or ".." parts.
std::string othersMayChange(const std::string& path, unsigned owner);

// Whether this run may take machine state at `path`: any run but an
// administrator's (runsAsAdministrator) may; an administrator's only while
// no one but root can change it (othersMayChange with owner root).
bool administratorMayUse(const std::string& path);

}  // namespace nr::platform
