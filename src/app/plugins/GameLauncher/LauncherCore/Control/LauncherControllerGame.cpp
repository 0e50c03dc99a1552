// Game launch, play status, uninstall, storage and the game folders.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"

#include "Common/AsyncTask.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Control/DownloadConfigParser.h"
#include "Control/InstallPkgController.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameEntries.h"
#include "DataService/DataService.h"
#include "Files/ChunkRecords.h"
#include "Files/ConfigIniKeys.h"
#include "Files/GameFolders.h"
#include "Files/GameNames.h"
#include "Files/OwnFolder.h"
#include "Files/OwnFolderRemoval.h"
#include "Files/OwnFolderSweep.h"
#include "Files/PackageFolder.h"
#include "JobCodes.h"
#include "JsonReader.h"
#include "Manager/BaseInstallPkgManager.h"
#include "Model/JsonMember.h"
#include "NRQComm/LattixChunk.h"
#include "NRQComm/PcInfo.h"
#include "NRQComm/ProcessOperator.h"
#include "Report/GameTelemetry.h"
#include "nrplatform/ChildProcess.h"
#include "nrplatform/ErrorText.h"

using Nerith::Common::Log::Outside;

namespace {

namespace GameFolders = Nerith::Launcher::GameFolders;
namespace GameFiles = Nerith::Launcher::GameFiles;
using Nerith::Base::AppConfigManager;

using namespace JobCode;
constexpr int kUninstallSuccess = 0;

std::atomic<int> g_uninstallKillWaitMs{400};

std::string ErrorCodeText(int code) { return JobCode::Text(code); }

DownloadConfigModel ParseArgument(const char* json) { return DownloadConfigParser::instance().Parse(QByteArray(json)); }

// {"gameSlug","status"} in the indented form.
std::string PlayStatusPayload(const QString& gameSlug, bool running) {
  const QJsonObject o{{QStringLiteral("gameSlug"), gameSlug},
                      {QStringLiteral("status"), running ? QStringLiteral("running") : QStringLiteral("stopped")}};
  return QJsonDocument(o).toJson().toStdString();
}

struct UninstallGameRequest {
  bool killProcess = false;
  std::string gameSlug;
  std::string path;  // read, never used: the data center's install path is removed
};

UninstallGameRequest ReadUninstallRequest(const char* json) {
  UninstallGameRequest r;
  if (!json) return r;
  const nlohmann::json o = Nerith::Launcher::ParseHostJson(json);
  if (!o.is_object()) return r;
  Nerith::Launcher::ReadJsonMember(o, "killProcess", r.killProcess);
  Nerith::Launcher::ReadJsonMember(o, "gameSlug", r.gameSlug);
  Nerith::Launcher::ReadJsonMember(o, "path", r.path);
  return r;
}

void PostOnlineCheck(const QString& gameSlug) {
  Nerith::Common::AsyncTask::PostMainTask(
      [gameSlug] { Nerith::Launcher::DataService::instance()->CheckOnlineAndNotify(QStringList{gameSlug}); });
}

// The game's records back to "not installed".
void PostReset(const QString& gameSlug) {
  Nerith::Common::AsyncTask::PostMainTask([gameSlug] {
    LauncherController::instance().GetInstallPkgController(gameSlug)->DeleteChunkDatabase();
    DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
    dc->GetChunkGameVersion() = Nerith::Launcher::ChunkGameVersionModel();
    dc->GetPreDownloadChunkGameVersion() = Nerith::Launcher::ChunkGameVersionModel();
    dc->UpdateInstallPath(QString());
    dc->SetDownloading(false);
    dc->SetInstallPath(QString());
    dc->SetInstallingVersion(QString());
    if (!AppConfigManager::model().App.Standalone) {
      NR_LOG_INFO << " " << Outside(gameSlug.toStdString()) << " not standalone, delete desktop shortcut";
      dc->DeleteDesktopShortcut();
    }
  });
}

// A chunk switch a kill cut off in the folder ends (completed or undone) by
// the engine, as its next task would end it: its files are then the game's
// by the engine's list, or back in its staging folder.
void EndCutOffChunkSwitch(const QString& gameSlug, const QString& folder, const GameFiles::RootedFolder& root) {
  if (!GameFiles::ChunkSwitchUnderWay(root)) return;
  QString words;
  const int code = LattixChunkTask::EndCutOffSwitch(folder, folder + QStringLiteral("/staging"),
                                                    folder + QStringLiteral("/chunk"), &words);
  if (code)
    NR_LOG_WARN << " [" << Outside(gameSlug.toStdString()) << "] a chunk switch cut off in '" << folder.toStdString()
                << "' could not be ended (" << code << "): " << Outside(words.toStdString());
  else
    NR_LOG_INFO << " [" << Outside(gameSlug.toStdString()) << "] a chunk switch cut off in '" << folder.toStdString()
                << "' was ended";
}

}  // namespace

