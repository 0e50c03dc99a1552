#pragma once
// The platform's own folder in a package's root folder, and the staging of
// one package's set-up.
//
// Every root folder a package goes into (the game's folder, or a plug-in's
// folder in the application's folder) holds one folder of the platform's
// own, ".nr-package", made by the rooted layer and marked as ours: the
// downloaded package files (downloads/), the staging folders of the
// programs we start (unpack.*, patch.*), the files set aside by a switch
// (aside.*), the switch record (switch.json) and the record of which files
// each owner put into the root (installed.json). A ".nr-package" that is a
// link, a file, or a folder without our mark is the user's: the job is
// refused (kOwnFolderError), nothing of theirs is written.
//
// A PackageStage is one package's set-up: 7-Zip unpacks into a fresh
// staging folder, the dmd step reads its lists there and stages what it
// changes (patched files, moved voice files, files that go), and Commit
// puts the stage into the root in one recorded switch (StagedSwitch): all
// of it or nothing; a name that reaches a link, a user's file, a name kept
// for another owner's files, or a staged entry that is no plain file
// refuses the whole package.
#include <QString>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LauncherExport.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagedSwitch.h"
#include "nrplatform/StagingFolder.h"

namespace PackageFolder {

inline constexpr char kName[] = ".nr-package";
inline constexpr char kMarker[] = ".nr-owner";
inline constexpr char kDownloads[] = "downloads";
inline constexpr char kSwitchRecord[] = "switch.json";
inline constexpr char kFilesRecord[] = "installed.json";

enum {
  kSwitchError = 2005,       // the switch failed and was undone
  kUserEntryError = 2011,    // a link or a file of the user's is where a package file goes
  kStagedEntryError = 2016,  // the package holds a link, a special file or two names for one file
  kKeptNameError = 2015,     // a plug-in's file where the game's list names a file
  kOwnFolderError = 2014,    // ".nr-package" is there and is not the platform's
};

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
// Opens the root (its last folder made when missing), its own folder and
// the downloads folder in it. 0 or kOwnFolderError.
NR_LAUNCHER_EXPORT int PrepareDownloads(const QString& root, QString* why = nullptr);
// Test hook: the switch's fault hook (StagedSwitch::setFaultHook) as the
// launcher's own switches see it.
NR_LAUNCHER_EXPORT void SetSwitchFaultHook(nr::platform::StagedSwitch::FaultHook hook);
// Completes or undoes a switch a kill cut off in the root's own folder
// (when the folder is there and ours); the record as it then stands.
NR_LAUNCHER_EXPORT nr::platform::SwitchOutcome ResumeSwitch(const QString& root,
                                                            nr::platform::SwitchRecord* record = nullptr);

// The files each owner ("game", "plugin:<id>", "sdk:<id>") put into the
// root, by the record in its own folder.
using Owned = std::map<std::string, std::set<std::string>>;
NR_LAUNCHER_EXPORT Owned ReadOwned(const nr::platform::RootedFolder& own);
NR_LAUNCHER_EXPORT int WriteOwned(nr::platform::RootedFolder& own, const Owned& owned);
// The same for a root by its path; empty when it has no own folder.
NR_LAUNCHER_EXPORT Owned ReadOwned(const QString& root);
// Adds the files a switch put in place to `owner`'s and drops the ones it removed.
NR_LAUNCHER_EXPORT void RecordSwitched(nr::platform::RootedFolder& own, const std::string& owner,
                                       const std::vector<std::string>& files, const std::vector<std::string>& removals);

}  // namespace PackageFolder

class NR_LAUNCHER_EXPORT PackageStage {
 public:
  // Why the stage could not be made or put in place: a launcher error code
  // (PackageFolder's) and words naming the entry.
  struct Failure {
    int code = 0;
    QString text;
  };

  // Opens the root and its own folder, completes a switch an earlier run
  // left, and makes a fresh staging folder to unpack into. Null, with the
  // failure, when the root or its own folder cannot be used.
  static std::shared_ptr<PackageStage> Open(const QString& root, Failure* failure);
  ~PackageStage();
  PackageStage(const PackageStage&) = delete;
  PackageStage& operator=(const PackageStage&) = delete;

  const QString& Root() const { return root; }
  // The folder 7-Zip is given.
  const nr::platform::StagingFolder& Unpacked() const { return stage; }
  nr::platform::StagingFolder& Unpacked() { return stage; }
  // The staged files.
  nr::platform::RootedFolder& Staged() { return stage.files(); }
  const nr::platform::RootedFolder& Staged() const { return stage.files(); }
  // The root, only ever read until Commit.
  const nr::platform::RootedFolder& Target() const { return target; }
  // A fresh, empty folder for the patch tool.
  nr::platform::StagingFolder MakeProgramFolder(const char* prefix, int* error);

  // The root's file `name` goes with the switch.
  void Remove(const std::string& name);
  bool Removes(const std::string& name) const { return removalSet.count(name) > 0; }
  // A root file of the game's voice folders the stage gives another name:
  // it goes with the switch, whoever's list named it.
  void Move(const std::string& name);
  // A root file a staged patch replaces: the patch proves it the package's.
  void Patched(const std::string& name) { proven.insert(name); }

  // Puts the stage into the root: the package control lists are dropped,
  // the switch planned by `rules` and run under `labels`, then the stage's
  // files are recorded as the owner's. True when the root holds the new
  // files; false with the failure and the root as it was.
  bool Commit(const nr::platform::SwitchRules& rules, const nr::platform::SwitchLabels& labels,
              const std::string& owner, Failure* failure);
  // The staged names of the last Commit (each now in the root).
  const std::vector<std::string>& Placed() const { return placed; }

  // Removes the staging folder and what is left in it.
  void Drop();

 private:
  PackageStage() = default;

  QString root;
  nr::platform::RootedFolder target;
  nr::platform::RootedFolder own;
  nr::platform::StagingFolder stage;
  std::vector<std::string> removals;
  std::set<std::string> removalSet;
  std::set<std::string> proven;  // moved or patched: the platform's
  std::vector<std::string> placed;
};
