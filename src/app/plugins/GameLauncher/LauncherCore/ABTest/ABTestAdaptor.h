#pragma once
// The launcher core's AB tests per game. The table of tests (gameSlug ->
// array of ABTestConfigItem objects) comes from the resource
// ":/launcher/abtest/config.<region>.json" of the configured environment plus
// the launcher's own migration test. The tests of the host's listed games are
// sent through the application's ABTestManager when the host sets its games
// and every refresh interval; once the last answer of a round is in, every
// game whose combined result changed is handed to the change callback.
//
// Everything but the refresh tick runs on the UI thread; the tick only posts
// the round there.
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ABTest/ABTestConfigItem.h"
#include "Common/Timer.h"
#include "LauncherExport.h"

namespace Nerith::Launcher {

class NR_LAUNCHER_EXPORT ABTestAdaptor {
 public:
  static constexpr uint64_t kRefreshIntervalMs = 1800000;

  static ABTestAdaptor& instance();

  // Loads the table, adds the migration test and starts the refresh timer;
  // sends nothing itself.
  void initialize();
  // Adds the migration test of the region's launcher game, once with the
  // device id found in the registry (and once without it at start).
  void addMigrationTest();
  // One round: every test of every listed game that has tests. Nothing
  // before initialize.
  void requestAllABTest();
  // The game's combined result: a compact JSON array with the stored result
  // text of each of its tests in order; "" for a game without tests.
  std::string getABResult(const std::string& gameSlug);
  // An empty function removes the callback.
  void setResultChangedCallback(std::function<void(std::string)> callback);
  // Who lists the host's games, in order: the data service, which says so
  // when the library loads. Without one no game is listed.
  static void setGameListSource(std::function<QStringList()> source);

  // For tests and tools: the refresh interval used by the next initialize.
  void setRefreshIntervalMs(uint64_t ms) { m_refreshIntervalMs = ms; }
  bool isInitialized() const { return initialized; }
  bool hasResultChangedCallback() const { return static_cast<bool>(resultChangedCallback); }
  const nlohmann::json& testTable() const { return m_testTable; }
  int64_t pendingRequestCount() const { return pendingRequests; }

  // The result key of a test: "<gameSlug>_<SceneId>_<ExperimentId>".
  static std::string ResultKey(const std::string& gameSlug, const ABTestConfigItem& item);

 private:
  ABTestAdaptor();
  ~ABTestAdaptor();
  ABTestAdaptor(const ABTestAdaptor&) = delete;
  ABTestAdaptor& operator=(const ABTestAdaptor&) = delete;

  void loadABConfig();
  void requestABTestForGame(const std::string& gameSlug, const std::vector<ABTestConfigItem>& items);
  void checkABResultChanges();

  bool initialized = false;
  bool migrationDeviceIdSeen = false;
  std::function<void(std::string)> resultChangedCallback;
  nlohmann::json m_testTable;
  Nerith::Common::Timer refreshTimer;
  int64_t pendingRequests = 0;
  std::unordered_map<std::string, std::string> previousResults;
  uint64_t m_refreshIntervalMs = kRefreshIntervalMs;
};

}  // namespace Nerith::Launcher
