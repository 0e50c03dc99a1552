/*
 * Checks the folder layout that start-up derives from the place of the executable and the
 * application configuration, and what is left on disk when a step fails. A test builds an install
 * in a temporary folder, writes the configuration as a JSON model and lets a copy of the probe run
 * its steps in a process of its own. The assertions then compare the paths the probe reports, the
 * folders really on disk and the lines it logged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Filter for messages(): picks the lines logged by initialize itself out of those of the functions
// it calls.
const char* const kFs = "Nerith::Base::FilesystemManager::initialize";

json app(const std::string& env, bool standalone = false, const std::string& channel = "1",
         const std::string& subChannel = "1") {
  json a = {{"Company", "C"}, {"Channel", channel}, {"SubChannel", subChannel}, {"ClientEnv", env},
            {"Standalone", standalone}, {"LauncherId", "7"}};
  // Set for standalone alone, since the normal layout has no game part; one test erases it again
  // to provoke the failure.
  if (standalone) a["PrimaryGame"] = "g";
  return a;
}

class FilesystemManagerTest : public nr::test::TempEnvTest {
 protected:
  // The install: <t>/Q/1.2.3/host with its built-in front-end bundle.
  std::string root() const { return env.path("Q"); }
  // The version folder lies between the root and the program, so the root is two levels above the
  // executable.
  std::string exe() const { return root() + "/1.2.3/host"; }
  std::string roaming() const { return env.path("home/.local/share"); }

  void SetUp() override {
    // A precondition of initialize: the test that removes this file expects a failure.
    env.writeFile("Q/1.2.3/resources/feapp.dat", "bundle");
    fs::create_directories(roaming());
  }

  appconf::ProbeRun run(json a, const std::vector<std::string>& steps, const std::string& prefix = "") {
    // Overwrites any product with a text that would be noticed in a path; the expected folders
    // still say QLT.
    a["Product"] = "ignored: the product is fixed";
    const std::string model = env.writeFile("model.json", json{{"App", a}}.dump());
    // The model step goes first, so that the configuration is in place when the fs step runs.
    std::vector<std::string> all = {"model", model};
    all.insert(all.end(), steps.begin(), steps.end());
    return appconf::runProbe(exe(), all, prefix);
  }
};

TEST_F(FilesystemManagerTest, LayoutBesideExecutableAndUnderRoamingFolder) {
  const appconf::ProbeRun r = run(app("production"), {"fs"});
  ASSERT_TRUE(r.step(0)["fs"].get<bool>());
  EXPECT_EQ(r.path("appExecutablePath"), exe());
  EXPECT_EQ(r.path("appRootFolderPath"), root());
  EXPECT_EQ(r.path("appLauncherExeFilePath"), root() + "/launcher.exe");
  EXPECT_EQ(r.path("configIniFilePath"), root() + "/config.ini");
  EXPECT_EQ(r.path("builtinFeBundleFilePath"), root() + "/1.2.3/resources/feapp.dat");
  EXPECT_EQ(r.path("defaultGameFolderPath"), root() + "/games");
  EXPECT_TRUE(fs::is_directory(root() + "/games"));

  // The last part joins channel and sub-channel: "1" and "1" give 1_1.
  const std::string data = roaming() + "/C/QLT/1_1";
  EXPECT_EQ(r.path("appDataFolderPath"), data);
  const std::pair<const char*, const char*> folders[] = {
      {"appLogsFolderPath", "logs"},    {"appCacheFolderPath", "cache"},   {"appDumpFolderPath", "crash"},
      {"dataStoreFolderPath", "data"}, {"feDataFolderPath", "fedata"}, {"fePackageFolderPath", "fepak"},
      {"moduleFolderPath", "modules"}};
  for (const auto& [getter, name] : folders) {
    EXPECT_EQ(r.path(getter), data + "/" + name) << getter;
    EXPECT_TRUE(fs::is_directory(data + "/" + name)) << name;
    // The user's own: nobody else reads the logs, stores and caches.
    EXPECT_EQ(fs::status(data + "/" + name).permissions() & fs::perms::all, fs::perms::owner_all) << name;
  }
  // The parent is closed to others as well, not just the folders inside it.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(r.path("fePackageFilePath"), data + "/fepak/feapp.dat");
  // The path is reported and its folder made, but initialize puts no package file there.
  EXPECT_FALSE(fs::exists(data + "/fepak/feapp.dat"));
  EXPECT_TRUE(appconf::messages(r.log, "error").empty());
}

TEST_F(FilesystemManagerTest, SubPathFollowsEnvironmentStandaloneAndEdition) {
  struct Case {
    json app;
    std::string data, games;
  };
  // The environment is added unless it is production, then "standalone", then the channels, then
  // game and launcher id: test and standalone give test/standalone/1_1/g/7. Sub-channel 3 moves
  // the games folder from the root into the version folder.
  const Case cases[] = {
      {app("test"), "/C/QLT/test/1_1", "/games"},
      {app("test", true), "/C/QLT/test/standalone/1_1/g/7", "/games"},
      {app("production", true), "/C/QLT/standalone/1_1/g/7", "/games"},
      {app("production", false, "1", "3"), "/C/QLT/1_3", "/1.2.3/games"},  // store edition
  };
  for (const Case& c : cases) {
    const appconf::ProbeRun r = run(c.app, {"fs"});
    ASSERT_TRUE(r.step(0)["fs"].get<bool>()) << c.data;
    EXPECT_EQ(r.path("appDataFolderPath"), roaming() + c.data);
    EXPECT_TRUE(fs::is_directory(roaming() + c.data + "/modules")) << c.data;
    EXPECT_EQ(r.path("defaultGameFolderPath"), root() + c.games);
  }
}

TEST_F(FilesystemManagerTest, FailuresStopBeforeTheFoldersTheyGuard) {
  // Standalone without primary game: nothing is created.
  json broken = app("production", true);
  broken.erase("PrimaryGame");
  appconf::ProbeRun r = run(broken, {"fs"});
  EXPECT_FALSE(r.step(0)["fs"].get<bool>());
  EXPECT_EQ(appconf::messages(r.log, "error", kFs),
            std::vector<std::string>{"Failed to initialize filesystem: invalid primary game slug"});
  // The missing folders show that the check runs before anything is created.
  EXPECT_FALSE(fs::exists(roaming() + "/C"));
  EXPECT_FALSE(fs::exists(root() + "/games"));

  // No built-in bundle: the path in the line, nothing created.
  fs::remove(root() + "/1.2.3/resources/feapp.dat");
  r = run(app("production"), {"fs"});
  EXPECT_FALSE(r.step(0)["fs"].get<bool>());
  // No function filter here: this has to be the sole error of the whole run.
  EXPECT_EQ(appconf::messages(r.log, "error"),
            std::vector<std::string>{"Failed to initialize filesystem:" + root() +
                                     "/1.2.3/resources/feapp.dat, err msg: built-in FE bundle file missing"});
  EXPECT_FALSE(fs::exists(roaming() + "/C"));
}

TEST_F(FilesystemManagerTest, FileInPlaceOfLogsFolderFailsAfterDataFolder) {
  // A plain file under the folder's name makes creating it fail; writing it also makes the data
  // folder in advance.
  env.writeFile("home/.local/share/C/QLT/1_1/logs", "not a folder");
  const appconf::ProbeRun r = run(app("production"), {"fs"});
  EXPECT_FALSE(r.step(0)["fs"].get<bool>());
  const std::string data = roaming() + "/C/QLT/1_1";
  EXPECT_EQ(appconf::messages(r.log, "error"), std::vector<std::string>{"Failed to create directory:" + data + "/logs"});
  // The cache folder comes after the logs folder, so its absence shows that the start stopped at
  // the failure.
  EXPECT_FALSE(fs::exists(data + "/cache"));
}

TEST_F(FilesystemManagerTest, GameFolderThatCannotBeMadeOnlyWarns) {
  env.writeFile("Q/games", "a file in the way");
  const appconf::ProbeRun r = run(app("production"), {"fs"});
  // Unlike the data folders, the games folder is optional for the start: the result stays true and
  // a warning is logged.
  EXPECT_TRUE(r.step(0)["fs"].get<bool>());
  EXPECT_EQ(appconf::messages(r.log, "warning", kFs), std::vector<std::string>{"Failed to create default game directory"});
}

TEST_F(FilesystemManagerTest, NoRoamingFolderFailsInsteadOfUsingFileSystemRoot) {
  // Removes both sources of the roaming folder: the variable is unset and HOME names a folder that
  // does not exist.
  const appconf::ProbeRun r =
      run(app("production"), {"fs"}, "env -u XDG_DATA_HOME HOME=" + appconf::quote(env.path("no-such-home")));
  EXPECT_FALSE(r.step(0)["fs"].get<bool>());
  EXPECT_EQ(appconf::messages(r.log, "error", kFs),
            std::vector<std::string>{"Failed to initialize filesystem: no roaming application data folder"});
  // An empty base joined with the sub-path would give this absolute path.
  EXPECT_FALSE(fs::exists("/C/QLT"));
  EXPECT_EQ(r.path("appDataFolderPath"), "");
}

TEST_F(FilesystemManagerTest, SecondInitializeTouchesNoDiskUntilUninitialized) {
  const std::string data = roaming() + "/C/QLT/1_1";
  // The rm step deletes the data folder inside the running probe and adds no entry to the answer,
  // so step(1) is the second fs call.
  appconf::ProbeRun r = run(app("production"), {"fs", "rm", data, "fs"});
  EXPECT_TRUE(r.step(0)["fs"].get<bool>());
  EXPECT_TRUE(r.step(1)["fs"].get<bool>());
  EXPECT_FALSE(fs::exists(data)) << "the second call must not recreate the folders";

  r = run(app("production"), {"fs", "fs-uninit", "rm", data, "fs"});
  // Neither fs-uninit nor rm adds an entry, so index 1 is again the second fs call.
  EXPECT_TRUE(r.step(1)["fs"].get<bool>());
  EXPECT_TRUE(fs::is_directory(data + "/modules")) << "after uninitialize the folders are made again";
}

}  // namespace
