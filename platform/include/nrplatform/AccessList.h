#pragma once
// Stand-in for the access list of an installation (see platform/README.md,
// "Access lists"): applied to the files' owners and modes, so that another
// user meets what Windows would enforce.
#include <string>

namespace nr::platform {

// The one folder of an installation that plain users may write in.
constexpr const char kInstallOpenFolder[] = "games";

// Administrators (root) own the tree below `installFolder` and alone write
// it; everyone else reads and runs it. The one folder `openFolder` in it
// (made when missing) is open to plain users: they may make entries there
// and own what they make (creator-owner modify), and only an entry's owner
// renames or removes it (mode 01777, what users made below it left alone).
// No entry is ever opened to everyone, and no link is followed. Recorded as
// "install-access<TAB><folder><TAB><openFolder>" in <root>/system/acl.calls.
// False, with the cause in `why`, when the tree cannot be walked or a mode
// or owner not be set.
bool applyInstallAccessList(const std::string& installFolder, const std::string& openFolder, std::string* why = nullptr);

// What entries made in an installation take from it, as Windows' inheritance
// gives them: the same walk as applyInstallAccessList, without a record
// (nothing is called on Windows), so that a run of an administrator writes
// nothing into the machine state of the user who started it. The folder
// `keep` of the installation (a run's own, when not empty) is left as it is.
bool inheritInstallAccessList(const std::string& installFolder, const std::string& openFolder, std::string* why = nullptr,
                              const std::string& keep = std::string());

}  // namespace nr::platform
