// Game launch, play status, uninstall, storage and the game folders.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/AppConfigManager.h"
#include "Common/AsyncTask.h"
#include "Common/Json.h"
#include "Common/Logger.h"
#include "Control/DownloadConfigParser.h"
#include "Control/GameFolders.h"
#include "Control/InstallPkgController.h"
#include "Manager/CheckPkgManifestWorker.h"
#include "Model/JsonReader.h"
#include "Control/LauncherController.h"
#include "DataService/DataService.h"
#include "Manager/DataCenter.h"
#include "Model/JsonMember.h"
#include "NRQComm/PcInfo.h"
#include "NRQComm/ProcessOperator.h"
#include "Report/GameTelemetry.h"
#include "nrplatform/ChildProcess.h"

namespace {

namespace GameFolders = Nerith::Launcher::GameFolders;
using Nerith::Base::AppConfigManager;

constexpr int kLaunchSuccess = 20000;
constexpr int kLaunchNoGame = 20001;
constexpr int kLaunchNoExe = 20003;

constexpr int kUninstallSuccess = 0;
constexpr int kUninstallRunning = 20101;
constexpr int kUninstallFailed = 20102;
constexpr int kUninstallNoFolder = 20103;
constexpr int kUninstallNoGame = 20104;
constexpr int kUninstallNoPath = 20105;
constexpr int kUninstallJobRunning = 20106;

// "<code>-0-0".
std::string ErrorCodeText(int code) { return std::to_string(code) + "-0-0"; }

DownloadConfigModel ParseArgument(const char* json) { return DownloadConfigParser::instance().Parse(QByteArray(json)); }

// {"gameSlug","status"} in the indented form.
std::string PlayStatusPayload(const QString& gameSlug, bool running) {
  const QJsonObject o{{QStringLiteral("gameSlug"), gameSlug},
                      {QStringLiteral("status"), running ? QStringLiteral("running") : QStringLiteral("stopped")}};
  return QJsonDocument(o).toJson().toStdString();
}

// The executable's path when its name keeps it inside the install folder
// (a relative name without ".."); "" otherwise.
QString ExecutableInside(const QString& installDir, const QString& exeName) {
  if (installDir.isEmpty() || exeName.isEmpty() || exeName.startsWith(QLatin1Char('/'))) return QString();
  if (exeName.split(QLatin1Char('/')).contains(QStringLiteral(".."))) return QString();
  const QString folder = QDir::cleanPath(installDir);
  const QString path = QDir::cleanPath(folder + QLatin1Char('/') + exeName);
  return path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/')) ? path : QString();
}

// The executable and every folder between it and the install folder are
// real entries (no link), so nothing outside the folder is run or changed.
bool ReachedWithoutLinks(const QString& installDir, const QString& path) {
  const QString folder = QDir::cleanPath(installDir);
  if (!GameFolders::IsRealFolder(folder)) return false;
  QString at = folder;
  for (const QString& part : path.mid(folder.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    at += QLatin1Char('/') + part;
    if (QFileInfo(at).isSymLink()) return false;
  }
  return true;
}

// Windows starts any ".exe"; here a program the download engines wrote has
// no execute bit. The owner gets it; false when it cannot be set.
bool MakeExecutable(const QString& path) {
  QFile file(path);
  const QFileDevice::Permissions now = file.permissions();
  if (now & QFileDevice::ExeOwner) return true;
  return file.setPermissions(now | QFileDevice::ExeOwner | QFileDevice::ExeUser);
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

// Removes the folder where its links lead (what the checks looked at),
// then a link left in its place.
bool RemoveGameFolder(const QString& folder) {
  const QString target = GameFolders::CanonicalFolder(folder);
  if (target.isEmpty() || !GameFolders::RemoveTree(target)) return false;
  return target == folder || GameFolders::RemoveTree(folder);
}

// What the game's installs wrote into a folder the launcher did not make:
// the files its package lists and its chunk state name, those lists and
// that state, the chunk engine's folders and the game's config.ini.
QStringList GameEntries(const QString& folder) {
  QStringList entries;
  const QDir dir(folder);
  for (const QString& list : dir.entryList({QStringLiteral("*pkg_manifest")}, QDir::Files | QDir::Hidden)) {
    const QString listPath = dir.filePath(list);
    QFile file(listPath);
    if (file.open(QIODevice::ReadOnly)) {
      while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        QString path, md5;
        if (!line.isEmpty() && CheckPkgManifestWorker::ParseLine(folder, line, &path, &md5, nullptr)) entries << path;
      }
    }
    entries << listPath;
  }
  const QString state = folder + QStringLiteral("/chunk/lattix-state.json");
  QFile stateFile(state);
  if (stateFile.size() < (qint64(1) << 30) && stateFile.open(QIODevice::ReadOnly)) {
    const nlohmann::json value = Nerith::Common::Json::parseBounded(stateFile.readAll().toStdString());
    const auto files = value.is_object() ? value.find("files") : value.end();
    if (value.is_object() && files != value.end() && files->is_object()) {
      for (auto it = files->begin(); it != files->end(); ++it) {
        const QString relative = QString::fromStdString(it.key());
        if (ModelJson::IsInsidePath(relative)) entries << folder + QLatin1Char('/') + relative;
      }
    }
  }
  entries << folder + QStringLiteral("/chunk") << folder + QStringLiteral("/staging")
          << folder + QStringLiteral("/config.ini");
  return entries;
}

// Another known game's install folder is this one, holds it or lies in it.
bool SharedWithAnotherGame(const QString& gameSlug, const QString& folder) {
  const QString mine = GameFolders::CanonicalFolder(folder);
  for (auto it = DataCenter::GameIdMap().cbegin(); it != DataCenter::GameIdMap().cend(); ++it) {
    if (it.key() == gameSlug) continue;
    const QString other = GameFolders::CanonicalFolder(DataCenter::GetDataCenterByGame(it.key())->GetInstallPath());
    if (other.isEmpty()) continue;
    if (other == mine || GameFolders::IsStrictlyBelow(other, mine) || GameFolders::IsStrictlyBelow(mine, other))
      return true;
  }
  return false;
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
      NR_LOG_INFO << " " << gameSlug.toStdString() << " not standalone, delete desktop shortcut";
      dc->DeleteDesktopShortcut();
    }
  });
}

}  // namespace

