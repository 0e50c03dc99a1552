// Downloads, repairs, the beta login credential and the game queries.
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "ABTest/ABTestAdaptor.h"

#include "Base/AppConfigManager.h"
#include "Common/AsyncTask.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Control/DownloadConfigParser.h"
#include "Control/InstallPkgController.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GlobalDataCenter.h"
#include "DataService/DataService.h"
#include "Files/ChunkRecords.h"
#include "Files/GameConfigIni.h"
#include "Files/GameFolders.h"
#include "Files/GameNames.h"
#include "Files/OwnFolder.h"
#include "JobCodes.h"
#include "Manager/WindowsPatchManager.h"
#include "Model/JsonMember.h"

using Nerith::Common::Log::Outside;

using Nerith::Launcher::DataService;
using Nerith::Launcher::DownloadStatus;

namespace {

// Read from the app configuration on each call. It decides whether requests are kept for replay,
// whether a login error puts a game on the resume list, and whether GetLocalGameInfo waits for a
// cookie.
bool BetaLogin() { return Nerith::Base::AppConfigManager::model().App.EnableBetaLogin; }

// A text member of a JSON object: "" when missing or of another type.
std::string ReadText(const nlohmann::json& object, const char* key) {
  std::string text;
  Nerith::Launcher::ReadJsonMember(object, key, text);
  return text;
}

// Text that cannot be parsed becomes an empty object, so ReadText then gives "" for every key and
// callers need no error path of their own.
nlohmann::json ParseObject(const std::string& text) {
  nlohmann::json value = Nerith::Launcher::ParseHostJson(text);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

// The first "-"-separated number of an error code; -1 when there is none.
long long ErrorFamily(const std::string& errorCode) {
  // Without a "-" find() gives npos and substr() takes the whole text: both "20004-3" and "20004"
  // give "20004", while "-3" gives an empty text and so -1.
  const std::string first = errorCode.substr(0, errorCode.find('-'));
  // 18 digits are at most 999999999999999999, which fits a long long, so stoll cannot throw for
  // range. The digit test also turns away signs and blanks, which stoll would accept.
  if (first.empty() || first.size() > 18 || !std::all_of(first.begin(), first.end(), ::isdigit)) return -1;
  return std::stoll(first);
}

bool IsTokenFamily(long long family) { return JobCode::IsLogin(family); }

// The folder holds an installed game: its config.ini records a version, or
// the chunk engine's records name its files.
bool HoldsInstalledGame(const QString& folder) {
  // The version is asked first; the chunk engine's records are opened only when config.ini gives
  // none.
  GameConfigIni ini;
  ini.SetDir(folder);
  if (!ini.GetGameVersion().isEmpty()) return true;
  const nr::platform::RootedFolder root = Nerith::Launcher::GameFiles::Open(folder);
  // A folder that cannot be opened counts as holding no game. StartJob relies on this answer when
  // it decides whether the chunk data of a folder being left may be deleted.
  return root.isOpen() && Nerith::Launcher::GameFiles::ChunkGameRecorded(root);
}

// Keeps the whole request of the game, for a start again after a token error.
void SaveRequest(DataCenter* center, const char* json) {
  // onResumeDownloadBecauseOf403 replays a request only when GetLastDownloadKind gives 2, the
  // number passed here, so the two must change together. Without the beta login nothing is kept.
  if (BetaLogin()) center->SetLastDownloadRequest(json, 2);
}

}  // namespace

// A request for a game whose job runs: held while that job stops, and run
// once it has ended; refused with a status event while it goes on. During
// the game's uninstall every request is held until it has answered.
bool LauncherController::HeldOrRefusedWhileJobRuns(const QString& gameSlug, bool plugin, const char* operation,
                                                   const char* json,
                                                   void (LauncherController::*request)(const char*)) {
  // Asked before the job state, since an uninstall holds requests even when no job runs. A true
  // result means the request has been queued or answered, and the caller must return without doing
  // anything more.
  if (uninstalling.contains(gameSlug)) {
    NR_LOG_INFO << " [" << Outside(gameSlug.toStdString()) << "] the game's uninstall runs, " << operation
                << " runs when it has answered";
    // The text is copied because the host's pointer is good only during its call. The member
    // function is kept with it, so the request later runs again from its beginning, with parsing
    // and all checks repeated.
    heldRequests[gameSlug].push_back({request, std::string(json)});
    return true;
  }
  const GameJob job = GameJobState(gameSlug);
  if (job == GameJob::kNone) return false;
  if (job == GameJob::kStopping) {
    NR_LOG_INFO << " [" << Outside(gameSlug.toStdString()) << "] the game's job is stopping, " << operation
                << " runs when it has ended";
    // The same list as for an uninstall, so held requests of a game run in the order they came,
    // whatever they were held for.
    heldRequests[gameSlug].push_back({request, std::string(json)});
    return true;
  }
  NR_LOG_WARN << " [" << Outside(gameSlug.toStdString()) << "] a job of the game runs, " << operation << " refused";
  RefuseDownload(gameSlug, plugin, JobCode::kRefusedJobRunning);
  return true;
}

// A stopping job still counts as running in the data center, which is why IsJobStopping is asked
// second: kStopping means the job has not ended yet, and kNone means there is nothing to wait for.
LauncherController::GameJob LauncherController::GameJobState(const QString& gameSlug) {
  const DataCenter* center = DataCenter::GetDataCenterByGame(gameSlug);
  if (!center->IsJobRunning()) return GameJob::kNone;
  return center->IsJobStopping() ? GameJob::kStopping : GameJob::kRunning;
}

// On true the refusal event has already been sent, so the caller only returns. The check covers
// this moment alone; it does not keep the game from being started later.
bool LauncherController::RefusedWhileGameRuns(const QString& gameSlug, bool plugin, bool preDownload,
                                              const QString& folder, const char* operation) {
  // A pre-download leaves the installed game as it is.
  if (preDownload || folder.isEmpty()) return false;
  const QString exeName = DataCenter::GetDataCenterByGame(gameSlug)->GetGameExeName();
  // Name and folder are both given, so the question is about the program in this folder and not
  // about the name alone.
  if (Nerith::Launcher::GameFolders::GameProcesses(exeName, folder).isEmpty()) return false;
  NR_LOG_WARN << " [" << Outside(gameSlug.toStdString()) << "] the game runs, " << operation << " refused";
  RefuseDownload(gameSlug, plugin, JobCode::kRefusedGameRunning);
  return true;
}

// Hands the game's waiting requests back to the main loop. Calling it when nothing is held, or
// while the uninstall is still open, changes nothing.
void LauncherController::RunHeldRequests(const QString& gameSlug) {
  if (uninstalling.contains(gameSlug)) return;
  const auto it = heldRequests.find(gameSlug);
  if (it == heldRequests.end()) return;
  // Run after the status has gone its way, from the main loop.
  std::vector<HeldRequest> held = std::move(it.value());
  // Removed before any of them runs: a request that has to be held again then goes into a new list
  // for the next end, not into the one being walked through.
  heldRequests.erase(it);
  // The list moves into the task, which therefore depends on no table entry. Capturing `this` is
  // sound because the controller lives until process exit.
  Nerith::Common::AsyncTask::PostMainTask([this, held = std::move(held)] {
    // Each request passes its own job check again. With two held starts, if the first gets a job
    // running, the second finds that job and is answered "refused".
    for (const HeldRequest& r : held) (this->*r.request)(r.json.c_str());
  });
}

// Parses the request, lets the job check hold or refuse it, and leaves the rest to StartJob. It
// passes itself as the function to call again, so a held start comes back through here.
void LauncherController::StartDownload(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  if (HeldOrRefusedWhileJobRuns(model.gameSlug, model.isPlugin, "start", json, &LauncherController::StartDownload))
    return;
  StartJob(model, json, false);
}

// The caller must already have made sure that no job of the game runs; this method does not ask.
// Path and running game are checked first, then the folder is made, then the records are changed,
// and the controller is started last. `resume` changes the log text and what Start is told, not
// the steps.
void LauncherController::StartJob(const DownloadConfigModel& model, const char* json, bool resume) {
  DataCenter* center = DataCenter::GetDataCenterByGame(model.gameSlug);

  InstallPkgParams params = DataService::instance()->BuildInstallPkgParams(model);
  // The folder asked for must be one a game may have; nothing is written
  // for a folder that is refused.
  bool made = false;
  if (RefusedInstallPath(model.gameSlug, model.isPlugin, params.installPath)) return;
  // Brings the path to one form, for example "D:/Games/./A/" to "D:/Games/A". This form is the one
  // that is made, recorded and given to the job.
  if (!params.installPath.isEmpty()) params.installPath = QDir::cleanPath(params.installPath);
  if (RefusedWhileGameRuns(model.gameSlug, model.isPlugin, model.isPreDownload, params.installPath,
                           resume ? "resume" : "start"))
    return;
  if (!params.installPath.isEmpty()) {
    // For a folder that already exists `made` stays false; SetInstallPath is told below whether
    // this start created it.
    if (!QFileInfo(params.installPath).isDir()) {
      std::string why;
      // A failure here ends the start before the saved request, the shortcut choice or the
      // recorded folder have been touched.
      if (!Nerith::Launcher::GameFolders::MakeFolders(params.installPath, &made, &why)) {
        NR_LOG_ERROR << " [" << Outside(model.gameSlug.toStdString()) << "] install path refused: cannot make it: "
                     << Nerith::Common::Log::Outside(params.installPath.toStdString()) << ": " << why;
        RefuseDownload(model.gameSlug, model.isPlugin, JobCode::kRefusedInstallPath);
        return;
      }
      // Made by another user meanwhile: it is not the user's.
      if (RefusedInstallPath(model.gameSlug, model.isPlugin, params.installPath)) return;
    }
  }
  // Saved only after the checks above, so a request they turn away does not replace the one kept
  // for replay.
  SaveRequest(center, json);
  // A refused shortcut name costs only the shortcut setting; it is logged and the download goes
  // on.
  if (!model.gameShortcutName.isEmpty()) {
    if (DataCenter::DesktopLinkPath(model.gameShortcutName).isEmpty())
      NR_LOG_WARN << " [" << Outside(model.gameSlug.toStdString())
                  << "] shortcut name refused, not one plain name shown as it reads: "
                  << Outside(model.gameShortcutName.toStdString());
    else
      center->SetCreateShortcut(model.createShortcut, model.gameShortcutName);
  }
  // The game moves: what its paused or killed jobs left in the folder it
  // leaves is nobody's any more.
  const QString left = QDir::cleanPath(center->GetPersistentInstallPath());
  // With "D:/Games/A" recorded and "E:/Games/A" asked for, the game moves. It does not for a
  // plug-in, a pre-download, a first install with nothing recorded, or the same folder by its name
  // key. A folder that belongs to another game is left alone too.
  const bool moves = !model.isPlugin && !model.isPreDownload && !left.isEmpty() && !params.installPath.isEmpty() &&
                     Nerith::Launcher::GameFiles::NameKey(left) != Nerith::Launcher::GameFiles::NameKey(params.installPath) &&
                     DataCenter::InstallFolderOwner(left, model.gameSlug).isEmpty();
  // The chunk engine's data there goes by the engine's own delete, while
  // the record still names that folder; the records of a game installed
  // there stay (a download moved away and back finds them).
  if (moves && center->IsLattixChunkMode() && !HoldsInstalledGame(left))
    GetInstallPkgController(model.gameSlug)->DeleteChunkDatabase();
  // The data center has the last word on the folder and can still refuse it. The sweep of the old
  // folder comes after this, so it never runs when the new folder was not accepted.
  if (!center->SetInstallPath(params.installPath, made)) {
    RefuseDownload(model.gameSlug, model.isPlugin, JobCode::kRefusedInstallPath);
    return;
  }
  if (moves) OwnFolder::SweepLeftRoot(left);
  center->UpdateInstallPath(params.installPath);
  center->UpdateDeeplinkParams(QString(), QString(), QString(), QString());
  center->SyncRecordGameSlug();
  // Set only while empty, so later starts keep the first recorded time.
  if (center->GetGameInstallRecord().playStatus.installTime.empty()) center->UpdateInstallTime();
  // A job that goes on keeps its transaction: ResumeFromRecord sets isInterrupted for that reason,
  // while a fresh start gets a new one.
  if (!model.isInterrupted) center->NewDownloadTransaction();

  if (model.isPlugin) params.isPlugin = true;
  // Games and their plug-ins have separate controllers, so a job added to one table is not found
  // through the other.
  const auto controller =
      model.isPlugin ? GetPluginInstallPkgController(model.gameSlug) : GetInstallPkgController(model.gameSlug);
  // Add comes before Start because Start is given only the game's name and no parameters.
  controller->Add(params);
  controller->Start(model.gameSlug, &resume);
  // A pre-download leaves the installed game playable as it was, so it sends no play status.
  if (!model.isPreDownload) NotifyGamePlayStatus(model.gameSlug.toStdString());
}

bool LauncherController::RefusedInstallPath(const QString& gameSlug, bool plugin, const QString& folder) {
  // No folder is not a refusal; callers that need one must test for it themselves, as
  // ResumeFromRecord does.
  if (folder.isEmpty()) return false;
  const std::string refusal = DataCenter::GetDataCenterByGame(gameSlug)->CheckInstallPath(folder);
  if (refusal.empty()) return false;
  NR_LOG_ERROR << " [" << Outside(gameSlug.toStdString()) << "] install path refused: " << refusal;
  // The general code stands unless a more exact cause is found. Another game's ownership is looked
  // at first, then whether the refusal text begins with the other user's folder wording; rfind
  // with position 0 is that "begins with" test.
  int code = JobCode::kRefusedInstallPath;
  if (!DataCenter::InstallFolderOwner(folder, gameSlug).isEmpty())
    code = JobCode::kRefusedSharedFolder;
  else if (refusal.rfind(Nerith::Launcher::GameFolders::kOtherUsersFolder, 0) == 0)
    code = JobCode::kRefusedOtherUsersFolder;
  RefuseDownload(gameSlug, plugin, code);
  return true;
}

// Sends its event directly and does not pass through ProcessDownloadStatusIfNeeded, so a refusal
// starts no online refetch and puts no game on the resume list.
void LauncherController::RefuseDownload(const QString& gameSlug, bool plugin, int code) {
  DownloadStatus status;
  status.gameSlug = gameSlug.toStdString();
  // Turned away while the game's job runs: the request's answer, which the
  // host never takes for that job's end (its own final status follows).
  status.status = code == JobCode::kRefusedJobRunning ? "refused" : "failed";
  status.errorCode = JobCode::Text(code);
  SendEvent(plugin ? "updatePluginDownloadStatus" : "updateDownloadStatus", StatusPayload(status));
}

// The install folder is read here, never written: only a start sets it.
void LauncherController::PauseDownload(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  // A running job answers with its own status; with none there is nothing
  // that would.
  if (GameJobState(model.gameSlug) == GameJob::kNone) {
    NR_LOG_WARN << " [" << Outside(model.gameSlug.toStdString()) << "] nothing to pause: no job of the game runs";
    RefuseDownload(model.gameSlug, model.isPlugin, JobCode::kRefusedNoJob);
    return;
  }
  const auto controller =
      model.isPlugin ? GetPluginInstallPkgController(model.gameSlug) : GetInstallPkgController(model.gameSlug);
  // The job may need time to end. While it is reported as stopping, new requests for the game wait
  // in heldRequests and are not refused.
  controller->StopDownload(model.gameSlug);
}

// Goes one of three ways: a pre-download whose version has changed starts anew, a game without a
// job in its controller goes on from the install record, and otherwise the controller's own job
// continues.
void LauncherController::ResumeDownload(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  if (HeldOrRefusedWhileJobRuns(model.gameSlug, model.isPlugin, "resume", json, &LauncherController::ResumeDownload))
    return;
  DataCenter* center = DataCenter::GetDataCenterByGame(model.gameSlug);
  const InstallPkgParams params = DataService::instance()->BuildInstallPkgParams(model);

  if (params.isPreDownload) {
    const QString paused = center->GetPausedPreDownloadVersion();
    const QString current = center->GetPreDownloadVersion();
    // Paused at "1.2.0" with "1.3.0" now offered, the request becomes a start. With equal
    // versions, or no paused version recorded, the resume goes on below.
    if (!paused.isEmpty() && paused != current) {
      NR_LOG_INFO << " need use start pre download because paused version: " << paused.toStdString()
                  << ", but new version: " << current.toStdString();
      StartDownload(json);
      return;
    }
  }
  const auto controller =
      model.isPlugin ? GetPluginInstallPkgController(model.gameSlug) : GetInstallPkgController(model.gameSlug);
  // Only a game's job can be taken up from the record; a plug-in's resume always goes straight to
  // its controller.
  if (!model.isPlugin && !controller->HasJob(model.gameSlug)) {
    ResumeFromRecord(model, json);
    return;
  }
  // The job resumed keeps the folder it was started with.
  const InstallPkgContext* job = controller->GetContext(model.gameSlug);
  // The type of the job itself decides, not the request's flag. Without a context it counts as no
  // pre-download, so the check for a running game applies.
  const bool preDownloadJob = job && job->GetType() == InstallPkgParams::kPreDownload;
  if (RefusedWhileGameRuns(model.gameSlug, model.isPlugin, preDownloadJob, center->GetInstallPath(), "resume"))
    return;
  SaveRequest(center, json);
  const bool resume = true;
  // No Add here: the controller still has the job with its parameters, and the flag tells it to
  // continue that one.
  controller->Start(model.gameSlug, &resume);
  if (!model.isPreDownload) NotifyGamePlayStatus(model.gameSlug.toStdString());
}

// Turns the request into one that describes the recorded job and sends it through StartJob, so
// folder and running game are checked as for any start.
void LauncherController::ResumeFromRecord(const DownloadConfigModel& model, const char* json) {
  DataCenter* center = DataCenter::GetDataCenterByGame(model.gameSlug);
  const std::string tag = " [" + model.gameSlug.toStdString() + "] ";
  // A job of the game's files that never finished, or a pre-download that
  // was started and has not finished (asked for again, or as the record
  // says), goes on where the record left it, in its own folder.
  const bool gameJob = center->IsJobInterrupted();
  // A request that asks for a pre-download gets one. Otherwise an interrupted game job goes first,
  // and the recorded pre-download is taken only when there is no such job, its tag is "pre" and
  // its version is known.
  const bool preDownload = model.isPreDownload || (!gameJob && center->GetPredownloadTag() == "pre" &&
                                                   !center->GetPreDownloadVersion().isEmpty());
  const QString folder = center->GetInstallPath();
  // A folder alone is not enough, nor is a job without one: either case is answered with
  // kRefusedNoJob.
  if (folder.isEmpty() || (!gameJob && !preDownload)) {
    NR_LOG_WARN << tag << "nothing to resume: no job since the start, none under way in the record";
    RefuseDownload(model.gameSlug, false, JobCode::kRefusedNoJob);
    return;
  }
  NR_LOG_INFO << tag << "no job since the start, the record's " << (preDownload ? "pre-download" : "download")
              << " goes on in " << folder.toStdString();
  // Works on a copy with the record's folder in place of the request's path. isInterrupted keeps
  // StartJob from opening a new transaction; the host's own text is still what gets saved.
  DownloadConfigModel job = model;
  job.isPreDownload = preDownload;
  job.isInterrupted = true;
  job.path = folder;
  StartJob(job, json, true);
}

void LauncherController::RepairGame(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  if (HeldOrRefusedWhileJobRuns(model.gameSlug, false, "repair", json, &LauncherController::RepairGame)) return;
  DataCenter* center = DataCenter::GetDataCenterByGame(model.gameSlug);
  // Set before the parameters are built, because BuildInstallPkgParams sees only the model.
  model.isRepair = true;
  InstallPkgParams params = DataService::instance()->BuildInstallPkgParams(model);
  // A repair works on the recorded folder, whatever "path" says, checked
  // as a start checks it.
  params.installPath = center->GetInstallPath();
  if (RefusedInstallPath(model.gameSlug, false, params.installPath)) return;
  if (RefusedWhileGameRuns(model.gameSlug, false, false, params.installPath, "repair")) return;
  SaveRequest(center, json);
  // A repair has its own transaction, kept when the request is marked as interrupted.
  if (!model.isInterrupted) center->NewRepairTransaction();
  params.type = InstallPkgParams::kRepair;

  const auto controller = GetInstallPkgController(model.gameSlug);
  // Start takes a pointer, so the flag needs a variable; false makes this a new job, not the
  // continuation of an earlier one.
  const bool resume = false;
  controller->Add(params);
  controller->Start(model.gameSlug, &resume);
  if (!model.isPreDownload) NotifyGamePlayStatus(model.gameSlug.toStdString());
}

// Follows RepairGame but through the plug-in controller and with plug-in events. It saves no
// request, opens no transaction and sends no play status.
void LauncherController::RepairPlugin(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  if (HeldOrRefusedWhileJobRuns(model.gameSlug, true, "plug-in repair", json, &LauncherController::RepairPlugin))
    return;
  // Forced on whatever the request says, in the model before the parameters are built and in the
  // parameters afterwards.
  model.isPlugin = true;
  InstallPkgParams params = DataService::instance()->BuildInstallPkgParams(model);
  params.isPlugin = true;
  params.installPath = DataCenter::GetDataCenterByGame(model.gameSlug)->GetInstallPath();
  if (RefusedInstallPath(model.gameSlug, true, params.installPath)) return;
  if (RefusedWhileGameRuns(model.gameSlug, true, false, params.installPath, "plug-in repair")) return;
  const auto controller = GetPluginInstallPkgController(model.gameSlug);
  const bool resume = false;
  controller->Add(params);
  controller->Start(model.gameSlug, &resume);
}

// Acts on "failed" and "cancelled" only; any other status passes without effect. The status itself
// is not changed.
void LauncherController::ProcessDownloadStatusIfNeeded(const DownloadStatus& status) {
  const QString gameSlug = QString::fromStdString(status.gameSlug);
  if (status.status == "failed") {
    NR_LOG_WARN << " [" << Outside(status.gameSlug) << "] download failed, try to fetch online resource again. error code: "
                << status.errorCode;
    const long long family = ErrorFamily(status.errorCode);
    // Compared with the first number of the error code only, so what follows the first "-" makes
    // no difference. The set is built once, at the first failure.
    static const QSet<long long> kNoRefetch = {JobCode::kUnzip, JobCode::kNotRetried, JobCode::kChunkBase + 1, JobCode::kLoginExpired, JobCode::kLoginRefused};
    if (!kNoRefetch.contains(family)) DataService::instance()->CheckOnlineAndNotify({gameSlug});
    // Independent of the test above: a login error can skip the refetch and still put the game on
    // the list that the next credential either resumes or clears.
    if (BetaLogin() && IsTokenFamily(family)) DataService::instance()->AddResumeBecauseOf403GameSlug(gameSlug);
  } else if (status.status == "cancelled") {
    DataService::instance()->NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded(gameSlug);
  }
}

void LauncherController::SendBetaLoginCredential(const char* json) {
  if (!json) return;
  // The credential's values are never logged.
  NR_LOG_INFO << " ";
  const nlohmann::json login = ParseObject(json);
  const QString cookie = QString::fromStdString(ReadText(login, "cookie"));
  const QString aid = QString::fromStdString(ReadText(login, "aid"));

  GlobalDataCenter* global = GlobalDataCenter::instance();
  global->previousCookie = global->cookie;
  // The old value was copied just before, as the comparison below needs both. A missing "cookie"
  // is stored as an empty text, and GetLocalGameInfo then goes on holding requests.
  global->cookie = cookie;
  global->tokenErrorCode.clear();
  global->setAid(aid);

  DataService* service = DataService::instance();
  if (!global->previousCookie.isEmpty() && global->previousCookie == cookie) {
    service->ResumeDownloadGameSlugBecauseOf403();
  } else {
    service->ClearResumeGameSlugs();
  }
  // With nothing held, an empty request stands in, so a new credential always leads to at least
  // one query of the local games.
  if (delayedLocalInfoRequests.empty()) delayedLocalInfoRequests.push_back("{}");
  RunAllDelayedGetLocalGames();
}

void LauncherController::onResumeDownloadBecauseOf403(const QString& gameSlug) {
  // Asks with contains() so that no controller is made just for the question: a game without one
  // since the start is skipped.
  if (!installControllers.contains(gameSlug)) return;
  DataCenter* center = DataCenter::GetDataCenterByGame(gameSlug);
  if (center->GetLastDownloadKind() != 2) return;
  const std::string request = center->GetLastDownloadRequest();
  // The text is held in a local variable because StartDownload may save the same request again
  // while it is still reading it.
  StartDownload(request.c_str());
}

// ---- queries and small commands ----

std::string LauncherController::GetLocalGameInfo(const char* json) {
  // Null is treated as an empty text. While the credential is missing, an empty text is not put on
  // the list but still gets the waiting answer.
  const std::string text = json ? json : "";
  if (!BetaLogin() || !GlobalDataCenter::instance()->cookie.isEmpty()) return GetLocalGameInfoInner(text);

  // Held once, in the order of first arrival, however often it is asked.
  if (!text.empty() &&
      std::find(delayedLocalInfoRequests.begin(), delayedLocalInfoRequests.end(), text) ==
          delayedLocalInfoRequests.end())
    delayedLocalInfoRequests.push_back(text);
  // Answers at once with what the data service has for the meantime; the held request is asked
  // again by RunAllDelayedGetLocalGames.
  const std::string waiting = DataService::instance()->GetWaitingLocalGameInfo(QString::fromStdString(text)).toStdString();
  NR_LOG_WARN << " auto token not set, use cache info: " << Nerith::Common::Log::Outside(waiting);
  return waiting;
}

// Does not look at the cookie. The held requests are run through here, so they cannot land on the
// waiting list again by this way.
std::string LauncherController::GetLocalGameInfoInner(const std::string& json) {
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  return DataService::instance()->GetLocalGameInfo(QString::fromStdString(json)).toStdString();
}

void LauncherController::RunAllDelayedGetLocalGames() {
  NR_LOG_INFO << " ";
  // The list is taken first: a request may lead back here.
  const std::vector<std::string> held = std::move(delayedLocalInfoRequests);
  delayedLocalInfoRequests.clear();
  // The returned texts are dropped, since the callers that asked already got the waiting answer.
  for (const auto& text : held) GetLocalGameInfoInner(text);
}

void LauncherController::GetGameInstallInfo(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  // "dir" is a question: the recorded install folder stays as it is.
  const DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  NotifyGamePlayStatus(model.gameSlug.toStdString());
  DataService::instance()->GetGameInstallInfo(model.gameSlug);
}

std::string LauncherController::GetNativeInstalledGameSlug() {
  NR_LOG_INFO << " ";
  return DataService::instance()->GetNativeInstalledGameSlug();
}

void LauncherController::CreateDesktopShortcut(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  const DownloadConfigModel model = DownloadConfigParser::instance().Parse(QByteArray(json));
  // Without a game there is no data center to ask for, so the request ends here.
  if (model.gameSlug.isEmpty()) return;
  DataCenter::GetDataCenterByGame(model.gameSlug)->CreateDesktopShortcut(model.name.toStdString());
}

void LauncherController::UpdateDeeplinkParams(const std::string& gameSlug, const std::string& params) {
  NR_LOG_INFO << " " << Outside(gameSlug) << " " << Nerith::Common::Log::Outside(params);
  DataCenter::GetDataCenterByGame(QString::fromStdString(gameSlug))
      ->UpdateDeeplinkParams(QString(), QString(), QString(), QString::fromStdString(params));
}

void LauncherController::UpdateLinkGameInfo(const std::string& json) {
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  Nerith::Launcher::ABTestAdaptor::instance().addMigrationTest();
  DataService::instance()->UpdateLinkGameInfo(json);
}

// Knows one action, "reboot", and carries it out only once the Windows patch manager exists.
// Anything else is logged and has no effect.
void LauncherController::ExecuteAction(const std::string& json) {
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  try {
    const nlohmann::json bridge = ParseObject(json);
    const std::string action = ReadText(bridge, "action");
    if (action == "reboot" && windowsPatchManager) WindowsPatchManager::Reboot();
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "JSON exception:" << e.what();
  }
}
