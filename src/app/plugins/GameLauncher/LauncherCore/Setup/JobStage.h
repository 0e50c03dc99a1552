#pragma once
// The staging of one package job: a PackageStage for each root its
// packages go into (the game's folder, a plug-in's folder of its own), and
// the packages set up into them, in order. Every package of the job is
// unpacked and set up into it, the job's check reads its files there, and
// only then does the job's commit (PackageCommit) switch it into place, so
// a job cut off before its switch leaves every root as it was.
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

  // The stage of a root, opened on first use (which completes or undoes a
  // switch an earlier run left there). Null, with the failure, when the
  // root cannot be staged.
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

  // Removes every staged file: the roots are as they were.
  void Drop();
  // Closes the stages and leaves their folders as they stand, as a kill
  // would.
  void Abandon();

 private:
  struct Entry {
    QString root;
    std::shared_ptr<PackageStage> stage;
  };
  std::vector<Entry> stages;
  QList<DownloadFileModel> packages;
};
