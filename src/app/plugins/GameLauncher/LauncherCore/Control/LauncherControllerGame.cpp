// Game launch, play status, uninstall, storage and the game folders.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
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
constexpr int kUninstallInProgress = 20107;

std::atomic<int> g_uninstallKillWaitMs{400};

// "<code>-0-0".
std::string ErrorCodeText(int code) { return std::to_string(code) + "-0-0"; }

DownloadConfigModel ParseArgument(const char* json) { return DownloadConfigParser::instance().Parse(QByteArray(json)); }

// {"gameSlug","status"} in the indented form.
std::string PlayStatusPayload(const QString& gameSlug, bool running) {
  const QJsonObject o{{QStringLiteral("gameSlug"), gameSlug},
                      {QStringLiteral("status"), running ? QStringLiteral("running") : QStringLiteral("stopped")}};
  return QJsonDocument(o).toJson().toStdString();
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

// A name of one path element (no separator, not "." or "..").
bool PlainName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// The package files of a package: its archive (or segments) and its file list.
void AddPackageNames(const DownloadFileModel& pkg, QStringList& archives, QStringList& lists) {
  archives << pkg.fileName;
  for (const DownloadFileModel& segment : pkg.segments) archives << segment.fileName;
  lists << pkg.pkgManifest;
}

void AddSetNames(const GameAndVoiceModel& set, QStringList& archives, QStringList& lists) {
  AddPackageNames(set.gamePkg, archives, lists);
  for (const DownloadFileModel& voice : set.audioPkgs) AddPackageNames(voice, archives, lists);
}

// The files the lines of a package file list name, below the folder.
QStringList ListedFiles(const QString& folder, const QString& listPath) {
  QStringList files;
  QFile file(listPath);
  if (file.size() >= (qint64(1) << 30) || !file.open(QIODevice::ReadOnly)) return files;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    QString path, md5;
    if (!line.isEmpty() && CheckPkgManifestWorker::ParseLine(folder, line, &path, &md5, nullptr)) files << path;
  }
  return files;
}

// The relative paths the chunk engine's state in the folder names.
QStringList ChunkStateFiles(const QString& folder) {
  QStringList files;
  QFile stateFile(folder + QStringLiteral("/chunk/lattix-state.json"));
  if (stateFile.size() >= (qint64(1) << 30) || !stateFile.open(QIODevice::ReadOnly)) return files;
  const nlohmann::json value = Nerith::Common::Json::parseBounded(stateFile.readAll().toStdString());
  if (!value.is_object()) return files;
  const auto listed = value.find("files");
  if (listed == value.end() || !listed->is_object()) return files;
  for (auto it = listed->begin(); it != listed->end(); ++it) {
    const QString relative = QString::fromStdString(it.key());
    if (ModelJson::IsInsidePath(relative)) files << relative;
  }
  return files;
}

// A chunk the engine keeps: "<md5>" or "<md5>.tmp".
bool ChunkBlobName(const QString& name) {
  static const QRegularExpression blob(QStringLiteral("^[0-9a-f]{32}(\\.tmp)?$"));
  return blob.match(name).hasMatch();
}

