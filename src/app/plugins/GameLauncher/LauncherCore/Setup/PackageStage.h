#pragma once
// The staging of a job's packages below one root.
//
// 7-Zip unpacks the first package straight into a fresh staging folder of
// the root's own folder (PackageFolder), each later one into a fresh
// folder of its own whose files are then moved over the staged ones; the
// dmd step of each reads its lists there and stages what it changes
// (patched files, moved voice files, files that go), over the view of the
// packages before it (the stage first, then the root). Every staged file
// and every removal is its package's owner's. Commit puts the stage into
// the root in one recorded switch (StagedSwitch): all of it or nothing; a
// name that reaches a link, a user's file, a name kept for another owner's
// files, or a staged entry that is no plain file refuses the whole stage.
// The stage works through the job's hold on the root (OwnFolder), which it
// keeps while it lives.
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Files/OwnFolder.h"
#include "Files/PackageFolder.h"
#include "LauncherExport.h"
#include "Setup/EarlyDigests.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagedSwitch.h"
#include "nrplatform/StagingFolder.h"

class NR_LAUNCHER_EXPORT PackageStage {
 public:
  // Why the stage could not be made or put in place: a launcher error code
  // (PackageFolder's) and words naming the entry.
  using Failure = OwnFolder::Failure;
  // What an owner's staged files may do in the root: replace (or remove)
  // the files named, and never take a name whose identity is kept.
  struct OwnerRules {
    std::set<std::string> replaceable;
    std::set<std::string> keptKeys;
    // Names whose file in the root may be replaced when its content is the
    // one the owner's staged list gives (lower-case MD5): the owner's own
    // file, put there by a switch whose record is lost.
    std::map<std::string, std::string> listedMd5;
    // With the root's records of the owner's files lost: where the lists of
    // the version installed can be fetched again (InstalledList); a file
    // whose content one of them gives is the owner's too. Fetched once, when
    // a file in the way is no other way the owner's.
    std::vector<std::string> installedListUrls;
  };
  using Rules = std::map<std::string, OwnerRules>;

  // Makes a fresh staging folder to unpack into through the job's hold on
  // the root. Null, with the failure, when it cannot be made.
  static std::shared_ptr<PackageStage> Open(std::shared_ptr<OwnFolder> hold, Failure* failure);
  // The same through a hold of its own on `root` (taken as OwnFolder::Take
  // does, downloads left as they are).
  static std::shared_ptr<PackageStage> Open(const QString& root, Failure* failure);
  ~PackageStage();
  PackageStage(const PackageStage&) = delete;
  PackageStage& operator=(const PackageStage&) = delete;

  const QString& Root() const { return hold->Root(); }
  // The folder 7-Zip is given for the first package (while IsEmpty).
  const nr::platform::StagingFolder& Unpacked() const { return stage; }
  nr::platform::StagingFolder& Unpacked() { return stage; }
  // The staged files.
  nr::platform::RootedFolder& Staged() { return stage.files(); }
  const nr::platform::RootedFolder& Staged() const { return stage.files(); }
  // The root, only ever read until Commit.
  const nr::platform::RootedFolder& Target() const { return hold->Target(); }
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
  // The files 7-Zip unpacks into the stage itself from now on are hashed
  // as it goes (on `threads` threads), for the check; TakeUnpacked waits
  // for the last of them.
  std::shared_ptr<EarlyDigests> HashAsUnpacked(unsigned threads);
  std::shared_ptr<const EarlyDigests> Early() const { return early; }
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

  std::shared_ptr<OwnFolder> hold;
  nr::platform::StagingFolder stage;
  std::string current;                          // the owner of the set-up under way
  std::map<std::string, std::string> owners;    // staged name -> owner
  std::map<std::string, std::string> removers;  // removed root name -> owner
  std::vector<std::string> removals;
  std::set<std::string> removalSet;
  std::set<std::string> proven;  // moved or patched: the platform's
  // The installed version's lists fetched again, by owner (see OwnerRules).
  mutable std::mutex installedMutex;
  mutable std::map<std::string, std::map<std::string, std::string>> installedMd5;
  std::vector<std::string> placed;
  std::shared_ptr<EarlyDigests> early;
};
