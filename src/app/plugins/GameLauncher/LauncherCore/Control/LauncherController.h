#pragma once
// The one object behind the launcher library's exported functions. It owns
// the host callback through which every asynchronous answer reaches the host,
// relays the notifications of the data service and of the install jobs to it
// as named events with JSON payloads, initialises the chunk engine once,
// starts and stops the launcher-wide services and adds the launcher's share
// to every telemetry report ("uploadContent").
//
// Everything runs on the host's main thread (the thread of the first call),
// except getProviderData, which the report service calls on whichever thread
// sends a report.
#include <QHash>
#include <QMap>
#include <QSet>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/DataUploadReport.h"
#include "LauncherExport.h"
#include "Model/InstallPkgParams.h"
#include "NRQComm/ProcessOperator.h"

class DownloadConfigModel;
class InstallPkgController;
class QTimer;
class WindowsPatchManager;

namespace Nerith {
namespace Launcher {
class InstallControlLink;
}
}  // namespace Nerith

// The host callback: event name, then the UTF-8 JSON payload. Both texts
// belong to the controller and live only during the call.
using LauncherCallback = std::function<void(const char* event, const char* json)>;

class NR_LAUNCHER_EXPORT LauncherController : public QObject, public Nerith::Base::DataUploadReport::DataProvider {
  Q_OBJECT
 public:
  // Made on the first call (of any export, or of the data service), kept
  // until process exit.
  static LauncherController& instance();
  ~LauncherController() override;

  LauncherController(const LauncherController&) = delete;
  LauncherController& operator=(const LauncherController&) = delete;

  // ---- start, stop, callback ----
  // Settings listener, launcher manager, play-status timer, AB tests, the
  // Windows patch; always true.
  bool initlize();
  // Stops the play-status timer, the launcher manager and the settings
  // listener; the callback, the job tables and the chunk engine stay.
  void uninitialize();
  // Replaces the callback for all later events; an empty function turns
  // events off.
  void SetLauncherCallback(LauncherCallback callback);
  // Creates the Windows patch manager once and starts it.
  void StartWindowsPatch();

  // ---- downloads and repairs ----
  void StartDownload(const char* json);
  void PauseDownload(const char* json);
  void ResumeDownload(const char* json);
  void RepairGame(const char* json);
  void RepairPlugin(const char* json);
  // Refreshes the game's online information; the answers come as
  // "updateGameInfo" and "checkGameUpdate".
  void CheckGameUpdate(const std::string& gameSlug);
  // {"cookie","aid"}; null does nothing.
  void SendBetaLoginCredential(const char* json);
  // The game's install controller (or the one of its plug-ins), made on
  // first use with its status signal connected, and kept.
  QSharedPointer<InstallPkgController> GetInstallPkgController(const QString& gameSlug);
  QSharedPointer<InstallPkgController> GetPluginInstallPkgController(const QString& gameSlug);
  // A download request refused before anything was written answers
  // "failed" with a JobCode::kRefused* code; kRefusedNoJob: a resume that
  // finds no job to go on with, neither since the start nor in the
  // install record.
  // The check run on every job status before it is sent to the host.
  void ProcessDownloadStatusIfNeeded(const Nerith::Launcher::DownloadStatus& status);

  // ---- launch and play status ----
  // {"gameSlug","result","errorCode"}; kLaunchJobRunning (20004) while a
  // job that writes the game's files, or its uninstall, runs.
  std::string LaunchGame(const char* json);
  // Ends the game's own processes off the host's thread; the play-status
  // event follows once the outcome is known.
  void StopGame(const char* json);
  void NotifyGamePlayStatus(const std::string& gameSlug);
  // The same for a process list read once for many games.
  void NotifyGamePlayStatus(const QString& gameSlug, const QList<ProcessOperator::Process>& processes);
  void CheckGamesPlayStatus();
  QTimer* GetPlayStatusTimer();
  std::string MakeLaunchGameResult(const std::string& gameSlug, bool ok, int code);
  // The game's state at its last check. gamePlayStatus is written only
  // through this: reports on other threads read it under the same lock.
  void StoreGamePlayStatus(const QString& gameSlug, bool running);

  // ---- uninstall, storage, folders ----
  // How long UninstallGame may wait, in all, for the game's processes to be
  // ended (400 ms; tests that need a real kill to go through on a busy
  // machine set more).
  static void SetUninstallKillWaitMsForTest(int ms);
  // {"gameSlug","result","errorCode"}
  std::string UninstallGame(const char* json);
  bool ClearResource(const char* json);
  // {"available","total"}
  std::string GetStorageInfo(const char* json);
  std::string GetGameCrashDir(const std::string& gameSlug);
  std::string GetGameLogsDir(const std::string& gameSlug);
  std::string GetGameRootDir(const std::string& gameSlug);
  std::string GetGameScreenshotDir(const std::string& gameSlug);

  // ---- queries and small commands ----
  // Answered as the event "getGameInstallInfo".
  void GetGameInstallInfo(const char* json);
  std::string GetLocalGameInfo(const char* json);
  std::string GetNativeInstalledGameSlug();
  void CreateDesktopShortcut(const char* json);
  void ExecuteAction(const std::string& json);
  // {"games":[{"gameSlug","gameId","gameExeName"}]}
  void SetGameIdMap(const char* json);
  void UpdateDeeplinkParams(const std::string& gameSlug, const std::string& params);
  // Does nothing (the call only makes the controller).
  void UpdateGameConfig(const char* json);
  void UpdateLinkGameInfo(const std::string& json);
  // The GetLocalGameInfo requests held back while the beta login credential
  // was missing, asked again in order.
  void RunAllDelayedGetLocalGames();