// What the game's own runs wrote into its folder, by what its own lists
// name: its package file lists and the files they list, its archives and
// their part files, the chunk engine's state, its chunks and the files the
// state names (installed and staged). config.ini is dealt with apart.
QStringList GameEntries(DataCenter* dc, const QString& folder) {
  QStringList archives, lists{QStringLiteral("pkg_manifest")};
  for (const QString& voiceDir : DataCenter::GetVoiceLangDirMap())
    lists << QStringLiteral("Audio_%1_pkg_manifest").arg(voiceDir);
  const GameDataModel model = dc->GetGameModel();
  for (const GameVersionModel* version : {&model.main, &model.preDownload}) {
    AddSetNames(version->major, archives, lists);
    for (const GameAndVoiceModel& patch : version->patches) AddSetNames(patch, archives, lists);
  }
  for (const InstallPkgModel* job : {&dc->GetInstallPkgModel(), &dc->GetPreDownloadInstallPkgModel()})
    for (const DownloadFileModel& pkg : job->GetPkgList()) AddPackageNames(pkg, archives, lists);

  // A game whose mode is known wrote only the lists of that mode.
  const bool packages = dc->GetLattixMode() != QLatin1String("chunk");
  const bool chunks = dc->GetLattixMode() != QLatin1String("file");
  if (!packages) archives.clear(), lists.clear();
  QStringList entries;
  const QString root = folder + QLatin1Char('/');
  for (const QString& name : archives) {
    if (!PlainName(name)) continue;
    entries << root + name << root + name + QStringLiteral("_tmp");
  }
  QStringList relatives;
  for (const QString& name : lists) {
    if (!PlainName(name) || !GameFolders::IsRealFile(root + name)) continue;
    for (const QString& path : ListedFiles(folder, root + name)) {
      entries << path;
      relatives << QDir::cleanPath(path).mid(root.size());
    }
    entries << root + name;
  }
  const QStringList chunked = chunks ? ChunkStateFiles(folder) : QStringList();
  for (const QString& relative : chunked) entries << root + relative;
  // The engine builds the files it installs in staging/ under their own paths.
  for (const QString& relative : relatives + chunked) entries << root + QStringLiteral("staging/") + relative;
  if (!chunks) return entries;
  entries << root + QStringLiteral("chunk/lattix-state.json") << root + QStringLiteral("chunk/lattix-state.json.tmp");
  const QString blobs = root + QStringLiteral("chunk/blobs");
  if (GameFolders::IsRealFolder(root + QStringLiteral("chunk")) && GameFolders::IsRealFolder(blobs)) {
    for (const QString& name : QDir(blobs).entryList(QDir::Files | QDir::Hidden | QDir::System))
      if (ChunkBlobName(name)) entries << blobs + QLatin1Char('/') + name;
  }
  entries.removeDuplicates();
  return entries;
}

// The keys the launcher writes into a game's config.ini.
// The launcher's sections of a game's config.ini (names as the INI reader
// sees them: in any case).
bool LauncherIniSection(const QString& section) {
  return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0 ||
         section.compare(QLatin1String("launcher"), Qt::CaseInsensitive) == 0;
}

bool LauncherIniKey(const QString& section, const QString& text) {
  const QString key = text.toLower();
  if (section.compare(QLatin1String("launcher"), Qt::CaseInsensitive) == 0)
    return key == QLatin1String("download_transaction_no");
  if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) != 0) return false;
  static const QStringList keys{QStringLiteral("game_version"), QStringLiteral("cps"), QStringLiteral("channel"),
                                QStringLiteral("sub_channel"), QStringLiteral("utag")};
  return keys.contains(key) || (key.startsWith(QLatin1String("plugin_")) && key.endsWith(QLatin1String("_version")));
}

