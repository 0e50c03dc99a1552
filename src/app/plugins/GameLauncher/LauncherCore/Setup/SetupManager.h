#pragma once
// Sets up one downloaded package after the other into a job's stage
// (JobStage): unpacks it (from the root's own downloads folder) with 7-Zip
// into a fresh staging folder, takes what it unpacked over what the job
// staged before, and runs its dmd step (delete list, voice moves, patches)
// on the worker pool against that view; the stage is then judged as the
// switch would judge it. Nothing goes into the root: the job's commit
// (PackageCommit) switches the whole job in once its check passed, and runs
// the plug-ins' set-up programs. Without a job stage of the caller's, each
// package is a job of its own, put in place at the end of its setup. One
// package at a time; every step is reported through the signals. Lives on
// the main thread.
#include <QObject>
#include <QString>

#include <memory>

#include "Files/PackagePath.h"
#include "Files/PoolRunGuard.h"
#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "nrplatform/Durable.h"
#include "nrplatform/StagingFolder.h"

class JobStage;
class PackageCommit;
class PackageStage;

class FileDiffWorker;
class Process7zWorker;

class NR_LAUNCHER_EXPORT SetupManager : public QObject {
  Q_OBJECT

 public:
  enum State { kIdle = 0, kUnzipping = 1, kDiffing = 2, kShell = 3 };

  explicit SetupManager(QObject* parent = nullptr);
  ~SetupManager() override;

  void SetGameSlug(const QString& gameSlug);
  // The job the packages are set up into (null: each setup is a job of its
  // own, put in place at its end).
  void SetJobStage(std::shared_ptr<JobStage> job);
  // Ignored while a setup runs, after a setup error and for an invalid package.
  void Start(const DownloadFileModel& model);
  // Ends the running step; the setup then ends with cancelled.
  void Stop();
  int GetState() const { return state; }

 signals:
  void unzipProgress(int percent);
  void unzipStarted();
  void unzipFinished(bool success, QString errCode);
  void diffFileStarted();
  void diffFileFinished();
  void shellStarted();
  void shellFinished();
  void finished();
  void setupError(int error, QString msg, QString modelId);
  void cancelled();
  void dmdStartTotal();
  void dmdSkip();
  void dmdStart();
  void shellTotoalStart();

 private slots:
  void onUnzipFinished(int exitCode);
  void onDiffFileFinished();
  void onSetupFinished();

 private:
  void startUnzip();
  // What 7-Zip unpacked joins the stage (on the worker pool).
  void onUnpacked(bool ok, int error, const QString& msg);
  void startDiffFileIfNeed();
  // After the unpacking: a package that does not bring its pkg_manifest
  // leaves none in the folder.
  void DropListOfAnEarlierVersion();
  // The package joins the job: judged with the job's stage on the worker
  // pool, or, for a job of its own, put in place with its set-up program.
  void startCommit();
  void onJudged(bool ok, int error, const QString& msg);
  // setupError with the package's model id, or cancelled after a stop.
  void Fail(int error, const QString& msg);
  QString ArchiveName() const;

  int state = kIdle;
  DownloadFileModel package;
  Process7zWorker* unzipWorker = nullptr;
  FileDiffWorker* diffWorker = nullptr;
  PackageCommit* commit = nullptr;  // a job of its own's
  QString gameSlug;
  bool isCancelled = false;
  bool unzipRunning = false;
  QString unzipReason;  // 7-Zip's message of the running unpack
  std::shared_ptr<JobStage> job;        // the caller's, or the setup's own
  bool ownJob = true;
  std::shared_ptr<PackageStage> stage;  // the running setup's root's
  nr::platform::StagingFolder unpacked;  // 7-Zip's folder for a later package
  // While 7-Zip writes, what it wrote goes to disk: the switch's sync
  // waits for the last of it only.
  std::unique_ptr<nr::platform::FlushAhead> flushing;
  PoolRunGuard pool;  // last: destroyed first, waits for a running step
};