  // ---- reports ----
  // "running_game", "now_game", "v2_already_game", the per-game maps and
  // "deviceInfo"; callable from any thread.
  nlohmann::json getProviderData() override;
  // The same, one shared object while nothing in it changed.
  std::shared_ptr<const nlohmann::json> sharedProviderData() override;
  // The chunk engine's configuration text (indented JSON).
  QString BuildLattixConfig();

  // The data service's way to the game install controllers of this table.
  Nerith::Launcher::InstallControlLink& InstallLink();

 public slots:
  void onUpdateLocalGameStatus(const std::string& status);
  void onUpdateGameInstallInfo(const std::string& status);
  void onUpdateCheckGameUpdateInfo(const std::string& status);
  void onResumeDownloadBecauseOf403(const QString& gameSlug);
  void onUpdateDownloadStatus(const Nerith::Launcher::DownloadStatus& status);
  void onUpdatePluginDownloadStatus(const Nerith::Launcher::DownloadStatus& status);
  void onWin7PatchShowPopup(const QString& message);

 private:
  LauncherController();

  // Calls a copy of the callback, so that the callback may replace itself;
  // dropped while none is set.
  void SendEvent(const char* event, const std::string& payload);
  // The status as compact JSON, keys sorted; "" when it cannot be written.
  static std::string StatusPayload(const Nerith::Launcher::DownloadStatus& status);
  std::string GetLocalGameInfoInner(const std::string& json);
  // The one job check of every request that starts, changes or removes
  // what a game's job works on.
  enum class GameJob { kNone, kRunning, kStopping };
  static GameJob GameJobState(const QString& gameSlug);
  bool HeldOrRefusedWhileJobRuns(const QString& gameSlug, bool plugin, const char* operation, const char* json,
                                 void (LauncherController::*request)(const char*));
  // A job that would write the game's files while its program runs from
  // `folder` is refused with a status event; a pre-download never is.
  bool RefusedWhileGameRuns(const QString& gameSlug, bool plugin, bool preDownload, const QString& folder,
                            const char* operation);
  // The start of a job from the request's model (a start, or a resume that
  // goes on with the job of the install record).
  void StartJob(const DownloadConfigModel& model, const char* json, bool resume);
  // A resume that finds no job since the process started: the job the
  // record says was under way goes on, else the host hears there is none.
  void ResumeFromRecord(const DownloadConfigModel& model, const char* json);
  // Runs the requests held for the game's stopping job or its uninstall
  // (posted); nothing while the uninstall has not answered.
  void RunHeldRequests(const QString& gameSlug);
  // Waits, running the main loop, until the game's job that is stopping now
  // has ended (its final status); true when no job of the game runs then.
  bool WaitForStoppingJob(const QString& gameSlug);
  // A job of the game that writes its files runs, or its uninstall does:
  // any job but a pre-download.
  bool JobWritesTheGame(const QString& gameSlug);
  static constexpr int kStopWaitMs = 60000;
  void RefuseDownload(const QString& gameSlug, bool plugin, int code);
  // The folder a job of the game would work in may not be one (a link, a
  // file, another game's, a system folder): refused, nothing written. Every
  // job that works in a game's folder asks this first: a start, a resume,
  // a repair, a plug-in's repair.
  bool RefusedInstallPath(const QString& gameSlug, bool plugin, const QString& folder);

  // Main thread: takes the data centers' values into the snapshot that
  // reports on other threads read.
  void RefreshProviderSnapshot();
  // Queues one refresh for the main thread (at most one at a time).
  void PostProviderSnapshotRefresh();

  LauncherCallback launcherCallback;
  QHash<QString, QSharedPointer<InstallPkgController>> installControllers;
  QHash<QString, QSharedPointer<InstallPkgController>> pluginInstallControllers;
  std::vector<std::string> delayedLocalInfoRequests;
  struct HeldRequest {
    void (LauncherController::*request)(const char*);
    std::string json;
  };
  QHash<QString, std::vector<HeldRequest>> heldRequests;
  // Games whose uninstall has not answered yet; their requests are held.
  QSet<QString> uninstalling;
  // Final job statuses seen per game: the end of the job a wait is for.
  QHash<QString, quint64> finalStatuses;
  QTimer* playStatusTimer = nullptr;
  QMap<QString, bool> gamePlayStatus;
  std::shared_ptr<WindowsPatchManager> windowsPatchManager;

  std::mutex m_playStatusMutex;  // gamePlayStatus
  std::mutex m_snapshotMutex;    // m_providerSnapshot, m_providerData, m_providerDataBasis
  std::shared_ptr<const nlohmann::json> m_providerSnapshot = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  // The snapshot with the running games, made from m_providerDataBasis.
  std::shared_ptr<const nlohmann::json> m_providerData;
  std::shared_ptr<const nlohmann::json> m_providerDataBasis;
  std::atomic<bool> m_snapshotRefreshPosted{false};
  // Main thread: the snapshot was taken in this turn of the event loop, so
  // the reports of one batch (a reply, a cycle's start) share it.
  bool m_snapshotOfThisTurn = false;
  std::unique_ptr<Nerith::Launcher::InstallControlLink> m_link;
};