// ---- launch and play status ----

std::string LauncherController::LaunchGame(const char* json) {
  if (!json) return MakeLaunchGameResult(std::string(), false, kLaunchNoGame);
  NR_LOG_INFO << " " << json;
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return MakeLaunchGameResult(std::string(), false, kLaunchNoGame);
  const std::string gameSlug = model.gameSlug.toStdString();
  ReportStartGameStart(gameSlug);
  NotifyGamePlayStatus(gameSlug);

  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  const QString built = dc->GetInstallDir() + QLatin1Char('/') + dc->GetGameExeName();
  const QString path = ExecutableInside(dc->GetInstallDir(), dc->GetGameExeName());
  if (path.isEmpty() || !QFileInfo(path).isFile() || !ReachedWithoutLinks(dc->GetInstallDir(), path)) {
    NR_LOG_ERROR << "start game failed, exe is not exist, path:" << built.toStdString();
    return MakeLaunchGameResult(gameSlug, false, kLaunchNoExe);
  }

  // The store edition hands the game the launcher's own command line and
  // quits once the game is started.
  const bool storeEdition = AppConfigManager::isEpic() && AppConfigManager::model().Epic.EnablePay;
  const QStringList arguments = storeEdition ? QCoreApplication::arguments() : QStringList();
  if (!MakeExecutable(path)) NR_LOG_ERROR << "start game: cannot make it executable, path:" << path.toStdString();
  std::vector<std::string> args;
  for (const QString& a : arguments) args.push_back(a.toStdString());
  if (nr::platform::startDetached(QFile::encodeName(path).toStdString(), args,
                                  QFile::encodeName(QFileInfo(path).absolutePath()).toStdString()) != 0)
    dc->UpdateLastPlayTime();
  else
    NR_LOG_ERROR << "start game failed:" << gameSlug;
  if (storeEdition) QCoreApplication::exit(0);
  return MakeLaunchGameResult(gameSlug, true, kLaunchSuccess);
}

