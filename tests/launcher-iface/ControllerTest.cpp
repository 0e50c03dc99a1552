// The launcher controller behind the exports: built once by the first call,
// with the chunk engine set up and the report provider registered; the host
// callback and its events; the report data per game, also read from another
// thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ABTest/ABTestAdaptor.h"
#include "Base/AppConfigManager.h"
#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Common/DeviceInfo.h"
#include "Common/KVStore.h"
#include "Common/Singleton.h"
#include "Control/DownloadConfigParser.h"
#include "Control/InstallPkgController.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "LauncherInterface.h"
#include "LogLines.h"
#include "Manager/WindowsPatchManager.h"
#include "NRQComm/LattixChunk.h"
#include "ReportFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/OwnProcess.h"

namespace {

using Nerith::Common::StackSingleton;
using Nerith::Launcher::DataService;
using Nerith::Launcher::DownloadStatus;
using nlohmann::json;

// Lines holding `text`.
size_t count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  // A comparison adds 0 or 1, so a line that holds the text twice still counts once, and an empty
  // text would match every line.
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// Every event the host got, in order.
struct Events {
  std::vector<std::pair<std::string, std::string>> got;
  // The returned callback keeps a pointer to this object, so the object must outlive any event
  // sent through it. The texts are copied into strings at once, because the tests compare them
  // after the call that passed the pointers has returned.
  LauncherCallback callback() {
    return [this](const char* e, const char* p) { got.emplace_back(e, p); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : got) out.push_back(e.first);
    return out;
  }
};

// Tests call configureWith before their first export or controller call, since the controller is
// built once per process and takes its values from the configuration in force at that moment.
// Games are then set up by storing a record and naming the slug through SetGameIdMap.
class Controller : public report::ReportTest {
 protected:
  // A skip here leaves out the test body, but TearDown still runs, which is why it has to tell the
  // two cases apart.
  void SetUp() override {
    // The controller and the chunk engine's set-up live as long as the process.
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
  }
  void TearDown() override {
    // The callback is cleared before the store closes, so no later event reaches a lambda whose
    // captured locals went away with the test body. After a skip the call is left out, because an
    // export call could build the controller in a process that was never configured.
    if (!skipped) Nerith::Launcher::SetLauncherCallback(nullptr);
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  // Both upload addresses are on the loopback interface, so reports sent during a test stay on
  // this machine. The two arguments are passed on to the written configuration: values for its App
  // section, and further whole sections.
  void configureWith(json app = json::object(), json sections = json::object()) {
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log", app, sections);
    skipped = false;
  }
  // A game's stored install record.
  static void storeRecord(const std::string& slug, const json& record) {
    // The record goes straight into the store as JSON text under the game's slug, past the
    // controller. Tests write it before SetGameIdMap names the game, so it is already there when
    // the game becomes known.
    Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true).setString(slug, record.dump());
  }
  static LauncherController& controller() { return LauncherController::instance(); }

