// AB tests: the signed request, the accepted entry and its storage, the
// outcome events, time-outs, dropped requests and the periodic refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ABTestManager.h"
#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "RemoteFixture.h"

namespace {

using nlohmann::json;
using Nerith::Base::ABTestManager;
using Nerith::Base::DataUploadReport;
using nr::test::HttpRequestRecord;
using nr::test::HttpRoute;

// The process-wide instance: a provider added to it outlives the test unless it is removed again.
DataUploadReport& reporter() { return Nerith::Common::StackSingleton<DataUploadReport>::getInstance(); }

// A manager of the test's own, with the refresh interval it is given.
class TestManager : public ABTestManager {
 public:
  // Set in the constructor, so the interval is in place before a test calls initialize(). Only the
  // refresh test shortens it.
  explicit TestManager(uint64_t refreshMs = kRefreshIntervalMs) { m_refreshIntervalMs = refreshMs; }
};

// Notes the thread of every event report.
class ThreadProbe : public DataUploadReport::DataProvider {
 public:
  // Reports call this while they are put together, so the calling thread is the reporting thread.
  // The empty object adds no fields to the event, which the exact comparisons below rely on.
  json getProviderData() override {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    return json::object();
  }
  // Returns a copy taken under the lock, so a test can loop over it while further reports arrive.
  std::vector<std::thread::id> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

// The ids and the version are fixed, so a test can build the same entry again and compare it with
// a whole event. Code 1000 with type 2 is the combination the tests expect to be accepted.
json entry(int code, int type, const json& configs) {
  return {{"code", code}, {"type", type}, {"config_id", "c1"}, {"period_id", "p1"}, {"version", "v1"},
          {"configs", configs}};
}

// The expected signatures below are hashes over these values, so changing one means computing
// those hashes again.
ABTestManager::ABTestParam param(const std::string& experiment = "exp-5") {
  ABTestManager::ABTestParam p;
  p.app_id = "app-1";
  p.key = "secret-k";
  p.uid = "user-9";
  p.scene_id = "scene-3";
  p.experiment_id = experiment;
  return p;
}

class ABTestTest : public remote::RemoteTest {
 protected:
  void SetUp() override {
    remote::RemoteTest::SetUp();
    reporter().addDataProvider("thread_probe", &probe);
  }
  void TearDown() override {
    // The probe is a member of the fixture and dies with it, so the process-wide reporter must let
    // go of its address first.
    reporter().removeDataProvider("thread_probe", &probe);
    remote::RemoteTest::TearDown();
  }

  // Called again within a test to swap the reply for the next request.
  void serve(const HttpRoute& route) { server.route("POST", "/abtest/result", route); }

  // What a callback delivered. `storedAtCall` is the stored text as read inside the callback,
  // which shows whether the result was saved before the caller was told.
  struct Outcome {
    int calls = 0;
    ABTestManager::ABTestResult result;
    std::string storedAtCall;
  };
  // The callback keeps a reference to `out` and to the fixture, so both must still exist when it
  // runs.
  ABTestManager::Callback record(Outcome& out) {
    return [this, &out](ABTestManager::ABTestResult result) {
      ++out.calls;
      out.result = result;
      out.storedAtCall = remote::appStore().loadStringData("abtest-result");
      // Only ever set to true, so one callback on a wrong thread is enough to fail the test,
      // whatever follows.
      if (std::this_thread::get_id() != mainThread) offMainThread = true;
    };
  }

