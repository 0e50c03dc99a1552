#pragma once
// The application configuration of a settings test: a signed, enciphered
// "app.conf.dat" made from JSON and loaded into the process-wide model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "Base/AppConfigManager.h"
#include "Base/LanguageManager.h"
#include "TestConfig.h"
#include "nrtest/TempEnv.h"

namespace settingstest {

using Config = appconf::TestConfig;

// The App section of a valid configuration.
inline nlohmann::json baseConfig() {
  return {{"Region", "global"},        {"Language", "en-us"}, {"Company", "Corvalo"},
          {"Channel", "1"},            {"SubChannel", "0"},   {"LauncherId", "7"},
          {"ClientEnv", "production"}, {"WebApiBaseUrl", "http://127.0.0.1:9"}};
}

// Writes a configuration with `app` as its App section below the test
// folder and returns its path.
inline std::string writeConfig(const nr::test::TempEnv& env, const nlohmann::json& app,
                               const std::string& rel = "conf/app.conf.dat") {
  return appconf::write(env, rel, appconf::pack(nlohmann::json{{"App", app}}.dump()));
}

// Makes a configuration with `app` as its App section the process's one.
inline void useConfig(const nr::test::TempEnv& env, const nlohmann::json& app = baseConfig()) {
  ASSERT_TRUE(Config::load(writeConfig(env, app))) << app.dump();
}

// A test folder with the base configuration and the language manager
// started in "en-us"; stopped again after the test.
class LanguageTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    useConfig(env);
    std::string language = "en-us";
    ASSERT_TRUE(languages().initialize(language));
  }
  void TearDown() override { languages().unintialize(); }
  static Nerith::Base::LanguageManager& languages() {
    return Nerith::Common::HeapSingleton<Nerith::Base::LanguageManager>::getInstance();
  }
};

}  // namespace settingstest