  // Stays true until configureWith has run; TearDown reads it to decide whether the exports may be
  // touched.
  bool skipped = true;
};

TEST_F(Controller, FirstCallOfAnyExportBuildsItOnceWithTheChunkEngineSetUp) {
  nr::test::LogLines log(env.makeDir("logs"));
  configureWith({{"ClientEnv", "test"}, {"Region", "cn"}}, {{"Launcher", {{"LogDebugMode", true}, {"PlatApp", "plat9"}}}});
  const std::string modules = StackSingleton<Nerith::Base::FilesystemManager>::getInstance().moduleFolderPath().string();
  // A count of 0 after the configuration is written shows that configuring alone does not set up
  // the engine, so the 1 seen below belongs to the export call.
  ASSERT_EQ(LattixExporter::Instance()->GetLastInit().count, 0);

  // The argument is deliberately not JSON: building the controller must not depend on what the
  // first call is given.
  Nerith::Launcher::UpdateGameConfig("anything at all");
  LattixExporter::InitCall init = LattixExporter::Instance()->GetLastInit();
  EXPECT_EQ(init.count, 1);
  EXPECT_EQ(init.moduleFolder.toStdString(), modules);
  EXPECT_EQ(init.env, 0) << "LogDebugMode set";
  EXPECT_EQ(init.flag, 1);
  const json config = json::parse(init.configJson.toStdString());
  const std::string deviceId = StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId();
  EXPECT_FALSE(deviceId.empty());
  // Parsed values are compared, so key order does not matter here. "appid" joins launcher id,
  // channel and sub-channel with dashes, and "env" is 6 for the test environment in region cn. The
  // device id is read from its manager, as it differs between machines.
  EXPECT_EQ(config, (json{{"cloud_conf", {{"plat_app", "plat9"}, {"client_type", 3}}},
                          {"appid", "77-1-2"},
                          {"env", "6"},
                          {"slug", "qlt"},
                          {"area", "cn"},
                          {"device_id", deviceId}}));
  // Parsing drops white space, so the layout has to be checked on the raw text: a line break
  // followed by four spaces appears only when the text was written indented.
  EXPECT_NE(init.configJson.indexOf("\n    "), -1) << "indented form";

  // Later calls, and the data service's way in, make nothing new.
  Nerith::Launcher::SetGameIdMap(R"({"games":[]})");
  Nerith::Launcher::CheckGameUpdate("");
  EXPECT_EQ(&controller().InstallLink(), &LauncherController::instance().InstallLink());
  EXPECT_EQ(LattixExporter::Instance()->GetLastInit().count, 1);

  // Every report carries the launcher's part in "uploadContent".
  StackSingleton<Nerith::Base::DataUploadReport>::getInstance().report("probe", json::object());
  const auto records = recordTexts("Telemetry_ReportToLogUpload");
  ASSERT_EQ(records.size(), 1u);
  const json content = json::parse(records[0])["uploadContent"];
  // The map given above has no games, and the lists must then still be present as empty arrays
  // instead of null or missing.
  EXPECT_EQ(content["now_game"], json::array());
  EXPECT_EQ(content["v2_already_game"], json::array());
  EXPECT_EQ(content["running_game"], json::array());

  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[LauncherController::UpdateGameConfig] anything at all"), 1u);
  EXPECT_EQ(count(lines, R"([LauncherController::SetGameIdMap] {"games":[]})"), 1u);
  // The argument was empty, so the searched text ends with the blank that stands before the logged
  // argument.
  EXPECT_EQ(count(lines, "[LauncherController::CheckGameUpdate] "), 1u);
}

// Two different values are called env here. The number passed to Init follows LogDebugMode, while
// the "env" text inside the configuration follows ClientEnv and Region: "test" gives 6 or 7, and
// other names, such as "beta", take production's 0 or 2. Region global becomes area "os".
TEST_F(Controller, ChunkEngineEnvironmentAndAreaFollowRegionAndClientEnv) {
  configureWith();
  ASSERT_FALSE(Nerith::Base::AppConfigManager::model().Launcher.LogDebugMode);
  Nerith::Launcher::UpdateGameConfig("");
  EXPECT_EQ(LattixExporter::Instance()->GetLastInit().env, 1) << "LogDebugMode not set";
  struct Case {
    const char* clientEnv;
    const char* region;
    const char* env;
    const char* area;
  } cases[] = {{"test", "cn", "6", "cn"},
               {"test", "global", "7", "os"},
               {"production", "cn", "0", "cn"},
               {"production", "global", "2", "os"},
               {"beta", "cn", "0", "cn"},
               {"beta", "global", "2", "os"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clientEnv) + "/" + c.region);
    json config = {{"App",
                    {{"Region", c.region},
                     {"Language", "en-us"},
                     {"Company", "Nerith"},
                     {"Channel", "3"},
                     {"SubChannel", "4"},
                     {"LauncherId", "L9"},
                     {"ClientEnv", c.clientEnv},
                     {"WebApiBaseUrl", "http://127.0.0.1:9"}}}};
    const std::string file = appconf::write(env, "conf/app.conf.dat", appconf::pack(config.dump()));
    ASSERT_TRUE(appconf::TestConfig::initialize(file));
    // The builder is called directly because the engine is set up once per process; its last Init
    // would go on showing the configuration of the first call, whatever is loaded in this loop.
    const json built = json::parse(controller().BuildLattixConfig().toStdString());
    EXPECT_EQ(built["env"], c.env);
    EXPECT_EQ(built["area"], c.area);
    EXPECT_EQ(built["appid"], "L9-3-4");
  }
}

