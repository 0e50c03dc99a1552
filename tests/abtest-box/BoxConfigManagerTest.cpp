// The remote switch values: one request per start, merged replies, events
// and listeners, and failures that change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base/BoxConfigManager.h"
#include "RemoteFixture.h"

namespace {

using nlohmann::json;
using Nerith::Base::BoxConfigManager;
using nr::test::HttpRoute;

// Turns the map into one JSON value, so a test can compare all entries at once.
json asObject(const BoxConfigManager::ConfigMap& map) {
  json out = json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

class BoxConfigTest : public remote::RemoteTest {
 protected:
  // Registers a listener that keeps what it saw under `tag`.
  void listen(BoxConfigManager& box, const std::string& tag) {
    // The listener writes to the fixture and reports its thread there. Each call is kept with its
    // tag, so the order between listeners can be checked.
    box.registerListener([this, tag](const BoxConfigManager::ConfigMap& map) {
      calls.push_back({tag, asObject(map)});
      if (std::this_thread::get_id() != mainThread) offMainThread = true;
    });
  }
  void serve(const json& data, int retcode = 0) {
    server.route("GET", "/box/vals", HttpRoute::json(remote::envelope(data, retcode)));
  }
  // Returns once at least n calls were made, so tests that care about extra calls check the exact
  // number afterwards.
  bool waitCalls(size_t n) {
    return nr::test::waitUntil([&] { return calls.size() >= n; }, 30000);
  }

  struct Call {
    std::string tag;
    json map;
  };
  std::vector<Call> calls;
  bool offMainThread = false;
};

TEST_F(BoxConfigTest, ReplyMergesValsForcesGameKeyReportsOnceAndCallsListenersInOrder) {
  // When the request arrives, the request event must already be out.
  std::atomic<int> eventsAtRequest{-1};
  HttpRoute reply;
  reply.handler = [&](const nr::test::HttpRequestRecord&) {
    eventsAtRequest = static_cast<int>(events("qlt_boxrequest").size());
    return HttpRoute::json(
        remote::envelope({{"vals", {{"apm_switch", "false"}, {"telemetry_switch", "true"}, {"game_key", "x"}}}}));
  };
  server.route("GET", "/box/vals", reply);
  BoxConfigManager box;
  listen(box, "first");
  listen(box, "second");
  box.initialize();
  ASSERT_TRUE(waitCalls(2));
  // Leaves time for an unwanted second round of calls to show up.
  nr::test::spinFor(100);

  // The reply said "x" for game_key; the manager's own value wins over it.
  const json expected = {{"apm_switch", "false"}, {"telemetry_switch", "true"}, {"game_key", "qlt"}};
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tag, "first");
  EXPECT_EQ(calls[1].tag, "second");
  EXPECT_EQ(calls[0].map, expected);
  EXPECT_EQ(calls[1].map, expected);
  EXPECT_FALSE(offMainThread);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].queryValue("launcher"), "morrow-kestin");
  // Exactly one request event was already in the trace when the server got the request.
  EXPECT_EQ(eventsAtRequest.load(), 1);
  EXPECT_EQ(events("qlt_boxrequest"), std::vector<json>{json({{"game_key", "qlt"}})});
  // The result event carries the merged values that the listeners saw, not the raw reply.
  EXPECT_EQ(events("qlt_boxrequestresult"), std::vector<json>{expected});

  EXPECT_EQ(box.getConfig("game_key"), "qlt");
  EXPECT_EQ(box.getConfig("apm_switch"), "false");
  // An unknown key gives a null value, which the later tests use to see that nothing was stored.
  EXPECT_TRUE(box.getConfig("absent").is_null());
}

// Array elements get their index as the key, a single string or number gets the empty key, and
// null or missing values add nothing. That is how nlohmann's items() walks such values. game_key
// is there in every case.
TEST_F(BoxConfigTest, ValsOfEveryJsonKindBecomeEntries) {
  struct Case {
    const char* name;
    json data;
    json expected;
  };
  const std::vector<Case> cases = {
      {"array", {{"vals", {"a", "b"}}}, {{"0", "a"}, {"1", "b"}, {"game_key", "qlt"}}},
      {"string", {{"vals", "on"}}, {{"", "on"}, {"game_key", "qlt"}}},
      {"number", {{"vals", 5}}, {{"", 5}, {"game_key", "qlt"}}},
      {"null", {{"vals", nullptr}}, {{"game_key", "qlt"}}},
      {"missing", json::object(), {{"game_key", "qlt"}}},
      {"nested values stay whole", {{"vals", {{"k", {{"x", 1}}}}}}, {{"k", {{"x", 1}}}, {"game_key", "qlt"}}},
  };
  for (const Case& c : cases) {
    // Cleared so that calls[0] belongs to this case; the new manager likewise starts without
    // values from the last one.
    calls.clear();
    serve(c.data);
    BoxConfigManager box;
    listen(box, "only");
    box.initialize();
    ASSERT_TRUE(waitCalls(1)) << c.name;
    EXPECT_EQ(calls[0].map, c.expected) << c.name;
    // Events of earlier cases are still in the trace, so only the last one is compared.
    EXPECT_EQ(events("qlt_boxrequestresult").back(), c.expected) << c.name;
  }
}