// ---- launch and play status ----

std::string LauncherController::LaunchGame(const char* json) {
  if (!json) return MakeLaunchGameResult(std::string(), false, kLaunchNoGame);
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return MakeLaunchGameResult(std::string(), false, kLaunchNoGame);
  const std::string gameSlug = model.gameSlug.toStdString();
  ReportStartGameStart(gameSlug);
  NotifyGamePlayStatus(gameSlug);

  // Never under a job that writes the game's files (an install, update,
  // repair or plug-in job, or the uninstall); a pre-download leaves them
  // as they are.
  if (JobWritesTheGame(model.gameSlug)) {
    NR_LOG_WARN << " [" << Outside(gameSlug) << "] a job of the game runs, start refused";
    return MakeLaunchGameResult(gameSlug, false, kLaunchJobRunning);
  }

  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  // Nothing is written in, or started from, a folder another user may
  // change.
  const std::string owner =
      GameFolders::PathTextRefusal(dc->GetInstallDir()).empty() ? GameFolders::OwnerRefusal(dc->GetInstallDir()) : "";
  if (!owner.empty()) {
    NR_LOG_ERROR << " [" << Outside(gameSlug) << "] start refused: " << owner;
    return MakeLaunchGameResult(gameSlug, false, kRefusedOtherUsersFolder);
  }
  // A switch a kill cut off in the game's folder ends first: the game never
  // starts on files of two versions.
  if (!PackageFolder::SettleSwitch(dc->GetInstallDir()) ||
      GameFiles::ChunkSwitchUnderWay(GameFiles::Open(dc->GetInstallDir()))) {
    NR_LOG_ERROR << " [" << Outside(gameSlug) << "] the game's folder is between two versions, start refused";
    return MakeLaunchGameResult(gameSlug, false, kLaunchNotWhole);
  }
  const QString built = dc->GetInstallDir() + QLatin1Char('/') + dc->GetGameExeName();
  // Only a real file of the install folder, reached without a link.
  const QString path = GameFolders::PathInside(dc->GetInstallDir(), dc->GetGameExeName());
  if (path.isEmpty() || !GameFolders::ReachedWithoutLinks(dc->GetInstallDir(), path) ||
      !GameFolders::IsRealFile(path)) {
    NR_LOG_ERROR << "start game failed, exe is not exist, path:" << built.toStdString();
    return MakeLaunchGameResult(gameSlug, false, kLaunchNoExe);
  }
  // The program and the folders it lies in, too.
  if (const std::string refusal = GameFolders::OwnerRefusal(path); !refusal.empty()) {
    NR_LOG_ERROR << " [" << Outside(gameSlug) << "] start refused: " << refusal;
    return MakeLaunchGameResult(gameSlug, false, kRefusedOtherUsersFolder);
  }

  // The store edition hands the game the launcher's own command line and
  // quits once the game is started.
  const bool storeEdition = AppConfigManager::isEpic() && AppConfigManager::model().Epic.EnablePay;
  const QStringList arguments = storeEdition ? QCoreApplication::arguments() : QStringList();
  // Windows starts any ".exe"; here a program the download engines wrote
  // has no execute bit.
  if (!GameFolders::MakeExecutable(dc->GetInstallDir(), dc->GetGameExeName()))
    NR_LOG_ERROR << "start game: cannot make it executable, path:" << path.toStdString();
  std::vector<std::string> args;
  for (const QString& a : arguments) args.push_back(a.toStdString());
  int error = 0;
  if (nr::platform::startDetached(QFile::encodeName(path).toStdString(), args,
                                  QFile::encodeName(QFileInfo(path).absolutePath()).toStdString(), &error) == 0) {
    // A start the system refused is the host's to hear, with the reason.
    std::string reason = nr::platform::systemErrorText(uint32_t(error));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    NR_LOG_ERROR << "start game failed:" << Outside(gameSlug) << ", path:" << path.toStdString() << ", error " << error
                 << ": " << (reason.empty() ? std::string("unknown") : reason);
    return MakeLaunchGameResult(gameSlug, false, kLaunchStartFailed);
  }
  dc->UpdateLastPlayTime();
  if (storeEdition) QCoreApplication::exit(0);
  return MakeLaunchGameResult(gameSlug, true, kLaunchSuccess);
}