TEST_F(Controller, EventsReachTheCallbackWithTheirPayloads) {
  nr::test::LogLines log(env.makeDir("logs"));
  configureWith();
  Events events;
  Nerith::Launcher::SetLauncherCallback(events.callback());
  DataService* service = DataService::instance();

  // The data service's and the patch manager's texts pass unchanged.
  const std::string info = R"({"gameSlug":"a", "status" : "need_get_game"})";
  emit service->updateLocalGameStatus(info);
  emit service->updateCheckGameUpdateInfo(info);
  emit service->updateGameInstallInfo(R"({"gameSlug":"a","unzipSpace":"5","availableSpace":"9"})");
  controller().StartWindowsPatch();
  controller().StartWindowsPatch();
  // The patch manager is found as a QObject child of the controller. The count is asserted, not
  // just expected, because the next line indexes the list.
  const auto patchManagers = controller().findChildren<WindowsPatchManager*>();
  ASSERT_EQ(patchManagers.size(), 1) << "one patch manager, however often it starts";
  emit patchManagers[0]->showPopup(R"({"event":"win7_patch_fail","errorCode":"7"})");
  // The list is compared without running the event loop, so the signals must reach the callback
  // directly, in the order they were emitted.
  EXPECT_EQ(events.got, (std::vector<std::pair<std::string, std::string>>{
                            {"updateGameInfo", info},
                            {"checkGameUpdate", info},
                            {"getGameInstallInfo", R"({"gameSlug":"a","unzipSpace":"5","availableSpace":"9"})"},
                            {"showPopup", R"({"event":"win7_patch_fail","errorCode":"7"})"}}));

  // Job statuses: compact, keys sorted, "percent" a number; a plug-in job's
  // status only as the plug-in event, each once however often the
  // controller is asked for.
  events.got.clear();
  DownloadStatus status;
  // 12.5 has an exact binary form, so its written text is predictable and can be compared
  // literally.
  status.percent = 12.5;
  status.gameSlug = "g";
  status.status = "downloading";
  status.downloadSpeed = "1.00MB/S";
  status.writeSpeed = "2.00MB/S";
  status.errorCode = "0-0-0";
  status.type = "install";
  status.downloadMode = "chunk";
  status.downloadType = "game";
  status.processedBytes = "5";
  status.totalBytes = "9";
  status.predownloadTag = "t";
  // Each controller is asked for twice on purpose: the second call must return the same object
  // without connecting its signals again, or the events below would arrive doubled. Game and
  // plug-in share the slug "g" but must not share a controller.
  const auto game = controller().GetInstallPkgController("g");
  EXPECT_EQ(controller().GetInstallPkgController("g"), game);
  const auto plugin = controller().GetPluginInstallPkgController("g");
  EXPECT_EQ(controller().GetPluginInstallPkgController("g"), plugin);
  EXPECT_NE(game, plugin);
  emit game->updateDownloadStatus(status);
  emit plugin->updateDownloadStatus(status);
  const std::string compact =
      R"({"downloadMode":"chunk","downloadSpeed":"1.00MB/S","downloadType":"game","errorCode":"0-0-0",)"
      R"("gameSlug":"g","percent":12.5,"predownloadTag":"t","processedBytes":"5","status":"downloading",)"
      R"("totalBytes":"9","type":"install","writeSpeed":"2.00MB/S"})";
  EXPECT_EQ(events.got, (std::vector<std::pair<std::string, std::string>>{{"updateDownloadStatus", compact},
                                                                          {"updatePluginDownloadStatus", compact}}));

  // A status that cannot be written is sent as an empty text.
  events.got.clear();
  // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write the string. The
  // failure must be caught and logged, and the host still gets its event, with an empty payload.
  status.gameSlug = "bad\xff";
  emit game->updateDownloadStatus(status);
  EXPECT_EQ(events.got, (std::vector<std::pair<std::string, std::string>>{{"updateDownloadStatus", ""}}));

  const auto lines = log.close();
  EXPECT_EQ(count(lines, "Failed to dump json:"), 1u);
  EXPECT_EQ(count(lines, "[LauncherController::onUpdatePluginDownloadStatus]onUpdatePluginDownloadStatus:" + compact), 1u);
  EXPECT_EQ(count(lines, "[LauncherController::onUpdateLocalGameStatus] " + info), 1u);
}