// Takes the launcher's keys out of the folder's config.ini; the file goes
// when nothing else is left in it. True when no config.ini is left.
bool RemoveLauncherIniKeys(const QString& folder) {
  const QString path = folder + QStringLiteral("/config.ini");
  if (!GameFolders::IsRealFile(path)) return !QFileInfo(path).exists() && !QFileInfo(path).isSymLink();
  QFile file(path);
  if (file.size() >= (qint64(1) << 24) || !file.open(QIODevice::ReadOnly)) return false;
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  file.close();
  QStringList kept;
  QString section;
  int sectionStart = -1;  // the current section's header in `kept`
  bool sectionHasOwn = false;
  const auto closeSection = [&] {
    // A section of the launcher's left without entries goes with its header.
    if (sectionStart >= 0 && !sectionHasOwn && LauncherIniSection(section))
      kept.erase(kept.begin() + sectionStart, kept.end());
  };
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      closeSection();
      section = line.mid(1, line.size() - 2).trimmed();
      sectionStart = kept.size();
      sectionHasOwn = false;
      kept << raw;
      continue;
    }
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq > 0 && LauncherIniKey(section, line.left(eq).trimmed())) continue;
    if (!line.isEmpty()) sectionHasOwn = true;
    kept << raw;
  }
  closeSection();
  if (std::all_of(kept.begin(), kept.end(), [](const QString& l) { return l.trimmed().isEmpty(); }))
    return QFile::remove(path);
  QSaveFile out(path);
  if (out.open(QIODevice::WriteOnly)) {
    out.write(kept.join(QLatin1Char('\n')).toUtf8());
    out.commit();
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
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = ParseArgument(json);
  if (model.gameSlug.isEmpty()) return MakeLaunchGameResult(std::string(), false, kLaunchNoGame);
  const std::string gameSlug = model.gameSlug.toStdString();
  ReportStartGameStart(gameSlug);
  NotifyGamePlayStatus(gameSlug);

  DataCenter* dc = DataCenter::GetDataCenterByGame(model.gameSlug);
  const QString built = dc->GetInstallDir() + QLatin1Char('/') + dc->GetGameExeName();
  // Only a real file of the install folder, reached without a link.
  const QString path = GameFolders::PathInside(dc->GetInstallDir(), dc->GetGameExeName());
  if (path.isEmpty() || !GameFolders::ReachedWithoutLinks(dc->GetInstallDir(), path) ||
      !GameFolders::IsRealFile(path)) {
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
      NR_LOG_WARN << " [" << gameSlug << "] the game's uninstall runs already";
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
      NR_LOG_WARN << " [" << gameSlug << "] a job of the game runs, uninstall refused";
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
        NR_LOG_ERROR << " " << gameSlug << " refuse to remove '" << folder.toStdString() << "': " << refusal;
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
        NR_LOG_INFO << " " << gameSlug << " kill process begin:";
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

    // A link (or anything but a folder) in the folder's place is never
    // followed. One that leads nowhere leaves no game behind: the game is
    // reset, the link stays.
    if (exists && !GameFolders::IsRealFolder(folder)) {
      if (info.isSymLink() && !info.exists()) {
        NR_LOG_WARN << " " << gameSlug << " '" << folder.toStdString()
                    << "' is a link that leads nowhere, left alone; the game is no longer installed";
        result = "success";
        code = kUninstallNoFolder;
        PostReset(slug);
      } else {
        NR_LOG_ERROR << " " << gameSlug << " refuse to remove '" << folder.toStdString()
                     << "': not a folder of its own (a link or a file)";
      }
      PostOnlineCheck(slug);
      break;
    }

    // A folder the launcher made for this game alone goes whole; any other
    // loses only what the game's own runs wrote, and never what another
    // game recorded there lists.
    const QString owner = DataCenter::InstallFolderOwner(folder, slug);
    const bool whole = dc->IsInstallFolderCreated() && owner.isEmpty();
    if (exists && !whole) {
      NR_LOG_INFO << " " << gameSlug << " remove the game's entries of '" << folder.toStdString() << "' begin";
      QStringList entries = GameEntries(dc, folder);
      if (!owner.isEmpty()) {
        DataCenter* other = DataCenter::GetDataCenterByGame(owner);
        const QStringList theirs = GameEntries(other, QDir::cleanPath(other->GetPersistentInstallPath()));
        for (const QString& entry : theirs) entries.removeAll(entry);
        NR_LOG_WARN << " " << gameSlug << " '" << folder.toStdString() << "' is shared with the game "
                    << owner.toStdString() << ": its files stay";
      }
      const bool iniGone = owner.isEmpty() ? RemoveLauncherIniKeys(folder) : false;
      const QStringList stayed =
          GameFolders::RemoveEntriesAndEmptyFolders(folder, entries, !dc->IsInstallFolderCreated());
      if (stayed.isEmpty() && iniGone) {
        result = "success";
        code = kUninstallSuccess;
      } else {
        NR_LOG_WARN << " " << gameSlug << " kept in '" << folder.toStdString() << "' (" << stayed.size()
                    << " entries, not the game's): " << stayed.mid(0, 20).join(QStringLiteral(", ")).toStdString();
      }
      NR_LOG_INFO << " " << gameSlug << " remove '" << folder.toStdString() << "' end, status: " << result;
      // The game's own files are gone: its records go too.
      PostReset(slug);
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

  // The requests held meanwhile run after the posted reset.
  if (mine) {
    uninstalling.remove(slug);
    RunHeldRequests(slug);
  }
  const nlohmann::json answer = {{"gameSlug", gameSlug}, {"result", result}, {"errorCode", ErrorCodeText(code)}};
  const std::string text = Nerith::Common::Json::Safe(answer).sdump();
  NR_LOG_INFO << " " << gameSlug << " resp: " << text;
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
