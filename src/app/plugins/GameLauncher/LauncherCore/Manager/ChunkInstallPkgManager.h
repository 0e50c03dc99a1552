#pragma once
// Installs, updates and repairs one game through the chunk engine: a normal
// download, then a repair download that verifies the installed files; only
// the repair's success completes the job.
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <string>

#include "LauncherExport.h"
#include "Manager/BaseInstallPkgManager.h"
#include "NRQComm/LattixChunk.h"

class NR_LAUNCHER_EXPORT ChunkInstallPkgManager : public BaseInstallPkgManager {
  Q_OBJECT

 public:
  ChunkInstallPkgManager(QObject* parent, const QString& gameSlug);
  ~ChunkInstallPkgManager() override;

  void Init(const InstallPkgParams& params) override;
  void Start(const bool* isInterrupted) override;
  void Stop() override;
  void DeleteChunkDatabase() override;
  void ReportDownloading(Nerith::Launcher::DownloadStatus status) override;

  virtual void StartNormalDownload();
  virtual void StopNoramlDownload();
  virtual void SetChunkInstallStatus(int action);
  virtual QString StartChunkTask(int action);
  virtual void NormalDownloadFinished(LattixChunkNormalDownloadResp result);
  virtual void DownloadProgressChanged(int action, QString json, LattixChunkNormalDownloadResp result);
  virtual QString GetBranch();

  void StopDownload(const QString& reason);
  void FetchChunkVersion();
  void FetchChunkSize();

  // The stall limit of the speed monitor (180000 ms by default).
  void SetStallTimeoutMs(int ms) { stallTimeoutMs = ms; }
  bool IsRunning() const override { return running; }
  int CurrentAction() const { return currentAction; }

 public slots:
  void OnChunkDeleteDatabaseTaskFinished(LattixChunkDeleteDatabaseResp result);
  virtual void OnChunkVersionTaskFinished(LattixChunkVersionResp result);
  void OnChunkSizeTaskFinished(LattixChunkSizeResp result);
  void OnChunkNormalDownloadTaskProgressChanged(LattixChunkNormalDownloadResp result);
  void OnChunkNormalDownloadTaskFinished(LattixChunkNormalDownloadResp result);
  void OnChunkRepairDownloadTaskProgressChanged(LattixChunkRepairDownloadResp result);
  void OnChunkRepairDownloadTaskFinished(LattixChunkRepairDownloadResp result);

 protected:
  void StartRepairDownload();
  void StoreNormalDownloadVersions(const LattixChunkNormalDownloadResp& result);
  void ResetTaskState();
  QString RunChunkTask(LattixChunkReq* request);
  // The request without its password and token.
  QJsonObject BuildChunkRequest(int action);
  // Adds the password (and the login token when beta login is on) and
  // hands the request to its task.
  QString SubmitChunkRequest(QJsonObject request, const QString& password);
  void ReportDepotProgress(int action, const LattixChunkNormalDownloadResp& result);
  // The manifest a query used, when it succeeded: the tasks of the job that
  // follow (size query, download, repair) name it, so the engine takes the
  // copy it kept instead of asking the server again.
  void KeepManifestOf(const LattixChunkResp& result);
  // The job has ended (its final status follows): nothing runs, and its
  // manifest is not taken by a later job.
  void EndJob();
  Nerith::Launcher::DownloadStatus MakeDownloadStatus();
  // Fills the speeds, error code and chunk counts (never negative), keeps
  // the count texts and sends the progress status.
  void SendProgress(Nerith::Launcher::DownloadStatus& status, qint64 done, qint64 total, qint64 downloadSpeed,
                    qint64 writeSpeed, int engineError);
  std::string FormatChunkErrorCode(const LattixChunkResp& result) const;
  QTimer* GetSpeedMonitorTimer();
  void UpdateSpeed(qint64 n);
  void OnSpeedTimeout();
  qint64 CalcChunkSpeed(qint64 n);
  qint64 CalcAverageBandwidth(qint64 v);
  std::string RepairReportType() const;
  // The request's current_version and pre_download; the pre-download
  // manager changes them.
  virtual QString RequestCurrentVersion();
  virtual bool RequestPreDownload() const { return false; }

  QSharedPointer<LattixChunkTask> deleteDatabaseTask;
  QSharedPointer<LattixChunkTask> versionTask;
  QSharedPointer<LattixChunkTask> sizeTask;
  QString currentTaskGuid;
  QSharedPointer<LattixChunkTask> normalDownloadTask;
  QSharedPointer<LattixChunkTask> repairDownloadTask;
  QTimer* speedMonitorTimer = nullptr;
  qint64 lastChunkNum = 0;
  bool timeoutTriggered = false;
  QMap<QString, int> depotReportState;
  QList<qint64> chunkSamples;
  QList<qint64> bandwidthSamples;
  double lastPercent = 0.0;
  bool running = false;
  bool stopRequested = false;  // a user stop of the running job, until it ends
  bool deleteAgain = false;    // a delete asked for while one ran
  bool isV2Continue = false;
  QString lastBuildId;
  QString downloadGuid;
  int currentAction = 0;
  std::string processedText;
  std::string totalText;
  int speedSampleSkip = 0;
  int stallTimeoutMs = 180000;
  QString keptManifest;  // its SHA-256; empty when the next task asks the server
};