bool LauncherController::JobWritesTheGame(const QString& gameSlug) {
  if (uninstalling.contains(gameSlug)) return true;
  if (GameJobState(gameSlug) == GameJob::kNone) return false;
  bool preDownloadRuns = false;
  for (const auto& controller : {installControllers.value(gameSlug), pluginInstallControllers.value(gameSlug)}) {
    const InstallPkgContext* context = controller ? controller->GetContext(gameSlug) : nullptr;
    const BaseInstallPkgManager* manager = context ? context->GetManager() : nullptr;
    if (!manager || !manager->IsRunning()) continue;
    const int type = context->GetPackageType();
    if (type != InstallPkgParams::kPackagePreDownloadManager && type != InstallPkgParams::kChunkPreDownloadManager)
      return true;
    preDownloadRuns = true;
  }
  // A job runs: only a pre-download's leaves the game's files alone.
  return !preDownloadRuns;
}

std::string LauncherController::MakeLaunchGameResult(const std::string& gameSlug, bool ok, int code) {
  const std::string errorCode = ErrorCodeText(code);
  if (!gameSlug.empty()) ReportStartGameEnd(gameSlug, LaunchGameReport{ok, errorCode});
  const nlohmann::json result = {{"gameSlug", gameSlug}, {"result", ok ? "success" : "fail"}, {"errorCode", errorCode}};
  return Nerith::Common::Json::Safe(result).sdump();
}

void LauncherController::StopGame(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return;
  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  const QString exeName = dc->GetGameExeName();
  if (exeName.isEmpty()) return;
  const QList<int> pids = GameFolders::GameProcesses(exeName, dc->GetInstallDir());
  const QString slug = model.gameSlug;
  if (pids.isEmpty()) {
    SendEvent("updateGamePlayStatus", PlayStatusPayload(slug, false));
    return;
  }
  // Ending a game can take seconds (taskkill, the wait for its end): never
  // on the host's thread.
  Nerith::Common::AsyncTask::PostBackgroundTask([slug, pids] {
    const bool running = ProcessOperator::killProcessById(pids) != 0;
    Nerith::Common::AsyncTask::PostMainTask([slug, running] {
      LauncherController::instance().SendEvent("updateGamePlayStatus", PlayStatusPayload(slug, running));
    });
  });
}

void LauncherController::NotifyGamePlayStatus(const std::string& gameSlug) {
  NotifyGamePlayStatus(QString::fromStdString(gameSlug), ProcessOperator::ListProcesses());
}

void LauncherController::NotifyGamePlayStatus(const QString& gameSlug,
                                              const QList<ProcessOperator::Process>& processes) {
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  const QString exeName = dc->GetGameExeName();
  if (exeName.isEmpty()) return;
  const bool running = !GameFolders::GameProcesses(exeName, dc->GetInstallDir(), processes).isEmpty();
  StoreGamePlayStatus(gameSlug, running);
  SendEvent("updateGamePlayStatus", PlayStatusPayload(gameSlug, running));
}

void LauncherController::CheckGamesPlayStatus() {
  // One read of the process list serves every game of the tick.
  const QList<ProcessOperator::Process> processes = ProcessOperator::ListProcesses();
  for (const QString& gameSlug : Nerith::Launcher::DataService::instance()->GetGameSlugList())
    NotifyGamePlayStatus(gameSlug, processes);
}

QTimer* LauncherController::GetPlayStatusTimer() {
  if (!playStatusTimer) {
    playStatusTimer = new QTimer(this);
    playStatusTimer->setInterval(5000);
    connect(playStatusTimer, &QTimer::timeout, this, &LauncherController::CheckGamesPlayStatus);
  }
  return playStatusTimer;
}

// ---- uninstall ----

