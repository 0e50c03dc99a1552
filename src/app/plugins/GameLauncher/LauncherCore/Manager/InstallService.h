#pragma once
// Base of the stages of a package-mode install job. The package manager
// makes one stage at a time, connects its signals, calls Init and Start and
// waits for exactly one finish. Everything runs on the main thread.
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "Model/InstallPkgModel.h"
#include "Model/InstallPkgParams.h"
#include "Model/PluginListModel.h"
#include "Model/RepairFileInfo.h"
#include "Report/GameTelemetry.h"

class DataCenter;
class JobStage;

class NR_LAUNCHER_EXPORT InstallServiceParams {
 public:
  InstallServiceParams() = default;
  InstallServiceParams(const InstallServiceParams&) = default;
  InstallServiceParams& operator=(const InstallServiceParams&) = default;
  virtual ~InstallServiceParams() = default;

  InstallPkgModel packages;
  QList<RepairFileInfo> repairFiles;
  QString resListUrl;
  QString latestVersion;
  QString gameSlug;
  QString installPath;
  PluginListModel pluginList;
  // 1: end once the downloaded files passed their check; 2: also unpack and set up.
  qint32 downloadOnly = 2;
  bool isPreDownload = false;
  QString typeName;
  qint32 stageKind = 0;
  bool singleFileMode = false;
  QString installTypeName;
  QString resourceType;
  QString downloadContinue;
  QString repairType;
  bool isInterrupted = false;
  bool manyBadFiles = false;
  // The job's staging: the set-up stages into it, the checks read it, and
  // the manager switches it in once the job passed (Setup/JobStage.h).
  std::shared_ptr<JobStage> jobStage;
};

class NR_LAUNCHER_EXPORT InstallService : public QObject {
  Q_OBJECT

 public:
  // A fixed underlying type: any int may pass through finish.
  enum Status : int { success = 0, failed = 1, cancelled = 2 };
  Q_ENUM(Status)

  // Positions in the package manager's stage queue.
  enum StageKind {
    NormalDownload = 0,
    RepairDownload = 1,
    RepairPreprocess = 2,
    RepairFileDownload = 3,
    RepairPackageDownload = 4,
    RepairPostProcess = 5
  };

  // Steps of ServiceInfo::tag.
  enum Tag { kDownloading = 0, kVerifying = 1, kUnzipping = 2, kMerging = 3 };

  struct ServiceInfo {
    qint64 processedBytes = 0;
    qint64 totalBytes = 0;
    qint32 tag = 0;
    qint64 downloadSpeed = 0;
    qint64 writeSpeed = 0;
    double percent = 0.0;
  };

  InstallService(QObject* parent, const QString& gameSlug);
  ~InstallService() override;

  // "success", "failed", "cancelled", else "unknown".
  static QString StatusName(int status);
  // The DownloadStatus text of a tag: "verifying", "unzipping", "merging",
  // else "progressing".
  static QString TagText(int tag);
  // "NormalDownload" ... "RepairPostProcess", else "unknown enum status string".
  static QString StageKindName(int kind);

  InstallServiceParams GetParams() const { return params; }
  int GetStatus() const { return status; }

  // Gives packages without a root folder the job's game id; the list is
  // replaced by the copies (which carry the cached root folders).
  void FillPackageGameSlug();
  // The eight common fields of a per-package report.
  void FillReportCommon(DownloadFileModel& package, DownloadTaskReport& report);
  // The same for a job of `gameSlug` whose words are those given.
  static void FillReportCommon(const QString& gameSlug, bool isPreDownload, const QString& installTypeName,
                               const QString& repairType, DownloadFileModel& package, DownloadTaskReport& report);

 signals:
  void finish(InstallService::Status status, QString errorCode);
  void progress(InstallService::ServiceInfo info);
  void progress2(InstallService::ServiceInfo info);

 public slots:
  virtual void Init(const InstallServiceParams& params);
  // Starts the one-second stage timer; overrides call it.
  virtual void Start();
  // Stops and releases the timer; overrides call it first.
  virtual void Stop();
  virtual QString GetErrorCode();
  // The periodic downloading report; the base ignores it.
  virtual void ReportDownloading(Nerith::Launcher::DownloadStatus status);
  virtual void onTimer();
  // "a-b-c" of the absolute values; also becomes the last error code.
  virtual QString MakeErrorCode(int a, int b, int c);
  // The one way a stage ends: the first of success, failed or cancelled is
  // latched and emitted; later results are refused; other values are
  // emitted without latching.
  virtual void onResult(InstallService::Status status, const QString& errorCode);

 protected:
  bool IsTimerActive() const { return timer && timer->isActive(); }
  // The progress figures as they stand, under `tag`.
  ServiceInfo CurrentInfo(qint32 tag) const;

  InstallServiceParams params;
  double percent = 0.0;
  std::shared_ptr<QTimer> timer;
  qint64 downloadSpeed = 0;
  qint64 writeSpeed = 0;
  QString errorCode;
  QString gameSlug;
  // The game's data center, taken with its id.
  DataCenter* dataCenter = nullptr;
  std::string logPrefix;
  quint64 prevReadBytes = 0;
  quint64 prevWriteBytes = 0;
  qint64 processedBytes = 0;
  qint64 totalBytes = 0;
  bool finished = false;
  int status = 0;
};

Q_DECLARE_METATYPE(InstallService::ServiceInfo)
Q_DECLARE_METATYPE(InstallServiceParams)
