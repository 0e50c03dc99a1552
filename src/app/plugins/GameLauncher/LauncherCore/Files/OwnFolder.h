#pragma once
// A job's hold on a root's own folder (PackageFolder): the door through
// which a job works there.
//
// Taking it opens the root and its own folder (made, with its mark, when
// missing) and holds the root's lock (jobs.lock) shared for as long as the
// job works there: the game's job and a plug-in's job may work on one root
// at once, and neither ever takes what the other made. A job that finds
// the root free holds the lock alone for a moment first: it completes or
// undoes a switch an earlier run left and sweeps what killed jobs left
// (OwnFolderSweep). When another job holds the lock, nothing is resumed or
// swept.
//
// The staging folders a job makes through its hold are recorded in the
// hold's ledger (StagingLedger), so that the sweep after a kill finds
// exactly them. Release() ends the hold as a job ends (the ledger goes once
// nothing it names is left); Abandon() as a kill does (all stays as it is,
// the lock is let go).
//
// Made and used on one thread at a time, but MakeStaging may be called
// from the worker pool meanwhile.
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LauncherExport.h"
#include "nrplatform/FolderLock.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagedSwitch.h"
#include "nrplatform/StagingFolder.h"
#include "nrplatform/StagingLedger.h"

class NR_LAUNCHER_EXPORT OwnFolder {
 public:
  // Why the folder could not be used: a launcher error code
  // (PackageFolder's) and words naming the entry.
  struct Failure {
    int code = 0;
    QString text;
    // A job holds the root's lock (TakeAlone only).
    bool jobWorks = false;
  };
  // The downloaded files a job may still use, by file name (their part
  // files with them): a sweep keeps them and removes the root's other
  // downloads. None: the sweep leaves the downloads as they are.
  using KeptDownloads = std::optional<std::set<std::string>>;

  // Takes the hold on `root` (with `create`, a missing root folder is made,
  // and its parent). Null, with the failure, when the root or its own
  // folder cannot be used.
  static std::shared_ptr<OwnFolder> Take(const QString& root, bool create, const KeptDownloads& kept,
                                         Failure* failure);
  // The hold of one that removes the platform's files of the root (the
  // uninstall): the lock held exclusively until Release(), never waited
  // for; nothing is made, resumed or swept. Null, with `jobWorks`, while a
  // job holds the lock; null with the failure when the root or its own
  // folder cannot be used. A root without an own folder of the platform's
  // (none, or a ".nr-package" of the user's) gives a hold whose Own() is
  // not open: nothing of a job's is there.
  static std::shared_ptr<OwnFolder> TakeAlone(const QString& root, Failure* failure);
  // A root the game left for another folder: when no job holds it, a
  // cut-off switch there ends and what paused or killed jobs left in its
  // own folder (downloads, staging folders) goes; the game's files and
  // everything of the user's stay. The names removed.
  static std::vector<std::string> SweepLeftRoot(const QString& root);
  // Called in Take once the root is opened, before it is judged again
  // (tests: a folder moved away in that moment).
  static void SetOpenedHookForTest(std::function<void()> hook);
  // Release().
  ~OwnFolder();
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  const QString& Root() const { return root; }
  // The root, and its own folder.
  nr::platform::RootedFolder& Target() { return target; }
  const nr::platform::RootedFolder& Target() const { return target; }
  nr::platform::RootedFolder& Own() { return own; }
  const nr::platform::RootedFolder& Own() const { return own; }
  // The lock is held (neither released nor abandoned).
  bool IsHeld() const;
  // The first holder found the root free and swept it.
  bool Swept() const { return swept; }
  // Held exclusively (TakeAlone): no job works on the root.
  bool Alone() const;

  // A fresh staging folder "<prefix>.<hex>" in the own folder, recorded in
  // the hold's ledger. EBADF once the hold has ended.
  nr::platform::StagingFolder MakeStaging(const char* prefix, int* error);
  // The downloads folder of the own folder, made when missing: 0, or
  // JobCode::kOwnFolder with `why`.
  int PrepareDownloads(QString* why = nullptr);

  // The job is done here: the lock is let go, the ledger goes when nothing
  // it names is left.
  void Release();
  // As a kill ends it: the lock is let go, everything stays.
  void Abandon();

 private:
  OwnFolder() = default;

  QString root;
  nr::platform::RootedFolder target;
  nr::platform::RootedFolder own;
  nr::platform::FolderLock lock;
  // Guards the lock's and the ledger's ends against a staging folder made
  // on the pool meanwhile.
  mutable std::mutex ledgerMutex;
  std::shared_ptr<nr::platform::StagingLedger> ledger;
  bool swept = false;
};
