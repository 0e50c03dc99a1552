#pragma once
// The platform's own folder in a package's root folder: its names, its
// records, and the switch it holds.
//
// Every root folder a package goes into (the game's folder, or a plug-in's
// folder in the application's folder) holds one folder of the platform's
// own, ".nr-package", made by the rooted layer and marked as ours:
//   .nr-owner           the mark
//   jobs.lock           locked by every job that works on the root (OwnFolder)
//   made.<hex>          the staging folders one job made (StagingLedger)
//   downloads/          the downloaded package files and their part files
//   unpack.*, patch.*   staging folders of the programs we start
//   aside.*             the files a switch set aside
//   switch.json         the switch record (StagedSwitch)
//   switch-owners.json  whose each file of the switch under way is: written
//                       before the switch, read by the resume of a cut-off
//                       one, gone once the files are recorded
//   installed.json      which files each owner put into the root
// A link at a record's name is not the platform's record: never read or
// written through, it is set aside ("<name>.bad") as a damaged one is.
// A ".nr-package" that is a link, a file, or a folder without our mark is
// the user's: the job is refused (JobCode::kOwnFolder), nothing of theirs is
// written. Work in the folder goes through a job's hold (OwnFolder); the
// uninstall removes it only under a hold taken alone (OwnFolder::TakeAlone).
#include <QString>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "LauncherExport.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagedSwitch.h"

namespace PackageFolder {

inline constexpr char kName[] = ".nr-package";
inline constexpr char kMarker[] = ".nr-owner";
inline constexpr char kLock[] = "jobs.lock";
inline constexpr char kDownloads[] = "downloads";
inline constexpr char kSwitchRecord[] = "switch.json";
inline constexpr char kFilesRecord[] = "installed.json";
// Whose each file of a switch under way is (a switch of several owners).
inline constexpr char kOwnersRecord[] = "switch-owners.json";

// The folder of the downloaded package files of a root: "" for "".
NR_LAUNCHER_EXPORT QString DownloadDir(const QString& root);
// The name (below a root) is the platform's own folder or lies in it, by
// the names' identity (".NR-Package/x" too).
NR_LAUNCHER_EXPORT bool IsOwnName(const std::string& name);
// Opens the platform's folder below `root`, making it (0700, with its mark)
// when it is missing: 0, or ELOOP (a link), EEXIST (a file, or a folder
// without the mark), or the layer's error; `why` says which.
NR_LAUNCHER_EXPORT int Open(nr::platform::RootedFolder& root, nr::platform::RootedFolder& own,
                            std::string* why = nullptr);
// Test hook: the switch's fault hook (StagedSwitch::setFaultHook) as the
// launcher's own switches see it.
NR_LAUNCHER_EXPORT void SetSwitchFaultHook(nr::platform::StagedSwitch::FaultHook hook);

// Completes or undoes a switch a kill cut off in the root's own folder,
// records a completed one's files for their owners and finishes it; the
// record as it then stands. Only for a job alone on the root (OwnFolder
// calls it under the lock held exclusively).
NR_LAUNCHER_EXPORT nr::platform::SwitchOutcome ResumeSwitchIn(nr::platform::RootedFolder& target,
                                                              nr::platform::RootedFolder& own,
                                                              nr::platform::SwitchRecord* record = nullptr);
// The same for a root by its path, when no job works on it (when one does,
// its switch is its own: None, nothing touched).
NR_LAUNCHER_EXPORT nr::platform::SwitchOutcome ResumeSwitch(const QString& root,
                                                            nr::platform::SwitchRecord* record = nullptr);
// Ends a cut-off switch of the root when no job works there; false while a
// switch is still under way there after it (a job of another process
// switches, or the switch's end could not be recorded): what the root
// holds may then be two versions at once.
NR_LAUNCHER_EXPORT bool SettleSwitch(const QString& root);
// The version record of a root the switch put the game's files into: the
// "game_version" of its config.ini becomes the switch's label. True when
// written, or when the switch holds none of the game's files.
NR_LAUNCHER_EXPORT bool RecordGameVersion(const nr::platform::RootedFolder& target,
                                          const nr::platform::SwitchLabels& labels);

// The files each owner ("game", "plugin:<id>", "sdk:<id>") put into the
// root, by the record in its own folder.
using Owned = std::map<std::string, std::set<std::string>>;
// A record that does not read (a field of another type, a link at its
// name: never followed) gives none; `damaged` says so.
NR_LAUNCHER_EXPORT Owned ReadOwned(const nr::platform::RootedFolder& own, bool* damaged = nullptr);
NR_LAUNCHER_EXPORT int WriteOwned(nr::platform::RootedFolder& own, const Owned& owned);
// The same for a root by its path; empty when it has no own folder.
NR_LAUNCHER_EXPORT Owned ReadOwned(const QString& root);
// Adds the files a switch put in place to `owner`'s and drops the ones it
// removed. A files record that does not read is set aside first
// ("installed.json.bad"), never written over.
NR_LAUNCHER_EXPORT void RecordSwitched(nr::platform::RootedFolder& own, const std::string& owner,
                                       const std::vector<std::string>& files, const std::vector<std::string>& removals);

// Whose each file of a switch is, by owner: the owners record written
// before a switch of several owners runs, and the files recorded for each
// once it has (the owners record then goes).
using FileOwners = std::map<std::string, std::vector<std::string>>;
NR_LAUNCHER_EXPORT int WriteSwitchOwners(nr::platform::RootedFolder& own, const FileOwners& owners);
NR_LAUNCHER_EXPORT void RecordOwners(nr::platform::RootedFolder& own, const FileOwners& owners,
                                     const std::vector<std::string>& removals);

}  // namespace PackageFolder
