/*
 * Connects the launcher's callback, the data service and the install controllers of all games.
 * Controllers are made on first use in two tables, one for games and one for plugins, and their
 * statuses return here to be counted, processed and sent to the callback as JSON events. The data
 * service reaches the game table through a link object. For reports it keeps a snapshot of the
 * games' data, built from the data centers and shared as a constant object, to which the running
 * games are added on request. Two mutexes guard that shared state, because reports may be asked
 * for from other threads.
 */
#include "Control/LauncherController.h"

#include <QEventLoop>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <tuple>

#include "ABTest/ABTestAdaptor.h"
#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Common/DeviceInfo.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/Singleton.h"
#include "Control/InstallPkgController.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "Manager/LauncherManager.h"
#include "Manager/LauncherSettingManager.h"
#include "Manager/WindowsPatchManager.h"
#include "NRQComm/LattixChunk.h"
#include "nrplatform/HandOff.h"

using Nerith::Common::Log::Outside;

using Nerith::Base::AppConfigManager;
using Nerith::Base::DataUploadReport;
using Nerith::Common::StackSingleton;
using Nerith::Launcher::DataService;
using Nerith::Launcher::DownloadStatus;
using nlohmann::json;

namespace {

// Each call goes to the game's controller of the table.
class TableLink : public Nerith::Launcher::InstallControlLink {
 public:
  explicit TableLink(LauncherController& table) : m_table(table) {}
  // The raw pointer outlives the temporary shared pointer because the table holds a reference of
  // its own.
  QObject* Controller(const QString& gameSlug) override { return Of(gameSlug).data(); }
  void FetchChunkVersion(const QString& gameSlug) override { Of(gameSlug)->FetchChunkVersion(); }
  void FetchChunkSize(const QString& gameSlug) override { Of(gameSlug)->FetchChunkSize(); }
  void FetchPredownloadChunkSize(const QString& gameSlug) override { Of(gameSlug)->FetchPredownloadChunkSize(); }
  void StopDownload(const QString& gameSlug) override { Of(gameSlug)->StopDownload(gameSlug); }
  bool StopPreDownload(const QString& gameSlug) override { return Of(gameSlug)->StopPreDownload(gameSlug); }
  void DropPreDownload(const QString& gameSlug) override { Of(gameSlug)->DeletePreDownloadChunkData(); }

 private:
  // Goes to the game table, not the plugin one. The entry is made when absent, so the result is
  // never null and the calls above need no check.
  QSharedPointer<InstallPkgController> Of(const QString& gameSlug) { return m_table.GetInstallPkgController(gameSlug); }
  LauncherController& m_table;
};

// The data service asks the install controllers of this table.
const bool kServiceLinkedToTheTable = [] {
  DataService::SetInstallControlLinkSource(
      []() -> Nerith::Launcher::InstallControlLink& { return LauncherController::instance().InstallLink(); });
  return true;
}();

constexpr const char* kProviderName = "uploadContent";

// 6 test/cn, 7 test/other, 0 other/cn, 2 otherwise.
int LattixEnvironment(const std::string& clientEnv, const std::string& region) {
  if (clientEnv == "test") return region == "cn" ? 6 : 7;
  return region == "cn" ? 0 : 2;
}

// The game id up to its first "_"; "" when it has none.
std::string SlugPrefix(const std::string& gameSlug) {
  // "abc_cn" gives "abc", and so does "abc_cn_x", since the first "_" decides.
  const auto at = gameSlug.find('_');
  return at == std::string::npos ? std::string() : gameSlug.substr(0, at);
}

}  // namespace

// Built on the first call. The thread making that call becomes the object's thread, which
// sharedProviderData compares with and where the queued refreshes run.
LauncherController& LauncherController::instance() {
  static LauncherController controller;
  return controller;
}