  ThreadProbe probe;
  bool offMainThread = false;
};

// The first entry has type 1 and is passed over, the second is accepted, and the third would match
// too but comes too late.
TEST_F(ABTestTest, SignedRequestAcceptsFirstMatchingEntryAndStoresItBeforeTheCallback) {
  const json accepted = {{"color", "red"}, {"name", "grün"}};
  serve(HttpRoute::json(remote::envelope(
      {entry(1000, 1, "wrong type"), entry(1000, 2, accepted), entry(1000, 2, "later match")})));
  auto log = std::make_unique<appconf::CapturedLog>(env.makeDir("logs"));
  TestManager manager;
  // The = and & inside the values show that they are signed as they are, without percent escapes.
  ABTestManager::ABTestParam p = param("exp=5");
  p.scene_id = "scene&3";
  Outcome out;
  manager.requestABTest(p, "slot", {{"a", "1"}}, record(out));
  ASSERT_TRUE(nr::test::waitUntil([&] { return out.calls > 0; }, 30000));
  // Keeps the loop running a little longer, so that a second callback would be counted by the
  // check below.
  nr::test::spinFor(100);

  EXPECT_EQ(out.calls, 1);
  EXPECT_TRUE(out.result.success);
  EXPECT_TRUE(out.result.updated);
  EXPECT_EQ(out.result.configs, "{\"color\":\"red\",\"name\":\"grün\"}");
  // The configuration is stored as nested JSON under its key, not as a quoted string. The text
  // comparison works because nlohmann's objects keep their keys sorted.
  EXPECT_EQ(out.storedAtCall, "{\"slot\":{\"color\":\"red\",\"name\":\"grün\"}}");
  EXPECT_EQ(manager.loadResult("slot"), out.result.configs);
  EXPECT_EQ(manager.loadResult("never"), "");
  EXPECT_FALSE(offMainThread);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  // MD5 of "experiment_id=exp=5&scene_id=scene&3&uid=user-9&key=secret-k", lower case.
  EXPECT_EQ(body["app_sign"], "04c60ee383469ece316c290c6fa751be");
  EXPECT_EQ(body["app_id"], "app-1");
  EXPECT_EQ(body["uid"], "user-9");
  EXPECT_EQ(body["scene_id"], "scene&3");
  EXPECT_EQ(body["experiment_id"], "exp=5");
  EXPECT_EQ(body["params"], json::parse(R"([{"k":"a","v":"1"}])"));
  // The key goes into the hash only and must not travel in the request.
  EXPECT_EQ(requests[0].body.find("secret-k"), std::string::npos);

  const std::string did = Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId();
  // Compared as a whole, so an added or missing field fails the test as well.
  EXPECT_EQ(events("qlt_abtestrequest"),
            std::vector<json>{json({{"app_id", "app-1"}, {"did", did}, {"scene_id", "scene&3"}, {"game_key", "qlt"}})});
  const auto results = events("qlt_abtestrequestresult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], "success");
  // The outcome event carries every entry of the reply, not just the accepted one.
  EXPECT_EQ(results[0]["configs"],
            json::array({entry(1000, 1, "wrong type"), entry(1000, 2, accepted), entry(1000, 2, "later match")}));
  EXPECT_EQ(results[0]["app_id"], "app-1");
  EXPECT_EQ(results[0]["did"], did);
  EXPECT_EQ(results[0]["game_key"], "qlt");

  const std::string text = log->text();
  EXPECT_NE(text.find("Get ab test result, configs: [{\"code\":1000,\"config_id\":\"c1\""), std::string::npos);
  // The secret must stay out of the log too.
  EXPECT_EQ(text.find("secret-k"), std::string::npos);
}

TEST_F(ABTestTest, EmptyUidIsSignedAsAnEmptyValue) {
  serve(HttpRoute::json(remote::envelope(json::array())));
  TestManager manager;
  ABTestManager::ABTestParam p = param();
  p.uid.clear();
  // Also covers a null callback: the caller may have no interest in the result.
  manager.requestABTest(p, "slot", {}, nullptr);
  ASSERT_TRUE(waitRequests(1));
  // MD5 of "experiment_id=exp-5&scene_id=scene-3&uid=&key=secret-k".
  EXPECT_EQ(json::parse(server.requests()[0].body)["app_sign"], "ebd43ddb0e5a735e5f50596a84cae96d");
}

// Sends one request per case through the same manager and store. In each case the callback must
// come once, without success, and the stored text must stay as it was.
TEST_F(ABTestTest, ReplyWithoutAcceptedEntryKeepsTheStoredValue) {
  // Followed by a complete entry "y" in its case below: the first entry with the right code and
  // type decides, even if it has no configurations, and the search does not move on.
  json withoutConfigs = entry(1000, 2, "x");
  withoutConfigs.erase("configs");
  struct Case {
    const char* name;
    HttpRoute route;
    const char* result;  // of the outcome event
    size_t entries;      // in the outcome event
  };
  // Most failing replies carry an entry that would be accepted, so ignoring the return code, the
  // HTTP status or the reply's shape would show up as a changed store.
  const std::vector<Case> cases = {
      {"no code 1000 with type 2",
       HttpRoute::json(remote::envelope({entry(1000, 1, "a"), entry(999, 2, "b"), entry(1000, 3, "c")})), "success",
       3},
      {"server retcode, entries not scanned", HttpRoute::json(remote::envelope(json::array({entry(1000, 2, "x")}), 7)), "fail", 0},
      {"http status", HttpRoute::json(remote::envelope(json::array({entry(1000, 2, "x")})), 500), "fail", 0},
      {"reply not an object", HttpRoute::json(json::array({entry(1000, 2, "x")}).dump()), "fail", 0},
      {"accepted entry with null configs", HttpRoute::json(remote::envelope(json::array({entry(1000, 2, nullptr)}))),
       "success", 1},
      {"accepted entry without configs",
       HttpRoute::json(remote::envelope(json::array({withoutConfigs, entry(1000, 2, "y")}))), "success", 2},
      {"null retcode",
       HttpRoute::json(json{{"retcode", nullptr}, {"data", json::array({entry(1000, 2, "x")})}}.dump()), "fail", 0},
      {"reply nested 100000 deep",
       HttpRoute::json(R"({"retcode":0,"data":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}"),
       "fail", 0},
  };
  // The neighbour "other" shows that nothing else in the store is touched either.
  const std::string stored = R"({"other":1,"slot":"old"})";
  remote::appStore().storeStringData("abtest-result", stored);
  TestManager manager;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    serve(c.route);
    Outcome out;
    manager.requestABTest(param(), "slot", {}, record(out));
    ASSERT_TRUE(nr::test::waitUntil([&] { return out.calls > 0; }, 30000)) << c.name;
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_FALSE(out.result.success) << c.name;
    EXPECT_FALSE(out.result.updated) << c.name;
    EXPECT_EQ(out.result.configs, "") << c.name;
    EXPECT_EQ(remote::appStore().loadStringData("abtest-result"), stored) << c.name;
    // loadResult() returns JSON text, so a stored string comes back with its quotes.
    EXPECT_EQ(manager.loadResult("slot"), "\"old\"") << c.name;
    const auto results = events("qlt_abtestrequestresult");
    // The trace is never cleared within a test, so the events add up: case i must bring the count
    // to i + 1.
    ASSERT_EQ(results.size(), i + 1) << c.name;
    EXPECT_EQ(results.back()["result"], c.result) << c.name;
    // nlohmann's size() is 1 for any string, even an empty one. A 0 therefore means an empty array
    // or null, unlike the empty string the time-out test expects.
    EXPECT_EQ(results.back()["configs"].size(), c.entries) << c.name;
  }
}

TEST_F(ABTestTest, ResultsOfSeveralKeysShareTheStoreAndReplaceUnusableText) {
  // The reply's accepted configuration is the request's experiment id.
  HttpRoute echo;
  // Echoing the id makes each stored value show which request it came from.
  echo.handler = [](const HttpRequestRecord& request) {
    const json body = json::parse(request.body);
    return HttpRoute::json(remote::envelope(json::array({entry(1000, 2, body["experiment_id"])})));
  };
  serve(echo);
  // Text that cannot be parsed reads as an empty store and is replaced by the first accepted
  // result.
  remote::appStore().storeStringData("abtest-result", "not json {");
  TestManager manager;
  EXPECT_EQ(manager.loadResult("k1"), "");

  int done = 0;
  // Counts successes only, so a failed request makes the wait below run out instead of passing
  // unnoticed.
  auto count = [&](ABTestManager::ABTestResult r) { done += r.success ? 1 : 0; };
  manager.requestABTest(param("first"), "k1", {}, count);
  ASSERT_TRUE(nr::test::waitUntil([&] { return done == 1; }, 30000));
  EXPECT_EQ(remote::appStore().loadStringData("abtest-result"), R"({"k1":"first"})");
  manager.requestABTest(param("second"), "k2", {}, count);
  ASSERT_TRUE(nr::test::waitUntil([&] { return done == 2; }, 30000));
  manager.requestABTest(param("third"), "k1", {}, count);
  ASSERT_TRUE(nr::test::waitUntil([&] { return done == 3; }, 30000));
  // The third request replaced "first" under k1, and k2 kept its value.
  EXPECT_EQ(remote::appStore().loadStringData("abtest-result"), R"({"k1":"third","k2":"second"})");
  EXPECT_EQ(manager.loadResult("k1"), "\"third\"");
  EXPECT_EQ(manager.loadResult("k2"), "\"second\"");
  // An array is no usable store either.
  remote::appStore().storeStringData("abtest-result", "[1,2]");
  EXPECT_EQ(manager.loadResult("k1"), "");
}

TEST_F(ABTestTest, TimeoutReportsFailCallsBackAndReleasesThePendingRequest) {
  HttpRoute hang;
  hang.hang = true;
  serve(hang);
  auto log = std::make_unique<appconf::CapturedLog>(env.makeDir("logs"));
  TestManager manager;
  // Registering sends nothing by itself; it gives requestAllABTest() something to send later,
  // which is how the test sees whether a request is still pending.
  manager.registerABTest("reg", param("registered"));
  Outcome out;
  manager.requestABTest(param(), "slot", {}, record(out));
  // The web API's fixed time-out is 5 s.
  ASSERT_TRUE(nr::test::waitUntil([&] { return out.calls > 0; }, 30000));
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.result.success);
  EXPECT_FALSE(out.result.updated);
  EXPECT_EQ(out.result.configs, "");
  const auto results = events("qlt_abtestrequestresult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], "fail");
  // After a time-out there are no entries to report, and the event carries an empty string in
  // their place.
  EXPECT_EQ(results[0]["configs"], "");
  EXPECT_EQ(results[0]["scene_id"], "scene-3");

  // Nothing is pending any more: a refresh goes out.
  manager.requestAllABTest();
  // One event from the direct request and one from the refresh. The count is right as soon as the
  // call returns, before the loop runs again.
  EXPECT_EQ(events("qlt_abtestrequest").size(), 2u);
  ASSERT_TRUE(waitRequests(2));
  // The refresh hangs too, but the log is read just after it arrives, long before its own
  // time-out, so exactly one line is expected.
  int timeoutLines = 0;
  for (const auto& e : log->entries())
    if (e.message == "Failed to get ab test result: timeout" && e.level == "error") ++timeoutLines;
  EXPECT_EQ(timeoutLines, 1);
}

TEST_F(ABTestTest, DroppedRequestReleasesThePendingCount) {
  HttpRoute hang;
  hang.hang = true;
  serve(hang);
  TestManager manager;
  manager.registerABTest("reg", param());
  Outcome out;
  manager.requestABTest(param("direct"), "slot", {}, record(out));
  // Once the server holds the request it is certainly in flight, so the refresh that follows meets
  // a pending one.
  ASSERT_TRUE(waitRequests(1));
  manager.requestAllABTest();  // one request pending: nothing goes out
  EXPECT_EQ(events("qlt_abtestrequest").size(), 1u);

  // Starting the client over drops the request without a reply.
  ASSERT_TRUE(remote::webApi().initialize(server.baseUrl()));
  // No callback ran for the dropped request, yet it must no longer count as pending, or this
  // refresh would be held back for good.
  manager.requestAllABTest();
  EXPECT_EQ(events("qlt_abtestrequest").size(), 2u);
  ASSERT_TRUE(waitRequests(2));
  // The second request is the registered one; the dropped "direct" request is not sent again.
  EXPECT_EQ(json::parse(server.requests()[1].body)["experiment_id"], "exp-5");
  EXPECT_EQ(out.calls, 0);
}

TEST_F(ABTestTest, RefreshRunsOnTheMainThreadAndNeverWhileARequestIsPending) {
  // Each request notes how many outcomes were reported when it arrived.
  std::mutex mutex;
  // Experiment id and number of outcomes so far, in order of arrival. The server's handler fills
  // it while the test reads it, hence the lock.
  std::vector<std::pair<std::string, size_t>> arrivals;
  HttpRoute slow;
  slow.handler = [&](const HttpRequestRecord& request) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.emplace_back(json::parse(request.body)["experiment_id"].get<std::string>(),
                            events("qlt_abtestrequestresult").size());
    }
    HttpRoute reply = HttpRoute::json(remote::envelope(json::array()));
    reply.delayMs = 500;  // several refresh ticks while pending
    return reply;
  };
  serve(slow);