std::string LauncherController::UninstallGame(const char* json) {
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const UninstallGameRequest request = ReadUninstallRequest(json);
  const std::string& gameSlug = request.gameSlug;
  std::string result = "fail";
  int code = kUninstallFailed;
  const QString slug = QString::fromStdString(gameSlug);
  bool mine = false;  // this call marked the game as being uninstalled
  // One pass; each early end leaves it with the answer set.
  do {
    if (gameSlug.empty()) {
      code = kUninstallNoGame;
      break;
    }
    // One uninstall of a game at a time: a second one, from inside the
    // first one's wait, does nothing.
    if (uninstalling.contains(slug)) {
      NR_LOG_WARN << " [" << Outside(gameSlug) << "] the game's uninstall runs already";
      result = "in progress";
      code = kUninstallInProgress;
      break;
    }
    uninstalling.insert(slug);
    mine = true;
    DataCenter* dc = DataCenter::GetDataCenterByGame(slug);
    // What is removed is fixed now: the folder of the record as it is, and
    // only the job stopping now is waited for. Requests that come during
    // the wait are held until this call has answered.
    const QString folder = QDir::cleanPath(dc->GetPersistentInstallPath());
    // Nothing is removed under a job that still writes there; a job that
    // is stopping is waited for.
    if (!WaitForStoppingJob(slug)) {
      NR_LOG_WARN << " [" << Outside(gameSlug) << "] a job of the game runs, uninstall refused";
      code = kUninstallJobRunning;
      break;
    }
    if (folder.isEmpty()) {
      code = kUninstallNoPath;
      break;
    }
    const QFileInfo info(folder);
    const bool exists = info.exists() || info.isSymLink();

    // Never a drive, the home folder, a known folder or the launcher's own
    // folder, whatever the record says; the records stay as they are.
    if (exists) {
      const std::string refusal = GameFolders::RemovalRefusal(folder);
      if (!refusal.empty()) {
        NR_LOG_ERROR << " " << Outside(gameSlug) << " refuse to remove '" << folder.toStdString() << "': " << refusal;
        PostOnlineCheck(slug);
        break;
      }
    }

    // The game running from its folder blocks the removal unless it may be
    // ended; only its own processes are ended, within a short wait.
    const QString exeName = dc->GetGameExeName();
    if (!GameFolders::GameProcesses(exeName, folder).isEmpty()) {
      bool ended = false;
      if (request.killProcess) {
        NR_LOG_INFO << " " << Outside(gameSlug) << " kill process begin:";
        QElapsedTimer clock;
        clock.start();
        const int budget = g_uninstallKillWaitMs.load();
        int calls = 0;
        // No further attempt once the wait is spent: each would start taskkill
        // only to give it no time.
        while (calls < 3 && !ended && (calls == 0 || clock.elapsed() < budget)) {
          ++calls;
          const int left = int(std::max<qint64>(1, budget - clock.elapsed()));
          ended = ProcessOperator::killProcessById(GameFolders::GameProcesses(exeName, folder), left) == 0;
        }
        NR_LOG_INFO << " " << Outside(gameSlug) << " kill process end, result: " << (ended ? "success" : "failed") << " by "
                    << calls << " times";
        if (ended) QThread::msleep(100);
      }
      if (!ended) {
        result = "running";
        code = kUninstallRunning;
        break;
      }
    }

    // A link (or anything but a folder) in the folder's place is never
    // followed. One that leads nowhere leaves no game behind: the game is
    // reset, the link stays.
    if (exists && !GameFolders::IsRealFolder(folder)) {
      if (info.isSymLink() && !info.exists()) {
        NR_LOG_WARN << " " << Outside(gameSlug) << " '" << folder.toStdString()
                    << "' is a link that leads nowhere, left alone; the game is no longer installed";
        result = "success";
        code = kUninstallNoFolder;
        PostReset(slug);
      } else {
        NR_LOG_ERROR << " " << Outside(gameSlug) << " refuse to remove '" << folder.toStdString()
                     << "': not a folder of its own (a link or a file)";
      }
      PostOnlineCheck(slug);
      break;
    }

    // No job, of this process or another, works in the folder while its
    // files go: the root's lock is held alone until the end, or nothing is
    // touched.
    OwnFolder::Failure failure;
    const std::shared_ptr<OwnFolder> alone = exists ? OwnFolder::TakeAlone(folder, &failure) : nullptr;
    if (exists && !alone) {
      if (failure.jobWorks) {
        NR_LOG_WARN << " [" << Outside(gameSlug) << "] a job of the game runs, uninstall refused";
        code = kUninstallJobRunning;
      }
      break;
    }

    if (alone) {
      // What a kill left: a cut-off switch ends first (its files are then
      // the game's, recorded), the temporaries of killed writes go.
      if (alone->Own().isOpen()) PackageFolder::ResumeSwitchIn(alone->Target(), alone->Own());
      EndCutOffChunkSwitch(slug, folder, alone->Target());
      OwnFolderSweep::SweepRootTemporaries(alone->Target());
    }

    // A folder the launcher made for this game alone, and still the one it
    // made, goes whole; any other loses only what the game's own runs
    // wrote, and never what another game recorded there lists.
    const QString owner = DataCenter::InstallFolderOwner(folder, slug);
    const bool ours = exists && dc->IsInstallFolderOurs();
    const bool whole = ours && owner.isEmpty();
    // The game stops counting as installed before any of its files goes:
    // its version first, durably. Cut off anywhere after, the folder is
    // one the next start offers to install into, never a game to play.
    if (exists && owner.isEmpty() && !GameFiles::RemoveGameVersion(alone->Target())) {
      NR_LOG_ERROR << " " << Outside(gameSlug) << " cannot take the version out of the config.ini of '"
                   << folder.toStdString() << "': nothing is removed";
      PostOnlineCheck(slug);
      break;
    }
    if (exists && !whole) {
      NR_LOG_INFO << " " << Outside(gameSlug) << " remove the game's entries of '" << folder.toStdString() << "' begin";
      GameFiles::RootedFolder& root = alone->Target();
      QStringList entries = GameFiles::GameEntries(dc, *alone);
      if (!owner.isEmpty()) {
        DataCenter* other = DataCenter::GetDataCenterByGame(owner);
        const QString theirs = QDir::cleanPath(other->GetPersistentInstallPath());
        for (const QString& entry : GameFiles::KeptGameEntries(other, GameFiles::Open(theirs)))
          entries.removeAll(GameFolders::RelativeName(folder, theirs + QLatin1Char('/') + entry));
        NR_LOG_WARN << " " << Outside(gameSlug) << " '" << folder.toStdString() << "' is shared with the game "
                    << owner.toStdString() << ": its files stay";
      }
      const bool iniGone = owner.isEmpty() ? GameFiles::RemoveLauncherIniKeys(root) : false;
      GameFolders::RemoveEntriesAndEmptyFolders(folder, entries, true);
      // The own folder after everything else, its mark last; of a folder
      // shared with another game only what killed jobs left empty there.
      GameFiles::RemoveOwnFolder(*alone, owner.isEmpty());
      const QStringList stayed = GameFolders::RemoveEntriesAndEmptyFolders(folder, QStringList(), !ours);
      if (stayed.isEmpty() && iniGone) {
        result = "success";
        code = kUninstallSuccess;
      } else {
        NR_LOG_WARN << " " << Outside(gameSlug) << " kept in '" << folder.toStdString() << "' (" << stayed.size()
                    << " entries, not the game's): " << stayed.mid(0, 20).join(QStringLiteral(", ")).toStdString();
      }
      NR_LOG_INFO << " " << Outside(gameSlug) << " remove '" << folder.toStdString() << "' end, status: " << result;
      // The game's own files are gone: its records go too.
      PostReset(slug);
      PostOnlineCheck(slug);
      break;
    }

    bool gameGone = true;
    if (exists) {
      NR_LOG_INFO << " " << Outside(gameSlug) << " remove '" << folder.toStdString() << "' begin";
      // The own folder first, its mark last; the user's links stay, with
      // the folders that hold them.
      GameFiles::RemoveOwnFolder(*alone, true);
      QStringList links;
      if (GameFolders::RemoveTree(folder, &links) || (links.isEmpty() && GameFolders::RemoveTree(folder, &links))) {
        result = "success";
        code = kUninstallSuccess;
        NR_LOG_INFO << " " << Outside(gameSlug) << " remove '" << folder.toStdString() << "' end, status: " << result;
      } else {
        gameGone = !links.isEmpty();
        if (gameGone)
          NR_LOG_WARN << " " << Outside(gameSlug) << " kept in '" << folder.toStdString() << "' (" << links.size()
                      << " links, the user's): " << links.mid(0, 20).join(QStringLiteral(", ")).toStdString();
        NR_LOG_ERROR << " " << Outside(gameSlug) << " remove '" << folder.toStdString() << "' end, status: " << result;
      }
    } else {
      result = "success";
      code = kUninstallNoFolder;
    }
    // A game whose files stay keeps its records.
    if (gameGone) PostReset(slug);
    PostOnlineCheck(slug);
  } while (false);

  // The requests held meanwhile run after the posted reset.
  if (mine) {
    uninstalling.remove(slug);
    RunHeldRequests(slug);
  }
  const nlohmann::json answer = {{"gameSlug", gameSlug}, {"result", result}, {"errorCode", ErrorCodeText(code)}};
  const std::string text = Nerith::Common::Json::Safe(answer).sdump();
  NR_LOG_INFO << " " << Outside(gameSlug) << " resp: " << text;
  return text;
}

