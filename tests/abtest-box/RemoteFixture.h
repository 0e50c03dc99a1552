/*
 * Builds a complete environment for each test and takes it down again, with real HTTP in between.
 * The order in SetUp() matters: the server starts first because its address goes into the
 * configuration, and the registry, storage and web client are then set up from that. Tests choose
 * replies through `server`, let waitRequests() run the event loop, and read reported events back
 * from the trace with events(). The web client and the data store are process-wide, so TearDown()
 * has to shut down the client and the storage before the next test.
 */
#pragma once
// A configured process for the remote switch and AB-test managers: the web
// API (and both service URLs) on a loopback server, the process-wide web API
// client bound to it, the telemetry module tracing into the test's folder and
// the application data store in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "TestConfig.h"
#include "Base/AppConfigManager.h"
#include "Base/AppDataStorage.h"
#include "Base/LanguageManager.h"
#include "Base/RegistryManager.h"
#include "Base/TelemetryManager.h"
#include "Base/WebApiClient.h"
#include "Common/KVStore.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace remote {

using nlohmann::json;

using appconf::TestConfig;

// The same instance the managers send through, so a test can restart it under them.
inline Nerith::Base::WebApiClient& webApi() {
  return Nerith::Common::StackSingleton<Nerith::Base::WebApiClient>::getInstance();
}
inline Nerith::Base::AppDataStorage& appStore() {
  return Nerith::Common::StackSingleton<Nerith::Base::AppDataStorage>::getInstance();
}

// The frame of a service reply. With an empty array it gives
// {"data":[],"message":"ok","retcode":0}. The message stays "ok" even with another return code, so
// only the code marks the failure.
inline std::string envelope(const json& data, int retcode = 0) {
  return json{{"retcode", retcode}, {"message", "ok"}, {"data", data}}.dump();
}

class RemoteTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    // gtest runs SetUp() and the test body on the same thread, so callbacks can be compared with
    // this id.
    mainThread = std::this_thread::get_id();
    tracePath = env.path("trace.jsonl");
    // Set before the telemetry module is initialized further down, so that its calls end up in
    // this test's own file.
    setenv("NR_TELEMETRY_TRACE", tracePath.c_str(), 1);
    ASSERT_TRUE(server.start());
    APPCONF_REQUIRE_PRIVATE_KEY();
    const std::string base = server.baseUrl();
    // The AB-test and box addresses lead to the test server on separate paths. The upload address
    // does not, so uploads never mix with the requests a test counts.
    const json config = {{"App",
                          {{"Region", "global"},
                           {"Language", "en-us"},
                           {"Company", "Nerith"},
                           {"Channel", "1"},
                           {"SubChannel", "2"},
                           {"LauncherId", "launcher-7"},
                           {"WebApiBaseUrl", base}}},
                         {"DataUpload", {{"Url", "http://127.0.0.1:9/upload"}}},
                         {"ABTest", {{"Url", base + "/abtest/result"}}},
                         {"Box", {{"Url", base + "/box/vals"}}}};
    const std::string file = appconf::write(env, "conf/app.conf.dat", appconf::pack(config.dump()));
    ASSERT_TRUE(TestConfig::initialize(file));
    auto& registry = Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>::getInstance();
    ASSERT_TRUE(registry.initialize(Nerith::Base::AppConfigManager::model()));
    std::string language = "en-us";
    Nerith::Common::HeapSingleton<Nerith::Base::LanguageManager>::getInstance().initialize(language);
    // The folder must exist before the store is opened in it.
    std::filesystem::create_directories(env.path("data"));
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.path("data")));
    ASSERT_TRUE(appStore().initialize());
    Nerith::Common::StackSingleton<Nerith::Base::TelemetryManager>::getInstance().initEnv(env.path("modules"), 1, 1);
    ASSERT_TRUE(webApi().initialize(base));
  }

  void TearDown() override {
    // The client stops before its server does, so requests still open, such as hanging ones, are
    // given up first.
    webApi().unintialize();
    server.stop();
    Nerith::Common::KVStore::uninitialize();
    unsetenv("NR_TELEMETRY_TRACE");
    nr::test::TempEnvTest::TearDown();
  }

  // The content of every event of that name handed to the telemetry module, in order.
  std::vector<json> events(const std::string& name) const {
    // Each call reads the trace from its beginning, so the result grows during a test and holds
    // all events so far.
    std::vector<json> out;
    std::istringstream in(nr::test::readFile(tracePath));
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is not complete JSON yields a discarded value,
      // which is no object and is skipped.
      const json entry = json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("call", "") != "Telemetry_ReportToLogUpload") continue;
      // The second argument is itself JSON inside a string and needs a parse of its own.
      const json record = json::parse(entry["args"][1].get<std::string>(), nullptr, false);
      const json& info = record["uploadContent"]["logInfo"];
      if (info.value("action_name", "") == name) out.push_back(info["c_body"]);
    }
    return out;
  }

  // Runs the event loop (which sends the requests) until the server saw n.
  bool waitRequests(size_t n) {
    // True as soon as n or more requests were seen; after 30 s it gives up and the test fails
    // instead of hanging.
    return nr::test::waitUntil([&] { return server.requestCount() >= n; }, 30000);
  }

  std::thread::id mainThread;
  std::string tracePath;
  nr::test::HttpTestServer server;
};

}  // namespace remote