std::string LauncherController::MakeLaunchGameResult(const std::string& gameSlug, bool ok, int code) {
  const std::string errorCode = ErrorCodeText(code);
  if (!gameSlug.empty()) ReportStartGameEnd(gameSlug, LaunchGameReport{ok, errorCode});
  const nlohmann::json result = {{"gameSlug", gameSlug}, {"result", ok ? "success" : "fail"}, {"errorCode", errorCode}};
  return Nerith::Common::Json::Safe(result).sdump();
}

void LauncherController::StopGame(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << json;
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return;
  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  const QString exeName = dc->GetGameExeName();
  if (exeName.isEmpty()) return;
  // Only the game's own processes: those of its name that run from its folder.
  const int left = ProcessOperator::killProcessById(GameFolders::ProcessesBelow(exeName, dc->GetInstallDir()));
  SendEvent("updateGamePlayStatus", PlayStatusPayload(model.gameSlug, left != 0));
}

void LauncherController::NotifyGamePlayStatus(const std::string& gameSlug) {
  const QString slug = QString::fromStdString(gameSlug);
  const QString exeName = DataCenter::GetDataCenterByGame(slug)->GetGameExeName();
  if (exeName.isEmpty()) return;
  const bool running = ProcessOperator::CheckProcessStatus(exeName) == 1;
  StoreGamePlayStatus(slug, running);
  SendEvent("updateGamePlayStatus", PlayStatusPayload(slug, running));
}

