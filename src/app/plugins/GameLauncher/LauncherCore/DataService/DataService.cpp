/*
 * Refreshes the online data of games in cycles, one at a time. CheckOnlineAndNotify gathers games
 * in a pending list, and CheckOnlineAndNotifyInner takes that list on the main thread and sends
 * six requests under one sequence number. Each reply sets a bit in onRequestFinished; when the
 * bits are complete, or the timer runs out, CompleteCycle notifies each game and posts the next
 * cycle. Around this the code keeps the map of game ids, takes in linked games, starts the chunk
 * checks and resumes downloads after a token error.
 */
#include "DataService/DataService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>

#include <utility>

#include <nlohmann/json.hpp>

#include "ABTest/ABTestAdaptor.h"
#include "Base/AppConfigManager.h"
#include "Common/AsyncTask.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataServiceText.h"
#include "JsonReader.h"
#include "Manager/LauncherManager.h"
#include "Network/HttpRequestManagerEx.h"
#include "Report/GameTelemetry.h"
#include "nrplatform/BoundedJsonQt.h"

using Nerith::Common::Log::Outside;

namespace Nerith {
namespace Launcher {

namespace {

// The six requests in sending order.
struct RequestKind {
  int index;  // HttpRequestManager::SendRequest kind
  int bit;
  const char* telemetryType;
  const char* name;
};
// A further request needs a row here and its bit in FileAndChunkRequest: the cycle ends when the
// finished bits equal that mask exactly, and a bit missing from either side would leave the end to
// the timer.
const RequestKind kRequestKinds[] = {
    {HttpRequestManager::Plugins, DataService::GetPlugins, "plugin", "RequestType::GetPlugins"},
    {HttpRequestManager::ChannelSDKs, DataService::GetChannelSDKs, "sdk", "RequestType::GetChannelSDKs"},
    {HttpRequestManager::Configs, DataService::GetGameConfigs, "config", "RequestType::GetGameConfigs"},
    {HttpRequestManager::DeprecatedFileConfigs, DataService::GetDeprecatedFiles, "deprecatedfiles",
     "RequestType::GetDeprecatedFiles"},
    {HttpRequestManager::Packages, DataService::GetPackages, "package", "RequestType::GetPackages"},
    {HttpRequestManager::Branches, DataService::GetBranches, "branch", "RequestType::GetBranches"},
};

bool BetaLogin() { return Nerith::Base::AppConfigManager::model().App.EnableBetaLogin; }

// The order of a set is not fixed, so the text suits a log line and no comparison.
std::string SetText(const QSet<QString>& set) { return QStringList(set.values()).join(',').toStdString(); }

// The install controllers the service asks when no test put its own in.
std::function<InstallControlLink&()>& LinkSource() {
  // A static inside the function exists from its first use, so the source can be set even while
  // other globals are still being initialised.
  static std::function<InstallControlLink&()> source;
  return source;
}

// A link to no controllers, while none is given.
class NoControllers : public InstallControlLink {
 public:
  // The null makes StartChunkVersionCheck return before it connects anything.
  QObject* Controller(const QString&) override { return nullptr; }
  void FetchChunkVersion(const QString&) override {}
  void FetchChunkSize(const QString&) override {}
  void FetchPredownloadChunkSize(const QString&) override {}
  void StopDownload(const QString&) override {}
  bool StopPreDownload(const QString&) override { return true; }
};

// The AB tests are sent for the games the host listed here.
const bool kGamesListedForTheAbTests = [] {
  // Runs while the library's globals are initialised. The service is named only inside the inner
  // lambda, so it is not created until the list is asked for.
  ABTestAdaptor::setGameListSource([] { return DataService::instance()->GetGameSlugList(); });
  return true;
}();

}  // namespace

void DataService::SetInstallControlLinkSource(std::function<InstallControlLink&()> source) {
  LinkSource() = std::move(source);
}

DataService* DataService::instance() {
  // The first call creates the service and fixes the thread that it and its timer belong to. The
  // timer is started from main thread tasks, so that call belongs on the main thread.
  static DataService service;
  return &service;
}

DataService::DataService() : QObject(nullptr) {
  // Queued connections copy their arguments by registered type; std::string has to be known under
  // this name to be carried.
  qRegisterMetaType<std::string>("std::string");
  m_cycleTimer.setSingleShot(true);
  connect(&m_cycleTimer, &QTimer::timeout, this, &DataService::OnCycleTimeout);
  RequestManager();
  // Queued, so the files are deleted in a later pass of the event loop and not inside the emit.
  connect(this, &DataService::deleteDeprecatedFiles, this, &DataService::onDeleteDeprecatedFiles, Qt::QueuedConnection);
  DataCenter::SetPluginUpdateNotifier([](const QString& gameSlug) { DataService::instance()->NotifyPluginUpdate(gameSlug); });
}

DataService::~DataService() = default;

// Connected on every use: the launcher manager may have made a new one.
HttpRequestManager* DataService::RequestManager() {
  HttpRequestManager* m = LauncherManager::instance()->GetHttpRequestManager();
  // Makes the repeated connects harmless; without it each cycle would add another connection and a
  // reply would be handled several times.
  const auto unique = Qt::UniqueConnection;
  connect(m, &HttpRequestManager::onGetGameBranches, this, &DataService::onGetGameBranches, unique);
  connect(m, &HttpRequestManager::onGetGamePackages, this, &DataService::onGetGamePackages, unique);
  connect(m, &HttpRequestManager::onGetGamePlugins, this, &DataService::onGetGamePlugins, unique);
  connect(m, &HttpRequestManager::onGetGameConfigs, this, &DataService::onGetGameConfigs, unique);
  connect(m, &HttpRequestManager::onGetGameDeprecatedFileConfigs, this, &DataService::onGetGameDeprecatedFileConfigs,
          unique);
  connect(m, &HttpRequestManager::onGetGameChannelSDKs, this, &DataService::onGetGameChannelSDKs, unique);
  return m;
}

InstallControlLink& DataService::Link() {
  static NoControllers none;
  // A link set on the object wins over the source. The source is asked anew on each call, so a
  // changed one counts from the next call on.
  if (m_link) return *m_link;
  if (LinkSource()) return LinkSource()();
  NR_LOG_ERROR << " no install controllers were given to the data service; nothing is asked or stopped";
  return none;
}

// ---- the refresh cycle ----

void DataService::CheckOnlineAndNotify(const QStringList& gameSlugList) {
  if (gameSlugList.isEmpty()) return;
  // Games already in the running cycle or already waiting are taken out. With "a" requested and
  // "b" pending, a call with c, a, c, d leaves b, c, d pending.
  QSet<QString> fresh(gameSlugList.begin(), gameSlugList.end());
  fresh.subtract(QSet<QString>(requestingGameSlugList.begin(), requestingGameSlugList.end()));
  fresh.subtract(QSet<QString>(pendingGameSlugList.begin(), pendingGameSlugList.end()));
  // In the order of the call, each game once.
  for (const QString& slug : gameSlugList) {
    // remove succeeds only the first time a name comes up, which drops repeats and keeps the
    // order.
    if (fresh.remove(slug)) pendingGameSlugList.append(slug);
  }
  // Games left waiting by earlier calls also lead to a post. A superfluous one ends at once in
  // CheckOnlineAndNotifyInner.
  if (pendingGameSlugList.isEmpty()) {
    NR_LOG_INFO << kInfoPrefix << " no new slug request is needed, just return";
    return;
  }
  Nerith::Common::AsyncTask::PostMainTask([this] { CheckOnlineAndNotifyInner(); });
}

void DataService::CheckOnlineAndNotifyInner() {
  // The waiting games stay in the pending list; CompleteCycle posts this function again when the
  // running cycle is over.
  if (isRequesting) return;
  requestingGameSlugList = pendingGameSlugList;
  pendingGameSlugList.clear();
  if (requestingGameSlugList.isEmpty()) return;
  requestSeq = m_nextSeq++;
  isRequesting = true;
  const std::string tag = HttpRequestManager::MakeLogTag(requestingGameSlugList, requestSeq);
  NR_LOG_INFO << kInfoPrefix << tag << "will request online infos ";

  QStringList games;
  for (const QString& slug : requestingGameSlugList) {
    // A game without a known id is left out of the requests, and so gets no notification from this
    // cycle.
    if (!gameIdsMap.value(slug).isEmpty()) games.append(slug);
  }
  if (games.isEmpty()) {
    // Both must be undone here, as no reply will come to do it: the flag would block later cycles,
    // and the list would make CheckOnlineAndNotify drop these games from then on.
    isRequesting = false;
    requestingGameSlugList.clear();
    NR_LOG_ERROR << "No valid slug needs to deal with";
    return;
  }
  NR_LOG_TRACE << kInfoPrefix << tag << "will request online infos with valid gameids";
  m_cycleGames = games;
  m_cycleErrors.clear();
  // The bits are cleared and the timer started before the first request goes out, so that even an
  // immediate reply is counted in this cycle.
  finishedRequestTypes = 0;
  succeededRequestTypes = 0;
  m_cycleTimer.start(m_cycleTimeoutMs);
  HttpRequestManager* manager = RequestManager();
  for (const RequestKind& kind : kRequestKinds) {
    // Telemetry is per game and kind, the request per kind: two games give twelve reports but six
    // requests.
    for (const QString& slug : games) ReportInitInfoRequest(slug.toStdString(), kind.telemetryType);
    manager->SendRequest(kind.index, games, requestSeq);
  }
}

bool DataService::IsCurrentReply(quint64 seq, const QStringList& reqGameSlugList, const char* requestName) const {
  // The number alone is not enough: between two cycles requestSeq still holds that of the ended
  // one, and a late reply would match it.
  if (isRequesting && seq == requestSeq) return true;
  NR_LOG_WARN << kInfoPrefix << HttpRequestManager::MakeLogTag(reqGameSlugList, seq) << requestName
              << " reply of an ended cycle, ignored";
  return false;
}

void DataService::onRequestFinished(const QStringList& reqGameSlugList, int requestType, const QString& requestName,
                                    quint64 seq, bool result) {
  const std::string name = requestName.toStdString();
  if (!IsCurrentReply(seq, reqGameSlugList, name.c_str())) return;
  NR_LOG_INFO << kInfoPrefix << HttpRequestManager::MakeLogTag(reqGameSlugList, seq) << name << " request finished";
  // A failed request is finished too. Setting bits rather than counting means that a second reply
  // of the same kind cannot end the cycle early.
  finishedRequestTypes |= requestType;
  if (result) succeededRequestTypes |= requestType;
  if (finishedRequestTypes != FileAndChunkRequest) return;
  CompleteCycle(reqGameSlugList, seq);
}

// The kinds that have not answered count as failed.
void DataService::OnCycleTimeout() {
  // Covers a timeout that is delivered after the cycle has ended.
  if (!isRequesting) return;
  QStringList missing;
  for (const RequestKind& kind : kRequestKinds) {
    if (finishedRequestTypes & kind.bit) continue;
    missing.append(QString::fromLatin1(kind.name));
    for (const QString& slug : m_cycleGames) ReportInitInfoRequestResult(slug.toStdString(), kind.telemetryType, "fail");
  }
  NR_LOG_WARN << kInfoPrefix << HttpRequestManager::MakeLogTag(m_cycleGames, requestSeq)
              << "no reply in time from " << missing.join(',').toStdString() << ", counted as failed";
  // Only the finished bits are filled in. The succeeded bits keep their gaps, so CompleteCycle
  // does not mark the games' online data as ready.
  finishedRequestTypes = FileAndChunkRequest;
  // A copy is needed because CompleteCycle takes the list by reference and clears m_cycleGames
  // before it loops over the games.
  const QStringList games = m_cycleGames;
  CompleteCycle(games, requestSeq);
}

void DataService::CompleteCycle(const QStringList& gameSlugList, quint64 seq) {
  m_cycleTimer.stop();
  finishedRequestTypes = 0;
  NR_LOG_INFO << kInfoPrefix << HttpRequestManager::MakeLogTag(gameSlugList, seq)
              << "RequestType::FileAndChunkRequest, all request finished, then notify ";
  // Cleared before the notifications, so that a game asked for again from within one of them is
  // queued and not dropped as already requested. isRequesting stays true until the end, so no new
  // cycle starts in between.
  requestingGameSlugList.clear();
  m_cycleGames.clear();
  // One failed kind is enough to leave the ready flag of the games as it was.
  if (succeededRequestTypes == FileAndChunkRequest) {
    for (const QString& slug : gameSlugList) DataCenter::GetDataCenterByGame(slug)->SetOnlineInfoReady(true);
  }
  succeededRequestTypes = 0;
  // Takes the errors out and leaves the member empty in one step; a game without an entry is
  // notified with an empty error.
  const QHash<QString, QString> errors = std::exchange(m_cycleErrors, {});
  for (const QString& slug : gameSlugList) {
    DataCenter* center = DataCenter::GetDataCenterByGame(slug);
    StartChunkVersionCheck(slug);
    notifyLocalGameStatus(slug, errors.value(slug));
    // For a game in chunk mode the version check was only just started above, so its update status
    // is not announced here.
    if (!center->IsLattixChunkMode()) notifyCheckGameUpdateStatus(slug);
    if (BetaLogin() && center->IsResumeAfter403()) {
      emit resumeDownloadBecauseOf403(slug);
      // Cleared after the signal, so that one token error leads to one resumption and not to one
      // in each later cycle.
      center->SetResumeAfter403(false);
    }
  }
  // The flag has to fall before the posted call runs, or that call would return at once and the
  // games gathered meanwhile would stay waiting.
  isRequesting = false;
  Nerith::Common::AsyncTask::PostMainTask([this] { CheckOnlineAndNotifyInner(); });
}

// ---- chunk follow-up ----

void DataService::StartChunkVersionCheck(const QString& gameSlug) {
  if (!DataCenter::GetDataCenterByGame(gameSlug)->IsLattixChunkMode()) return;
  InstallControlLink& link = Link();
  link.FetchChunkVersion(gameSlug);
  QObject* controller = link.Controller(gameSlug);
  if (!controller) return;
  // Unique because this runs for each chunk game in each cycle; queued so that the slots run from
  // this object's event loop and not inside the controller's code.
  const auto type = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection);
  // The controller is known only as a QObject, so signals and slots are matched by their text at
  // run time. A changed signature still compiles, but the connect fails.
  connect(controller, SIGNAL(onUpdateChunkVersionStatus(QString, QString)), this,
          SLOT(onUpdateChunkVersionStatus(QString, QString)), type);
  connect(controller, SIGNAL(onUpdateChunkSizeStatus(QString, QString, bool)), this,
          SLOT(onUpdateChunkSizeStatus(QString, QString, bool)), type);
  connect(controller, SIGNAL(onUpdateChunkPreDownloadSizeStatus(QString, QString, bool)), this,
          SLOT(onUpdateChunkPreDownloadSizeStatus(QString, QString, bool)), type);
}

bool DataService::FetchChunkSizeIfNeeded(const QString& gameSlug) {
  DataCenter* center = DataCenter::GetDataCenterByGame(gameSlug);
  center->ResetInstallType();
  const int type = center->GetInstallType();
  // Install and update come before predownload: when both kinds of bit are set, only the main size
  // is fetched.
  if (type & (DataCenter::kInstall | DataCenter::kUpdate)) {
    Link().FetchChunkSize(gameSlug);
    return true;
  }
  if (type & DataCenter::kPreDownload) {
    Link().FetchPredownloadChunkSize(gameSlug);
    // False although a fetch was started, so the caller must not read it as "nothing to do".
    return false;
  }
  if (!center->IsLattixChunkMode()) return false;
  // A chunk game with none of these install types needs no size, so its status goes out now.
  notifyLocalGameStatus(gameSlug, QString());
  notifyCheckGameUpdateStatus(gameSlug);
  return true;
}

// ---- game ids and linked games ----

void DataService::SetGameIdsMap(const QString& json) {
  QJsonParseError error{};
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json.toUtf8(), &error);
  // A text that does not parse, or has no "games", leaves the former map in place.
  if (error.error != QJsonParseError::NoError) return;
  const QJsonObject root = doc.object();
  if (!root.contains(QStringLiteral("games"))) return;
  // The map is replaced and not merged: a game missing from the new list is forgotten. If a slug
  // comes twice, the later id stays.
  gameIdsMap.clear();
  for (const QJsonValue& element : root.value(QStringLiteral("games")).toArray()) {
    const QJsonObject game = element.toObject();
    const QString slug = ModelJson::Text(game, QStringLiteral("gameSlug"));
    const QString id = ModelJson::Text(game, QStringLiteral("gameId"));
    gameIdsMap[slug] = id;
    NR_LOG_DEBUG << "slug:" << Outside(slug.toStdString()) << ", gameId:" << id.toStdString();
  }
  // Passed on as the raw text, and only after it was accepted here, so both maps are set from the
  // same input.
  DataCenter::SetGameIdsMap(json);
}

