#pragma once
// Base of the install managers: the job's parameters, the game id, its data
// center and the log prefix, the first step of every start and the timing
// of stop requests.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <string>

#include "LauncherExport.h"
#include "Model/InstallPkgParams.h"
#include "NRQComm/TaskInfo.h"

class DataCenter;

class NR_LAUNCHER_EXPORT BaseInstallPkgManager : public QObject {
  Q_OBJECT

 public:
  BaseInstallPkgManager(QObject* parent, const QString& gameSlug);
  ~BaseInstallPkgManager() override = default;

  // Takes a new job; overrides copy the parameters, set the kind word, then
  // prepare.
  virtual void Init(const InstallPkgParams& params);
  // Starts the job (or continues it); overrides run the base step first.
  virtual void Start(const bool* isInterrupted);
  virtual void Stop();
  // True when no pre-download was running.
  virtual bool StopPreDownload();
  virtual void DeleteChunkDatabase();
  // The periodic "qlt_game_downloading" report of a status record.
  virtual void ReportDownloading(Nerith::Launcher::DownloadStatus status) = 0;
  // A job was started and has not reported its final status yet.
  virtual bool IsRunning() const { return false; }

  const InstallPkgParams& GetParams() const { return params; }
  QString GetGameSlug() const { return gameSlug; }
  const std::string& GetLogPrefix() const { return logPrefix; }
  bool IsStopTiming() const { return stopTiming; }

 signals:
  void updateDownloadStatus(Nerith::Launcher::DownloadStatus status);
  void downloadError(TaskInfo info);
  void setupError(int error, QString msg);
  void relogin();
  void progress(qlonglong bytesRead, qlonglong totalBytes);
  void finish();
  void error(TaskInfo info);
  void md5Started();
  void speed(qlonglong speed, QString speedStr, QString timeStr, QString rwSpeedStr);
  void chunkFinished(QString gameSlug, QString errorCode);
  void versionFinished(QString gameSlug, int code, QString errorCode, QString localVersion, QString serverVersion);
  void totalSizeFinished(QString gameSlug, int code, QString errorCode, qlonglong compressedSize,
                         qulonglong uncompressedSize);

 protected:
  // The kind word of params.type ("regular" for an update whose stored
  // predownload tag is exactly "regular").
  void UpdateInstallTypeName();
  // The shared first step of Start.
  void BaseStart(const bool* isInterrupted);
  // One "start" event per stop request, until the task end reports it.
  void BeginStopTiming();
  // The task that may have been stopped ended; `success` after the cancel
  // that follows a stop.
  void EndStopTiming(bool success);
  // The manager's game becomes `slug`'s (a job may name another game).
  void SetGame(const QString& slug);

  InstallPkgParams params;
  QString gameSlug;
  // The game's data center, taken with its id: the one look-up of the
  // table of games a manager makes.
  DataCenter* dataCenter = nullptr;
  std::string logPrefix;
  QDateTime stopRequestTime;
  bool stopTiming = false;
};
