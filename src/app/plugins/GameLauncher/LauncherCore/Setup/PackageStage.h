#pragma once
// The platform's own folder in a package's root folder, and the staging of
// one package's set-up.
//
// Every root folder a package goes into (the game's folder, or a plug-in's
// folder in the application's folder) holds one folder of the platform's
// own, ".nr-package", made by the rooted layer and marked as ours: the
// downloaded package files (downloads/), the staging folders of the
// programs we start (unpack.*, patch.*), the files set aside by a switch
// (aside.*), the switch record (switch.json), whose each file of the
// switch under way is (switch-owners.json: written before the switch, read
// by the resume of a cut-off one, gone once the files are recorded) and the
// record of which files each owner put into the root (installed.json). A
// ".nr-package" that is a link, a file, or a folder without our mark is the
// user's: the job is refused (kOwnFolderError), nothing of theirs is
// written.
//
// A PackageStage is the staging of a job's packages below one root: 7-Zip
// unpacks the first package straight into a fresh staging folder, each
// later one into a fresh folder of its own whose files are then moved over
// the staged ones; the dmd step of each reads its lists there and stages
// what it changes (patched files, moved voice files, files that go), over
// the view of the packages before it (the stage first, then the root).
// Every staged file and every removal is its package's owner's. Commit
// puts the stage into the root in one recorded switch (StagedSwitch): all
// of it or nothing; a name that reaches a link, a user's file, a name kept
// for another owner's files, or a staged entry that is no plain file
// refuses the whole stage.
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
// Whose each file of a switch under way is (a switch of several owners).
inline constexpr char kOwnersRecord[] = "switch-owners.json";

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
  // What an owner's staged files may do in the root: replace (or remove)
  // the files named, and never take a name whose identity is kept.
  struct OwnerRules {
    std::set<std::string> replaceable;
    std::set<std::string> keptKeys;
  };
  using Rules = std::map<std::string, OwnerRules>;

  // Opens the root and its own folder, completes a switch an earlier run
  // left, and makes a fresh staging folder to unpack into. Null, with the
  // failure, when the root or its own folder cannot be used.
  static std::shared_ptr<PackageStage> Open(const QString& root, Failure* failure);
  ~PackageStage();
  PackageStage(const PackageStage&) = delete;
  PackageStage& operator=(const PackageStage&) = delete;

  const QString& Root() const { return root; }
  // The folder 7-Zip is given for the first package (while IsEmpty).
  const nr::platform::StagingFolder& Unpacked() const { return stage; }
  nr::platform::StagingFolder& Unpacked() { return stage; }
  // The staged files.
  nr::platform::RootedFolder& Staged() { return stage.files(); }
  const nr::platform::RootedFolder& Staged() const { return stage.files(); }
  // The root, only ever read until Commit.
  const nr::platform::RootedFolder& Target() const { return target; }
  // A fresh, empty folder for a program we start (a later package's
  // 7-Zip, the patch tool).
  nr::platform::StagingFolder MakeProgramFolder(const char* prefix, int* error);
  // The stage is open and holds its staged files.
  bool IsOpen() const { return stage.isOpen(); }
  // Nothing staged and nothing to remove yet.
  bool IsEmpty() const;

  // The set-up of a package of `owner` ("game", "plugin:<id>", "sdk:<id>")
  // begins: what it stages and removes from now on is that owner's.
  void Begin(const std::string& owner) { current = owner; }
  // Takes what 7-Zip unpacked: into the stage itself (`unpacked` null), or
  // into `unpacked`, whose files then replace the staged files of their
  // names and which goes. Either way they become the current owner's. A
  // link, a special file or a file where a staged folder is refuses it.
  bool TakeUnpacked(nr::platform::StagingFolder* unpacked, Failure* failure);
  // The staged file `name` is `owner`'s (a single file of a repair), or
  // the current owner's (one the set-up staged).
  void SetOwner(const std::string& name, const std::string& owner) { owners[name] = owner; }
  void Adopt(const std::string& name) { owners[name] = current; }
  // The staged file goes from the stage (never the root's).
  void Unstage(const std::string& name);

  // The root's file `name` goes with the switch.
  void Remove(const std::string& name);
  bool Removes(const std::string& name) const { return removalSet.count(name) > 0; }
  const std::set<std::string>& Removals() const { return removalSet; }
  // A root file of the game's voice folders the stage gives another name:
  // it goes with the switch, whoever's list named it.
  void Move(const std::string& name);
  // A root file a staged patch replaces: the patch proves it the package's.
  void Patched(const std::string& name);

  // Plans the switch of the stage as it stands under `rules`: true when it
  // would go in; false with the failure, nothing changed.
  bool Judge(const Rules& rules, Failure* failure) const;
  // Puts the stage into the root: the package control lists are dropped,
  // the switch planned by `rules` and run under `labels`, then each staged
  // file is recorded as its owner's. True when the root holds the new
  // files; false with the failure and the root as it was.
  bool Commit(const Rules& rules, const nr::platform::SwitchLabels& labels, Failure* failure);
  // The staged names of the last Commit (each now in the root).
  const std::vector<std::string>& Placed() const { return placed; }

  // Removes the staging folder and what is left in it.
  void Drop();
  // Closes the stage and leaves its folder as it stands, as a kill would.
  void Abandon();

 private:
  PackageStage() = default;
  // The rules as the switch asks them; `unowned` gets a staged name no
  // package brought.
  nr::platform::SwitchRules SwitchRulesOf(const Rules& rules, std::string* unowned) const;
  bool Plan(const Rules& rules, nr::platform::SwitchPlan& plan, Failure* failure) const;
  Failure Refusal(int code, const std::string& name, const std::string& reason) const;

  QString root;
  nr::platform::RootedFolder target;
  nr::platform::RootedFolder own;
  nr::platform::StagingFolder stage;
  std::string current;                          // the owner of the set-up under way
  std::map<std::string, std::string> owners;    // staged name -> owner
  std::map<std::string, std::string> removers;  // removed root name -> owner
  std::vector<std::string> removals;
  std::set<std::string> removalSet;
  std::set<std::string> proven;  // moved or patched: the platform's
  std::vector<std::string> placed;
};
