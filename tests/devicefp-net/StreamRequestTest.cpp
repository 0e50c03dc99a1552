/*
 * Exercises the streamed requests of the engine and its queued GetAsync and PostAsync. A streamed
 * request reports through handlers that start() wires to a StreamLog, which keeps the events in
 * order; on the caller's thread the log is finished when start() returns, otherwise the test waits
 * for its promise. The queue test holds the server's answers behind a gate to count how many
 * requests run at once. Handlers refer to locals of the test, so a test has to see its requests
 * end before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "nrtest/HttpTestServer.h"

using fptest::EngineTest;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;

namespace {

// What one streamed request handed its caller, in order.
struct StreamLog {
  // Guards the events and the data, which handlers may add from another thread while the test
  // reads them.
  std::mutex mutex;
  std::vector<std::string> events;
  std::string data;
  std::map<std::string, std::string> headers;
  // Set by the complete or the error handler. A promise can be set once, so a log serves a single
  // request and a second end would throw.
  std::promise<void> ended;

  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  // Returns a copy, so a caller can walk through it while further events arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// Starts a stream whose handlers all write to the given log, which must therefore outlive the
// request. The optional onData runs after each piece and gets the stream's id, so that a test can
// act from inside the transfer.
int start(corvalo_sdk::NerithNetworkEngine* engine, const std::string& url, StreamLog& log, bool onCaller,
          std::function<void(int)> onData = nullptr) {
  return engine->StartStreamRequest(
      url.c_str(), [&log](int, long long total, long long) { log.add("progress " + std::to_string(total)); },
      [&log, onData](int id, std::vector<char> bytes) {
        {
          // The lock ends before onData is called: that callback takes a snapshot, which locks the
          // same mutex and would otherwise block for good.
          std::lock_guard<std::mutex> lock(log.mutex);
          log.data.append(bytes.begin(), bytes.end());
          log.events.push_back("data");
        }
        if (onData) onData(id);
      },
      [&log](int, std::map<std::string, std::string> headers) {
        // Written without the lock, but before the promise is set, so whoever waited for the end
        // can read them.
        log.headers = headers;
        log.add("complete");
        log.ended.set_value();
      },
      [&log](int, const char* message) {
        log.add(std::string("error ") + message);
        log.ended.set_value();
      },
      onCaller, [&log](int id) { log.add("start " + std::to_string(id)); });
}

}  // namespace

TEST_F(EngineTest, StreamOnTheCallerStartsFirstAndCompletesWithHeaders) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("GET", "/file", fptest::reply(200, {{"X-Trace-Id", "t1"}, {"ETag", "e"}}, std::string(3000, 'z')));

  StreamLog log;
  const int id = start(engine, server.baseUrl() + "/file", log, true);
  ASSERT_GT(id, 0);
  const auto events = log.snapshot();
  // At least start, one data event and complete. The exact number is open because the body may
  // arrive in several pieces.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "start " + std::to_string(id));
  EXPECT_EQ(events.back(), "complete");
  EXPECT_NE(std::find(events.begin(), events.end(), "progress 3000"), events.end());
  EXPECT_EQ(log.data, std::string(3000, 'z'));
  EXPECT_EQ(log.headers["ETag"], "e");
  EXPECT_EQ(engine->StreamRequestCount(), 0u);

  const auto reports = takeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "");
  // The body went to the data handler, so the report leaves it empty.
  EXPECT_EQ(reports[0].body, "");
  EXPECT_EQ(reports[0].status, 200);
  EXPECT_EQ(reports[0].traceId, "t1");
}

TEST_F(EngineTest, StreamIdsCountUpAndAnEmptyUrlUsesNone) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("GET", "/a", HttpRoute::text("a"));
  StreamLog first, second, third;
  const int a = start(engine, server.baseUrl() + "/a", first, true);
  // An empty or null URL is refused before an id is taken, so the next stream follows the first
  // directly.
  EXPECT_EQ(engine->StartStreamRequest("", nullptr, nullptr, nullptr, nullptr, true, nullptr), -1);
  EXPECT_EQ(engine->StartStreamRequest(nullptr, nullptr, nullptr, nullptr, nullptr, false, nullptr), -1);
  const int b = start(engine, server.baseUrl() + "/a", second, true);
  EXPECT_EQ(b, a + 1);

  // On a thread of its own: no start handler, the end arrives later.
  const int c = start(engine, server.baseUrl() + "/a", third, false);
  EXPECT_EQ(c, b + 1);
  // Waits for the end, since the handlers still write to the log of this test until then.
  third.ended.get_future().wait();
  const auto events = third.snapshot();
  EXPECT_EQ(events.back(), "complete");
  for (const auto& e : events) EXPECT_EQ(e.rfind("start", 0), std::string::npos) << e;
}

TEST_F(EngineTest, StreamErrorsAndCancel) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("GET", "/missing", HttpRoute::text("nothing here", 404));
  // Seconds in all: the first piece comes long before the whole body, however
  // busy the machine.
  HttpRoute trickle = HttpRoute::text(std::string(4000, 'q'));
  trickle.trickleMs = 2;
  server.route("GET", "/trickle", trickle);

  StreamLog missing;
  start(engine, server.baseUrl() + "/missing", missing, true);
  // An error status ends in the error handler, so complete must not appear. The text is compared
  // letter by letter, spelling included.
  EXPECT_EQ(missing.snapshot().back(), "error http code error, ther http code is:404");
  for (const auto& e : missing.snapshot()) EXPECT_NE(e, "complete");

  // Cancelled from its first piece: the next piece ends it, and nothing
  // but the end reaches the caller after the cancel.
  StreamLog cancelled;
  // Zero means not yet cancelled. Once set it is at least 2, for the start and the first piece, so
  // a further piece would not cancel again.
  std::atomic<size_t> eventsAtCancel{0};
  start(engine, server.baseUrl() + "/trickle", cancelled, true, [&](int id) {
    if (eventsAtCancel.load() == 0) {
      engine->CancelStreamRequest(id);
      eventsAtCancel = cancelled.snapshot().size();
    }
  });
  const auto events = cancelled.snapshot();
  // The count was taken after the cancel had returned. One more event is allowed, and it has to be
  // the error.
  ASSERT_EQ(events.size(), eventsAtCancel.load() + 1);
  // This is libcurl's own text for a transfer whose write callback refused the data.
  EXPECT_EQ(events.back(), "error Failed writing received data to disk/application");
  EXPECT_LT(cancelled.data.size(), 4000u);
  EXPECT_EQ(engine->StreamRequestCount(), 0u);

  // Unknown ids change nothing.
  engine->CancelStreamRequest(123456);
  EXPECT_EQ(engine->StreamRequestCount(), 0u);
}

TEST_F(EngineTest, StreamWithoutAHandleLeavesNoEntry) {
  // The one handle this stream needs is refused. The id has been given out and the start handler
  // has run by then, but no end is reported, so waiting for the log's promise would hang here.
  corvalo_sdk::detail::FailEasyHandles(1);
  StreamLog log;
  const int id = start(engine, "http://127.0.0.1:1/x", log, true);
  EXPECT_GT(id, 0);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"start " + std::to_string(id)});
  EXPECT_EQ(engine->StreamRequestCount(), 0u);
  EXPECT_TRUE(takeReports().empty());
}

TEST_F(EngineTest, QueuedRequestsRunOnAtMostEightWorkers) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::mutex gateMutex;
  std::condition_variable gateCv;
  bool open = false;
  // Opens the gate under its mutex, so a handler between its check and its sleep cannot miss the
  // signal. Calling it twice does no harm, as the guard below does on a normal run.
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      open = true;
    }
    gateCv.notify_all();
  };
  // Held requests are let go before the server stops, also on a failure.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{release};
  HttpRoute held;
  // Keeps an answer back until the gate opens, so the server's request count equals the number of
  // workers that are busy.
  held.handler = [&](const nr::test::HttpRequestRecord&) {
    std::unique_lock<std::mutex> lock(gateMutex);
    gateCv.wait(lock, [&] { return open; });
    return HttpRoute::text("done");
  };
  server.route("*", "/held", held);

  std::mutex doneMutex;
  std::condition_variable doneCv;
  int done = 0;
  // Runs on the workers, so the count is changed under a mutex.
  auto onResponse = [&](const char* text) {
    EXPECT_STREQ(text, "done");
    std::lock_guard<std::mutex> lock(doneMutex);
    ++done;
    doneCv.notify_all();
  };
  const std::string url = server.baseUrl() + "/held";
  const std::string body = "b";
  const size_t length = body.size();
  // Five GETs and five POSTs share one queue. The timeout of 30 leaves room for the time they are
  // held.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(engine->GetAsync(url.c_str(), onResponse, nullptr, nullptr, 30, 0), 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(engine->PostAsync(url.c_str(), body.data(), &length, onResponse, nullptr, nullptr, 30, 0), 0);
  ASSERT_TRUE(server.waitForRequests(8, 20000));
  // Eight workers are busy; the other two wait for one of them.
  EXPECT_EQ(server.requestCount(), 8u);
  release();
  std::unique_lock<std::mutex> lock(doneMutex);
  // The predicate is checked before sleeping as well, so answers that came in before this line are
  // not lost.
  ASSERT_TRUE(doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 10; }));
  EXPECT_EQ(server.requestCount(), 10u);
  // A request reports after its answer: the fixture stays until every
  // worker has reported.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       takeReports().size() < 10u && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(takeReports().size(), 10u);
}