  // A tick every 100 ms against replies delayed by 500 ms: several ticks fall into each wait and
  // must send nothing.
  TestManager manager(100);
  manager.requestAllABTest();  // no registrations: nothing
  EXPECT_TRUE(events("qlt_abtestrequest").empty());
  manager.registerABTest("a", param("a-first"));
  // Registering the same name again replaces the parameters, so "a-first" must never reach the
  // server.
  manager.registerABTest("a", param("a-second"));
  manager.registerABTest("b", param("b"));
  ASSERT_TRUE(manager.initialize());
  // initialize() sends the first round itself, one request per registration, without waiting for a
  // tick.
  EXPECT_EQ(events("qlt_abtestrequest").size(), 2u);
  std::vector<std::pair<std::string, size_t>> seen;
  ASSERT_TRUE(nr::test::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (arrivals.size() < 4) return false;
        // The timer keeps sending, so only the first four arrivals, two rounds, are kept.
        seen.assign(arrivals.begin(), arrivals.begin() + 4);
        return true;
      },
      30000));
  // The two requests of a round may arrive in either order. Sorting each pair on its own evens
  // that out without mixing the rounds.
  std::sort(seen.begin(), seen.begin() + 2);
  std::sort(seen.begin() + 2, seen.end());
  // The first round sees 0 outcomes and the second sees 2. A 0 or 1 in the second round would mean
  // it started while a request was still open.
  const std::vector<std::pair<std::string, size_t>> expected = {{"a-second", 0}, {"b", 0}, {"a-second", 2}, {"b", 2}};
  EXPECT_EQ(seen, expected);

  // Every request event, the timer's included, came from the main thread.
  const auto threads = probe.seen();
  ASSERT_FALSE(threads.empty());
  for (const auto& id : threads) EXPECT_EQ(id, mainThread);
}

TEST_F(ABTestTest, RequestFromAnotherThreadIsSentFromTheMainThread) {
  serve(HttpRoute::json(remote::envelope(json::array({entry(1000, 2, 1)}))));
  TestManager manager;
  Outcome out;
  // The thread is joined before the event loop runs, so the call must return without waiting for
  // the reply, and the callback must still arrive on the main thread.
  std::thread caller([&] { manager.requestABTest(param(), "slot", {}, record(out)); });
  caller.join();
  ASSERT_TRUE(nr::test::waitUntil([&] { return out.calls > 0; }, 30000));
  EXPECT_TRUE(out.result.success);
  EXPECT_FALSE(offMainThread);
  for (const auto& id : probe.seen()) EXPECT_EQ(id, mainThread);
}

}  // namespace
