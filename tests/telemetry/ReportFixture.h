#pragma once
// A configured host for the report tests: the configuration model from a
// signed "app.conf.dat", the application registry key with a few values,
// the telemetry binding initialised with its trace in the test's folder.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../appconfig/AppConfFixture.h"
#include "../appconfig/TestConfig.h"
#include "Base/AppConfigManager.h"
#include "Base/RegistryManager.h"
#include "Base/TelemetryManager.h"
#include "Common/KVStore.h"
#include "Common/WinRegistry.h"
#include "nrtest/TempEnv.h"

namespace report {

using nlohmann::json;

using appconf::TestConfig;

inline Nerith::Base::RegistryManager& registry() {
  return Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>::getInstance();
}
inline Nerith::Base::TelemetryManager& telemetry() {
  return Nerith::Common::StackSingleton<Nerith::Base::TelemetryManager>::getInstance();
}

class ReportTest : public nr::test::TempEnvTest {
 protected:
  // Configures the process; `uploadUrl`/`h5Url` become DataUpload.Url and H5Log.Url,
  // `moreApp` joins the App section and `moreSections` adds to the other sections.
  void configure(const std::string& uploadUrl = "http://127.0.0.1:9/upload",
                 const std::string& h5Url = "http://127.0.0.1:9/h5log", const json& moreApp = json::object(),
                 const json& moreSections = json::object()) {
    tracePath = env.path("trace.jsonl");
    setenv("NR_TELEMETRY_TRACE", tracePath.c_str(), 1);
    json config = {{"App",
                          {{"Region", "global"},
                           {"Language", "en-us"},
                           {"Company", "Nerith"},
                           {"Channel", "1"},
                           {"SubChannel", "2"},
                           {"LauncherId", "77"},
                           {"CPS", "cps9"},
                           {"ClientEnv", "production"},
                           {"WebApiBaseUrl", "http://127.0.0.1:9"}}},
                         {"DataUpload", {{"Url", uploadUrl}}},
                         {"H5Log", {{"Url", h5Url}}}};
    config["App"].update(moreApp);
    for (const auto& section : moreSections.items()) config[section.key()].update(section.value());
    const std::string file = appconf::write(env, "conf/app.conf.dat", appconf::pack(config.dump()));
    ASSERT_TRUE(TestConfig::initialize(file));
    ASSERT_TRUE(registry().initialize(Nerith::Base::AppConfigManager::model()));
    ASSERT_TRUE(registry().setStringValue("utag", "tag5", ""));
    Nerith::Base::AppConfigManager::loadRegistryValues(registry().keyObject());
    installPath = env.makeDir("install");
    ASSERT_TRUE(registry().setStringValue("InstallPath", installPath, ""));
    ASSERT_TRUE(registry().setStringValue("Source", "store", ""));
    ASSERT_TRUE(registry().setStringValue("DeviceID", "dev-a", "gameA_1"));
    ASSERT_TRUE(registry().setStringValue("Other", "x", "abc"));
    Nerith::Common::WinRegistry sdk;
    ASSERT_EQ(sdk.create(Nerith::Common::WinRegistry::KeyCurrentUser, "SOFTWARE\\CorvaloSDK", 3), 0);
    ASSERT_EQ(sdk.setStringValue("CORVALOSDK_DEVICE_ID", "sdk-device-1"), 0);
    telemetry().initEnv(env.path("modules"), 1, 1);
  }

  // The application key lives under this test's platform root: close it, so
  // the next test opens its own.
  void TearDown() override {
    registry().uninitialize();
    unsetenv("NR_TELEMETRY_TRACE");
  }

  std::vector<json> trace() const {
    std::vector<json> lines;
    std::istringstream in(nr::test::readFile(tracePath));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // Record texts handed to one report entry point, in order.
  std::vector<std::string> recordTexts(const std::string& call) const {
    std::vector<std::string> out;
    for (const json& line : trace())
      if (line["call"] == call) out.push_back(line["args"][1].get<std::string>());
    return out;
  }

  // (action_name, c_body) of every event record, in order.
  std::vector<std::pair<std::string, json>> events() const {
    std::vector<std::pair<std::string, json>> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json record = json::parse(text);
      const json& log = record["uploadContent"]["logInfo"];
      out.emplace_back(log["action_name"].get<std::string>(), log["c_body"]);
    }
    return out;
  }
  // The c_body of every event with that action name, in order.
  std::vector<json> events(const std::string& action) const {
    std::vector<json> out;
    for (const auto& [name, body] : events())
      if (name == action) out.push_back(body);
    return out;
  }

  std::string tracePath;
  std::string installPath;
};

// A configured host with the key-value store open in the test's folder.
class StoreReportTest : public ReportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure();
  }
  void TearDown() override {
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
};

}  // namespace report