TEST_F(Controller, CallbackMayReplaceItselfAndAnEmptyOneStopsEvents) {
  configureWith();
  DataService* service = DataService::instance();
  emit service->updateLocalGameStatus("{}");  // no callback: dropped

  // The running callback's captures live until it returns, even though it
  // replaces itself.
  struct Probe {
    explicit Probe(bool* d) : destroyed(d) {}
    ~Probe() { *destroyed = true; }
    bool* destroyed;
  };
  bool destroyed = false;
  // Starts as true so that the test also fails if the callback never runs.
  bool destroyedWhileRunning = true;
  std::vector<std::string> second;
  auto probe = std::make_shared<Probe>(&destroyed);
  // The lambda holds a shared reference to the probe, so the probe's destructor marks the moment
  // when the last copy of this callback is destroyed.
  Nerith::Launcher::SetLauncherCallback([probe, &destroyed, &destroyedWhileRunning, &second](const char*, const char*) {
    Nerith::Launcher::SetLauncherCallback([&second](const char* e, const char*) { second.push_back(e); });
    // Read after the replacement: had SetLauncherCallback destroyed the running callback at once,
    // the flag would already be true here, and the captures used on this line would be gone.
    destroyedWhileRunning = destroyed;
  });
  // Dropping the test's own reference leaves the callback as the probe's sole owner; otherwise the
  // probe would outlive the callback and prove nothing.
  probe.reset();
  emit service->updateLocalGameStatus("{}");
  EXPECT_FALSE(destroyedWhileRunning);
  EXPECT_TRUE(destroyed) << "the replaced callback is gone after its call";
  emit service->updateCheckGameUpdateInfo("{}");
  // The new callback sees just the later event. The one during which it was installed is not
  // delivered a second time.
  EXPECT_EQ(second, (std::vector<std::string>{"checkGameUpdate"}));

  // An empty std::function must stop the events just as nullptr does; calling it would throw
  // std::bad_function_call.
  Nerith::Launcher::SetLauncherCallback(std::function<void(const char*, const char*)>());
  emit service->updateCheckGameUpdateInfo("{}");
  EXPECT_EQ(second.size(), 1u);
}

