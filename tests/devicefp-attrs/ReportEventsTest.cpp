/*
 * Checks how events travel from a ReportChannel or from the network engine to a registered
 * handler, and which texts they carry. The channel tests expect delivery on a thread other than
 * the caller's, so they wait on an EventRecorder before they compare. The engine test expects its
 * handler to run on the thread that called Get, so it reads the recorder as soon as Get returns.
 * The text test feeds fixed inputs to the functions that form the code and the extra JSON of a
 * network event.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "AttrTestSupport.h"
#include "NetworkEngine.h"
#include "ReportEvents.h"
#include "nrtest/HttpTestServer.h"

using namespace corvalo_sdk;

TEST(FpReportEvents, DeliveredInOrderOnOneThreadWithTheLevel) {
  fptest::EventRecorder recorder;
  std::mutex m;
  std::set<std::thread::id> threads;
  ReportChannel channel;
  channel.RegisterReportLogHandler([&](const char* event, int code, const char* message, const char* extra) {
    {
      std::lock_guard<std::mutex> lock(m);
      threads.insert(std::this_thread::get_id());
    }
    // The thread id is stored before the event is recorded, so once waitFor has seen the last
    // event the set is complete and can be read without the lock.
    recorder.handler()(event, code, message, extra);
  });
  channel.ReportEvent("get_attr_list_start", 2, 0, nullptr);
  // An event without a name must vanish. If one got through, it would sit at index 1 and its
  // message "dropped" would fail the comparison with "0".
  channel.ReportEvent("", 2, 0, "dropped");
  channel.ReportEvent(nullptr, 2, 0, "dropped");
  for (int i = 0; i < 20; ++i) channel.ReportEvent("get_fp_failed", 4, -2, std::to_string(i).c_str());
  const auto events = recorder.waitFor(21);
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events[0].name, "get_attr_list_start");
  EXPECT_EQ(events[0].message, "");
  EXPECT_EQ(events[0].extra, R"({"log_level":2})");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(events[i + 1].message, std::to_string(i));
    EXPECT_EQ(events[i + 1].code, -2);
    EXPECT_EQ(events[i + 1].extra, R"({"log_level":4})");
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(FpReportEvents, HandlerReplacedWhileEventsWait) {
  std::mutex m;
  std::condition_variable cv;
  bool inFirst = false, release = false;
  fptest::EventRecorder first, second;
  ReportChannel channel;
  channel.RegisterReportLogHandler([&](const char* event, int code, const char* message, const char* extra) {
    first.handler()(event, code, message, extra);
    std::unique_lock<std::mutex> lock(m);
    // Tells the test that "one" is being handled. The wait then holds the delivery thread here, so
    // "two" stays queued, and it gives up the mutex so that the test can set release.
    inFirst = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  channel.ReportEvent("one", 2, 0, "");
  channel.ReportEvent("two", 2, 0, "");
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait the handler could be replaced before "one" was delivered, and the second
    // recorder would get both events.
    cv.wait(lock, [&] { return inFirst; });
  }
  // Replaced while the first handler runs: the waiting event goes to the new one.
  channel.RegisterReportLogHandler(second.handler());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  const auto got = second.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "two");
  EXPECT_EQ(first.events().size(), 1u);

}

TEST(FpReportEvents, NetworkEventTexts) {
  // A 4xx, a 5xx and a 1xx status give -1, -2 and -3. The others give 0, and 600 shows that the
  // 5xx range has an upper end.
  EXPECT_EQ(NetworkRequestCode(404), -1);
  EXPECT_EQ(NetworkRequestCode(503), -2);
  EXPECT_EQ(NetworkRequestCode(101), -3);
  EXPECT_EQ(NetworkRequestCode(0), 0);
  EXPECT_EQ(NetworkRequestCode(200), 0);
  EXPECT_EQ(NetworkRequestCode(302), 0);
  EXPECT_EQ(NetworkRequestCode(600), 0);

  EXPECT_EQ(NetworkRequestExtra("http://h/x", 7, "", "", 0, ""),
            R"({"tk_request_id":"","tk_message":"status_code:0, url:http://h/x, curl_code:7","network_url":"http://h/x",)"
            R"("network_status_code":0,"network_error_code":7,"network_data":""})");
  // An error text takes the place of the built message. The body abc is no JSON, so it is wrapped
  // in a json_error object, and that object is escaped because network_data is a string.
  EXPECT_EQ(NetworkRequestExtra("http://h/x", 0, "boom", "abc", 200, "t1"),
            R"({"tk_request_id":"t1","tk_message":"boom","network_url":"http://h/x","network_status_code":200,)"
            R"("network_error_code":0,"network_data":"{\"json_error\":\"json parse error at abc\"}"})");
  EXPECT_EQ(NetworkRequestExtra("u", 0, nullptr, R"({"a":1})", 200, nullptr),
            R"({"tk_request_id":"","tk_message":"status_code:200, url:u, curl_code:0","network_url":"u",)"
            R"("network_status_code":200,"network_error_code":0,"network_data":"{\"a\":1}"})");
}

TEST(FpReportEvents, EveryTryOfTheNetworkEngineIsReported) {
  nr::test::TempEnv env;
  nr::test::HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("GET", "/busy", nr::test::HttpRoute::text("busy", 503));
  NerithNetworkEngine* engine = NerithNetworkEngine::Instance();
  fptest::EventRecorder recorder;
  std::set<std::thread::id> threads;
  RegisterNetworkReportHandler(engine, [&](const char* e, int c, const char* m, const char* x) {
    threads.insert(std::this_thread::get_id());
    recorder.handler()(e, c, m, x);
  });
  engine->Get((server.baseUrl() + "/busy").c_str(), nullptr, nullptr, nullptr, 5, 3);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "network_request");
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(e.message, "network request end");
    EXPECT_NE(e.extra.find(R"("network_status_code":503)"), std::string::npos) << e.extra;
    EXPECT_NE(e.extra.find(R"("network_data":"{\"json_error\":\"json parse error at busy\"}")"), std::string::npos)
        << e.extra;
  }
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  // An empty handler still installs a callback that does nothing.
  RegisterNetworkReportHandler(engine, nullptr);
  engine->Get((server.baseUrl() + "/busy").c_str(), nullptr, nullptr, nullptr, 5, 0);
  EXPECT_EQ(recorder.events().size(), 2u);
  // The first handler captured locals of this test by reference, so none may stay on the engine
  // when the test ends.
  engine->SetRequestReportHandler(nullptr);
}