TEST_F(BoxConfigTest, LaterReplyKeepsUnmentionedKeysAndUnintializeStartsOver) {
  BoxConfigManager box;
  listen(box, "only");
  serve({{"vals", {{"a", 1}, {"b", 2}}}});
  box.initialize();
  box.initialize();  // already initialised: no second request
  // Checked right after the second call, which shows that it reported nothing.
  EXPECT_EQ(events("qlt_boxrequest").size(), 1u);
  ASSERT_TRUE(waitCalls(1));

  serve({{"vals", {{"b", 3}}}});
  box.requestAllBox();
  ASSERT_TRUE(waitCalls(2));
  // The second reply names only "b": it becomes 3, while "a" keeps its 1 from the first reply.
  EXPECT_EQ(calls[1].map, json({{"a", 1}, {"b", 3}, {"game_key", "qlt"}}));
  EXPECT_EQ(box.getConfig("a"), 1);

  // Drops the values but not the listeners, and allows initialize() to send a request again.
  box.unintialize();
  EXPECT_TRUE(box.getConfig("a").is_null());
  EXPECT_TRUE(box.getConfig("game_key").is_null());
  box.initialize();  // the listener stays registered
  ASSERT_TRUE(waitCalls(3));
  // "a" is gone because the merge started from an empty map this time.
  EXPECT_EQ(calls[2].map, json({{"b", 3}, {"game_key", "qlt"}}));
  // Two effective initialize() calls and one requestAllBox() make three.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(events("qlt_boxrequest").size(), 3u);
  EXPECT_EQ(events("qlt_boxrequestresult").size(), 3u);
}

// A failure must be silent for listeners: no call, no stored value, not even game_key, and no
// result event.
TEST_F(BoxConfigTest, FailedReplyChangesNothing) {
  struct Case {
    const char* name;
    HttpRoute route;
  };
  // The content is valid and only the connection breaks, so accepting a partial reply would be
  // noticed.
  HttpRoute cut = HttpRoute::json(remote::envelope({{"vals", {{"apm_switch", "false"}}}}));
  cut.dropAfter = 3;
  const std::vector<Case> cases = {
      {"server retcode", HttpRoute::json(remote::envelope({{"vals", {{"apm_switch", "false"}}}}, 7))},
      {"http status", HttpRoute::json(remote::envelope({{"vals", {{"apm_switch", "false"}}}}), 500)},
      {"connection cut", cut},
      {"reply not an object", HttpRoute::json("[1,2]")},
  };
  std::vector<std::unique_ptr<BoxConfigManager>> managers;  // alive until every reply is in
  for (const Case& c : cases) {
    // Resets the server's count, so that the wait below is for this case's request and not for an
    // earlier one.
    server.clearRequests();
    server.route("GET", "/box/vals", c.route);
    managers.push_back(std::make_unique<BoxConfigManager>());
    BoxConfigManager& box = *managers.back();
    listen(box, "only");
    box.initialize();
    ASSERT_TRUE(waitRequests(1)) << c.name;
    nr::test::spinFor(300);  // nothing to wait for: the reply must change nothing
    EXPECT_TRUE(calls.empty()) << c.name;
    EXPECT_TRUE(box.getConfig("game_key").is_null()) << c.name;
    EXPECT_TRUE(box.getConfig("apm_switch").is_null()) << c.name;
  }
  // Each case did report its request, so the missing result events come from the failed replies.
  EXPECT_EQ(events("qlt_boxrequest").size(), cases.size());
  EXPECT_TRUE(events("qlt_boxrequestresult").empty());
}

TEST_F(BoxConfigTest, TimeoutIsLoggedAndChangesNothing) {
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/box/vals", hang);
  // Opened before the request goes out, so the time-out line cannot be missed.
  auto log = std::make_unique<appconf::CapturedLog>(env.makeDir("logs"));
  BoxConfigManager box;
  listen(box, "only");
  box.initialize();
  // The web API's fixed time-out is 5 s.
  int timeouts = 0;
  // No listener is called on a time-out, so the test watches the log file for the message instead.
  ASSERT_TRUE(nr::test::waitUntil(
      [&] {
        return nr::test::readFile(env.path("logs") + "/" + Nerith::Common::FileSystem::GetAppFileName() + ".log")
                   .find("request box config timeout") != std::string::npos;
      },
      30000));
  for (const auto& entry : log->entries())
    if (entry.message == "request box config timeout") {
      ++timeouts;
      EXPECT_EQ(entry.level, "info");
    }
  // One request gives one line, at level "info" as checked above.
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(box.getConfig("game_key").is_null());
  EXPECT_TRUE(events("qlt_boxrequestresult").empty());
}

}  // namespace
