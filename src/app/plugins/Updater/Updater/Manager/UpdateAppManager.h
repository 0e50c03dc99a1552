#pragma once
// The update core: saves the installed launcher.exe, downloads the launcher
// package into the cache, unpacks it into the install folder, puts the new
// launcher.exe in place, reports every step and ends the event loop with
// the code that tells the application whether to restart launcher.exe.
// Failures, retry, the close confirmation and the rollback are here too.
// Everything runs on the UI thread; an elevated run is waited for without
// blocking it.
#include "NRQComm/Operators.h"
#include "NRQComm/TaskInfo.h"
#include "Manager/PackageFiles.h"
#include "Window/NRUpdaterWindow.h"
#include "nrplatform/ChildProcess.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagingFolder.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DownloadManager;
class Process7zWorker;

namespace Nerith {

// The event-loop exit code that asks for launcher.exe to be started again.
constexpr int RestartLauncherExitCode = 0xC000001;

enum class UpdatePhase { None = -1, Downloading = 0, Unzipping = 1, Finished = 2 };

class UpdateAppManager : public QObject {
  Q_OBJECT

 public:
  static constexpr int kDefaultReportIntervalMs = 60000;
  // Code of a failed replacement of launcher.exe (reported like an unpacking failure).
  static constexpr int kReplaceLauncherError = 2010;
  // Code of a failed backup of launcher.exe (reported like an unpacking failure).
  static constexpr int kBackupLauncherError = 2011;
  // Code of a package with a file the company's signature does not cover,
  // or of an older version than the installed one (reported like an
  // unpacking failure; nothing of it is put in place).
  static constexpr int kUnsignedProgramError = 2012;
  // Code of an update this user may not make (the installation is the
  // administrators') for which elevation was declined or failed: nothing
  // was changed.
  static constexpr int kElevationRefusedError = 2013;
  // Code of an update whose elevated run refused to work: the installation,
  // or the machine state recorded in it, is not the administrators' alone,
  // or the update names another folder. Nothing was changed.
  static constexpr int kElevatedRunRefusedError = 20207;
  // Exit code of an elevated run whose update asks for launcher.exe to be
  // started again: the run that started it does so, with its own rights.
  static constexpr int kElevatedRestartCode = 2;
  // Exit code of an elevated run whose silent update is in place.
  static constexpr int kElevatedUpdatedCode = 3;
  // The argument that hands an elevated run the package the user's run
  // downloaded.
  static constexpr const char* kPackageArgument = "--package=";
  // The flag an elevated run is started with.
  static constexpr const char* kElevatedFlag = "--elevated";

  static UpdateAppManager& getInstance();

  // Wiring and the update arguments; false when they are not usable.
  bool init();
  void startUpdate();
  void releaseResources();
  void refreshWindow();
  void exitAppDelayed(int code);
  // The code is asked for when the delay has run out.
  void exitAppDelayed(std::function<int()> code);
  void exitApp(int code);

  void startDownload();
  void stopDownload();
  void startUnzip();
  void onUpdateFinished();

  UpdatePhase phase() const { return m_phase; }
  // Started elevated by a run of a user who may not change the installation.
  bool elevatedRun() const { return m_elevatedRun; }
  int retryTimes() const { return m_retryTimes; }
  int lastFailCode() const { return m_lastFailCode; }
  // Created hidden on first use.
  NRUpdaterWindow* updaterWindow();
  NRUpdaterWindow* existingWindow() const { return m_window; }
  // Pace of the "downloading" report.
  void setReportInterval(int64_t ms) { m_reportInterval.SetInterval(ms); }

  // Runs every confirmation or tip dialog right after it is shown (a seam
  // for tests and tools; empty by default).
  std::function<void(QWidget* dialog)> dialogShown;
  // Runs at named moments of the update (a seam for tests and tools; empty
  // by default): "elevate" (the package is downloaded, the elevated run is
  // about to be started), "backup" (after launcher.exe was copied, before the copy is
  // checked), "copied" (an elevated run's copy of the package is made and
  // checked, before it is unpacked), "part" (the package's part file was opened for writing, before
  // a byte went to it), "download" (a download progress with data), "unzip"
  // (an unpack progress), "unzipped" (unpack ended, nothing put in place
  // yet), "swap" (after each entry of the package was put in place),
  // "launcher" (after the new launcher.exe was put in place) and "exit" (the
  // delayed exit, before its code is decided).
  std::function<void(const char* point)> reachedPoint;

