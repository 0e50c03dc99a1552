// The AB-test table per game, its rounds of requests and the change check.
#include <set>
#include <thread>

#include "AbTestFixture.h"
#include "Base/ABTestManager.h"
#include "Base/RegistryManager.h"
#include "LogLines.h"

namespace abtest {
namespace {

using Nerith::Launcher::ABTestConfigItem;

// Checks how the AB-test adaptor builds its table for a region, sends a round of requests from it
// and reports changed results through a callback. The fixture tests call start() and later
// initialize(), and a round asked for before initialize() sends nothing. Answers come in
// asynchronously, so the tests wait until pendingRequestCount() is back at 0 before they read
// results or the games that the callback collected. The adaptor and the stored results are shared
// by the whole process, so within a test each round builds on what the rounds before it stored.
TEST_F(AbTestEnv, ShippedTableIsTheMigrationTestAddedOnceMoreWithTheRegistryDeviceId) {
  nr::test::LogLines log(env.makeDir("logs"));
  start("cn");
  ABTestAdaptor& adaptor = ABTestAdaptor::instance();
  adaptor.initialize();
  const json first = {{"AppId", "44"},  {"AppKey", kCnProductionKey}, {"SceneId", "347"},
                      {"ExperimentId", ""}, {"DeviceId", ""},             {"CustomParam", {{"app_id", "77"}}}};
  EXPECT_EQ(adaptor.testTable(), json({{"tz7m_cn", {first}}}));

  // No device id in the registry yet: nothing more.
  adaptor.addMigrationTest();
  EXPECT_EQ(adaptor.testTable()["tz7m_cn"].size(), 1u);
  ASSERT_TRUE(report::registry().setStringValue("DeviceId", "dev-77", "tz7m_cn"));
  adaptor.addMigrationTest();
  // The second call with the same device id must add no duplicate: the whole-table comparison
  // below still finds just two entries.
  adaptor.addMigrationTest();
  json second = first;
  second["DeviceId"] = "dev-77";
  EXPECT_EQ(adaptor.testTable(), json({{"tz7m_cn", {first, second}}}));

  // Both go out for the listed launcher game, the first for the device.
  listGames(R"(,{"gameSlug":"tz7m_cn","gameId":"1"})");
  round();
  const auto bodies = abRequests();
  ASSERT_EQ(bodies.size(), 2u);
  for (const json& body : bodies) {
    EXPECT_EQ(body["app_id"], "44");
    EXPECT_EQ(body["scene_id"], "347");
    EXPECT_EQ(body["experiment_id"], "");
    EXPECT_EQ(body["params"], json::parse(R"([{"k":"app_id","v":"77"}])"));
  }
  // The two requests may reach the server in either order, so the uids are compared as a set. The
  // entry with an empty DeviceId goes out under this device's own id, the other under the
  // registry's.
  std::set<std::string> uids = {bodies[0]["uid"], bodies[1]["uid"]};
  EXPECT_EQ(uids, (std::set<std::string>{deviceId(), "dev-77"}));
  for (const auto& r : server.requests()) EXPECT_EQ(r.body.find(kCnProductionKey), std::string::npos);

  const auto lines = log.close();
  EXPECT_EQ(ds_test::count(lines, "Invalid ABTest config data for env:production"), 1u);
  EXPECT_EQ(ds_test::count(lines, "Migration Test Added"), 2u);
  EXPECT_EQ(ds_test::count(lines, kCnProductionKey), 0u);
  json model;
  Nerith::Base::to_json(model, Nerith::Base::AppConfigManager::model());
  EXPECT_EQ(model.dump().find(kCnProductionKey), std::string::npos) << "the configuration as logged";
}

TEST_F(AbTestEnv, NothingIsSentBeforeInitializeNorInARegionWithoutTests) {
  nr::test::LogLines log(env.makeDir("logs"));
  start("eu");
  // Both games are listed, so the lack of requests cannot come from the game list.
  listGames(R"(,{"gameSlug":"tz7m_cn","gameId":"1"},{"gameSlug":"tz7m_global","gameId":"2"})");
  ABTestAdaptor& adaptor = ABTestAdaptor::instance();
  adaptor.requestAllABTest();
  adaptor.initialize();
  EXPECT_TRUE(adaptor.testTable().is_null());
  adaptor.requestAllABTest();
  EXPECT_EQ(adaptor.pendingRequestCount(), 0);
  // Without a table the result is an empty text. A game that has a test but no stored result gives
  // an array instead, as gameB does in the next test.
  EXPECT_EQ(adaptor.getABResult("tz7m_cn"), "");
  // Time for a request sent by mistake to arrive; the count that follows covers every path on the
  // server, not just /abtest.
  nr::test::spinFor(200);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(ds_test::count(log.close(),
                           "failed to read ABTest config file data, file path: :/launcher/abtest/config.eu.json"),
            1u);
}

TEST_F(AbTestEnv, RoundAsksForListedGamesAndReportsChangesAfterTheLastAnswer) {
  start("lab");
  listGames();
  // Answers are set per scene id. gameA's two tests use scenes 1 and 2, so each answer belongs to
  // one of them.
  answer("1", {{"downloadMode", "chunk"}});
  answer("2", {{"color", "red"}});
  ABTestAdaptor& adaptor = ABTestAdaptor::instance();
  adaptor.requestAllABTest();
  EXPECT_EQ(adaptor.pendingRequestCount(), 0) << "inactive before initialize";
  adaptor.initialize();
  std::vector<int64_t> pendingAtCall;
  adaptor.setResultChangedCallback([&](std::string game) {
    // This fills the fixture's own list, which round() clears and returns, so the later round()
    // calls see the games through this same callback.
    changed.push_back(game);
    pendingAtCall.push_back(adaptor.pendingRequestCount());
  });

  adaptor.requestAllABTest();
  EXPECT_EQ(adaptor.pendingRequestCount(), 2) << "gameA's two tests; gameC has none";
  ASSERT_TRUE(nr::test::waitUntil([&] { return adaptor.pendingRequestCount() == 0; }, 10000));
  // gameB is in the table but not listed: never asked, always "changed".
  EXPECT_EQ(changed, (std::vector<std::string>{"gameA", "gameB"}));
  // Both calls saw no request pending, which shows that the check runs once after the last answer
  // and not after each one.
  EXPECT_EQ(pendingAtCall, (std::vector<int64_t>{0, 0}));
  auto bodies = abRequests();  // in the order they reached the server
  ASSERT_EQ(bodies.size(), 2u);
  if (bodies[0]["app_id"] != "a1") std::swap(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0]["app_id"], "a1");
  EXPECT_EQ(bodies[0]["uid"], deviceId());
  EXPECT_EQ(bodies[0]["params"], json::parse(R"([{"k":"k","v":"v"}])"));
  EXPECT_EQ(bodies[1]["app_id"], "a2");
  // A DeviceId given in the table replaces the device's own id, which the first test sends because
  // its entry has none.
  EXPECT_EQ(bodies[1]["uid"], "dev-fixed");
  EXPECT_EQ(bodies[1]["experiment_id"], "e");
  EXPECT_EQ(bodies[1]["params"], json::array());
  // The result is a JSON array with one text per test, in table order. Each text is itself JSON,
  // hence the escaped quotes, and a test without a stored result holds its place as an empty text.
  EXPECT_EQ(adaptor.getABResult("gameA"), R"(["{\"downloadMode\":\"chunk\"}","{\"color\":\"red\"}"])");
  EXPECT_EQ(Nerith::Common::StackSingleton<Nerith::Base::ABTestManager>::getInstance().loadResult("gameA_2_e"),
            R"({"color":"red"})");
  EXPECT_EQ(adaptor.getABResult("gameB"), R"([""])");