// The link only stores the reference to this object, so it can be made before the constructor body
// runs. The status type is registered before the connections below are made.
LauncherController::LauncherController() : QObject(nullptr), m_link(std::make_unique<TableLink>(*this)) {
  Nerith::Launcher::RegisterDownloadStatusMetaType();
  StackSingleton<DataUploadReport>::getInstance().addDataProvider(kProviderName, this);

  const auto& files = StackSingleton<Nerith::Base::FilesystemManager>::getInstance();
  const QString moduleFolder = QString::fromStdString(files.moduleFolderPath().string());
  // Debug logging selects environment 0, otherwise 1; this is separate from the "env" value inside
  // the configuration.
  const int environment = AppConfigManager::model().Launcher.LogDebugMode ? 0 : 1;
  LattixExporter::Instance()->Init(moduleFolder, BuildLattixConfig(), environment, 1);

  DataService* service = DataService::instance();
  connect(service, &DataService::updateLocalGameStatus, this, &LauncherController::onUpdateLocalGameStatus);
  connect(service, &DataService::updateGameInstallInfo, this, &LauncherController::onUpdateGameInstallInfo);
  connect(service, &DataService::updateCheckGameUpdateInfo, this, &LauncherController::onUpdateCheckGameUpdateInfo);
  connect(service, &DataService::resumeDownloadBecauseOf403, this,
          &LauncherController::onResumeDownloadBecauseOf403);
}

LauncherController::~LauncherController() {
  // Withdraws the provider, so that the report object holds no pointer to a destroyed controller.
  StackSingleton<DataUploadReport>::getInstance().removeDataProvider(kProviderName, this);
}

QString LauncherController::BuildLattixConfig() {
  const auto& model = AppConfigManager::model();
  QJsonObject cloud;
  cloud.insert("plat_app", QString::fromStdString(model.Launcher.PlatApp));
  cloud.insert("client_type", 3);
  QJsonObject config;
  config.insert("cloud_conf", cloud);
  // The id is joined with "-": launcher "a", channel "1" and sub channel "0" give "a-1-0".
  config.insert("appid", QString::fromStdString(model.App.LauncherId + "-" + model.App.Channel + "-" +
                                                model.App.SubChannel));
  // Sent as text, so a test client in region "cn" has "6" here and not the number 6.
  config.insert("env", QString::number(LattixEnvironment(model.App.ClientEnv, model.App.Region)));
  config.insert("slug", "qlt");
  config.insert("area", AppConfigManager::isGlobal() ? "os" : "cn");
  config.insert("device_id",
                QString::fromStdString(StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId()));
  return QString::fromUtf8(QJsonDocument(config).toJson());
}

// ---- start, stop, callback ----

bool LauncherController::initlize() {
  NR_LOG_INFO << " ";
  Nerith::Launcher::LauncherSettingManager::getInstance().startListening();
  LauncherManager::instance()->initialize();
  GetPlayStatusTimer()->start();
  Nerith::Launcher::ABTestAdaptor::instance().initialize();
  StartWindowsPatch();
  return true;
}

void LauncherController::uninitialize() {
  NR_LOG_INFO << " ";
  // The timer is null if it was never asked for; stopping must not create it.
  if (playStatusTimer) playStatusTimer->stop();
  LauncherManager::instance()->uninitialize();
  Nerith::Launcher::LauncherSettingManager::getInstance().stopListening();
}

// An empty callback is allowed and turns events off, as SendEvent then drops them.
void LauncherController::SetLauncherCallback(LauncherCallback callback) {
  NR_LOG_INFO << " " << (callback ? "set" : "empty");
  launcherCallback = std::move(callback);
}

void LauncherController::StartWindowsPatch() {
  // The manager is made and connected once. A repeated call only starts it again; a second
  // connection would show each popup twice.
  if (!windowsPatchManager) {
    windowsPatchManager = std::make_shared<WindowsPatchManager>(this);
    connect(windowsPatchManager.get(), &WindowsPatchManager::showPopup, this,
            &LauncherController::onWin7PatchShowPopup);
  }
  windowsPatchManager->Start();
}

