#pragma once
// The staging of one package job: a PackageStage for each root its
// packages go into (the game's folder, a plug-in's folder of its own), and
// the packages set up into them, in order. Every package of the job is
// unpacked and set up into it, the job's check reads its files there, and
// only then does the job's commit (PackageCommit) switch it into place, so
// a job cut off before its switch leaves every root as it was.
//
// It also holds the job's hold on each root it works on (OwnFolder), from
// the first use to the job's end, so that no other job's sweep takes what
// this one made there.
//
// Made and dropped by the job's owner (the package manager, or a set-up
// manager working alone) on the main thread; the stages it hands out are
// used by one step of the job at a time.
#include <QList>
#include <QString>

#include <memory>
#include <vector>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "Setup/PackageStage.h"

class NR_LAUNCHER_EXPORT JobStage {
 public:
  JobStage() = default;
  ~JobStage();
  JobStage(const JobStage&) = delete;
  JobStage& operator=(const JobStage&) = delete;

  // The job's hold on a root, taken on first use (with `create`, a missing
  // root folder is made); a hold taken alone first completes a switch an
  // earlier run left there and sweeps what killed jobs left. Null, with the
  // failure, when the root cannot be used.
  std::shared_ptr<OwnFolder> Hold(const QString& root, bool create, PackageStage::Failure* failure);
  // The downloads the job may still use: the sweep of a hold taken from now
  // on keeps them and removes the root's others (unset: it leaves them).
  void KeepDownloads(OwnFolder::KeptDownloads kept) { keptDownloads = std::move(kept); }
  // The stage of a root, opened on first use through the root's hold. Null,
  // with the failure, when the root cannot be staged.
  std::shared_ptr<PackageStage> For(const QString& root, PackageStage::Failure* failure);
  // The open stage of a root; null when the job stages nothing there.
  std::shared_ptr<PackageStage> Find(const QString& root) const;
  // Something is staged and waits for the switch.
  bool IsPending() const;
  // The open stages, in the order their roots were first staged.
  std::vector<std::shared_ptr<PackageStage>> Stages() const;

  // A package is set up into the job (its set-up program, if any, runs
  // after the switch). A package set up again stays once, in its place.
  void AddPackage(const DownloadFileModel& package);
  const QList<DownloadFileModel>& Packages() const { return packages; }

  // Removes every staged file: the roots are as they were. The holds stay.
  void Drop();
  // The job is done: Drop, and every hold is let go.
  void Release();
  // Closes the stages and leaves their folders as they stand, and lets go
  // of the holds, as a kill would.
  void Abandon();

 private:
  struct Entry {
    QString root;
    std::shared_ptr<PackageStage> stage;
  };
  struct Held {
    QString root;
    std::shared_ptr<OwnFolder> hold;
  };
  std::vector<Entry> stages;
  std::vector<Held> holds;
  OwnFolder::KeptDownloads keptDownloads;
  QList<DownloadFileModel> packages;
};
