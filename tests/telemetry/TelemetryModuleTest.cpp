// The telemetry module as a host sees it: loaded by path, driven through its
// entry points, delivering to a loopback server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"
#include "telemetry/Telemetry.h"

namespace {

using nlohmann::json;

// The loaded module and its entry points, typed by Telemetry.h. The pointers are valid only while
// handle is open, so nothing may be called through them after dlclose.
struct Api {
  void* handle = nullptr;
  Telemetry_InitEnv_t initEnv = nullptr;
  Telemetry_SetConfig_t setConfig = nullptr;
  Telemetry_ServiceCall_t startLogUpload = nullptr;
  Telemetry_ServiceCall_t stopLogUpload = nullptr;
  Telemetry_Report_t reportToLogUpload = nullptr;
  Telemetry_ServiceCall_t startKibana = nullptr;
  Telemetry_ServiceCall_t stopKibana = nullptr;
  Telemetry_Report_t reportToKibana = nullptr;
};

// T is deduced from the field, so each symbol is cast to the type its field declares. A failed
// ASSERT leaves only this function: SetUp() goes on with the next name, and one run reports each
// missing symbol. The test body is then skipped.
template <typename T>
void lookUp(void* handle, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(handle, name));
  ASSERT_NE(out, nullptr) << name;
}

// Each test opens the module itself and closes it again in TearDown(), with a server of its own.
// Tests look at two sides: traceLines() shows the calls the module saw, received() the records
// that were delivered.
class TelemetryModuleTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    tracePath = env.path("trace.jsonl");
    // Set before the module is loaded, so the path is in place from its first instruction on.
    setenv("NR_TELEMETRY_TRACE", tracePath.c_str(), 1);
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the module's symbols out of the lookup of other libraries.
    api.handle = dlopen((nr::test::binDir() + "/libtelemetry.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(api.handle, nullptr) << dlerror();
    lookUp(api.handle, "Telemetry_InitEnv", api.initEnv);
    lookUp(api.handle, "Telemetry_SetConfig", api.setConfig);
    lookUp(api.handle, "Telemetry_StartLogUploadService", api.startLogUpload);
    lookUp(api.handle, "Telemetry_StopLogUploadService", api.stopLogUpload);
    lookUp(api.handle, "Telemetry_ReportToLogUpload", api.reportToLogUpload);
    lookUp(api.handle, "Telemetry_StartKibanaService", api.startKibana);
    lookUp(api.handle, "Telemetry_StopKibanaService", api.stopKibana);
    lookUp(api.handle, "Telemetry_ReportToKibana", api.reportToKibana);
    ASSERT_TRUE(server.start());
  }

  void TearDown() override {
    // The handle is null if loading failed or the test has closed the module itself. Closing joins
    // the sender thread, so it comes before the server stops.
    if (api.handle != nullptr) dlclose(api.handle);
    server.stop();
    unsetenv("NR_TELEMETRY_TRACE");
  }

  std::string url(const std::string& path) const { return server.baseUrl() + path; }

  std::vector<json> traceLines() const {
    std::vector<json> lines;
    std::istringstream in(nr::test::readFile(tracePath));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // Every record that reached `path`, in order of arrival.
  std::vector<json> received(const std::string& path) const {
    std::vector<json> records;
    for (const auto& r : server.requests()) {
      if (r.path != path) continue;
      const json body = json::parse(r.body);
      EXPECT_TRUE(body.is_array()) << r.body;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // Flattens the batches: posts of [a,b] and [c] give a, b, c, so tests need not know where a
      // batch was cut.
      for (const auto& rec : body) records.push_back(rec);
    }
    return records;
  }

  // Counts records and not requests, since one post can carry many. False means that fewer than n
  // arrived within 30 seconds.
  bool waitForRecords(const std::string& path, size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (received(path).size() >= n) return true;
      // Sleeps until one more request arrives or 50 ms have passed. The result is not needed
      // because the loop counts again; a request that slips in just before this line costs one
      // short wait.
      server.waitForRequests(server.requestCount() + 1, 50);
    }
    return false;
  }

  std::string tracePath;
  nr::test::HttpTestServer server;
  Api api;
};