// Disk values are keyed by the part of the slug before the underscore: both tz7m games fall under
// "tz7m", and "solo", which has no underscore, falls under the empty key. Of two games with one
// prefix, the later one's values stay.
TEST_F(Controller, ReportDataNamesEveryGameWithItsValuesAndDiskPerPrefix) {
  configureWith();
  const std::string a = env.makeDir("games/a");
  storeRecord("tz7m_cn", {{"gameSlug", "tz7m_cn"},
                          {"persistentInstallPath", a},
                          {"isV2Linked", true},
                          {"gameInstallStatus", {{"utag", "u1"}, {"cps", "c1"}, {"channel", "1"}, {"subChannel", "2"}}}});
  // The later game of the same prefix, on a volume without blocks.
  storeRecord("tz7m_global", {{"gameSlug", "tz7m_global"},
                              {"persistentInstallPath", "/proc/nr-no-such-game"},
                              {"gameInstallStatus", {{"utag", "u2"}}}});
  storeRecord("solo", {{"gameSlug", "solo"}, {"persistentInstallPath", a}});
  // The map lists the games in another order than the expected "now_game", which shows that the
  // report names them sorted by slug.
  Nerith::Launcher::SetGameIdMap(
      R"({"games":[{"gameSlug":"tz7m_global","gameId":"2"},{"gameSlug":"tz7m_cn","gameId":"1"},{"gameSlug":"solo","gameId":"3"}]})");
  controller().StoreGamePlayStatus("tz7m_cn", true);
  // A game stored as not running must be left out of "running_game", not listed with a false
  // value.
  controller().StoreGamePlayStatus("solo", false);

  const json data = controller().getProviderData();
  EXPECT_EQ(data["running_game"], json::array({"tz7m_cn"}));
  EXPECT_EQ(data["now_game"], json::array({"solo", "tz7m_cn", "tz7m_global"}));
  EXPECT_EQ(data["v2_already_game"], json::array({"tz7m_cn"}));
  for (const char* slug : {"solo", "tz7m_cn", "tz7m_global"}) {
    const auto paths = DataCenter::GetDataCenterByGame(slug)->GetGameInstallRecord().gameInstallStatus;
    EXPECT_EQ(data["u_tag"][slug], paths.utag);
    EXPECT_EQ(data["register_cps"][slug], paths.cps);
    EXPECT_EQ(data["channel"][slug], paths.channel);
    EXPECT_EQ(data["sub_channel"][slug], paths.subChannel);
  }
  // The loop above compares two readings of the same records, which would also agree if both were
  // empty; this literal pins one real value.
  EXPECT_EQ(data["register_cps"]["tz7m_cn"], "c1");
  EXPECT_EQ(data["game_version"], (json{{"solo", ""}, {"tz7m_cn", ""}, {"tz7m_global", ""}}));
  EXPECT_TRUE(data["media_type"]["tz7m_cn"].is_number());
  const auto [total, free] = Nerith::Common::DeviceInfo::GetDiskSpaceInfo(a);
  // The shift by 20 divides by 1,048,576. The total must be above zero after it, or the check
  // below could not tell a real volume from the one without blocks.
  ASSERT_GT(total >> 20, 0u);
  EXPECT_EQ(data["deviceInfo"]["disk_space"], (json{{"", total >> 20}, {"tz7m", 0}}));
  EXPECT_EQ(data["deviceInfo"]["remain_space"]["tz7m"], 0);
  // Free space can change between two readings, so only the kind of the value is checked, not its
  // amount.
  EXPECT_TRUE(data["deviceInfo"]["remain_space"][""].is_number_unsigned());
}

TEST_F(Controller, ReportsOfOneTurnOfTheMainLoopShareOneSnapshot) {
  configureWith();
  const std::string dir = env.makeDir("games/a");
  env.writeFile("games/a/config.ini", "[General]\ngame_version=1.0.0\n");
  storeRecord("a", {{"gameSlug", "a"}, {"persistentInstallPath", dir}});
  Nerith::Launcher::SetGameIdMap(R"({"games":[{"gameSlug":"a","gameId":"1"}]})");
  // Lets the event loop turn, so that a snapshot taken while the game was being set up is not the
  // one read next.
  nr::test::spinFor(50);
  EXPECT_EQ(controller().getProviderData()["game_version"]["a"], "1.0.0");
  // A reply's reports of many games take the values of one snapshot.
  env.writeFile("games/a/config.ini", "[General]\ngame_version=2.0.0\n");
  // The file already says 2.0.0, but no event has been processed since the last reading, so the
  // kept value must come back.
  EXPECT_EQ(controller().getProviderData()["game_version"]["a"], "1.0.0");
  nr::test::spinFor(50);
  EXPECT_EQ(controller().getProviderData()["game_version"]["a"], "2.0.0") << "the next turn takes a new one";
  // The reports share one object until the games or their play status change.
  const auto shared = controller().sharedProviderData();
  // Identity is compared here, not content: a second call must hand out the same object instead of
  // building an equal one.
  EXPECT_EQ(controller().sharedProviderData(), shared);
  controller().StoreGamePlayStatus("a", true);
  const auto running = controller().sharedProviderData();
  EXPECT_NE(running, shared);
  EXPECT_EQ((*running)["running_game"], json::array({"a"}));
  EXPECT_EQ((*running)["game_version"]["a"], "2.0.0");
}

