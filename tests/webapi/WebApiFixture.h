/*
 * Gives each test a started loopback server, a configuration whose service URLs lead to that
 * server, and a client initialized against it. Requests made through the client are seen from two
 * sides: Outcome counts and stores what the callbacks receive, while onlyRequest returns what
 * reached the server. The server has to run before the configuration is written, because its base
 * URL goes into it. Language and settings live in process-wide singletons, so SetUp sets them
 * again for each test.
 */
#pragma once
// A web API client of its own per test, a loopback server as the web API
// and an application configuration that points at it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "TestConfig.h"
#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Base/LanguageManager.h"
#include "Base/RegistryManager.h"
#include "Base/UserSettingManager.h"
#include "Base/WebApiClient.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace webapi {

using nlohmann::json;
using Nerith::Base::WebApiError;

using appconf::TestConfig;

// A client of its own (the process-wide one stays untouched).
class TestClient : public Nerith::Base::WebApiClient {
 public:
  using WebApiClient::languageChanged;
  using WebApiClient::SendApiMessage;
  using WebApiClient::setReplyLimits;
  void setMaxDownloadBytes(long long bytes) { m_maxDownloadBytes = bytes; }
  void setSendProbe(std::function<void(const std::string&)> probe) { m_sendProbe = std::move(probe); }
};

// What one result callback received.
template <class Response>
struct Result {
  int code = 0;
  std::string message;
  Response response;
};

// Both callbacks capture this object's address, so it must neither move nor be destroyed while a
// request can still answer.
template <class Response>
struct Outcome {
  // Empty until a result arrives; check results before reading it, as a time-out leaves it empty.
  std::optional<Result<Response>> result;
  int results = 0;
  int timeouts = 0;

  Nerith::Base::WebApiClient::Callback<Response> callback() {
    return [this](WebApiError code, const std::string& message, const Response& response) {
      // Counting shows a callback that runs twice, which the stored result alone would hide by
      // overwriting.
      ++results;
      result = Result<Response>{static_cast<int>(code), message, response};
    };
  }
  std::function<void()> timeout() {
    return [this]() { ++timeouts; };
  }
  bool wait(int ms = 30000) {
    // Either ending stops the wait; false means that neither callback ran within ms.
    return nr::test::waitUntil([this] { return results + timeouts > 0; }, ms);
  }
};

inline const char* previewVariable() { return "mq4vtx8kzr2nbw6hpe0sdy3lc7fgaj5u"; }

class WebApiTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    ASSERT_TRUE(server.start());
    loadConfig();
    ASSERT_TRUE(Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>::getInstance().initialize(
        Nerith::Base::AppConfigManager::model()));
    std::string language = "en-us";
    Nerith::Common::HeapSingleton<Nerith::Base::LanguageManager>::getInstance().initialize(language);
    Nerith::Common::StackSingleton<Nerith::Base::UserSettingManager>::getInstance().language(language);
    // The trailing slash is deliberate input: joined with "/echo" it must still give "/echo", not
    // "//echo".
    client.initialize(server.baseUrl() + "/");
  }
  void TearDown() override {
    // The client stops first, so no request is still open when the server goes away.
    client.unintialize();
    server.stop();
    nr::test::TempEnvTest::TearDown();
  }

  // The configuration with the web API and service URLs on the server.
  void loadConfig() {
    APPCONF_REQUIRE_PRIVATE_KEY();
    const std::string base = server.baseUrl();
    const json config = {
        {"App",
         {{"Region", "global"},
          {"Language", "en"},
          {"Company", "Nerith"},
          {"Channel", "1"},
          {"SubChannel", "2"},
          {"LauncherId", "launcher-7"},
          {"WebApiBaseUrl", base}}},
        {"ABTest", {{"Url", base + "/abtest/result"}}},
        {"Box", {{"Url", base + "/box/vals"}}},
        {"Updater", {{"ReportUrl", base + "/updater/report"}}}};
    const std::string file = appconf::write(env, "conf/app.conf.dat", appconf::pack(config.dump()));
    ASSERT_TRUE(TestConfig::load(file));
  }

  // The only request the server saw.
  nr::test::HttpRequestRecord onlyRequest() {
    EXPECT_TRUE(server.waitForRequests(1, 30000));
    const auto all = server.requests();
    EXPECT_EQ(all.size(), 1u);
    // With no request recorded, an empty record is returned, so the caller's checks fail without
    // reading past the end.
    return all.empty() ? nr::test::HttpRequestRecord() : all.front();
  }

  // Declared before the client and therefore destroyed after it.
  nr::test::HttpTestServer server;
  TestClient client;
};

// Gives a brace list a type, so that it can stand inside EXPECT_EQ.
inline std::vector<std::pair<std::string, std::string>> items(
    std::initializer_list<std::pair<std::string, std::string>> list) {
  return list;
}

}  // namespace webapi