TEST_F(TelemetryModuleTest, RecordsOfStartedServicesArePostedAsJsonArraysInOrder) {
  server.route("POST", "/upload", nr::test::HttpRoute::text("ok"));
  server.route("POST", "/kibana", nr::test::HttpRoute::text("ok"));
  api.initEnv(env.path("modules").c_str(), 1, 1);
  api.setConfig(R"({"area":"os"})");
  api.startLogUpload(url("/upload").c_str());
  api.startKibana(url("/kibana").c_str());
  for (int i = 0; i < 120; ++i) api.reportToLogUpload(url("/upload").c_str(), json{{"n", i}}.dump().c_str(), 0, true);
  api.reportToKibana(url("/kibana").c_str(), R"({"log_level":"ERROR","message":"m"})", 0, true);

  ASSERT_TRUE(waitForRecords("/upload", 120));
  ASSERT_TRUE(waitForRecords("/kibana", 1));
  const std::vector<json> uploads = received("/upload");
  ASSERT_EQ(uploads.size(), 120u);
  // The index runs across batch borders, so this also checks that batches arrive in order.
  for (int i = 0; i < 120; ++i) EXPECT_EQ(uploads[i], (json{{"n", i}}));
  EXPECT_EQ(received("/kibana"), std::vector<json>{json::parse(R"({"log_level":"ERROR","message":"m"})")});
  size_t uploadPosts = 0;
  for (const auto& r : server.requests()) {
    // The area given to setConfig() travels as a header on the posts of both services.
    EXPECT_EQ(r.header("X-Telemetry-Area"), "os");
    if (r.path == "/upload") ++uploadPosts;
  }
  // With at most 50 records a batch, 120 records need at least 50 + 50 + 20, that is 3 posts. One
  // post per record would make 120.
  EXPECT_GE(uploadPosts, 3u) << "a batch holds at most 50 records";
  EXPECT_LT(uploadPosts, 120u) << "records are batched";
}

TEST_F(TelemetryModuleTest, TraceHasOneLinePerCallWithArguments) {
  api.initEnv("/m", 1, 1);
  api.setConfig(R"({"area":"cn"})");
  // No Kibana service was started for this URL, so the record is dropped at once; the trace line
  // says so in an extra "result" field.
  api.reportToKibana("http://127.0.0.1:1/never", "{}", 0, true);
  api.startLogUpload(url("/u").c_str());
  api.stopLogUpload(url("/u").c_str());
  const std::vector<json> lines = traceLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], json::parse(R"({"call":"Telemetry_InitEnv","args":["/m",1,1]})"));
  EXPECT_EQ(lines[1], json::parse(R"({"call":"Telemetry_SetConfig","args":["{\"area\":\"cn\"}"]})"));
  EXPECT_EQ(lines[2], json::parse(R"({"call":"Telemetry_ReportToKibana","args":["http://127.0.0.1:1/never","{}",0,true],
                                      "result":"dropped"})"));
  EXPECT_EQ(lines[3]["call"], "Telemetry_StartLogUploadService");
  EXPECT_EQ(lines[4]["call"], "Telemetry_StopLogUploadService");
  EXPECT_EQ(lines[4]["args"], json::array({url("/u")}));
}

TEST_F(TelemetryModuleTest, RecordsOfNeverStartedOrStoppedServicesAreDroppedNotSent) {
  server.route("POST", "*", nr::test::HttpRoute::text("ok"));
  api.reportToLogUpload(url("/a").c_str(), R"({"id":"before-start"})", 0, true);
  api.reportToLogUpload(url("/b").c_str(), R"({"id":"other-url"})", 0, true);
  api.startLogUpload(url("/a").c_str());
  // The URL is started, but for log upload only. A service is known by its kind and URL together,
  // so this record is dropped.
  api.reportToKibana(url("/a").c_str(), R"({"id":"other-kind"})", 0, true);
  api.reportToLogUpload(url("/a").c_str(), R"({"id":"first"})", 0, true);
  // Waits for delivery before stopping, so that the stop cannot overtake the first record.
  ASSERT_TRUE(waitForRecords("/a", 1));
  api.stopLogUpload(url("/a").c_str());
  api.reportToLogUpload(url("/a").c_str(), R"({"id":"after-stop"})", 0, true);
  api.startLogUpload(url("/a").c_str());
  api.reportToLogUpload(url("/a").c_str(), R"({"id":"after-restart"})", 0, true);
  // received() covers the whole test, so the count of 2 includes the record sent before the stop.
  ASSERT_TRUE(waitForRecords("/a", 2));

  EXPECT_EQ(received("/a"), (std::vector<json>{{{"id", "first"}}, {{"id", "after-restart"}}}));
  EXPECT_TRUE(received("/b").empty());
  std::vector<std::string> results;
  for (const auto& line : traceLines())
    if (line.contains("result")) results.push_back(line["result"]);
  // One result for each of the six reports, in call order: three before a matching start are
  // dropped, "first" is queued, "after-stop" is dropped and "after-restart" is queued.
  EXPECT_EQ(results, (std::vector<std::string>{"dropped", "dropped", "dropped", "queued", "dropped", "queued"}));
}

