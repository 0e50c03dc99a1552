/*
 * Keeps a table of A/B tests per game, requests their results at intervals and reports the games
 * whose results changed. initialize fills the table from the bundled configuration, adds the
 * launcher's migration test and starts a timer that posts each round to the main task queue. A
 * round saves every requested game's stored results as text and sends its requests; when the last
 * answer is in, the saved text is compared with the current one. The table, the saved results and
 * the pending counter are shared by all these steps.
 */
#include "ABTest/ABTestAdaptor.h"

#include <QFile>
#include <QString>

#include "Base/ABTestManager.h"
#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Base/RegistryManager.h"
#include "Common/AsyncTask.h"
#include "Common/Json.h"
#include "Common/Logger.h"

namespace Nerith::Launcher {

namespace {

using nlohmann::json;

struct MigrationRow {
  const char* region;
  const char* env;
  const char* appId;
  const char* sceneId;
};

// The launcher's own test at the AB-test service, per region and environment.
const MigrationRow kMigrationRows[] = {
    {"cn", "test", "47", "181"},     {"cn", "beta", "43", "345"},      {"cn", "production", "44", "347"},
    {"global", "test", "20", "56"},  {"global", "beta", "24", "108"}, {"global", "production", "25", "123"},
};

Nerith::Base::ABTestManager& abTestManager() {
  return Nerith::Common::StackSingleton<Nerith::Base::ABTestManager>::getInstance();
}

// A function-local static, so the source can be set before the adaptor exists. While it is unset,
// a round sees an empty game list and sends nothing.
std::function<QStringList()>& gameListSource() {
  static std::function<QStringList()> source;
  return source;
}

// Anything but an array counts as having no tests.
std::vector<ABTestConfigItem> itemsOf(const json& array) {
  std::vector<ABTestConfigItem> items;
  if (!array.is_array()) return items;
  for (const json& element : array) items.push_back(element.get<ABTestConfigItem>());
  return items;
}

}  // namespace

void ABTestAdaptor::setGameListSource(std::function<QStringList()> source) { gameListSource() = std::move(source); }

ABTestAdaptor& ABTestAdaptor::instance() {
  static ABTestAdaptor adaptor;
  return adaptor;
}

ABTestAdaptor::ABTestAdaptor() = default;
ABTestAdaptor::~ABTestAdaptor() = default;

// Requests and loadResult must build the same key, or a stored result is not found. Game
// "tz7m_cn", scene "181" and experiment "7" give "tz7m_cn_181_7".
std::string ABTestAdaptor::ResultKey(const std::string& gameSlug, const ABTestConfigItem& item) {
  return gameSlug + "_" + item.SceneId + "_" + item.ExperimentId;
}

void ABTestAdaptor::initialize() {
  loadABConfig();
  // Has to follow loadABConfig, which replaces the whole table and would discard the added test.
  addMigrationTest();
  const uint64_t interval = m_refreshIntervalMs;
  refreshTimer = Nerith::Common::Timer::repeat(interval, [this, interval] {
    NR_LOG_TRACE << " async request all abtest after " << interval << " ms";
    Nerith::Common::AsyncTask::PostMainTask([this] { requestAllABTest(); });
  });
  // Set last on purpose: until then addMigrationTest accepts a missing device id, and
  // requestAllABTest does nothing.
  initialized = true;
}

void ABTestAdaptor::loadABConfig() {
  const auto& app = Nerith::Base::AppConfigManager::model().App;
  const QString path = QStringLiteral(":/launcher/abtest/config.%1.json").arg(QString::fromStdString(app.Region));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    NR_LOG_ERROR << "failed to read ABTest config file data, file path: " << path.toStdString();
    return;
  }
  const json config = Nerith::Common::Json::Safe::sparse(file.readAll().toStdString());
  if (!config.is_object()) {
    NR_LOG_ERROR << "Invalid ABTest config data";
    return;
  }
  const auto it = config.find(app.ClientEnv);
  // An empty entry is treated like a missing one: the error is logged and the table stays as it
  // was.
  if (it != config.end() && it->is_object() && !it->empty()) {
    m_testTable = *it;
    return;
  }
  NR_LOG_ERROR << "Invalid ABTest config data for env:" << app.ClientEnv;
}