 signals:
  // After each handled download progress notification.
  void downloadProgressed(int percent);
  // After an error page was shown.
  void errorShown(int failCode);

 public slots:
  void onDownloadProgress(qint64 bytesRead, qint64 totalBytes, int nGroupId);
  void onDownloadSpeed(qint64 speed, QString speedStr, QString timeStr, int nGroupId);
  void onDownloadFinish(int nGroupId);
  void onDownloadError(TaskInfo info);
  void onUnzipProgress(int percent);
  void onUnzipFinish(int exitCode);
  void onUnzipError(int error, QString msg);
  void onBtnCloseClicked();
  void onRetry();

 private:
  UpdateAppManager();

  bool backupLauncher();
  void removeLeftovers();
  void rollbackFile();
  void saveSilentFailedTimes(bool success);
  void showTipDialog(const QString& title, const QString& text);
  void reportUpdateStep(int step);
  void reportDownloading();
  // One event: its own members, with the common members unless `common` is false.
  void sendEvent(const char* event, nlohmann::json members, bool common = true);
  QString progressText(const char* labelKey, int percent) const;
  bool packageSignedByCompany(PackageFiles::Checked& checked);
  bool putPackageInPlace(const PackageFiles::Checked& checked);
  bool recordPackage(const PackageFiles::Checked& checked);
  void restoreRecord();
  void removeRollbackFolder();
  bool openInstallation();
  bool removeOwnFolder(const char* name, nr::platform::EntryInfo& made);
  bool makeOwnFolder(const char* name, unsigned mode, nr::platform::EntryInfo& made);
  void removeDownloadFolder();
  void reach(const char* point);
  bool rejectArguments(const QString& why);
  // Whether this user may not change the installation and the run is not
  // elevated: the update then runs elevated, in a process of its own.
  bool elevationNeeded() const;
  // Starts the elevated run; its end is handled on this thread.
  void runElevated();
  void onElevatedChildEnded();
  void onElevatedEnded(uint32_t code);
  // The elevated run refused to work: nothing was changed.
  void onElevatedRunRefused();
  // The elevated run's own copy of the user's download, checked before it
  // is unpacked.
  void takePackage();
  bool copyPackage(QString& copy);

  int m_groupId = -1;
  UpdatePhase m_phase = UpdatePhase::None;
  int64_t m_totalBytes = 1;
  int m_retryTimes = 0;
  int m_lastFailCode = 0;
  int m_percent = 0;
  DownloadManager* m_downloadManager = nullptr;
  Process7zWorker* m_unzipWorker = nullptr;
  QPointer<NRUpdaterWindow> m_window;
  IntervalOperator m_reportInterval{kDefaultReportIntervalMs};
  QString m_speedText;
  bool m_unzipErrorSeen = false;       // an error came for the running unpack
  bool m_backupVerified = false;       // the saved launcher.exe equals the installed one
  std::string m_savedDigest;           // SHA-256 of the saved launcher.exe
  // The installation, held open from the start of the update: all its file
  // work goes through it.
  nr::platform::RootedFolder m_install;
  // The folder 7-Zip unpacks into, made by the layer in the install folder.
  nr::platform::StagingFolder m_staging;
  nr::platform::RootedFolder m_rollback;  // the rollback folder, while this run has it
  // The identities of the updater's folders this run made (kind None when
  // it made none).
  nr::platform::EntryInfo m_rollbackMade, m_stagingMade;
  std::unique_ptr<PackageFiles::Placement> m_placement;  // what this update put in place
  QStringList m_recordBefore;          // the record of installed files before this update
  bool m_recordExisted = false;
  bool m_recordWritten = false;
  bool m_backupFailed = false;         // the update ended before its download
  bool m_released = false;
  bool m_elevatedRun = false;
  bool m_elevationRefused = false;     // the prompt was declined or failed
  bool m_elevating = false;            // the update runs elevated, in a process of its own
  QString m_elevatedPackage;           // its checked copy
  QString m_userPackage;               // the elevated run's package, as the user's run downloaded it
  nr::platform::EntryInfo m_packageMade;  // the package folder this run made
  // The elevated run while it works, and the watch that tells its end.
  std::unique_ptr<nr::platform::ChildProcess> m_elevatedChild;
  std::unique_ptr<nr::platform::ProcessWatch> m_elevatedWatch;
  bool m_elevatedSilent = false;       // the elevated run was started silent
};

}  // namespace Nerith
