// The crash-report manager driving the real module, seen through its trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../appconfig/AppConfFixture.h"
#include "../appconfig/TestConfig.h"
#include "Base/AppConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Base/OrrelisManager.h"
#include "Base/RegistryManager.h"
#include "Common/WinRegistry.h"
#include "nrtest/OwnProcess.h"
#include "nrtest/TempEnv.h"

namespace {

using nlohmann::json;
using Nerith::Common::StackSingleton;

using appconf::TestConfig;

// Drives the OrrelisManager singleton and reads back the JSON lines that the module writes to the
// file named in NR_ORRELIS_TRACE. configure has to run before init: it names the trace file, loads
// a packed configuration into the model, initializes the registry manager from it and stores a
// device id. trace then turns the file into one JSON value per call, in call order, and TearDown
// undoes the registry manager and the variable.
class OrrelisManagerTest : public nr::test::TempEnvTest {
 protected:
  // Returns void because the ASSERT macros can only be used in such a function. The region is the
  // only value that differs between the tests.
  void configure(const std::string& region) {
    tracePath = env.path("orrelis.jsonl");
    setenv("NR_ORRELIS_TRACE", tracePath.c_str(), 1);
    const json config = {{"App",
                          {{"Region", region},
                           {"Language", "en-us"},
                           {"Company", "Nerith"},
                           {"Channel", "1"},
                           {"SubChannel", "2"},
                           {"LauncherId", "77"},
                           {"ClientEnv", "production"},
                           {"WebApiBaseUrl", "http://127.0.0.1:9"}}},
                         {"APM", {{"AppId", "apm1"}, {"AppKey", "secret"}}}};
    const std::string file = appconf::write(env, "conf/app.conf.dat", appconf::pack(config.dump()));
    ASSERT_TRUE(TestConfig::initialize(file));
    const auto& model = Nerith::Base::AppConfigManager::model();
    ASSERT_TRUE(StackSingleton<Nerith::Base::RegistryManager>::getInstance().initialize(model));
    // The folders are not laid out here (that needs the installed front-end
    // bundle): the manager hands the module the paths it has, empty ones.
    Nerith::Common::WinRegistry sdk;
    ASSERT_EQ(sdk.create(Nerith::Common::WinRegistry::KeyCurrentUser, "SOFTWARE\\CorvaloSDK", 3), 0);
    // This value comes back as device_id in the configuration sent to the module.
    ASSERT_EQ(sdk.setStringValue("CORVALOSDK_DEVICE_ID", "sdk-device-1"), 0);
  }
  void TearDown() override {
    StackSingleton<Nerith::Base::RegistryManager>::getInstance().uninitialize();
    // The environment belongs to the process, so a variable left set would reach tests that run
    // later in it.
    unsetenv("NR_ORRELIS_TRACE");
  }

  std::vector<json> trace() const {
    std::vector<json> lines;
    std::istringstream in(nr::test::readFile(tracePath));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  std::string tracePath;
};

Nerith::Base::OrrelisManager& orrelis() { return StackSingleton<Nerith::Base::OrrelisManager>::getInstance(); }

TEST_F(OrrelisManagerTest, InitCallsTheFourEntryPointsInOrderAndASecondInitSkipsOnlyInit) {
  if (!nr::test::inOwnProcess()) return;  // the module is initialised once per process
  configure("global");
  orrelis().init(true);
  orrelis().init(true);
  const auto& files = StackSingleton<Nerith::Base::FilesystemManager>::getInstance();
  const std::vector<json> lines = trace();
  // Four calls from the first init and three from the second, which leaves out Orrelis_Init.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], (json{{"call", "Orrelis_Init"}, {"args", {files.moduleFolderPath().string(), 1, 1, 200}}}));
  EXPECT_EQ(lines[1]["call"], "Orrelis_SetConfig");
  // Compared as text, so key order and spacing count as well. Region "global" is sent as area
  // "os", and app_id comes from the APM section's AppId, not from the App section.
  EXPECT_EQ(lines[1]["args"][0].get<std::string>(),
            R"({"app_id":"apm1","app_version":"1.2.3.4","area":"os","channel":"QLT","compile_type":"release",)"
            R"("device_id":"sdk-device-1","engine_type":"Unity","package_name":"com.Nerith.QLT"})");
  EXPECT_EQ(lines[2]["call"], "Orrelis_InstallFaultrelay");
  const json dump = {{"dump_path", files.appDumpFolderPath().string()},
                     {"enable_catch_exception", true},
                     {"is_launch_report", false}};
  // dump writes the keys in sorted order without spaces, the form the module must have received.
  EXPECT_EQ(lines[2]["args"][0], dump.dump());
  EXPECT_EQ(lines[3]["call"], "Orrelis_Start");
  EXPECT_EQ(lines[4]["call"], "Orrelis_SetConfig");
  EXPECT_EQ(lines[5]["call"], "Orrelis_InstallFaultrelay");
  EXPECT_EQ(lines[6]["call"], "Orrelis_Start");
}

TEST_F(OrrelisManagerTest, DisabledManagerLoadsTheModuleAndCallsNothing) {
  configure("global");
  orrelis().init(false);
  EXPECT_TRUE(trace().empty());
}

TEST_F(OrrelisManagerTest, RegionCnSendsAreaCn) {
  if (!nr::test::inOwnProcess()) return;  // the module is initialised once per process
  configure("cn");
  orrelis().init(true);
  const std::vector<json> lines = trace();
  // Stops the test before lines[1] is read from a trace that is too short.
  ASSERT_GE(lines.size(), 2u);
  // The configuration is JSON text inside the args array and has to be parsed on its own; compare
  // area "os" for region "global".
  EXPECT_EQ(json::parse(lines[1]["args"][0].get<std::string>())["area"], "cn");
}

}  // namespace