void LauncherController::SetUninstallKillWaitMsForTest(int ms) { g_uninstallKillWaitMs = ms; }

// ---- cache and storage ----

bool LauncherController::ClearResource(const char* json) {
  if (!json) return true;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return true;
  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  const QString exeName = dc->GetGameExeName();
  if (exeName.isEmpty()) return true;
  if (!GameFolders::GameProcesses(exeName, dc->GetInstallDir()).isEmpty()) return false;
  const QString cacheDir = dc->GetGameCacheDir();
  if (cacheDir.isEmpty() || !DataCenter::DirectoryHasEntries(cacheDir.toStdString())) return true;
  // Only a folder of the game's own, below its install folder.
  if (!GameFolders::IsStrictlyBelow(cacheDir, dc->GetInstallDir()) || !GameFolders::RemovalRefusal(cacheDir).empty()) {
    NR_LOG_ERROR << " " << Outside(model.gameSlug.toStdString()) << " refuse to clear '" << cacheDir.toStdString()
                 << "': not a folder below the install folder";
    return false;
  }
  // Through the install folder: nothing on the way may be a link.
  const QString name = GameFolders::RelativeName(dc->GetInstallDir(), cacheDir);
  // Never the platform's own folder, where jobs work.
  if (PackageFolder::IsOwnName(GameFiles::Encoded(name))) {
    NR_LOG_ERROR << " " << Outside(model.gameSlug.toStdString()) << " refuse to clear '" << cacheDir.toStdString()
                 << "': the platform's own folder";
    return false;
  }
  GameFiles::RootedFolder root = GameFiles::Open(dc->GetInstallDir());
  if (name.isEmpty() || !root.isOpen()) return false;
  const bool removed = GameFolders::RemoveTreeBelow(root, name);
  root.makeFolders(GameFiles::Encoded(name));
  return removed;
}