TEST_F(Controller, ReportDataFromAnotherThreadReadsWhatTheMainThreadKept) {
  configureWith();
  storeRecord("a", {{"gameSlug", "a"}, {"gameInstallStatus", {{"utag", "ua"}}}});
  storeRecord("b", {{"gameSlug", "b"}, {"gameInstallStatus", {{"utag", "ub"}}}});
  Nerith::Launcher::SetGameIdMap(R"({"games":[{"gameSlug":"a","gameId":"1"}]})");
  controller().StoreGamePlayStatus("a", true);
  const auto fromThread = [] {
    json data;
    // The main thread waits in join and runs no events meanwhile. A report that needed the main
    // thread's help would therefore hang here; it has to be answered from values kept earlier.
    std::thread reporter([&] { data = controller().getProviderData(); });
    reporter.join();
    return data;
  };
  json data = fromThread();
  // Game "b" has a stored record but is not in the map, so it must not appear: the map decides
  // which games are reported, not the store.
  EXPECT_EQ(data["now_game"], json::array({"a"}));
  EXPECT_EQ(data["u_tag"], (json{{"a", "ua"}}));
  EXPECT_EQ(data["running_game"], json::array({"a"}));

  Nerith::Launcher::SetGameIdMap(R"({"games":[{"gameSlug":"a","gameId":"1"},{"gameSlug":"b","gameId":"2"}]})");
  controller().StoreGamePlayStatus("a", false);
  data = fromThread();
  EXPECT_EQ(data["now_game"], json::array({"a", "b"}));
  EXPECT_EQ(data["running_game"], json::array());

  // Reports on another thread while the main thread changes the play status
  // and the games, and runs the refreshes those reports ask for.
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  std::atomic<bool> complete{true};
  std::thread reporter([&] {
    while (!stop) {
      const json d = controller().getProviderData();
      if (!d["now_game"].is_array() || !d["running_game"].is_array() || !d["v2_already_game"].is_array())
        complete = false;
      ++reports;
    }
  });
  // Runs at least 200 rounds and goes on until 50 reports were made, so the two threads really
  // overlap even when the reporter starts late.
  for (int i = 0; i < 200 || reports < 50; ++i) {
    // Odd rounds change "a" and even ones "b", with a running status in each third round: i=3 sets
    // "a" running, i=6 sets "b". Every 20 rounds the list swaps, to "b" at 0 and 40 and to "a" at
    // 20, so a running game is often not a listed one.
    controller().StoreGamePlayStatus(i % 2 ? "a" : "b", i % 3 == 0);
    if (i % 20 == 0)
      Nerith::Launcher::SetGameIdMap(i % 40 ? R"({"games":[{"gameSlug":"a","gameId":"1"}]})"
                                            : R"({"games":[{"gameSlug":"b","gameId":"2"}]})");
    // Work queued for the main thread runs only here, as the test has no event loop of its own.
    QCoreApplication::processEvents();
  }
  stop = true;
  // The join comes before the result is read and before the atomics leave scope, because the
  // thread uses them by reference.
  reporter.join();
  EXPECT_TRUE(complete);
}

TEST_F(Controller, InitlizeStartsTheLauncherServicesAndUninitializeStopsThem) {
  configureWith(json::object(), {{"ABTest", {{"Url", "http://127.0.0.1:9/abtest"}}}});
  auto& adaptor = Nerith::Launcher::ABTestAdaptor::instance();
  // A limit left in the engine from before: the settings listener replaces it.
  LattixExporter::Instance()->SetConfig(R"({"download_policy":{"download_bandwidth":777}})");
  // Makes sure the old limit really took hold; without this, the 0 checked after the start could
  // simply be the engine's default.
  ASSERT_EQ(LattixExporter::Instance()->GetSettings().downloadBandwidth, 777);

  EXPECT_TRUE(Nerith::Launcher::initlize());
  EXPECT_EQ(LattixExporter::Instance()->GetSettings().downloadBandwidth, 0) << "no limit set by the user";
  EXPECT_TRUE(adaptor.isInitialized());
  EXPECT_TRUE(adaptor.hasResultChangedCallback()) << "the AB-test service is made";
  EXPECT_TRUE(controller().GetPlayStatusTimer()->isActive());
  // QTimer counts in milliseconds, so the play status is checked every five seconds.
  EXPECT_EQ(controller().GetPlayStatusTimer()->interval(), 5000);
  EXPECT_EQ(controller().findChildren<WindowsPatchManager*>().size(), 1);

  // The game list asks for the AB tests of its games: the migration test of
  // the region's launcher game.
  Nerith::Launcher::SetGameIdMap(R"({"games":[{"gameSlug":"tz7m_global","gameId":"1"}]})");
  EXPECT_EQ(adaptor.pendingRequestCount(), 1);

  Nerith::Launcher::uninitialize();
  EXPECT_FALSE(controller().GetPlayStatusTimer()->isActive());
  EXPECT_FALSE(adaptor.hasResultChangedCallback());
  // Stopping ends the timer and the AB-test service but keeps the patch manager, which remains a
  // child of the controller.
  EXPECT_EQ(controller().findChildren<WindowsPatchManager*>().size(), 1);
}