  // The same answers: only the unlisted game.
  EXPECT_EQ(round(), (std::vector<std::string>{"gameB"}));
  // One test fails, the other changes: the check still runs once both are in.
  answer("1", json::object(), 500);
  answer("2", {{"color", "blue"}});
  EXPECT_EQ(round(), (std::vector<std::string>{"gameA", "gameB"}));
  // The failed request leaves the stored result alone: scene 1 still gives "chunk", while scene 2
  // moves from red to blue.
  EXPECT_EQ(adaptor.getABResult("gameA"), R"(["{\"downloadMode\":\"chunk\"}","{\"color\":\"blue\"}"])");

  adaptor.setResultChangedCallback({});
  EXPECT_FALSE(adaptor.hasResultChangedCallback());
  answer("2", {{"color", "green"}});
  // The round still sends its requests, as round() itself checks; only the report of the change is
  // gone.
  EXPECT_TRUE(round().empty());
}

TEST_F(AbTestEnv, RefreshTimerRunsTheRoundOnTheUiThread) {
  nr::test::LogLines log(env.makeDir("logs"));
  start("lab");
  listGames();
  answer("1", {{"downloadMode", "file"}});
  ABTestAdaptor& adaptor = ABTestAdaptor::instance();
  std::vector<std::thread::id> threads;
  adaptor.setResultChangedCallback([&](std::string) { threads.push_back(std::this_thread::get_id()); });
  adaptor.setRefreshIntervalMs(100);
  adaptor.initialize();
  EXPECT_EQ(server.requestCount(), 0u) << "initialize sends nothing";
  ASSERT_TRUE(nr::test::waitUntil([&] { return !threads.empty(); }, 10000));
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  // One full round is two requests, for gameA's two tests. The timer may have started further
  // rounds by now, so only the lower bound is fixed.
  EXPECT_GE(abRequests().size(), 2u);
  EXPECT_GE(ds_test::count(log.close(), " async request all abtest after 100 ms"), 1u);
}

TEST(ABTestConfigItem, ReadsLenientlyAndWritesAllSixKeys) {
  const auto item = json::parse(R"({"AppId":"1","AppKey":7,"SceneId":"s","CustomParam":{"a":"b","n":1}})")
                        .get<ABTestConfigItem>();
  EXPECT_EQ(item.AppId, "1");
  EXPECT_EQ(item.AppKey, "") << "wrong type";
  EXPECT_EQ(item.SceneId, "s");
  EXPECT_TRUE(item.CustomParam.empty()) << "a non-text value spoils the map";
  EXPECT_EQ(json(item), json::parse(R"({"AppId":"1","AppKey":"","SceneId":"s","ExperimentId":"","DeviceId":"",
                                        "CustomParam":{}})"));
  // The key joins game, scene and experiment with underscores, so an empty experiment leaves a
  // trailing one.
  EXPECT_EQ(ABTestAdaptor::ResultKey("g", item), "g_s_");
}

}  // namespace
}  // namespace abtest