std::string LauncherController::GetStorageInfo(const char* json) {
  if (!json) return R"({"available":"0","total":"0"})";
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return R"({"available":"0","total":"0"})";
  qint64 available = 0, total = 0;
  const QString installDir = DataCenter::GetDataCenterByGame(model.gameSlug)->GetInstallDir();
  if (!installDir.isEmpty() && QFileInfo(installDir).isDir()) {
    // The drive of the folder that holds the game's folder; an unreadable
    // drive counts as 0.
    const QString parent = QFileInfo(QDir::cleanPath(installDir)).absolutePath();
    available = std::max<qint64>(0, PcInfo::GetDiskMemory(parent, true));
    total = std::max<qint64>(0, PcInfo::GetDiskMemory(parent, false));
  }
  const QJsonObject o{{QStringLiteral("available"), QString::number(available)},
                      {QStringLiteral("total"), QString::number(total)}};
  return QJsonDocument(o).toJson().toStdString();
}

// ---- folders ----

std::string LauncherController::GetGameCrashDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << Outside(gameSlug);
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetGameCrashDir().toStdString();
}

std::string LauncherController::GetGameLogsDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << Outside(gameSlug);
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetGameLogsDir().toStdString();
}

std::string LauncherController::GetGameRootDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << Outside(gameSlug);
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetPersistentInstallPath().toStdString();
}

std::string LauncherController::GetGameScreenshotDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << Outside(gameSlug);
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetGameScreenshotDir().toStdString();
}
