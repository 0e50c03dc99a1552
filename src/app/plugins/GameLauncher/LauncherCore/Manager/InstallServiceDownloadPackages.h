#pragma once
// The stage that downloads a job's package files with the download
// library, lets it check their MD5, then sets up each downloaded package
// (unpack, deletion and patch lists, a plug-in's own program) one after the
// other. Single-file repair and pre-downloads end after the checked download.
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "NRQComm/DownloadController.h"
#include "NRQComm/TaskInfo.h"
#include "Report/GameTelemetry.h"
#include "Manager/InstallService.h"

class SetupManager;

class NR_LAUNCHER_EXPORT InstallServiceDownloadPackages : public InstallService {
  Q_OBJECT

 public:
  InstallServiceDownloadPackages(QObject* parent, const QString& gameSlug);
  ~InstallServiceDownloadPackages() override;

  void Start() override;
  void Stop() override;
  void ReportDownloading(Nerith::Launcher::DownloadStatus status) override;

  // For tests: the library object and the running group (-1 for none).
  DownloadController* GetController() const { return controller.get(); }
  int GetGroupId() const { return groupId; }
  int GetTag() const { return tag; }
  QList<DownloadFileModel> GetDownloadList() const { return downloadList; }
  // Test hook: asked at "set-up", after each package's set-up; true ends
  // the stage there as a kill would (nothing more is done or reported).
  static void SetFaultHookForTest(std::function<bool(const char* point)> hook);
  // Overall unpack percent while the head of a set-up queue of `queued`
  // packages (of `count` at the start) is at percent p.
  static double UnpackPercent(int count, int queued, int p);

  void onTimer() override;
  void onResult(InstallService::Status status, const QString& errorCode) override;

 private slots:
  void onDownloadFinish(int nGroupId);
  void onCancelled(int nGroupId);
  void onTaskStart(int nGroupId, TaskInfo url);
  void onTaskFinish(int nGroupId, TaskInfo url);
  void onDownloadTaskStart(int nGroupId, TaskInfo url);
  void onDownloadTaskFinish(int nGroupId, TaskInfo url);
  void onDownloadTaskMd5Start(int nGroupId, TaskInfo url);
  void onDownloadTaskMd5Stop(int nGroupId, TaskInfo url);
  void onDownloadError(TaskInfo info);
  void onDownloadCheckMd5Start(int nGroupId);
  void onDownloadSpeed(qlonglong speed, qlonglong rwSpeed, QString speedStr, QString timeStr, int groupId);
  void onGetTotalSize(QString url, qlonglong size);
  void onDownloadProgress(ProgressInfo info);
  void onCheckProgress(ProgressInfo info);

  void onUnzipProgress(int percent);
  void onSetupFinish();
  void onSetupError(int error, QString msg, QString modelId);
  void onUnzipStarted();
  void onUnzipFinished(bool success, QString errCode);
  void onFileDiffStarted();
  void onFileDiffFinished();
  void onShellStarted();
  void onShellFinished();

 private:
  SetupManager* getSetupManager();
  // False when a package's downloads folder cannot be made.
  bool startDownloadRes();
  // False (the reason logged) when the drive of a package's folder cannot
  // hold its download beside what it unpacks.
  bool roomForPackages() const;
  void nextSetup();
  // The package (or segment) of downloadList that owns the URL; an empty
  // model when none does.
  DownloadFileModel modelOfUrl(const QString& url) const;
  DownloadTaskReport taskReport(const DownloadFileModel& model);
  DownloadErrorReport errorReport(const DownloadFileModel& model);
  // "download_mode" of the stage events: the kind word, or "repair".
  std::string modeWord() const;
  std::string urlListJson() const;
  void sendTotalEnd(const std::string& result, const std::string& failCode);
  void sendZipCheckStartTotal(qint64 duration);
  void sendZipCheckFinishTotal(const std::string& result, const std::string& failCode);
  void sendDecompFinishTotal(const std::string& result, const std::string& failCode, int count);
  void sendTaskEvent(void (*builder)(const std::string&, const DownloadTaskReport&), const TaskInfo& info,
                     bool withResult);
  void sendSetupEvent(void (*builder)(const std::string&, const DownloadTaskReport&), bool withResult,
                      bool success, const std::string& failCode);
  std::string slug() const { return gameSlug.toStdString(); }

  int groupId = -1;
  QString currentUrl;
  DownloadFileModel currentSetup;
  QList<DownloadFileModel> downloadList;
  QList<DownloadFileModel> setupQueue;
  QList<DownloadFileModel> setupDone;
  QPointer<SetupManager> setupManager;
  std::shared_ptr<DownloadController> controller;
  // The holds on the downloads' roots of a stage that works without a job
  // (its parameters carry no job stage).
  std::shared_ptr<JobStage> downloadHolds;
  int tag = 0;
  int setupCount = 1;
  TaskInfo lastTask;
  bool zipCheckStartSent = false;
  qint64 unzippedBytes = 0;
  QList<qint64> unzipSamples;
  qint64 setupTotalBytes = 0;
  qint64 singleFileTotalBytes = 0;
  bool totalStartSent = false;
  qint64 downloadDoneTime = 0;
  qint64 checkStartTime = 0;
  // URLs of downloadList as the start event sent them.
  std::string urlList;
};