TEST_F(Controller, DownloadArgumentIsReadLenientlyAndTakesTheGamesChunkMode) {
  configureWith();
  // The chunk mode is set on the game's data, and no parsed text below mentions it, so the parser
  // must look it up by slug: "c" gets it and "g" does not.
  DataCenter::GetDataCenterByGame("c")->SetLattixMode("chunk");
  const DownloadConfigParser& parser = DownloadConfigParser::instance();
  EXPECT_EQ(&parser, &DownloadConfigParser::instance());

  // Text that is not JSON must not throw; it yields a model with an empty slug and its flags off.
  const DownloadConfigModel notJson = parser.Parse("{gameSlug: c");
  EXPECT_EQ(notJson.gameSlug, "");
  EXPECT_FALSE(notJson.isPlugin || notJson.isPreDownload || notJson.createShortcut || notJson.isChunkMode);

  // Flags may come as booleans, numbers or texts. The texts "false" and "0" must read as false
  // although they are not empty, and the number 5 given as a name becomes the text "5".
  const DownloadConfigModel flags = parser.Parse(
      R"({"gameSlug":"g","isPlugin":"false","isPreDownload":"0","createShortcut":1,"isInterrupted":"true","name":5,"dir":"/d"})");
  EXPECT_EQ(flags.gameSlug, "g");
  EXPECT_FALSE(flags.isPlugin);
  EXPECT_FALSE(flags.isPreDownload);
  EXPECT_TRUE(flags.createShortcut);
  EXPECT_TRUE(flags.isInterrupted);
  EXPECT_EQ(flags.name, "5");
  EXPECT_EQ(flags.dir, "/d");
  EXPECT_FALSE(flags.isChunkMode);
  EXPECT_FALSE(flags.isRepair);

  EXPECT_TRUE(parser.Parse(R"({"gameSlug":"c","isRepair":true})").isChunkMode);
  EXPECT_FALSE(parser.Parse(R"({"gameSlug":"c","isRepair":true})").isRepair) << "set only by code";
}

// The chunk engine's own settings file names an installation's content
// server; the launcher's configuration (no "server") goes over it.
TEST(ChunkEngineSettings, ContentServerComesFromTheModuleFolder) {
  nr::test::TempEnv env;
  const QString modules = QString::fromStdString(env.makeDir("modules"));
  const QString config = R"({"appid":"77-1-2","env":"2","slug":"qlt"})";
  env.writeFile("modules/lattix.json", R"({"server": "http://127.0.0.1:7/cdn/", "retries": 1})");
  // The count checked at the end is exact, so no earlier Init may have run in this process.
  EXPECT_TRUE(LattixExporter::Instance()->Init(modules, config, 1, 1));
  LattixExporter::Settings settings = LattixExporter::Instance()->GetSettings();
  // The slash at the end of the configured address is removed.
  EXPECT_EQ(settings.server, "http://127.0.0.1:7/cdn");
  EXPECT_EQ(settings.retries, 1);

  // A damaged file changes nothing and makes Init say so.
  env.writeFile("modules/lattix.json", R"({"server": "http://127.0.0.1:8")");
  EXPECT_FALSE(LattixExporter::Instance()->Init(modules, config, 1, 1));
  EXPECT_EQ(LattixExporter::Instance()->GetSettings().server, "http://127.0.0.1:7/cdn");
  // The failed call is counted too, so the count tells how often Init was called, not how often it
  // succeeded.
  EXPECT_EQ(LattixExporter::Instance()->GetLastInit().count, 2);
}

}  // namespace
