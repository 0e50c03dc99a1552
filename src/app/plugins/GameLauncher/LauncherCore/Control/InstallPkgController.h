#pragma once
// The install pipeline's entry for one game: its install managers (made on
// first use, one per package type), one job context per game id, the status
// relay, the chunk version and size results, the voice folder move before a
// chunk install and the desktop shortcut after a successful game job.
#include <QObject>
#include <QString>

#include <map>
#include <memory>

#include "Control/InstallPkgContext.h"
#include "LauncherExport.h"
#include "Model/InstallPkgParams.h"
#include "NRQComm/TaskInfo.h"

class AudioMoveWorker;
class BaseInstallPkgManager;

class NR_LAUNCHER_EXPORT InstallPkgController : public QObject {
  Q_OBJECT

 public:
  explicit InstallPkgController(const QString& gameSlug);
  ~InstallPkgController() override;

  // Registers a job; a type or package type of -1 is refused.
  void Add(const InstallPkgParams& params);
  // Starts the game's job; without one (none added, or no manager for it)
  // the status "failed" with "<JobCode::kRefusedNoJob>-0-0" says so.
  void Start(const QString& gameSlug, const bool* isInterrupted);
  // A job with a manager is registered for the game id.
  bool HasJob(const QString& gameSlug) const;
  void StopDownload(const QString& gameSlug);
  // True when there was nothing to stop.
  bool StopPreDownload(const QString& gameSlug);
  void FetchChunkSize();
  void FetchChunkVersion();
  void FetchPredownloadChunkSize();
  void DeleteChunkDatabase();
  // The chunks and the record of the game's pre-download (the servers
  // withdrew it).
  void DeletePreDownloadChunkData();
  // 1 and 3 package mode, 2 chunk, 4 chunk pre-download; null for others.
  BaseInstallPkgManager* GetInstallPkgManagerByType(int packageType);

  QString GetGameSlug() const { return gameSlug; }
  // The job context of a game id, or null.
  InstallPkgContext* GetContext(const QString& gameSlug) const;
  AudioMoveWorker* GetAudioMoveWorker() const { return audioMover; }
  // The downloading report interval of the job contexts (60000 ms).
  void SetReportIntervalMs(int ms);

  // The chunk size records get this margin on top of the engine's sizes.
  static constexpr qint64 kChunkSizeMargin = 524288000;

 signals:
  void updateDownloadStatus(Nerith::Launcher::DownloadStatus downloadStatus);
  void downloadError(TaskInfo info);
  void setupError(int error, QString msg);
  void relogin();
  void progress(qlonglong bytesRead, qlonglong totalBytes);
  void speed(qlonglong speed, QString speedStr, QString timeStr, QString rwSpeedStr);
  void finish();
  void error(TaskInfo info);
  void md5Started();
  void chunkFinished(QString gameSlug, QString errCode);
  void onChunkCheckUpdate(QString gameSlug, int code, QString localVersion, QString serverVersion,
                          QString predownloadLocalVersion, QString predownloadLatestVersion);
  void onUpdateChunkVersionStatus(QString gameSlug, QString errCode);
  void onUpdateChunkSizeStatus(QString gameSlug, QString errCode, bool needNofity);
  void onUpdateChunkPreDownloadSizeStatus(QString gameSlug, QString errCode, bool needNofity);

 public slots:
  void onChunkTotalSizeFinished(QString gameSlug, int code, QString errCode, qlonglong compressedSize,
                                qulonglong uncompressedSize);
  void onChunkTotalSizeFinishedPredownload(QString gameSlug, int code, QString errCode, qlonglong compressedSize,
                                           qulonglong uncompressedSize);
  void onUpdateDownloadStatus(Nerith::Launcher::DownloadStatus status);
  void onChunkFinished(QString gameSlug, QString errCode);

 public:
  void onChunkVersionFinished(QString gameSlug, int code, QString errorCode, QString localVersion,
                              QString serverVersion);
  void onPredownloadChunkVersionFinished(QString gameSlug, int code, QString errorCode, QString localVersion,
                                         QString serverVersion);

 private:
  InstallPkgContext& ContextFor(const QString& gameSlug);
  // The connections every manager has: errors, relogin, status records.
  void ConnectManager(BaseInstallPkgManager* manager);
  void StoreChunkSize(bool preDownload, int code, QString errCode, qlonglong compressedSize,
                      qulonglong uncompressedSize);

  QString gameSlug;
  BaseInstallPkgManager* managers[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // by package type
  std::map<QString, std::unique_ptr<InstallPkgContext>> jobs;
  AudioMoveWorker* audioMover = nullptr;
  bool audioMoveRunning = false;
  InstallPkgParams params;
  int reportIntervalMs = 60000;
};
