// The local game status, the update check and the install information sent
// to the host, and the answers to the install controllers' chunk queries.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

#include "ABTest/ABTestService.h"

#include "Base/AppConfigManager.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GlobalDataCenter.h"
#include "DataService/DataService.h"
#include "DataService/DataServiceText.h"
#include "JobCodes.h"
#include "JsonReader.h"
#include "NRQComm/PcInfo.h"
#include "nrplatform/BoundedJsonQt.h"

using Nerith::Common::Log::Outside;

namespace Nerith {
namespace Launcher {

namespace {

// Decides whether the stored token error goes into statuses and whether chunk answers are checked
// for one. HandlePackagesTokenError does not ask it.
bool BetaLogin() { return Nerith::Base::AppConfigManager::model().App.EnableBetaLogin; }

std::string Dump(const LocalGameInfo& info) {
  nlohmann::json value = info;
  return Nerith::Common::Json::Safe(value).sdump();
}

}  // namespace

// ---- local game status ----

void DataService::notifyLocalGameStatus(const QString& gameSlug, const QString& errorCode) {
  LocalGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->BuildLocalGameInfo();
  if (!errorCode.isEmpty()) {
    info.errorCode = errorCode.toStdString();
  } else if (BetaLogin()) {
    info.errorCode = GlobalDataCenter::instance()->tokenErrorCode.toStdString();
  }
  SendOrHoldBack(gameSlug, Dump(info), info.status == "ready" && info.preDownloadInfo.needPreDownload, info.status);
}

// Works on the last built status instead of building a new one, and otherwise takes the same path
// as notifyLocalGameStatus, so it too can be held back.
void DataService::NotifyPluginUpdate(const QString& gameSlug) {
  LocalGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetLastLocalGameInfo();
  if (BetaLogin()) info.errorCode = GlobalDataCenter::instance()->tokenErrorCode.toStdString();
  SendOrHoldBack(gameSlug, Dump(info), info.status == "ready" && info.preDownloadInfo.needPreDownload, info.status);
}

void DataService::SendOrHoldBack(const QString& gameSlug, const std::string& text, bool readyWithPreDownload,
                                 const std::string& status) {
  const std::string tag = FormatGameTag(gameSlug);
  // StopPreDownload both asks and acts, and the && keeps it from being called when the game is
  // ready and offers a pre-download: only then may a running one go on. Example: "ready" without a
  // pre-download while one is still running makes it return false, the text is held, and
  // NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded sends it when the job reports
  // "cancelled".
  if (!readyWithPreDownload && !Link().StopPreDownload(gameSlug)) {
    heldBackStatus[gameSlug] = text;
    if (status == "ready") {
      NR_LOG_INFO << kInfoPrefix << tag
                  << " if pre download resource not exist and have pre download task, try to stop pre download, curr status: "
                  << status;
    } else {
      NR_LOG_TRACE << kInfoPrefix << tag << " if not ready, try to stop pre download, curr status: " << status;
    }
    return;
  }
  // A status held back earlier is older than this one: it is never sent.
  heldBackStatus.remove(gameSlug);
  NR_LOG_INFO << kInfoPrefix << tag << " local info: " << text;
  if (!text.empty()) SetLocalGameStatus(text);
}

void DataService::SetLocalGameStatus(const std::string& status) {
  NR_LOG_DEBUG << kInfoPrefix << "updateLocalGameStatus:" << status;
  emit updateLocalGameStatus(status);
}

void DataService::NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded(const QString& gameSlug) {
  const auto it = heldBackStatus.find(gameSlug);
  if (it == heldBackStatus.end()) return;
  // Copied and taken out of the map before it is sent: erase ends the iterator's life, and a
  // receiver that comes back here during the signal finds nothing left to send twice.
  const std::string text = it.value();
  heldBackStatus.erase(it);
  NR_LOG_INFO << kInfoPrefix << FormatGameTag(gameSlug)
              << " notify cached game status because of pre download not stop, local info: " << text;
  SetLocalGameStatus(text);
}

namespace {

// {"gameSlug"} of the host's argument as text; "" for anything else.
QString GameSlugOf(const QString& params) {
  return ModelJson::Text(nr::platform::parseQJsonBounded(params.toUtf8()).object(), QStringLiteral("gameSlug"));
}

}  // namespace

// Answers from what is stored now: CheckOnlineAndNotify leaves the requests to the main loop, so
// their replies cannot be in the returned text. An argument without a "gameSlug" means every known
// game.
QString DataService::GetLocalGameInfo(const QString& params) {
  const QString gameSlug = GameSlugOf(params);
  QStringList games;
  if (!gameSlug.isEmpty()) {
    games << gameSlug;
    NR_LOG_INFO << kInfoPrefix << "fetch " << FormatGameTag(gameSlug) << "game info, req param: " << Nerith::Common::Log::Outside(params.toStdString());
  } else {
    games = gameIdsMap.keys();
    NR_LOG_INFO << kInfoPrefix << "fetch all" << " [" << Nerith::Common::Log::Outside(games.join(',').toStdString()) << "] " << "game info";
  }
  if (games.isEmpty()) {
    NR_LOG_WARN << kInfoPrefix << " no valid gameslug";
    // Empty text here means no game could be named; "[]" from LocalGameInfoArray means that games
    // were named but none has its record loaded.
    return QString();
  }
  // An unknown game becomes known, with no game id; a game with an id takes
  // its AB-test download mode.
  for (const QString& slug : games)
    if (!gameIdsMap[slug].isEmpty()) ABTestService::instance().LoadAbTestInfo(slug.toStdString());
  CheckOnlineAndNotify(games);
  const QString result = GetLocalInstallGameDataInfo(gameSlug);
  NR_LOG_DEBUG << kInfoPrefix << " GetLocalInstallGameDataInfo ret: " << result.toStdString();
  return result;
}

QString DataService::LocalGameInfoArray(const QString& gameSlug, bool waiting) {
  const QStringList games = gameSlug.isEmpty() ? gameIdsMap.keys() : QStringList{gameSlug};
  nlohmann::json list = nlohmann::json::array();
  for (const QString& slug : games) {
    DataCenter* center = DataCenter::GetDataCenterByGame(slug);
    if (!center->IsLocalDataLoaded()) continue;
    LocalGameInfo info = center->BuildLocalGameInfo();
    if (waiting) info.status = "waiting";
    list.push_back(info);
  }
  const std::string text = Nerith::Common::Json::Safe(list).sdump();
  return text.empty() || text == "null" ? QStringLiteral("[]") : QString::fromStdString(text);
}

QString DataService::GetLocalInstallGameDataInfo(const QString& gameSlug) { return LocalGameInfoArray(gameSlug, false); }

QString DataService::GetWaitingLocalGameInfo(const QString& params) { return LocalGameInfoArray(GameSlugOf(params), true); }

std::string DataService::GetNativeInstalledGameSlug() {
  if (gameIdsMap.isEmpty()) return "[]";
  QJsonArray games;
  for (auto it = gameIdsMap.cbegin(); it != gameIdsMap.cend(); ++it) {
    DataCenter* center = DataCenter::GetDataCenterByGame(it.key());
    if (!center->GetPersistentInstallPath().isEmpty() && center->IsDownloading()) games.append(it.key());
  }
  return QJsonDocument(games).toJson(QJsonDocument::Indented).toStdString();
}

bool DataService::IsTokenError(const QString& text) {
  // Reads the part before the first '-'. "10001-0-0" gives 10001 and is a token error; "-1-0-0"
  // starts with the separator, so the first part is empty, toInt() gives 0 and it is not one.
  const int first = text.split('-').value(0).toInt();
  return JobCode::IsLogin(first);
}

void DataService::HandlePackagesTokenError(const QString& text, const QStringList& gameSlugList) {
  if (text.isEmpty() || !IsTokenError(text)) return;
  // One code for the whole launcher, kept so that later statuses can carry it in beta login. The
  // last loop is as wide: it stops every known game, not only those of the request.
  GlobalDataCenter::instance()->tokenErrorCode = text;
  for (const QString& slug : gameSlugList) {
    DataCenter::GetDataCenterByGame(slug)->SetErrorCode(text);
    notifyLocalGameStatus(slug, text);
  }
  for (auto it = gameIdsMap.cbegin(); it != gameIdsMap.cend(); ++it) Link().StopDownload(it.key());
}

// ---- update check and install information ----

void DataService::notifyCheckGameUpdateStatus(const QString& gameSlug) {
  // Built anew and sent straight out: unlike notifyLocalGameStatus this does not pass
  // SendOrHoldBack, so a running pre-download neither delays it nor is stopped by it.
  const std::string text = Dump(DataCenter::GetDataCenterByGame(gameSlug)->BuildLocalGameInfo());
  NR_LOG_INFO << kInfoPrefix << FormatGameTag(gameSlug) << " local info: " << text;
  if (!text.empty()) emit updateCheckGameUpdateInfo(text);
}

void DataService::GetGameInstallInfo(const QString& gameSlug) {
  if (DataCenter::GetDataCenterByGame(gameSlug)->IsLattixChunkMode()) {
    // The size comes back through onUpdateChunkSizeStatus, and OnChunkSizeAnswer then calls
    // notifyGameInstallInfo, provided the answer asks for notification and the game is still in
    // chunk mode.
    Link().FetchChunkSize(gameSlug);
    return;
  }
  notifyGameInstallInfo(gameSlug);
}

void DataService::notifyGameInstallInfo(const QString& gameSlug) {
  DataCenter* center = DataCenter::GetDataCenterByGame(gameSlug);
  qint64 unzipSize = 0;
  if (center->IsLattixChunkMode()) {
    unzipSize = center->GetChunkSize().downloadUncompressedSize;
  } else {
    // Set before the package model is read, so the remaining size is taken with that type in
    // place. This query therefore changes the data center and does not merely read it.
    center->SetInstallType(DataCenter::kInstall, QStringList());
    unzipSize = center->GetInstallPkgModel().GetRemainingUnzipSize();
  }
  QString path = center->GetInstallPath();
  // A persistent path wins over the current one. The choice is written back and is also where the
  // free space is measured, so a query for information can update the install path.
  if (!center->GetPersistentInstallPath().isEmpty()) path = center->GetPersistentInstallPath();
  center->UpdateInstallPath(path);
  const qint64 freeBytes = PcInfo::GetDiskMemory(path, true);
  QJsonObject info;
  // Both sizes are sent as decimal text, so 50 GiB goes out as "53687091200" in quotes.
  info.insert(QStringLiteral("unzipSpace"), QString::number(unzipSize));
  info.insert(QStringLiteral("availableSpace"), QString::number(freeBytes));
  info.insert(QStringLiteral("gameSlug"), gameSlug);
  const std::string text = QJsonDocument(info).toJson(QJsonDocument::Indented).toStdString();
  NR_LOG_INFO << FormatGameTag(gameSlug) << " game install info: " << text;
  emit updateGameInstallInfo(text);
}

// Turns a request into a job by reading the data center, and changes the center's install type on
// the way, so the order matters: first the type is reset, then a pre-download request sets its
// own, and only then are the packages fetched.
InstallPkgParams DataService::BuildInstallPkgParams(DownloadConfigModel request) {
  DataCenter* center = DataCenter::GetDataCenterByGame(request.gameSlug);
  InstallPkgParams params;
  params.createShortcut = request.createShortcut;
  params.gameShortcutName = request.gameShortcutName;
  params.isInterrupted = request.isInterrupted;
  params.downloadMode = center->GetDownloadModeName();
  params.packageType = InstallPkgParams::kPackageManager;
  params.resListUrl = center->GetResListUrl();
  params.latestVersion = center->GetLatestGameVersion();
  params.preDownloadVersion = center->GetPreDownloadVersion();
  // The plug-in test comes first, so a plug-in request in chunk mode is a package job even with
  // the pre-download flag set. In package mode a plain request keeps the kPackageManager set
  // above.
  if (request.isChunkMode) {
    // A game repair is the chunk engine's repair pass; plug-ins are packages.
    params.packageType = request.isPlugin ? InstallPkgParams::kPackageManager
                         : request.isPreDownload             ? InstallPkgParams::kChunkPreDownloadManager
                                                             : InstallPkgParams::kChunkManager;
  } else if (request.isPreDownload) {
    params.packageType = InstallPkgParams::kPackagePreDownloadManager;
  }
  // A pre-download the game merely offers is no reason to make one: only
  // the request's flag does (below).
  const int bits = center->ResetInstallType();
  // With several bits set a full install wins: kInstall together with kPluginUpdate gives
  // kInstall. A plug-in update alone is a kUpdate, and no matching bit also falls back to
  // kInstall. For a pre-download request the type is overwritten further down.
  if (bits & DataCenter::kInstall) {
    params.type = InstallPkgParams::kInstall;
  } else if (bits & (DataCenter::kUpdate | DataCenter::kPluginUpdate)) {
    params.type = InstallPkgParams::kUpdate;
  } else {
    params.type = InstallPkgParams::kInstall;
  }
  params.gameSlug = request.gameSlug;
  params.isPreDownload = request.isPreDownload;
  if (request.isPreDownload) center->SetInstallType(DataCenter::kPreDownload, QStringList());
  if (request.isRepair) {
    // Repair is asked first, so it also takes precedence over the plug-in flag. It fills in the
    // list alone; SetGameOf is not called for it.
    params.packages.pkgList = center->GetRepairPkgList();
  } else {
    const InstallPkgModel& model = request.isPlugin ? center->GetPluginPkgModel() : center->GetInstallPkgModel();
    params.packages.SetGameOf(model);
    params.packages.pkgList = model.pkgList;
  }
  if (request.isPreDownload) params.type = InstallPkgParams::kPreDownload;
  params.installPath = request.path.isEmpty() ? center->GetInstallPath() : request.path;
  return params;
}

// ---- chunk query answers ----

bool DataService::IsTokenErrorInBetaLogin(const QString& errCode) const {
  // Not a pure question: when it answers true it has also stored the code for later statuses.
  // Outside beta login it answers false, and the code is treated like any other error.
  if (!BetaLogin() || !IsTokenError(errCode)) return false;
  GlobalDataCenter::instance()->tokenErrorCode = errCode;
  return true;
}

void DataService::onUpdateChunkVersionStatus(QString gameSlug, QString errCode) {
  DataCenter* center = DataCenter::GetDataCenterByGame(gameSlug);
  NR_LOG_INFO << kInfoPrefix << " update chunk version status, errcode: " << errCode.toStdString()
              << ", chunk game version: " << Nerith::Common::Log::Outside(center->GetChunkGameVersion().latestVersion)
              << (BetaLogin() ? " [beta login] " : "") << (center->IsChunkVersionReady() ? " [version ready] " : "");
  // A token error goes first, even when the version is ready, so the host hears of it and no size
  // is asked for.
  if (IsTokenErrorInBetaLogin(errCode)) {
    notifyLocalGameStatus(gameSlug, errCode);
  } else if (center->IsChunkVersionReady()) {
    // One "checkGameUpdate" per check: the size answer sends it when a size
    // query of the game follows.
    if (!FetchChunkSizeIfNeeded(gameSlug)) notifyCheckGameUpdateStatus(gameSlug);
  } else {
    notifyLocalGameStatus(gameSlug, errCode);
  }
}

void DataService::onUpdateChunkSizeStatus(QString gameSlug, QString errCode, bool needNotify) {
  OnChunkSizeAnswer(gameSlug, errCode, needNotify, false);
}

void DataService::onUpdateChunkPreDownloadSizeStatus(QString gameSlug, QString errCode, bool needNotify) {
  OnChunkSizeAnswer(gameSlug, errCode, needNotify, true);
}

// The install information goes with the size of the game, not with that of
// its pre-download.
void DataService::OnChunkSizeAnswer(const QString& gameSlug, const QString& errCode, bool needNotify, bool preDownload) {
  // Tested before needNotify, so a token error in beta login reaches the host even when the answer
  // asks for no notification.
  if (IsTokenErrorInBetaLogin(errCode)) {
    notifyLocalGameStatus(gameSlug, errCode);
  } else if (!needNotify) {
    NR_LOG_WARN << "[" << Outside(gameSlug.toStdString()) << "] not notify";
  } else if (!DataCenter::GetDataCenterByGame(gameSlug)->IsLattixChunkMode()) {
    NR_LOG_WARN << "[" << Outside(gameSlug.toStdString()) << "] not chunk mode";
  } else if (preDownload) {
    notifyLocalGameStatus(gameSlug, errCode);
  } else {
    notifyGameInstallInfo(gameSlug);
    notifyLocalGameStatus(gameSlug, errCode);
    // Sends the "checkGameUpdate" that onUpdateChunkVersionStatus left to this answer. errCode
    // travels only with the status before it.
    notifyCheckGameUpdateStatus(gameSlug);
  }
}

}  // namespace Launcher
}  // namespace Nerith