void LauncherController::CheckGamesPlayStatus() {
  for (const QString& gameSlug : Nerith::Launcher::DataService::instance()->GetGameSlugList())
    NotifyGamePlayStatus(gameSlug.toStdString());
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
  NR_LOG_INFO << " " << (json ? json : "");
  const UninstallGameRequest request = ReadUninstallRequest(json);
  const std::string& gameSlug = request.gameSlug;
  std::string result = "fail";
  int code = kUninstallFailed;
  // One pass; each early end leaves it with the answer set.
  do {
    if (gameSlug.empty()) {
      code = kUninstallNoGame;
      break;
    }
    const QString slug = QString::fromStdString(gameSlug);
    DataCenter* dc = DataCenter::GetDataCenterByGame(slug);
    // Nothing is removed under a job that still writes there.
    if (dc->IsJobRunning()) {
      NR_LOG_WARN << " [" << gameSlug << "] a job of the game runs, uninstall refused";
      code = kUninstallJobRunning;
      break;
    }
    const QString folder = QDir::cleanPath(dc->GetInstallPath());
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
        NR_LOG_ERROR << " " << gameSlug << " refuse to remove '" << folder.toStdString() << "': " << refusal;
        PostOnlineCheck(slug);
        break;
      }
    }

    // A game process running from anywhere below the folder blocks the
    // removal unless it may be ended; only such processes are ended.
    const QString exeName = dc->GetGameExeName();
    if (!GameFolders::ProcessesBelow(exeName, folder).isEmpty()) {
      bool ended = false;
      if (request.killProcess) {
        NR_LOG_INFO << " " << gameSlug << " kill process begin:";
        int calls = 0;
        while (calls < 3 && !ended) {
          ++calls;
          ended = ProcessOperator::killProcessById(GameFolders::ProcessesBelow(exeName, folder)) == 0;
        }
        NR_LOG_INFO << " " << gameSlug << " kill process end, result: " << (ended ? "success" : "failed") << " by "
                    << calls << " times";
        if (ended) QThread::msleep(100);
      }
      if (!ended) {
        result = "running";
        code = kUninstallRunning;
        break;
      }
    }

    // A folder the launcher did not make, or that is no longer a real
    // folder of the game's own, loses only what the game's installs wrote.
    const bool whole = dc->IsInstallFolderCreated() && GameFolders::IsRealFolder(folder) &&
                       !SharedWithAnotherGame(slug, folder);
    if (exists && !whole) {
      NR_LOG_INFO << " " << gameSlug << " remove the game's entries of '" << folder.toStdString() << "' begin";
      const bool real = GameFolders::IsRealFolder(folder);
      const QStringList stayed =
          real ? GameFolders::RemoveEntriesAndEmptyFolders(folder, GameEntries(folder)) : QStringList();
      if (stayed.isEmpty() && !QFileInfo(folder).isDir()) {
        result = "success";
        code = kUninstallSuccess;
      } else {
        NR_LOG_WARN << " " << gameSlug << " kept in '" << folder.toStdString() << "' (" << stayed.size()
                    << " entries, not the game's): " << stayed.mid(0, 20).join(QStringLiteral(", ")).toStdString();
      }
      NR_LOG_INFO << " " << gameSlug << " remove '" << folder.toStdString() << "' end, status: " << result;
      // The game's own entries are gone: its records go too. A link in the
      // folder's place is left alone, and so are the records.
      if (real) PostReset(slug);
      PostOnlineCheck(slug);
      break;
    }

    if (exists) {
      NR_LOG_INFO << " " << gameSlug << " remove '" << folder.toStdString() << "' begin";
      if (RemoveGameFolder(folder) || RemoveGameFolder(folder)) {
        result = "success";
        code = kUninstallSuccess;
        NR_LOG_INFO << " " << gameSlug << " remove '" << folder.toStdString() << "' end, status: " << result;
      } else {
        NR_LOG_ERROR << " " << gameSlug << " remove '" << folder.toStdString() << "' end, status: " << result;
      }
    } else {
      result = "success";
      code = kUninstallNoFolder;
    }
    // A game whose files stay keeps its records.
    if (code != kUninstallFailed) PostReset(slug);
    PostOnlineCheck(slug);
  } while (false);

  const nlohmann::json answer = {{"gameSlug", gameSlug}, {"result", result}, {"errorCode", ErrorCodeText(code)}};
  const std::string text = Nerith::Common::Json::Safe(answer).sdump();
  NR_LOG_INFO << " " << gameSlug << " resp: " << text;
  return text;
}

// ---- cache and storage ----

bool LauncherController::ClearResource(const char* json) {
  if (!json) return true;
  NR_LOG_INFO << " " << json;
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return true;
  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  const QString exeName = dc->GetGameExeName();
  if (exeName.isEmpty()) return true;
  if (ProcessOperator::CheckProcessStatus(exeName) == 1) return false;
  const QString cacheDir = dc->GetGameCacheDir();
  if (cacheDir.isEmpty() || !DataCenter::DirectoryHasEntries(cacheDir.toStdString())) return true;
  // Only a folder of the game's own, below its install folder.
  if (!GameFolders::IsStrictlyBelow(cacheDir, dc->GetInstallDir()) || !GameFolders::RemovalRefusal(cacheDir).empty()) {
    NR_LOG_ERROR << " " << model.gameSlug.toStdString() << " refuse to clear '" << cacheDir.toStdString()
                 << "': not a folder below the install folder";
    return false;
  }
  const QString target = GameFolders::CanonicalFolder(cacheDir);
  const bool removed = GameFolders::RemoveTree(target);
  QDir().mkpath(target);
  return removed;
}

std::string LauncherController::GetStorageInfo(const char* json) {
  if (!json) return R"({"available":"0","total":"0"})";
  NR_LOG_INFO << " " << json;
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
  NR_LOG_INFO << " " << gameSlug;
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetGameCrashDir().toStdString();
}

std::string LauncherController::GetGameLogsDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetGameLogsDir().toStdString();
}

std::string LauncherController::GetGameRootDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetPersistentInstallPath().toStdString();
}

std::string LauncherController::GetGameScreenshotDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))->GetGameScreenshotDir().toStdString();
}