void LauncherController::SendEvent(const char* event, const std::string& payload) {
  // A copy: the callback may set another one while it runs.
  const LauncherCallback callback = launcherCallback;
  // The text belongs to payload and is valid only during the call, so a callback that needs it
  // later has to copy it.
  if (callback) callback(event, payload.c_str());
}

std::string LauncherController::StatusPayload(const DownloadStatus& status) {
  return Nerith::Common::Json::Safe(status.ToJson()).sdump();
}

// ---- events ----

void LauncherController::onUpdateLocalGameStatus(const std::string& status) {
  NR_LOG_TRACE << " " << status;
  // A game's state changed: later reports see it. Queued, so a cycle's
  // statuses of many games take one snapshot, not one each.
  PostProviderSnapshotRefresh();
  SendEvent("updateGameInfo", status);
}

void LauncherController::onUpdateGameInstallInfo(const std::string& status) {
  NR_LOG_TRACE << " " << status;
  SendEvent("getGameInstallInfo", status);
}

void LauncherController::onUpdateCheckGameUpdateInfo(const std::string& status) {
  NR_LOG_TRACE << " " << status;
  SendEvent("checkGameUpdate", status);
}

void LauncherController::onUpdateDownloadStatus(const DownloadStatus& status) {
  // Counted before anything else, so a WaitForStoppingJob in progress sees that the job ended even
  // if a new one starts during the steps below.
  if (status.IsFinal()) ++finalStatuses[QString::fromStdString(status.gameSlug)];
  ProcessDownloadStatusIfNeeded(status);
  SendEvent("updateDownloadStatus", StatusPayload(status));
  // Comes after SendEvent, so the callback has the final status of the ended job before the held
  // requests run.
  if (status.IsFinal()) RunHeldRequests(QString::fromStdString(status.gameSlug));
}

void LauncherController::onUpdatePluginDownloadStatus(const DownloadStatus& status) {
  // Shares the counter with the game jobs, so a final status of either kind under this id ends a
  // wait.
  if (status.IsFinal()) ++finalStatuses[QString::fromStdString(status.gameSlug)];
  ProcessDownloadStatusIfNeeded(status);
  const std::string payload = StatusPayload(status);
  NR_LOG_DEBUG << "onUpdatePluginDownloadStatus:" << Outside(payload);
  SendEvent("updatePluginDownloadStatus", payload);
  if (status.IsFinal()) RunHeldRequests(QString::fromStdString(status.gameSlug));
}

// Tells whether the game is free of jobs. With no job it returns true at once and with a running
// one false at once; only a stopping job is waited for, in a nested event loop that keeps
// delivering signals. Callers must expect other handlers of this object to run meanwhile.
bool LauncherController::WaitForStoppingJob(const QString& gameSlug) {
  const GameJob job = GameJobState(gameSlug);
  if (job != GameJob::kStopping) return job == GameJob::kNone;
  NR_LOG_INFO << " [" << Outside(gameSlug.toStdString()) << "] the game's job is stopping, waiting for it to end";
  // The job's final status comes through the main loop; a stop that never
  // ends gives up after a generous while. Only the job stopping now is
  // waited for: once it has ended, any other job is no reason to wait.
  const quint64 finals = finalStatuses.value(gameSlug);
  QEventLoop loop;
  QTimer check;
  check.setInterval(10);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    // The count catches a job that ended and was replaced by another stopping one between two
    // checks, which the state alone would not show. With 4 final statuses at the start, a count of
    // 5 ends the wait.
    if (finalStatuses.value(gameSlug) != finals || GameJobState(gameSlug) != GameJob::kStopping) loop.quit();
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  check.start();
  guard.start(kStopWaitMs);
  // User input is held back so that no new command starts inside the wait, while queued statuses
  // still arrive.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // Read again because the loop also ends on the timeout or with a new job in place; both give
  // false.
  return GameJobState(gameSlug) == GameJob::kNone;
}

