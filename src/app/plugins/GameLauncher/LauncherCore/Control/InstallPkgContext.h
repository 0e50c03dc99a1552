#pragma once
// One install job as the per-game controller holds it: the manager running
// it, the job's packages and types, its last status record, and the timer of
// the periodic downloading report.
#include <QObject>
#include <QString>
#include <QTimer>

#include "LauncherExport.h"
#include "Model/InstallPkgParams.h"
#include "NRQComm/TaskInfo.h"

class BaseInstallPkgManager;

class NR_LAUNCHER_EXPORT InstallPkgContext : public QObject {
  Q_OBJECT

 public:
  InstallPkgContext();
  // A copy takes the manager, packages and types; it starts with a default
  // status record, no timer and nothing reported. Assignment changes only
  // those four fields, so a stored context keeps its status and timer.
  InstallPkgContext(const InstallPkgContext& other);
  InstallPkgContext& operator=(const InstallPkgContext& other);
  ~InstallPkgContext() override = default;

  // Takes the job and hands it to its manager.
  void Init(const InstallPkgParams& params);
  void Start(const bool* isInterrupted);
  void StopDownload();
  // True when nothing was stopped.
  bool StopPreDownload();
  void ProcessDownloadStatus(const Nerith::Launcher::DownloadStatus& status);
  // The report timer, created on first call.
  QTimer* ReportTimer();
  void ReportDownloading(Nerith::Launcher::DownloadStatus status);

  // The report interval (60000 ms by default); applies to the timer now and later.
  void SetReportIntervalMs(int ms);

  BaseInstallPkgManager* GetManager() const { return manager; }
  qint32 GetType() const { return type; }
  qint32 GetPackageType() const { return packageType; }
  const InstallPkgModel& GetPackages() const { return packages; }
  const Nerith::Launcher::DownloadStatus& GetLastStatus() const { return lastStatus; }
  bool IsReportTimerActive() const { return reportTimer && reportTimer->isActive(); }

 signals:
  void downloadError(TaskInfo info);
  void setupError(int error, QString msg);
  void relogin();

 private:
  std::string Prefix() const;

  BaseInstallPkgManager* manager = nullptr;  // not owned
  InstallPkgModel packages;
  qint32 type = 0;
  qint32 packageType = 0;
  Nerith::Launcher::DownloadStatus lastStatus;
  QTimer* reportTimer = nullptr;
  bool reportedOnce = false;
  int reportIntervalMs = 60000;
};
