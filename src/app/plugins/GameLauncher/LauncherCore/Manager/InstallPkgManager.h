#pragma once
// Package-mode install manager: runs an install, update, repair or
// pre-download as a queue of stages (download, first check, single-file
// repair, package repair, final check), one stage object at a time, turns
// their reports into status records and records the outcome in the game's
// data center. The packages a job sets up wait in the job's stage
// (JobStage): the checks read them there, the repairs mend them there, and
// only a job that passed its check switches them into place, in one
// recorded switch; a job that fails leaves the installed version as it was.
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

#include "LauncherExport.h"
#include "Manager/BaseInstallPkgManager.h"
#include "Model/DownloadFileModel.h"
#include "Model/InstallPkgModel.h"
#include "Model/RepairFileInfo.h"
#include "Manager/InstallService.h"

namespace nr::platform {
enum class EntryKind;
}

class JobStage;
class PackageCommit;
class PackageStage;

class NR_LAUNCHER_EXPORT InstallPkgManager : public BaseInstallPkgManager {
  Q_OBJECT

 public:
  using StageKind = InstallService::StageKind;
  static constexpr int NormalDownload = InstallService::NormalDownload;
  static constexpr int RepairDownload = InstallService::RepairDownload;
  static constexpr int RepairPreprocess = InstallService::RepairPreprocess;
  static constexpr int RepairFileDownload = InstallService::RepairFileDownload;
  static constexpr int RepairPackageDownload = InstallService::RepairPackageDownload;
  static constexpr int RepairPostProcess = InstallService::RepairPostProcess;
  // Makes the stage object of a kind; tests put fakes in place of the real ones.
  using StageFactory = std::function<InstallService*(int kind, const QString& gameSlug)>;

  InstallPkgManager(QObject* parent, const QString& gameSlug);
  ~InstallPkgManager() override;

  void Init(const InstallPkgParams& params) override;
  void Start(const bool* isInterrupted) override;
  void Stop() override;
  bool StopPreDownload() override;
  void ReportDownloading(Nerith::Launcher::DownloadStatus status) override;

  // Null restores the real stages.
  static void SetStageFactoryForTest(StageFactory factory);

  QList<int> GetStageQueue() const { return stageQueue; }
  int GetCurrentStageKind() const { return currentStageKind; }
  bool IsRunning() const override { return running; }
  InstallService* GetCurrentStage() const { return currentStage; }
  QList<DownloadFileModel> GetRepairPackages() const { return repairPackages; }
  // The job's staged files, not yet in place.
  bool HasStagedFiles() const;

  // Makes the single-file download items of bad files: the file's URL is its
  // path with the install folder replaced by the resource-list URL.
  InstallPkgModel RepairFileItemsToPackages(const QList<RepairFileInfo>& files);
  // Removes the ".hdiff"/".hdiffnew" leftovers named by dir/patchfiles.txt
  // and the list itself; the files that had leftovers.
  QStringList DeleteHdiffLeftovers(const QString& dir);

 public slots:
  void onInstallSrvProgress(const InstallService::ServiceInfo& info);
  void onInstallSrvFinish(InstallService::Status status, QString errorCode);
  void onInstallSrvProgress2(const InstallService::ServiceInfo& info);
  void onInstallSrvProgressPlugin(const InstallService::ServiceInfo& info);
  void onGetTotalSize(const QString& url, qint64 size);

 protected:
  void HandleRepairPreprocess();
  void HandleRepairFileDownload();
  void PrepareRepairDownloadPackages(const QList<RepairFileInfo>& files);
  // Package repair of the named packages (their archives are fetched anew).
  void PrepareRepairPackagesById(const QStringList& ids);
  // Deletes the job's package files (and the repair packages' files); writes
  // the SDK and plug-in versions of an install or update.
  // Writes the plug-in version marks, then deletes the job's archives; an
  // archive whose mark could not be written stays (false).
  bool deleteInstalledZip(const QStringList& excludedIds);

 private:
  bool CreateStage();
  void StartStage();
  void UpdateLogPrefix();
  Nerith::Launcher::DownloadStatus MakeStatus() const;
  // A status with the speeds, percent and byte counts of a stage report.
  Nerith::Launcher::DownloadStatus ProgressStatus(const InstallService::ServiceInfo& info) const;
  void FinishWithoutPackages(const char* where);
  // Holds the job's roots for a moment with only the pre-download's files
  // kept: their sweep removes what a run killed after its switch left.
  void SweepAfterTheVersionInPlace();
  // Ends the job failed with `code` ("<code>-0-0"); nothing more runs.
  void FailJob(int code);
  void notifyUpdateDownloadStatus(Nerith::Launcher::DownloadStatus status);
  // A job that ends with success first switches what it staged into place.
  void onInstallFinished(Nerith::Launcher::DownloadStatus status);
  void FinishJob(Nerith::Launcher::DownloadStatus status);
  void CommitJob(const Nerith::Launcher::DownloadStatus& status);
  void onCommitFinished(int error, const QString& msg);
  void onCommitCancelled();
  void ReportShell(const DownloadFileModel& package, bool finished);
  // The staged files go; a resume then runs the job from its start.
  void DropStaged();
  // The stage of the root a file lies below, and its name there; null when
  // the job stages nothing there.
  std::shared_ptr<PackageStage> StagedBelow(const QString& path, std::string* name) const;
  bool IsGameJob() const { return !params.isPreDownload && !params.isPlugin; }
  std::string FileListJson() const;
  std::string PackageCount() const;
  void ReportResourceFinish(int kind, const std::string& result, const std::string& failCode);
  // Deletes root/name when it stays inside a real root folder.
  void DeletePackageFile(DownloadFileModel pkg, const char* logText);
  // Ends the job failed: the named packages cannot be fetched again.
  void FailRepairWithoutPackages(const QStringList& ids);
  // Ends the job failed: the files to repair are the user's links, folders
  // or lie behind a link.
  void FailRepairThroughLinks(const QStringList& paths);
  // The folders a package's files lie below: the install folder and the
  // root folders of the job's packages (the application folder of a
  // plug-in).
  QStringList FileRoots() const;
  // The job takes its hold on each of those folders that is there (the
  // first job on a root sweeps what killed jobs left), keeping the
  // downloads it or the game's data may still use.
  void HoldFileRoots();
  // The kind of a package's file, found below one of those folders without
  // following a link (None when missing or not reachable so).
  nr::platform::EntryKind FileKind(const QString& path, int* error = nullptr) const;

  QList<int> stageQueue;
  int currentStageKind = 0;
  QPointer<InstallService> currentStage;
  bool running = false;
  bool finishHandled = false;
  bool terminalNotified = false;
  double lastPercent = 0;
  qint64 lastProcessedBytes = 0;
  qint64 lastTotalBytes = 0;
  QList<DownloadFileModel> jobPackages;
  QList<DownloadFileModel> repairPackages;
  // Single-file items of the repair: their part files go at the clean-up.
  QList<DownloadFileModel> repairFileItems;
  // Packages the first check could not read: fetched whole.
  QStringList wholePackageIds;
  QMap<int, int> pluginProgressWeights;
  std::string basePrefix;
  InstallPkgModel jobModel;  // the packages as the job began
  std::shared_ptr<JobStage> jobStage;
  PackageCommit* commit = nullptr;
  bool stagedChain = false;  // a stage of the job staged files since Init
  Nerith::Launcher::DownloadStatus committing;  // the status the commit ends with
};
