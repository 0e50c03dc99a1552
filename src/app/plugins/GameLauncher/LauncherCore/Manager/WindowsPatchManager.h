#pragma once
// Installs the Windows 7 updates KB2921916 and KB3033929 on systems whose
// crypt32 or wintrust library is too old: lists the installed hot-fixes with
// "wmic", downloads the configured patch archive (MD5 checked), unpacks it,
// checks the unpacked files against their list and runs "wusa" on each
// missing package, one after the other. Only packages the list names with
// their MD5, and that match it, are started; a cached patch that fails this
// is removed and fetched again. Every package's outcome counts: one failure
// fails the run. Every stage is reported as telemetry; the outcome reaches
// the host as a "showPopup" message.
// Everything runs on the thread that owns the object; only the file check
// runs on the worker pool.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagingFolder.h"

#include "LauncherExport.h"
#include "NRQComm/TaskInfo.h"

class CheckPkgManifestWorker;
class DownloadController;
class Process7zWorker;

class NR_LAUNCHER_EXPORT WindowsPatchManager : public QObject {
  Q_OBJECT

 public:
  enum ExitCode { kInstallSuccess = 3010, kAlreadyInstalled = 2359302 };
  // The patch archive's download: its bytes (its size is not known before)
  // and the time of its whole exchange.
  static constexpr qint64 kArchiveMaxBytes = qint64(8) << 20;
  static constexpr int kArchiveMaxMs = 5 * 60 * 1000;

  explicit WindowsPatchManager(QObject* parent = nullptr);
  ~WindowsPatchManager() override;

  void Start();
  // The checks of Start; when they pass, starts the hot-fix query.
  bool IsNeedInstall();
  // Runs "shutdown -r -t 2" to its end, then ends the application's event
  // loop with 0.
  static void Reboot();

  // True for a version text older than 6.1.x.18741 (empty, fewer than four
  // parts, or a smaller number); the third part is not looked at.
  static bool IsDllVersionOutdated(const QString& version);

 signals:
  void showPopup(QString message);

 private slots:
  void onDownloadMd5Start(int nGroupId);
  void onDownloadFinish(int nGroupId);
  void onDownloadError(TaskInfo info);
  void onUnzipFinish(int exitCode);
  void onUnzipError(int error, QString msg);
  void onCheckMd5Finished();
  void onCheckMd5Error(int error, QString msg);
  void onInstallProcessFinished(int exitCode, QProcess::ExitStatus status);
  void onInstallProcessOutput();
  void onInstallProcessError();
  void onGetPatchListFinished(int exitCode);

 protected:
  void startGetPatchList();
  // False when there is no cache folder to work in.
  bool PreparePatchDownload();
  // The application cache folder (FilesystemManager); empty before it is set up.
  virtual QString CacheFolder() const;
  void startDownload();
  void startUnzip();
  void startCheckMd5();
  void startInstall();
  void installWindowsPatch(const QString& path);
  // One package's installer ended with `code` (-1: it did not run to its end).
  void packageEnded(const QString& path, int code);
  // The packages to start, each named by the patch list with its MD5; false
  // when one is not (the list is missing, unreadable or leaves it out).
  bool QueueListed() const;
  // The patch cannot be trusted: it goes; one kept from an earlier run is
  // fetched again.
  void dropPatch();
  // Moves what 7-Zip wrote into the patch folder.
  bool moveUnpacked(std::string& why);
  bool IsSystemDllOutdated();
  void forgetDownload();

  int downloadGroupId = -1;
  int installExitCode = 0;
  QString patchUrl;
  QString patchMd5;
  QString zipPath;
  QString pkgManifestFileName;
  QString patchDir;
  QStringList installedHotfixes;
  QStringList installQueue;
  Process7zWorker* unzipWorker = nullptr;
  // The patch folder, and the folder 7-Zip unpacks into below it.
  nr::platform::RootedFolder patchRoot;
  nr::platform::StagingFolder unzipStaging;
  CheckPkgManifestWorker* checkWorker = nullptr;
  QProcess* installProcess = nullptr;
  QProcess* patchListProcess = nullptr;
  std::shared_ptr<DownloadController> downloader;
  bool md5Started = false;
  qint64 archiveMaxBytes = kArchiveMaxBytes;
  int archiveMaxMs = kArchiveMaxMs;
  // This run: the archive was downloaded (not kept from an earlier run);
  // the first failing package's code; a package asked for a restart.
  bool fetched = false;
  int failedCode = 0;
  bool failed = false;
  bool restartAsked = false;
  bool anyInstalled = false;
};