// Games whose id is empty are listed as well, though a cycle skips them.
QStringList DataService::GetGameSlugList() const { return gameIdsMap.keys(); }

namespace {

// One linked game; a member that is not a text stays empty.
LinkGameInfo ReadLinkedGame(const nlohmann::json& value) {
  LinkGameInfo info;
  if (!value.is_object()) return info;
  const auto read = [&value](const char* key, QString& field) {
    const auto it = value.find(key);
    if (it == value.end()) return;
    try {
      // A value that is not a text throws here and is logged; the other members are still read.
      field = QString::fromStdString(it->get<std::string>());
    } catch (const std::exception& e) {
      NR_LOG_DEBUG << "Failed to convert value of [" << key << "] from json to type, error:" << e.what();
    }
  };
  read("gameSlug", info.gameSlug);
  read("installPath", info.installPath);
  read("cps", info.cps);
  read("subChannel", info.subChannel);
  read("channel", info.channel);
  read("utag", info.utag);
  return info;
}

}  // namespace

void DataService::UpdateLinkGameInfo(const std::string& json) {
  const nlohmann::json value = Nerith::Common::Json::Safe::sparse(json);
  if (!value.is_array()) {
    // The conversion is bound to throw for a value that is no array; it is made only to get the
    // library's message for the log.
    try {
      (void)value.get<std::vector<nlohmann::json>>();
    } catch (const std::exception& e) {
      NR_LOG_ERROR << "JSON exception:" << e.what();
    }
    return;
  }
  QStringList games;
  for (const nlohmann::json& element : value) {
    const LinkGameInfo info = ReadLinkedGame(element);
    // Stored before the check is requested, so the cycle already works with the linked game's
    // data.
    DataCenter::GetDataCenterByGame(info.gameSlug)->UpdateLinkedGameInfo(info);
    if (!info.gameSlug.isEmpty()) games.append(info.gameSlug);
  }
  if (games.isEmpty()) {
    NR_LOG_WARN << kInfoPrefix << "no game slug ";
    return;
  }
  CheckOnlineAndNotify(games);
}

// ---- resumption after a token error ----

void DataService::AddResumeBecauseOf403GameSlug(const QString& gameSlug) {
  // A set, so a game that fails several times is resumed once.
  if (BetaLogin()) resumeGameSlugSet.insert(gameSlug);
}

void DataService::ResumeDownloadGameSlugBecauseOf403() {
  if (!BetaLogin() || resumeGameSlugSet.isEmpty()) return;
  NR_LOG_INFO << " [" << SetText(resumeGameSlugSet) << "] " << " resume download becuase of 403, try to get resource";
  QStringList games;
  for (const QString& slug : resumeGameSlugSet) {
    // The flag is what CompleteCycle looks at: the resume signal goes out at the end of the cycle
    // requested below.
    DataCenter::GetDataCenterByGame(slug)->SetResumeAfter403(true);
    games.append(slug);
  }
  // Gives the requests and their log lines a fixed order, which the set does not have.
  games.sort();
  CheckOnlineAndNotify(games);
}

void DataService::onDeleteDeprecatedFiles(QString slug) { DataCenter::GetDataCenterByGame(slug)->DeleteDeprecatedFiles(); }

}  // namespace Launcher
}  // namespace Nerith
