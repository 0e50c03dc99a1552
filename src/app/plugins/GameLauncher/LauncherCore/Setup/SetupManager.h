#pragma once
// Puts one downloaded package in place: unpacks it (from the root's own
// downloads folder) into a fresh staging folder, runs its dmd step (delete
// list, voice moves, patches) on the worker pool against the stage, puts
// the stage into the root folder in one recorded switch (PackageStage),
// then runs a plug-in package's set-up program. One package at a time;
// every step is reported through the signals. Lives on the main thread.
#include <QObject>
#include <QProcess>
#include <QString>

#include <memory>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "Setup/PackagePath.h"

class PackageStage;

class FileDiffWorker;
class Process7zWorker;

class NR_LAUNCHER_EXPORT SetupManager : public QObject {
  Q_OBJECT

 public:
  enum State { kIdle = 0, kUnzipping = 1, kDiffing = 2, kShell = 3 };
  enum { kUnzipError = 2002, kShellError = 2008 };

  explicit SetupManager(QObject* parent = nullptr);
  ~SetupManager() override;

  void SetGameSlug(const QString& gameSlug);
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
  void onShellFinished(int exitCode, QProcess::ExitStatus status);
  void onShellOutput();
  void onShellError();
  void onShellStartError(QProcess::ProcessError error);
  void onSetupFinished();

 private:
  void startUnzip();
  void startDiffFileIfNeed();
  // After the unpacking: a package that does not bring its pkg_manifest
  // leaves none in the folder.
  void DropListOfAnEarlierVersion();
  // The switch of the stage into the root, on the worker pool; then the
  // set-up program.
  void startCommit();
  void onCommitted(bool ok, int error, const QString& msg);
  void startShellIfNeed();
  // setupError with the package's model id, or cancelled after a stop.
  void Fail(int error, const QString& msg);
  QString ArchiveName() const;

  int state = kIdle;
  DownloadFileModel package;
  Process7zWorker* unzipWorker = nullptr;
  FileDiffWorker* diffWorker = nullptr;
  QProcess* shellProcess = nullptr;
  QString gameSlug;
  bool isCancelled = false;
  bool unzipRunning = false;
  QString unzipReason;  // 7-Zip's message of the running unpack
  std::shared_ptr<PackageStage> stage;  // the running setup's
  PoolRunGuard pool;  // last: destroyed first, waits for a running switch
};