// During initialize the test is added even without a device id. After that, only the first call
// that finds an id adds an entry; calls without one, or after one has been seen, return early.
// Regions other than "cn" and "global" get no test.
void ABTestAdaptor::addMigrationTest() {
  if (initialized && migrationDeviceIdSeen) return;
  const auto& model = Nerith::Base::AppConfigManager::model();
  const std::string& region = model.App.Region;
  std::string gameKey;
  if (region == "cn")
    gameKey = "tz7m_cn";
  else if (region == "global")
    gameKey = "tz7m_global";
  else
    return;

  std::string deviceId;
  auto& registry = Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>::getInstance();
  if (!registry.getStringValue("DeviceId", deviceId, gameKey)) deviceId.clear();
  if (!deviceId.empty())
    migrationDeviceIdSeen = true;
  else if (initialized)
    return;

  ABTestConfigItem item;
  item.DeviceId = deviceId;
  item.CustomParam = {{"app_id", model.App.LauncherId}};
  for (const MigrationRow& row : kMigrationRows) {
    // At most one row passes, as each pair of region and environment occurs once. For "cn" and
    // "beta" the item gets app "43" and scene "345".
    if (region != row.region || model.App.ClientEnv != row.env) continue;
    item.AppId = row.appId;
    item.SceneId = row.sceneId;
    const auto keys = model.ABTest.MigrationAppKeys.find(region);
    if (keys != model.ABTest.MigrationAppKeys.end()) {
      const auto key = keys->second.find(row.env);
      if (key != keys->second.end()) item.AppKey = key->second;
    }
  }
  // The table may not be an object if the configuration failed to load; the migration test is then
  // its only content.
  if (!m_testTable.is_object()) m_testTable = json::object();
  // Indexing creates a null value for an unknown game, which the next line turns into an array.
  // Tests configured for that game are kept, and the new one is appended.
  json& tests = m_testTable[gameKey];
  if (!tests.is_array()) tests = json::array();
  tests.push_back(item);
  NR_LOG_INFO << "Migration Test Added";
}

void ABTestAdaptor::requestAllABTest() {
  if (!initialized || !m_testTable.is_object()) return;
  const QStringList games = gameListSource() ? gameListSource()() : QStringList();
  for (const QString& slug : games) {
    const std::string gameSlug = slug.toStdString();
    const auto it = m_testTable.find(gameSlug);
    // Games from the source that have no entry in the table are skipped.
    if (it == m_testTable.end()) continue;
    const std::vector<ABTestConfigItem> items = itemsOf(*it);
    // Counted before sending, so an answer that arrives during the sending loop cannot bring the
    // counter to zero while this game still has requests to send. With three items it goes 3, 2,
    // 1, 0, and only the last step triggers the comparison.
    pendingRequests += static_cast<int64_t>(items.size());
    requestABTestForGame(gameSlug, items);
  }
}

void ABTestAdaptor::requestABTestForGame(const std::string& gameSlug, const std::vector<ABTestConfigItem>& items) {
  // Taken before the first request, because an answer may replace the stored result it is to be
  // compared with.
  previousResults[gameSlug] = getABResult(gameSlug);
  for (const ABTestConfigItem& item : items) {
    Nerith::Base::ABTestManager::ABTestParam param;
    param.app_id = item.AppId;
    param.key = item.AppKey;
    // An id set on the item wins; otherwise the device manager supplies one.
    param.uid = item.DeviceId.empty()
                    ? Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId()
                    : item.DeviceId;
    param.scene_id = item.SceneId;
    param.experiment_id = item.ExperimentId;
    abTestManager().requestABTest(param, ResultKey(gameSlug, item), item.CustomParam,
                                  [this](Nerith::Base::ABTestManager::ABTestResult) {
                                    // The answer itself is not used: the comparison reads the
                                    // stored results again through getABResult.
                                    if (--pendingRequests == 0) checkABResultChanges();
                                  });
  }
}

// Joins the stored results of a game's tests, in table order, into one JSON array as text, so a
// change in any of them shows up in a plain string comparison. A game not in the table gives an
// empty string.
std::string ABTestAdaptor::getABResult(const std::string& gameSlug) {
  if (!m_testTable.is_object()) return std::string();
  const auto it = m_testTable.find(gameSlug);
  if (it == m_testTable.end()) return std::string();
  json results = json::array();
  for (const ABTestConfigItem& item : itemsOf(*it)) results.push_back(abTestManager().loadResult(ResultKey(gameSlug, item)));
  return Nerith::Common::Json::Safe(results).sdump();
}

void ABTestAdaptor::checkABResultChanges() {
  if (!m_testTable.is_object()) return;
  for (const auto& entry : m_testTable.items()) {
    const std::string gameSlug = entry.key();
    const std::string current = getABResult(gameSlug);
    std::string previous;
    if (const auto it = previousResults.find(gameSlug); it != previousResults.end()) {
      previous = it->second;
      // Each saved text serves one comparison; the next round saves a new one.
      previousResults.erase(it);
    }
    // The saved text is already gone here, so a change found while no callback is set is not
    // reported later.
    if (current == previous || !resultChangedCallback) continue;
    const auto callback = resultChangedCallback;  // it may replace itself
    callback(gameSlug);
  }
}

// Replaces the earlier callback; an empty function turns reporting off.
void ABTestAdaptor::setResultChangedCallback(std::function<void(std::string)> callback) {
  resultChangedCallback = std::move(callback);
}

}  // namespace Nerith::Launcher