void LauncherController::onWin7PatchShowPopup(const QString& message) {
  const std::string text = message.toStdString();
  NR_LOG_TRACE << " " << text;
  SendEvent("showPopup", text);
}

// ---- install controllers ----

namespace {

using StatusSlot = void (LauncherController::*)(const DownloadStatus&);

// The table's entry of the game, made on first use with its status signal
// connected to `slot`.
QSharedPointer<InstallPkgController> Entry(LauncherController* owner,
                                           QHash<QString, QSharedPointer<InstallPkgController>>& table,
                                           const QString& gameSlug, StatusSlot slot) {
  // A new id gets a null pointer in the table, filled just below. The reference stays good since
  // building a controller does not touch the table.
  QSharedPointer<InstallPkgController>& entry = table[gameSlug];
  if (!entry) {
    // The controller has no QObject parent, so the shared pointers alone own it.
    entry = QSharedPointer<InstallPkgController>::create(gameSlug);
    QObject::connect(entry.data(), &InstallPkgController::updateDownloadStatus, owner, slot);
  }
  return entry;
}

}  // namespace

QSharedPointer<InstallPkgController> LauncherController::GetInstallPkgController(const QString& gameSlug) {
  return Entry(this, installControllers, gameSlug, &LauncherController::onUpdateDownloadStatus);
}

// A table apart from the games' lets one id have both controllers, and sends plugin statuses out
// under their own event name.
QSharedPointer<InstallPkgController> LauncherController::GetPluginInstallPkgController(const QString& gameSlug) {
  return Entry(this, pluginInstallControllers, gameSlug, &LauncherController::onUpdatePluginDownloadStatus);
}

Nerith::Launcher::InstallControlLink& LauncherController::InstallLink() { return *m_link; }

// ---- commands of the data service ----

void LauncherController::CheckGameUpdate(const std::string& gameSlug) {
  NR_LOG_INFO << " " << Outside(gameSlug);
  DataService::instance()->CheckOnlineAndNotify({QString::fromStdString(gameSlug)});
}

void LauncherController::SetGameIdMap(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
  DataService::instance()->SetGameIdsMap(QString::fromUtf8(json));
  // The snapshot lists the games of the id map, so it is taken anew once the map has been handed
  // over.
  RefreshProviderSnapshot();
  Nerith::Launcher::ABTestAdaptor::instance().requestAllABTest();
}

void LauncherController::UpdateGameConfig(const char* json) {
  if (json) NR_LOG_INFO << " " << Nerith::Common::Log::Outside(json);
}

// ---- reports ----

void LauncherController::StoreGamePlayStatus(const QString& gameSlug, bool running) {
  // sharedProviderData reads this map from whichever thread asks for a report, hence the lock.
  std::lock_guard<std::mutex> lock(m_playStatusMutex);
  gamePlayStatus[gameSlug] = running;
}

