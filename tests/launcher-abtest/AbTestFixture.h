#pragma once
// A configured host for the launcher core's AB tests: the configuration with
// the AB-test service and the report service on a loopback server, the web
// API client, the application-data store (where results are kept) and the
// data service with stand-in install controllers. The adaptor, the service
// and the data centers are process-wide, so every test runs in a process of
// its own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ABTest/ABTestAdaptor.h"
#include "ABTest/ABTestService.h"
#include "Base/AppConfigManager.h"
#include "Base/AppDataStorage.h"
#include "Base/DeviceManager.h"
#include "Base/LanguageManager.h"
#include "Base/WebApiClient.h"
#include "Common/KVStore.h"
#include "DataServiceFixture.h"
#include "DataService/DataService.h"
#include "ReportFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/OwnProcess.h"

namespace abtest {

using nlohmann::json;
using Nerith::Launcher::ABTestAdaptor;
using Nerith::Launcher::ABTestService;
using Nerith::Launcher::DataService;

// Signing keys of the configuration (test values).
inline const std::string kCnProductionKey = "5f0c2d9e-cn-production-test-signing";
inline const std::string kReportSignKey = "k3y-0123456789";

inline Nerith::Base::AppDataStorage& appStore() {
  return Nerith::Common::StackSingleton<Nerith::Base::AppDataStorage>::getInstance();
}
inline std::string deviceId() {
  return Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance().getDeviceId();
}

class AbTestEnv : public report::ReportTest {
 protected:
  void SetUp() override {
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    ASSERT_TRUE(server.start());
    server.route("POST", "/abtest", abRoute());
    server.route("POST", "/report", nr::test::HttpRoute::json(R"({"code":0})"));
  }
  void TearDown() override {
    if (started) Nerith::Common::StackSingleton<Nerith::Base::WebApiClient>::getInstance().unintialize();
    server.stop();
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }

  // Configures the host for a region and environment ("lab" reads the test
  // table) and wires the data service.
  void start(const std::string& region, const std::string& clientEnv = "production") {
    const std::string base = server.baseUrl();
    const json sections = {
        {"ABTest",
         {{"Url", base + "/abtest"}, {"MigrationAppKeys", {{"cn", {{"production", kCnProductionKey}}}}}}},
        {"Launcher", {{"ReportUrl", base + "/report"}, {"ReportSignKey", kReportSignKey}}}};
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log",
              {{"Region", region}, {"ClientEnv", clientEnv}, {"WebApiBaseUrl", base}}, sections);
    std::string language = "en-us";
    Nerith::Common::HeapSingleton<Nerith::Base::LanguageManager>::getInstance().initialize(language);
    ASSERT_TRUE(appStore().initialize());
    ASSERT_TRUE(Nerith::Common::StackSingleton<Nerith::Base::WebApiClient>::getInstance().initialize(base));
    started = true;
    service = DataService::instance();
    service->SetInstallControlLink(&link);
  }

  // Games "gameA" (11), "gameC" (33) and those given.
  void listGames(const std::string& extra = "") {
    service->SetGameIdsMap(QString::fromStdString(
        R"({"games":[{"gameSlug":"gameA","gameId":"11"},{"gameSlug":"gameC","gameId":"33"})" + extra + "]}"));
  }

  // What the AB-test service answers for a scene: the accepted configs, or
  // an HTTP status when `status` is not 200.
  void answer(const std::string& scene, const json& configs, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[scene] = {configs, status};
  }

  // Runs a round and waits until its change check has run.
  std::vector<std::string> round() {
    changed.clear();
    const size_t before = server.requestCount();
    ABTestAdaptor::instance().requestAllABTest();
    EXPECT_TRUE(nr::test::waitUntil([&] { return ABTestAdaptor::instance().pendingRequestCount() == 0; }, 10000));
    EXPECT_GT(server.requestCount(), before);
    return changed;
  }

  // Records the change callback's games.
  void recordChanges() {
    ABTestAdaptor::instance().setResultChangedCallback([this](std::string game) { changed.push_back(game); });
  }

  // The bodies of the AB-test requests, in order.
  std::vector<json> abRequests() const {
    std::vector<json> out;
    for (const auto& r : server.requests())
      if (r.path == "/abtest") out.push_back(json::parse(r.body));
    return out;
  }

  // Stores result texts as the AB-test manager keeps them.
  static void storeResults(const json& byKey) { appStore().storeStringData("abtest-result", byKey.dump()); }

  nr::test::HttpTestServer server;
  DataService* service = nullptr;
  std::vector<std::string> trace;
  ds_test::FakeLink link{trace};
  std::vector<std::string> changed;
  bool started = false;

 private:
  nr::test::HttpRoute abRoute() {
    nr::test::HttpRoute route;
    route.handler = [this](const nr::test::HttpRequestRecord& request) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string scene = body.is_object() ? body.value("scene_id", "") : "";
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = answers.find(scene);
      if (it == answers.end()) return nr::test::HttpRoute::json(R"({"retcode":0,"message":"ok","data":[]})");
      if (it->second.second != 200) return nr::test::HttpRoute::text("down", it->second.second);
      const json entry = {{"code", 1000}, {"type", 2},         {"config_id", "c1"},
                          {"period_id", "p1"}, {"version", "v1"}, {"configs", it->second.first}};
      return nr::test::HttpRoute::json(json{{"retcode", 0}, {"message", "ok"}, {"data", json::array({entry})}}.dump());
    };
    return route;
  }

  std::mutex mutex;
  std::map<std::string, std::pair<json, int>> answers;
};

}  // namespace abtest