TEST_F(TelemetryModuleTest, FailedPostIsRetriedWithTheSameBatch) {
  // The server outlives this body and may still answer a late retry.
  auto calls = std::make_shared<std::atomic<int>>(0);
  nr::test::HttpRoute flaky;
  flaky.handler = [calls](const nr::test::HttpRequestRecord&) {
    // Calls 1 and 2 get a 503 and call 3 onwards gets "ok", so delivery takes exactly two retries.
    return ++*calls <= 2 ? nr::test::HttpRoute::text("busy", 503) : nr::test::HttpRoute::text("ok");
  };
  server.route("POST", "/u", flaky);
  api.startLogUpload(url("/u").c_str());
  api.reportToLogUpload(url("/u").c_str(), R"({"id":1})", 0, true);
  ASSERT_TRUE(server.waitForRequests(3, 30000));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].body, R"([{"id":1}])");
  // Compared as raw text: a retry has to repeat the batch byte for byte.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST_F(TelemetryModuleTest, RefusedBatchIsNotRetriedAndInvalidRecordsAreLeftOut) {
  // A 400 is final for the batch, unlike the 503 in the test above, which is retried.
  server.route("POST", "/u", nr::test::HttpRoute::text("bad", 400));
  server.route("POST", "/v", nr::test::HttpRoute::text("ok"));
  api.startLogUpload(url("/u").c_str());
  api.startLogUpload(url("/v").c_str());
  api.reportToLogUpload(url("/u").c_str(), R"({"id":1})", 0, true);
  ASSERT_TRUE(server.waitForRequests(1, 30000));
  api.reportToLogUpload(url("/v").c_str(), "not json", 0, true);
  // Empty text is also what the binding passes on for a record it cannot write, so it must not
  // spoil the valid record that follows.
  api.reportToLogUpload(url("/v").c_str(), "", 0, true);
  api.reportToLogUpload(url("/v").c_str(), R"({"id":2})", 0, true);
  ASSERT_TRUE(waitForRecords("/v", 1));
  // Long enough for a retry's back-off to have passed.
  server.waitForRequests(3, 600);
  size_t toU = 0;
  for (const auto& r : server.requests()) toU += r.path == "/u";
  // One post to /u and the delivery to /v are expected, so a retry of the refused batch would show
  // up here as a second post.
  EXPECT_EQ(toU, 1u);
  EXPECT_EQ(received("/v"), std::vector<json>{json::parse(R"({"id":2})")});
}

TEST_F(TelemetryModuleTest, CallersNeverWaitForAHangingServerAndStopAbortsTheTransfer) {
  nr::test::HttpRoute hang;
  hang.hang = true;
  server.route("POST", "/u", hang);
  api.startLogUpload(url("/u").c_str());
  api.reportToLogUpload(url("/u").c_str(), R"({"id":0})", 0, true);
  // Once the server has the first request, the sender is stuck in it, and the calls below are made
  // during a transfer that hangs.
  ASSERT_TRUE(server.waitForRequests(1, 30000));
  // The time covers the 200 reports, the stop and the unloading, so a wait in any of them counts
  // against the limit.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 200; ++i) api.reportToLogUpload(url("/u").c_str(), R"({"id":1})", 0, true);
  api.stopLogUpload(url("/u").c_str());
  dlclose(api.handle);  // joins the sender, which must let go of the hanging request
  // Keeps TearDown() from closing the module a second time.
  api.handle = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // well under the 15 s transfer limit
  // Still only the first request: the 200 records queued behind it are not sent after the stop.
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
