/*
 * Checks how the app configuration becomes the model in memory: reading from JSON, field checks,
 * and the later merges from config.ini and the registry. Most tests sign and encrypt a JSON text,
 * load it through initialize(), and then look at AppConfigManager::model(). That model is static
 * and outlives a load, so tests load a known configuration before they call a merge step. Tests of
 * from_json and validateModel work on a local model and need no signing key. Log lines are
 * compared as well, and reading them closes the log, so that comes last.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppConfFixture.h"
#include "Base/AppConfigManager.h"
#include "Common/InIFile.h"
#include "Common/WinRegistry.h"
#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using Nerith::Base::AppConfigManager;
using nlohmann::json;

namespace {

// Qualified names as they stand in the log prefix. Lines are picked by exact match on these, so
// renaming one of the functions leaves the matching list empty and the test fails.
const char* const kInit = "Nerith::Base::AppConfigManager::initialize";
const char* const kValidate = "Nerith::Base::AppConfigManager::validateModel";
const char* const kSync = "Nerith::Base::AppConfigManager::syncConfigIniValues";

// Reaches the protected steps.
struct Config : AppConfigManager {
  using AppConfigManager::initialize;
  using AppConfigManager::validateModel;
};

// An App section that passes the field checks: Product is left out because it defaults to "QLT",
// and PrimaryGame because the app is not standalone. The base URL ends in a slash, which a load
// drops.
json validApp() {
  return {{"Region", "global"},    {"Language", "en-us"}, {"Company", "Nerith"},  {"Channel", "2"},
          {"SubChannel", "1"},     {"LauncherId", "7"},   {"ClientEnv", "production"},
          {"WebApiBaseUrl", "https://api.example.test/"}};
}

// Goes through to_json, so comparisons made with it do not cover Launcher.ReportSignKey, which
// to_json leaves out.
json modelJson(const AppConfigManager::Model& m) {
  json j;
  Nerith::Base::to_json(j, m);
  return j;
}

// Loads go through a real signed file, so a test that calls load() must first skip itself when the
// build has no private key. Repeated loads overwrite the same file.
class AppConfigModelTest : public nr::test::TempEnvTest {
 protected:
  // Packs the JSON text into a file and loads it through initialize().
  bool load(const std::string& text) {
    // True only when the file decodes and the model passes validateModel; the static model is
    // replaced only then.
    return Config::initialize(appconf::write(env, "conf/app.conf.dat", appconf::pack(text)));
  }
  // Raw text has to arrive as std::string: a plain const char* converts equally well to
  // std::string and to json, and the call would be ambiguous.
  bool load(const json& config) { return load(config.dump()); }
  std::string ini(const std::string& content) { return env.writeFile("root/config.ini", content); }
};

// Guards the key names of the whole model in both directions, first in this process and then
// through the command line tool.
TEST_F(AppConfigModelTest, EveryFieldIsReadByItsKeyAndToolPrintsTheSameModel) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  json app = validApp();
  // Product, UTAG and preview are given values here that the load must not take over, and
  // "Unknown" is a key without a field.
  app.update({{"Standalone", true},
              {"PrimaryGame", "g"},
              {"CPS", "cps-1"},
              {"EnableBetaLogin", true},
              {"Product", "NOT"},
              {"UTAG", "from-file"},
              {"preview", true},
              {"Unknown", 1}});
  // The strings all differ from each other, so a field filled from the wrong key shows up in the
  // comparison.
  const json config = {
      {"_meta_ver", "3"},
      {"App", app},
      {"FE", {{"BridgeName", "bridge"}, {"PackageKey", "pk"}}},
      {"Launcher",
       {{"LogDebugMode", true},
        {"PlatApp", "plat"},
        {"Win7PatchUrl", "u7"},
        {"Win7PatchMd5", "m7"},
        {"Win7PatchEnable", true},
        {"ReportUrl", "ru"},
        {"ReportSignKey", "rk"}}},
      {"ABTest", {{"Url", "ab"}}},
      {"Box", {{"Url", "box"}}},
      {"H5Log", {{"Url", "h5"}}},
      {"DataUpload", {{"Url", "up"}}},
      {"APM", {{"AppId", "apm-id"}, {"AppKey", "apm-key"}}},
      {"Updater", {{"AppId", "u-id"}, {"AppKey", "u-key"}, {"ReportUrl", "u-url"}}},
      {"Epic",
       {{"EnablePay", true},
        {"ProductId", "p"},
        {"SandboxId", "s"},
        {"DeploymentId", "d"},
        {"CredentialsId", "c"},
        {"CredentialsSecret", "cs"}}}};
  ::unsetenv("mq4vtx8kzr2nbw6hpe0sdy3lc7fgaj5u");
  // The environment variable is cleared first because preview follows it and not the file: the
  // file says true, the loaded model must say false.
  ASSERT_TRUE(load(config));

  // Starts from the input and changes just the places where the model must differ, so a field that
  // gets lost on the way is noticed too.
  json expected = config;
  expected["App"].erase("Unknown");
  expected["App"]["Product"] = "QLT";
  expected["App"]["UTAG"] = "";
  expected["App"]["preview"] = false;
  // validateModel drops the trailing slash as part of a successful load.
  expected["App"]["WebApiBaseUrl"] = "https://api.example.test";
  expected["Launcher"].erase("ReportSignKey");  // read, never printed
  // Checked on the model itself, since the printed JSON cannot show whether it was read.
  EXPECT_EQ(AppConfigManager::model().Launcher.ReportSignKey, "rk");
  EXPECT_EQ(modelJson(AppConfigManager::model()), expected);

  // The tool reads the same file to the same model (before the field checks).
  expected["App"]["WebApiBaseUrl"] = "https://api.example.test/";
  const std::string command = appconf::quote(nr::test::binDir() + "/nr-appconf") + " model " +
                              appconf::quote(env.path("conf/app.conf.dat"));
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[4096];
  // Reads until the tool closes its output; pclose then waits for it and gives the exit status.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0);
  // Parsing without exceptions turns bad output into a discarded value, which equals nothing, so
  // the test fails and prints the raw text.
  EXPECT_EQ(json::parse(text, nullptr, false), expected) << text;
}

// A value of the wrong kind must cost no more than its own field: Company and PlatApp sit beside
// bad values and are still read.
TEST_F(AppConfigModelTest, WrongKindsKeepDefaultsWithOneDebugLineEach) {
  appconf::CapturedLog log(env.path("log"));
  // No conversion is accepted: "true" and 1 are not booleans, 5 and 3 are not strings, and null
  // counts as a wrong kind as well.
  const json config = json::parse(R"({
    "_meta_ver": 3,
    "App": {"Region": 5, "Company": "C", "Standalone": "true", "CPS": null, "EnableBetaLogin": 1},
    "FE": ["BridgeName"],
    "Launcher": {"LogDebugMode": "false", "PlatApp": "p"},
    "Epic": "not a section"
  })");
  AppConfigManager::Model m;
  Nerith::Base::from_json(config, m);
  EXPECT_EQ(m._meta_ver, "");
  EXPECT_EQ(m.App.Region, "");
  EXPECT_EQ(m.App.Company, "C");
  EXPECT_FALSE(m.App.Standalone);
  EXPECT_EQ(m.App.CPS, "");
  EXPECT_FALSE(m.App.EnableBetaLogin);
  EXPECT_EQ(m.App.Product, "QLT");
  EXPECT_FALSE(m.Launcher.LogDebugMode);
  EXPECT_EQ(m.Launcher.PlatApp, "p");

  const std::vector<std::string> debug = appconf::messages(log.entries(), "debug", "Nerith::Base::from_json");
  // In the order from_json reads them. FE and Epic are missing here because a section that is not
  // an object is passed over without a debug line.
  const char* const keys[] = {"_meta_ver", "Region", "Standalone", "CPS", "EnableBetaLogin", "LogDebugMode"};
  ASSERT_EQ(debug.size(), std::size(keys));
  for (size_t i = 0; i < debug.size(); ++i) {
    const std::string head = std::string("Failed to convert value of [") + keys[i] + "] from json to type, error:";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(debug[i].rfind(head, 0), 0u) << debug[i];
    EXPECT_GT(debug[i].size(), head.size()) << "the library's error text follows";
  }
}

// Each step names the field that must be reported before its fill runs. With everything empty
// Region is reported, once Region is set Language is, and so on down to the base URL.
TEST_F(AppConfigModelTest, FieldChecksRunInOrder) {
  appconf::CapturedLog log(env.path("log"));
  // Filling the fields one by one walks through the checks in their order.
  AppConfigManager::Model m;
  // The default "QLT" would pass, and the Product step would never be seen to fail.
  m.App.Product = "";
  using Fill = void (*)(AppConfigManager::Model&);
  // Region is filled with a single space, which passes: the check does not trim. The LauncherId
  // step also turns Standalone on, since PrimaryGame is required only then and would otherwise be
  // skipped.
  const std::pair<const char*, Fill> steps[] = {
      {"model.App.Region", [](AppConfigManager::Model& x) { x.App.Region = " "; }},
      {"model.App.Language", [](AppConfigManager::Model& x) { x.App.Language = "en-us"; }},
      {"model.App.Company", [](AppConfigManager::Model& x) { x.App.Company = "C"; }},
      {"model.App.Product", [](AppConfigManager::Model& x) { x.App.Product = "QLT"; }},
      {"model.App.Channel", [](AppConfigManager::Model& x) { x.App.Channel = "1"; }},
      {"model.App.SubChannel", [](AppConfigManager::Model& x) { x.App.SubChannel = "1"; }},
      {"model.App.LauncherId", [](AppConfigManager::Model& x) { x.App.LauncherId = "7"; x.App.Standalone = true; }},
      {"model.App.PrimaryGame", [](AppConfigManager::Model& x) { x.App.PrimaryGame = "g"; }},
      {"model.App.WebApiBaseUrl", [](AppConfigManager::Model& x) { x.App.WebApiBaseUrl = "u"; }},
  };
  std::vector<std::string> expected;
  for (const auto& [field, fill] : steps) {
    EXPECT_FALSE(Config::validateModel(m)) << field;
    expected.push_back(std::string("Missing or invalid app config field:") + field);
    fill(m);
  }
  EXPECT_TRUE(Config::validateModel(m));
  // Not standalone: no primary game needed.
  m.App.Standalone = false;
  m.App.PrimaryGame.clear();
  EXPECT_TRUE(Config::validateModel(m));
  // Comparing the whole list also shows that a failed check logs one line and stops, and that the
  // passing calls log none.
  EXPECT_EQ(appconf::messages(log.entries(), "error", kValidate), expected);
}

TEST_F(AppConfigModelTest, OneTrailingSlashOfBaseUrlIsDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.test/", "https://a.test"}, {"https://a.test//", "https://a.test/"},
      {"/", ""}, {"https://a.test", "https://a.test"}};
  for (const auto& [in, out] : cases) {
    AppConfigManager::Model m;
    Nerith::Base::from_json(json{{"App", validApp()}}, m);
    m.App.WebApiBaseUrl = in;
    EXPECT_TRUE(Config::validateModel(m)) << in;
    EXPECT_EQ(m.App.WebApiBaseUrl, out) << in;
  }
}

// A failed load must keep the last good model, so callers of model() never see a half-filled one.
TEST_F(AppConfigModelTest, FailedLoadLeavesModelAndLogsWhy) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  ASSERT_TRUE(load(json{{"App", validApp()}}));
  const json before = modelJson(AppConfigManager::model());

  appconf::CapturedLog log(env.path("log"));
  const std::string region = "Missing or invalid app config field:model.App.Region";
  // Not an object, not JSON, trailing text, comments: all leave Region empty.
  for (const char* text : {"[1, 2]", "{\"App\": ", "{\"App\": {}} x", "// c\n{}"}) EXPECT_FALSE(load(std::string(text))) << text;
  EXPECT_FALSE(Config::initialize(env.path("missing/app.conf.dat")));
  EXPECT_EQ(modelJson(AppConfigManager::model()), before);

  // Other functions are left out, because the file loader writes an error line of its own for the
  // missing file.
  std::vector<std::string> ours;
  for (const appconf::Entry& e : log.entries())
    if (e.level == "error" && (e.function == kInit || e.function == kValidate)) ours.push_back(e.message);
  std::vector<std::string> expected;
  // Each of the four texts gives two lines, first from validateModel and then from initialize. The
  // missing file never reaches the field checks and adds one more, nine in all.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {region, "Invalid app config data"});
  expected.push_back("Failed to parse app config data");
  EXPECT_EQ(ours, expected);
}

TEST_F(AppConfigModelTest, PreviewFlagAndDerivedQuestions) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  struct Case {
    const char* preview;  // null: unset
    bool expected;
  };
  // Any non-empty value switches preview on, even "0" and "false"; unset and empty both mean off.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", true}, Case{"false", true}}) {
    if (c.preview) ::setenv("mq4vtx8kzr2nbw6hpe0sdy3lc7fgaj5u", c.preview, 1);
    else ::unsetenv("mq4vtx8kzr2nbw6hpe0sdy3lc7fgaj5u");
    // The variable is read during the load, so each case needs a load after the change.
    ASSERT_TRUE(load(json{{"App", validApp()}}));
    EXPECT_EQ(AppConfigManager::model().App.preview, c.expected) << (c.preview ? c.preview : "(unset)");
  }
  ::unsetenv("mq4vtx8kzr2nbw6hpe0sdy3lc7fgaj5u");

  struct Derived {
    const char *region, *channel, *subChannel, *env;
    bool global, epic, product;
  };
  // The comparisons are exact and mind the case: "Global" and "Production" do not count. The store
  // edition is channel 1 with sub-channel 3; 1 with 1, or the two swapped, is not.
  for (const Derived& d : {Derived{"global", "1", "3", "production", true, true, true},
                           Derived{"Global", "1", "1", "Production", false, false, false},
                           Derived{"cn", "3", "1", "test", false, false, false}}) {
    json app = validApp();
    app.update({{"Region", d.region}, {"Channel", d.channel}, {"SubChannel", d.subChannel}, {"ClientEnv", d.env}});
    ASSERT_TRUE(load(json{{"App", app}}));
    EXPECT_EQ(AppConfigManager::isGlobal(), d.global) << d.region;
    EXPECT_EQ(AppConfigManager::isEpic(), d.epic) << d.channel << "_" << d.subChannel;
    EXPECT_EQ(AppConfigManager::isProductEnv(), d.product) << d.env;
  }
}

// A non-empty value in config.ini beats the loaded one: channel 5 replaces 2. An absent or empty
// key keeps the model's value and is written back, here sub_channel=1 and cps=conf-cps.
TEST_F(AppConfigModelTest, ConfigIniValuesWinAndMissingKeysAreWritten) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  json app = validApp();
  app["CPS"] = "conf-cps";
  ASSERT_TRUE(load(json{{"App", app}}));
  // The product's section in another case, spaces around names; cps empty.
  const std::string path = ini("; comment\n[ Qlt ]\n Channel = 5\ncps=\n[other]\nchannel=9\n");
  AppConfigManager::syncConfigIniValues(path);
  const AppConfigManager::Model& m = AppConfigManager::model();
  EXPECT_EQ(m.App.Channel, "5");
  EXPECT_EQ(m.App.SubChannel, "1");
  EXPECT_EQ(m.App.CPS, "conf-cps");
  EXPECT_EQ(m.App.PrimaryGame, "");

  Nerith::Common::InIFile file(path);
  EXPECT_EQ(file.get("QLT", "channel"), "5");
  EXPECT_EQ(file.get("QLT", "sub_channel"), "1");
  EXPECT_EQ(file.get("QLT", "cps"), "conf-cps");
  // The model's primary game is empty, so what counts is that the key was added at all.
  EXPECT_TRUE(file.hasKey("QLT", "primary_game"));
  EXPECT_EQ(file.get("other", "channel"), "9");
  // The update must keep what it does not own, such as comments and the sections of others.
  EXPECT_NE(nr::test::readFile(path).find("; comment"), std::string::npos);
}

TEST_F(AppConfigModelTest, MissingConfigIniIsCreatedWithTheFourKeys) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  ASSERT_TRUE(load(json{{"App", validApp()}}));
  // The folder has to exist already; the sync creates the file but not its folder.
  const std::string path = env.makeDir("root") + "/config.ini";
  AppConfigManager::syncConfigIniValues(path);
  Nerith::Common::InIFile file(path);
  EXPECT_EQ(file.get("qlt", "channel"), "2");
  EXPECT_EQ(file.get("qlt", "sub_channel"), "1");
  EXPECT_TRUE(file.hasKey("qlt", "cps"));
  EXPECT_TRUE(file.hasKey("qlt", "primary_game"));
  // Looks at the raw text because InIFile lookups ignore the case of the section name.
  EXPECT_NE(nr::test::readFile(path).find("[qlt]"), std::string::npos);
}

TEST_F(AppConfigModelTest, UnsafeConfigIniNamesAreRejected) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  json app = validApp();
  app["PrimaryGame"] = "game";
  // Path parts, separators of both kinds, a colon and a space. A dot is refused when the name is
  // nothing but dots, yet allowed inside a name, as "G.v2" below shows.
  const char* const bad[] = {"..", "../x", "a/b", "a\\b", "c:x", "a b", "."};
  for (size_t i = 0; i < std::size(bad); ++i) {
    const char* value = bad[i];
    // Reloading in each round undoes the cps value that the round before merged into the model.
    ASSERT_TRUE(load(json{{"App", app}}));
    // Each value gets its own log folder, so the count of three error lines, one per refused key,
    // belongs to this round alone.
    appconf::CapturedLog log(env.path("log-" + std::to_string(i)));
    AppConfigManager::syncConfigIniValues(ini(std::string("[qlt]\nchannel=") + value + "\nsub_channel=" + value +
                                              "\nprimary_game=" + value + "\ncps=any / text\n"));
    EXPECT_EQ(AppConfigManager::model().App.Channel, "2") << value;
    EXPECT_EQ(AppConfigManager::model().App.SubChannel, "1") << value;
    EXPECT_EQ(AppConfigManager::model().App.PrimaryGame, "game") << value;
    EXPECT_EQ(AppConfigManager::model().App.CPS, "any / text") << "cps names no folder or key";
    EXPECT_EQ(appconf::messages(log.entries(), "error", kSync).size(), 3u) << value;
  }
  // Names the configuration itself could carry pass.
  ASSERT_TRUE(load(json{{"App", app}}));
  AppConfigManager::syncConfigIniValues(ini("[qlt]\nchannel=ch-1.2_x\nprimary_game=G.v2\n"));
  EXPECT_EQ(AppConfigManager::model().App.Channel, "ch-1.2_x");
  EXPECT_EQ(AppConfigManager::model().App.PrimaryGame, "G.v2");
}

// When the loaded configuration is the store edition, config.ini is neither read into the model,
// nor changed, nor created.
TEST_F(AppConfigModelTest, StoreEditionLeavesConfigIniAlone) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  json app = validApp();
  app.update({{"Channel", "1"}, {"SubChannel", "3"}});
  ASSERT_TRUE(load(json{{"App", app}}));
  const std::string content = "[qlt]\nchannel=5\n";
  const std::string path = ini(content);
  AppConfigManager::syncConfigIniValues(path);
  AppConfigManager::syncConfigIniValues(env.path("root/absent.ini"));
  EXPECT_EQ(AppConfigManager::model().App.Channel, "1");
  EXPECT_EQ(nr::test::readFile(path), content);
  EXPECT_FALSE(fs::exists(env.path("root/absent.ini")));

  // The edition decided by config.ini: the merge runs and the answer follows it.
  ASSERT_TRUE(load(json{{"App", validApp()}}));
  EXPECT_FALSE(AppConfigManager::isEpic());
  AppConfigManager::syncConfigIniValues(ini("[QLT]\nchannel=1\nsub_channel=3\n"));
  EXPECT_TRUE(AppConfigManager::isEpic());
}

TEST_F(AppConfigModelTest, UnwritableConfigIniCostsOnlyAnErrorLine) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  ASSERT_TRUE(load(json{{"App", validApp()}}));
  appconf::CapturedLog log(env.path("log"));
  // The missing folder makes the write fail. That must not disturb the model or add further error
  // lines.
  AppConfigManager::syncConfigIniValues(env.path("no-folder/config.ini"));
  EXPECT_EQ(AppConfigManager::model().App.Channel, "2");
  EXPECT_EQ(appconf::messages(log.entries(), "error", kSync),
            std::vector<std::string>{"Failed to update config.ini file"});
}

TEST_F(AppConfigModelTest, UtagComesFromTheApplicationKey) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  ASSERT_TRUE(load(json{{"App", validApp()}}));
  appconf::CapturedLog log(env.path("log"));
  // The three calls below cover an absent value, a value of the wrong type and a string. The first
  // two give the codes 2 and 13 with an empty value, the last gives 0.
  Nerith::Common::WinRegistry key;
  ASSERT_EQ(key.create(Nerith::Common::WinRegistry::KeyCurrentUser, "Software\\T", 3), 0);
  AppConfigManager::loadRegistryValues(key);
  EXPECT_EQ(AppConfigManager::model().App.UTAG, "");
  ASSERT_EQ(key.setDWORDValue("utag", 1), 0);
  AppConfigManager::loadRegistryValues(key);
  // Two UTF-8 bytes for one accented letter, to show that text beyond ASCII survives the registry
  // and the log.
  ASSERT_EQ(key.setStringValue("utag", "tag-\xc3\xa9"), 0);
  AppConfigManager::loadRegistryValues(key);
  EXPECT_EQ(AppConfigManager::model().App.UTAG, "tag-\xc3\xa9");
  EXPECT_EQ(appconf::messages(log.entries(), "info", "Nerith::Base::AppConfigManager::loadRegistryValues"),
            (std::vector<std::string>{"Read UTAG from registry result:2, value:",
                                      "Read UTAG from registry result:13, value:",
                                      "Read UTAG from registry result:0, value:tag-\xc3\xa9"}));
}

// The id is kept for the life of a process, so each case runs in a probe process of its own.
TEST_F(AppConfigModelTest, AppUserModelIdIsFixedAtItsFirstCall) {
  APPCONF_REQUIRE_PRIVATE_KEY();
  const std::string prefix = "QLT-abc2d659-f863-4810-ab60-31ef526bb094";
  struct Case {
    json app;
    std::string id;
  };
  json test = validApp();
  test["ClientEnv"] = "test";
  json standalone = test;
  standalone.update({{"Standalone", true}, {"PrimaryGame", "g"}});
  // Region, channel and sub-channel follow the prefix. A standalone app adds its primary game and
  // launcher id, and the test environment adds "-test", giving "-global-2-1-g-7-test" in the last
  // case.
  for (const Case& c : {Case{validApp(), prefix + "-global-2-1"}, Case{test, prefix + "-global-2-1-test"},
                        Case{standalone, prefix + "-global-2-1-g-7-test"}}) {
    // A host installed at <t>/Q/1/host with its app.conf.dat and config.ini.
    appconf::write(env, "Q/1/app.conf.dat", appconf::pack(json{{"App", c.app}}.dump()));
    env.writeFile("Q/config.ini", "[qlt]\nchannel=9\n");
    const appconf::ProbeRun r = appconf::runProbe(env.path("Q/1/host"), {"config", "aumid", "sync", "aumid"});
    ASSERT_TRUE(r.step(0)["config"].get<bool>());
    // Proves that the sync did change the channel to 9. Without it, the unchanged id in the last
    // step would say nothing.
    EXPECT_EQ(r.out["model"]["App"]["Channel"], "9");
    // Only "config" and "aumid" record a result, so index 1 is the id before the sync and index 2
    // the id after it.
    EXPECT_EQ(r.step(1)["aumid"], c.id);
    EXPECT_EQ(r.step(2)["aumid"], c.id);
  }
}

}  // namespace