// Collects everything into a local object and takes the lock only to swap the pointer, so readers
// on other threads do not wait for the disk queries.
void LauncherController::RefreshProviderSnapshot() {
  // Cleared before the data is read: a change that comes in during the reading can then post
  // another refresh instead of being lost.
  m_snapshotRefreshPosted = false;
  // Both lists exist even without games, as empty arrays. The keys filled per game below appear
  // only once there is a game.
  json data = {{"now_game", json::array()}, {"v2_already_game", json::array()}};
  const QMap<QString, QString> games = DataCenter::GameIdMap();
  for (auto it = games.cbegin(); it != games.cend(); ++it) {
    DataCenter* center = DataCenter::GetDataCenterByGame(it.key());
    const auto record = center->GetGameInstallRecord();
    const std::string slug = it.key().toStdString();
    data["now_game"].push_back(slug);
    if (record.isV2Linked) data["v2_already_game"].push_back(slug);
    const auto& paths = record.gameInstallStatus;
    data["u_tag"][slug] = paths.utag;
    data["register_cps"][slug] = paths.cps;
    data["channel"][slug] = paths.channel;
    data["sub_channel"][slug] = paths.subChannel;
    data["game_version"][slug] = center->GetLocalGameVersion().toStdString();
    const std::string& path = record.persistentInstallPath;
    data["media_type"][slug] = static_cast<int>(Nerith::Common::DeviceInfo::GetDiskType(path));
    uint64_t total = 0, free = 0;
    std::tie(total, free) = Nerith::Common::DeviceInfo::GetDiskSpaceInfo(path);
    const std::string prefix = SlugPrefix(slug);
    // The shift divides by 1048576, so 5368709120 becomes 5120.
    data["deviceInfo"]["remain_space"][prefix] = free >> 20;
    data["deviceInfo"]["disk_space"][prefix] = total >> 20;
  }
  std::lock_guard<std::mutex> lock(m_snapshotMutex);
  // A new object replaces the old one, which lives on for reports still holding it. The new
  // address also tells sharedProviderData that its cached result is out of date.
  m_providerSnapshot = std::make_shared<const json>(std::move(data));
}

void LauncherController::PostProviderSnapshotRefresh() {
  // The exchange tests and sets in one step, so of several threads posting at once only one queues
  // a refresh. The others rely on it until RefreshProviderSnapshot clears the flag.
  if (m_snapshotRefreshPosted.exchange(true)) return;
  QMetaObject::invokeMethod(this, nr::platform::handedOff([this] { RefreshProviderSnapshot(); }),
                            Qt::QueuedConnection);
}

// Returns a full copy that the caller may change; sharedProviderData avoids that cost.
json LauncherController::getProviderData() { return *sharedProviderData(); }

std::shared_ptr<const json> LauncherController::sharedProviderData() {
  // On the object's own thread the data is brought up to date first. Other threads do not read the
  // data centers here; they get the last stored snapshot and ask for a newer one.
  if (QThread::currentThread() == thread()) {
    // Taken once per turn of the event loop: the reports of one batch (a
    // reply of many games) cost one snapshot, not one each.
    if (!m_snapshotOfThisTurn) {
      RefreshProviderSnapshot();
      m_snapshotOfThisTurn = true;
      // Queued, so the flag falls when control is back in an event loop, and reports made before
      // that reuse the snapshot.
      QMetaObject::invokeMethod(this, [this] { m_snapshotOfThisTurn = false; }, Qt::QueuedConnection);
    }
  } else {
    // The next report finds the data centers' values of now.
    PostProviderSnapshotRefresh();
  }
  json running = json::array();
  {
    // This lock is released before the snapshot's is taken. The two are never held together, so
    // their order cannot cause a deadlock.
    std::lock_guard<std::mutex> lock(m_playStatusMutex);
    for (auto it = gamePlayStatus.cbegin(); it != gamePlayStatus.cend(); ++it)
      if (it.value()) running.push_back(it.key().toStdString());
  }
  std::lock_guard<std::mutex> lock(m_snapshotMutex);
  // The same object while neither the snapshot nor the running games
  // changed, so that reports share it.
  if (m_providerData && m_providerDataBasis == m_providerSnapshot && m_providerData->at("running_game") == running)
    return m_providerData;
  // The snapshot is constant and shared, so the running games go into a copy; results handed out
  // earlier stay unchanged.
  auto data = std::make_shared<json>(*m_providerSnapshot);
  (*data)["running_game"] = std::move(running);
  // RefreshProviderSnapshot puts both lists in, so these two lines act only on a snapshot that did
  // not come from it.
  if (!data->contains("now_game")) (*data)["now_game"] = json::array();
  if (!data->contains("v2_already_game")) (*data)["v2_already_game"] = json::array();
  // Basis and result are replaced under the same lock, so the comparison above never sees one
  // without the other.
  m_providerDataBasis = m_providerSnapshot;
  m_providerData = std::move(data);
  return m_providerData;
}
