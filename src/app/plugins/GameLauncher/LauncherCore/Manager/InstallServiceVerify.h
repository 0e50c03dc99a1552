#pragma once
// The check of a job's installed files, before and after the repair
// downloads: every file each package's list names is compared with its MD5
// on the worker pool, and every missing or different file is recorded.
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "Files/CheckPkgManifestWorker.h"
#include "LauncherExport.h"
#include "Manager/InstallService.h"
#include "Model/RepairFileInfo.h"

class NR_LAUNCHER_EXPORT InstallServiceVerify : public InstallService {
  Q_OBJECT

 public:
  InstallServiceVerify(QObject* parent, const QString& gameSlug);
  ~InstallServiceVerify() override;

  QList<RepairFileInfo> GetRepairFileInfos() const { return repairList; }
  // The packages whose files could not be checked at all (no list name, a
  // list that is not there or cannot be read, a line too long): such a
  // package fails the check; only a new download of it can mend it.
  QStringList GetUncheckedPackageIds() const { return uncheckedIds; }
  // More than one bad file in ten of those checked.
  bool IsRepairRatioHigh() const;

 public slots:
  void Start() override;
  void Stop() override;
  void onTimer() override;
  void onResult(InstallService::Status status, const QString& errorCode) override;

 private slots:
  void onCheckMd5Finished();
  void onCheckError(int error, QString msg);

 private:
  qint64 GetPackageCheckSize(const DownloadFileModel& pkg) const;
  CheckPkgManifestWorker* GetCheckWorker();
  void checkNext();
  void NotChecked(int code);
  void onCheckMd5FinishedInner(bool success, int code, const QString& msg);
  void UpdateProgress(qint64 done, qint64 total);
  bool IsPluginFile(const QString& path) const;
  void ReportCheck(bool start, bool success, int code);

  QList<DownloadFileModel> queue;
  DownloadFileModel current;
  QPointer<CheckPkgManifestWorker> worker;
  QList<RepairFileInfo> repairList;
  QStringList uncheckedIds;
  int uncheckedCode = 0;  // the code of the first package not checked
  qint32 filesChecked = 0;
  bool stopRequested = false;
  qint64 totalCheckBytes = 0;
  qint64 completedBytes = 0;
  QList<qint64> speedSamples;
};
