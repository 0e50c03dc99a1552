// Deprecated-file removal with its events, the game id map, the global
// data center's account id in event records and the desktop shortcut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QStandardPaths>

#include <filesystem>
#include <fstream>

#include "Base/FilesystemManager.h"
#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameRegistry.h"
#include "DataCenter/GlobalDataCenter.h"
#include "ReportFixture.h"
#include "nrplatform/ShellLink.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs DataCenter objects on temporary game folders and checks what is left on disk, what the
// gamedata.dat store holds and which event records were written. Attrib has the shared helpers,
// Shortcut adds a store, a configuration and a desktop folder, and Utag starts from a record
// already in the store. Several flows take two steps, an Update call that hands over JSON or
// values and a later call that acts on them, so their order matters. Looking up a slug again gives
// back the state set earlier.
class Attrib : public report::StoreReportTest {
 protected:
  void TearDown() override {
    // The remover is set on the class, not on one object, so it has to be reset or the next test
    // would delete through it.
    DataCenter::SetFileRemoverForTest(nullptr);
    StoreReportTest::TearDown();
  }
  // Creates games/<slug> and makes it the install path, so files written below that folder belong
  // to the game.
  DataCenter* Installed(const std::string& slug) {
    DataCenter* dc = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
    dc->SetInstallPath(QString::fromStdString(env.makeDir("games/" + slug)));
    return dc;
  }
  // Returns action name and body of each record, in the order of the records. Records add up over
  // a test, so later counts include the earlier events.
  std::vector<std::pair<std::string, json>> events() const {
    std::vector<std::pair<std::string, json>> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json record = json::parse(text);
      out.emplace_back(record["uploadContent"]["logInfo"]["action_name"].get<std::string>(),
                       record["uploadContent"]["logInfo"]["c_body"]);
    }
    return out;
  }
};

TEST_F(Attrib, DeprecatedFilesOnARealFolder) {
  DataCenter* dc = Installed("dep");
  const std::string dir = env.path("games/dep");
  env.writeFile("games/dep/a.dll", "a");
  env.writeFile("games/dep/Data/b.pak", "b");
  fs::permissions(dir + "/Data/b.pak", fs::perms::owner_read);  // read-only
  env.writeFile("games/dep/locked.dll", "l");
  // A folder that merely looks like a file name: it must stay and must not be counted as found.
  env.makeDir("games/dep/folder.dll");
  env.writeFile("games/outside.txt", "o");
  env.writeFile("games/dep/Sub/c.dat", "c");
  // Stands in for a file held open by another program: locked.dll is refused, other paths are
  // really removed.
  DataCenter::SetFileRemoverForTest([](const QString& path) {
    if (path.endsWith("locked.dll")) return false;  // in use elsewhere
    return QFile::remove(path);
  });
  // Of the eight names only three are files inside the game folder. Once JSON has unescaped it,
  // the seventh is Sub\..\..\outside.txt, which goes up from Sub to dep and on to games, and so
  // names games/outside.txt.
  dc->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"a.dll","md5":"x"},{"name":"missing.dll"},
      {"name":"Data/b.pak"},{"name":"folder.dll"},{"name":"../outside.txt"},{"name":"/etc/hostname"},
      {"name":"Sub\\..\\..\\outside.txt"},{"name":"locked.dll"}]})");
  dc->DeleteDeprecatedFiles();

  EXPECT_FALSE(fs::exists(dir + "/a.dll"));
  EXPECT_FALSE(fs::exists(dir + "/Data/b.pak"));
  EXPECT_TRUE(fs::exists(dir + "/locked.dll"));
  EXPECT_TRUE(fs::is_directory(dir + "/folder.dll"));
  EXPECT_TRUE(fs::exists(env.path("games/outside.txt"))) << "nothing outside the game folder";
  const auto sent = events();
  // One event lists the files found, the next one the outcome. Names that are missing, are folders
  // or lead outside appear in neither.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "qlt_game_delete");
  EXPECT_EQ(sent[0].second["file_content"], "[a.dll,Data/b.pak,locked.dll]");
  EXPECT_EQ(sent[0].second["file_sum_num"], "3");
  EXPECT_EQ(sent[0].second["download_mode"], "");
  EXPECT_EQ(sent[1].first, "qlt_game_delete_finish");
  EXPECT_EQ(sent[1].second["file_content1"], "[a.dll,Data/b.pak]");
  EXPECT_EQ(sent[1].second["file_content2"], "[locked.dll]");
  // A single refused file makes the whole run a "fail", although the other two were removed.
  EXPECT_EQ(sent[1].second["result"], "fail");
  EXPECT_EQ(sent[1].second["fail_code"], "4008-3-2");
  EXPECT_EQ(sent[1].second["game_key"], "dep");

  // Nothing found: no event.
  dc->DeleteDeprecatedFiles();
  // The second run still finds locked.dll and sends its own pair of events, which makes 2 + 2 = 4.
  EXPECT_EQ(events().size(), 4u) << "locked.dll is still there";
  DataCenter* none = Installed("none");
  none->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"gone.dll"}]})");
  none->DeleteDeprecatedFiles();
  EXPECT_EQ(events().size(), 4u);
}

// A user keeps links and folders of their own in the game folder: a list
// from the server that names them, or names files through them, finds and
// removes nothing of theirs.
TEST_F(Attrib, DeprecatedFilesNeverReachTheUsersFilesThroughLinks) {
  DataCenter* dc = Installed("decoy");
  const std::string dir = env.path("games/decoy");
  env.writeFile("user/Documents/thesis/chapter1.txt", "my thesis");
  env.writeFile("user/Pictures/photo.png", "a photo");
  // Two links to folders and one to a file, so that a listed name can be the link itself or a path
  // that runs through it.
  fs::create_directory_symlink(env.path("user/Documents/thesis"), dir + "/saves");
  fs::create_directory_symlink(env.path("user/Pictures"), dir + "/Screenshots");
  fs::create_symlink(env.path("user/Pictures/photo.png"), dir + "/old.dll");
  env.writeFile("games/decoy/photos/pic.jpg", "pic");
  env.writeFile("games/decoy/staging/plan.txt", "plan");
  env.writeFile("games/decoy/a.dll", "game");
  // Both listings are taken before the removal. The second one leaves out the links and a.dll, so
  // it holds just the user's own folders.
  const auto user = nr::test::fileTree(env.path("user"));
  const auto own = nr::test::fileTree(dir, {"saves", "Screenshots", "old.dll", "a.dll"});
  // Covers files reached through a link, the links themselves, plain folders, and a file name with
  // a "/." behind it. Only the last entry, a.dll, may be removed.
  dc->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"saves/chapter1.txt"},{"name":"Screenshots\\photo.png"},
      {"name":"Screenshots"},{"name":"saves"},{"name":"old.dll"},{"name":"photos"},{"name":"staging"},
      {"name":"photos/pic.jpg/."},{"name":"a.dll"}]})");
  dc->DeleteDeprecatedFiles();

  EXPECT_EQ(nr::test::fileTree(env.path("user")), user);
  // a.dll is not left out this time, so the listings agree only if it is gone.
  EXPECT_EQ(nr::test::fileTree(dir, {"saves", "Screenshots", "old.dll"}), own);
  // Checks the links themselves, which the listing above leaves out.
  for (const char* link : {"saves", "Screenshots", "old.dll"}) EXPECT_TRUE(fs::is_symlink(dir + "/" + link)) << link;
  EXPECT_FALSE(fs::exists(dir + "/a.dll"));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second["file_content"], "[a.dll]");
  EXPECT_EQ(sent[1].second["file_content1"], "[a.dll]");
}

// A name Windows reads as another file is passed over, judged after its
// "." parts are gone ("./C:/..." is the drive C:); of two names of one
// file the later one is passed over.
TEST_F(Attrib, DeprecatedNamesWindowsReadsOtherwiseArePassedOver) {
  DataCenter* dc = Installed("win");
  const std::string dir = env.path("games/win");
  // Windows takes nul, con, aux, com1 and lpt with a digit, even a superscript one, as devices,
  // whatever the extension. It reads a colon as a stream or a drive, drops a dot or space at the
  // end of a name part, and can resolve TEXTUR~1 to a long name.
  const std::vector<std::string> odd = {"nul",         "CON.txt",    "data/aux.txt",       "com1.log",
                                        "lpt\xC2\xB9", "a.exe:hidden", "readme.txt.",      "data /x.pak",
                                        "TEXTUR~1/atlas.pak", "C:/Users/me/Documents/notes.txt",
                                        "C:/Users/me/Documents/control.txt"};
  // On this file system they are ordinary files, so a wrong removal shows as missing content.
  for (const std::string& name : odd) env.writeFile("games/win/" + name, "kept");
  env.writeFile("games/win/old.dll", "old");
  // A separate file here, but the same name as old.dll to Windows, which ignores case.
  env.writeFile("games/win/OLD.DLL", "twin");
  json list = json::array();
  // Some names are spelled differently from the files above: data\aux.txt has a backslash and
  // notes.txt a leading "./", so the check must work on the normalised name.
  for (const char* name : {"nul", "CON.txt", "data\\aux.txt", "com1.log", "lpt\xC2\xB9", "a.exe:hidden",
                           "readme.txt.", "data /x.pak", "TEXTUR~1/atlas.pak", "./C:/Users/me/Documents/notes.txt",
                           "C:/Users/me/Documents/control.txt", "old.dll", "OLD.DLL"})
    list.push_back({{"name", name}});
  dc->UpdateDeprecatedFile(QByteArray::fromStdString(json{{"deprecated_files", list}}.dump()));
  dc->DeleteDeprecatedFiles();

  for (const std::string& name : odd) EXPECT_EQ(nr::test::readFile(dir + "/" + name), "kept") << name;
  EXPECT_FALSE(fs::exists(dir + "/old.dll"));
  EXPECT_EQ(nr::test::readFile(dir + "/OLD.DLL"), "twin");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // Only the first of the two spellings is reported, and none of the odd names.
  EXPECT_EQ(sent[0].second["file_content"], "[old.dll]");
}

TEST_F(Attrib, AllDeprecatedFilesRemoved) {
  DataCenter* dc = Installed("clean");
  env.writeFile("games/clean/x.dll", "x");
  dc->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"x.dll"}]})");
  dc->DeleteDeprecatedFiles();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second["result"], "success");
  EXPECT_EQ(sent[1].second["fail_code"], "");
  // With nothing refused the list of failures is an empty pair of brackets, not an empty string.
  EXPECT_EQ(sent[1].second["file_content2"], "[]");
}

TEST_F(Attrib, GameIdMap) {
  // Looking up a slug in an empty map must not add it, as the next check shows.
  EXPECT_TRUE(DataCenter::GetGameIdBySlug("g1").isEmpty());
  EXPECT_TRUE(DataCenter::GameIdMap().isEmpty()) << "an empty map stays empty";
  DataCenter::SetGameIdsMap(R"({"games":[{"gameSlug":"g1","gameId":"101","gameExeName":"G1.exe"},
                                          {"gameSlug":"g2","gameId":"102"}]})");
  EXPECT_EQ(DataCenter::GetGameIdBySlug("g1"), QString("101"));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g1")->GetGameExeName(), QString("G1.exe"));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g2")->GetGameId(), QString("102"));
  // Once the map is filled, a lookup of an unknown slug does add it, with an empty id. That is why
  // g3 is among the keys below.
  EXPECT_TRUE(DataCenter::GetGameIdBySlug("g3").isEmpty());
  EXPECT_EQ(DataCenter::GameIdMap().keys(), QStringList({"g1", "g2", "g3"}));

  // Text that is not JSON and JSON without a games list both leave the map alone, so its size
  // stays 3.
  DataCenter::SetGameIdsMap("not json");
  DataCenter::SetGameIdsMap(R"({"other":[]})");
  EXPECT_EQ(DataCenter::GameIdMap().size(), 3);
  DataCenter::SetGameIdsMap(R"({"games":[{"gameSlug":"g2","gameId":"202"}]})");
  // A valid list replaces the map instead of adding to it: g1 and g3 are gone.
  EXPECT_EQ(DataCenter::GameIdMap().keys(), QStringList({"g2"}));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g1")->GetGameId(), QString("101")) << "kept by the data center";
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g1")->GetGameExeName(), QString("G1.exe"));
}

TEST_F(Attrib, AccountIdInEveryEventRecord) {
  GlobalDataCenter* global = GlobalDataCenter::instance();
  EXPECT_EQ(GlobalDataCenter::instance(), global);
  auto& reporter = Nerith::Common::StackSingleton<Nerith::Base::DataUploadReport>::getInstance();
  reporter.report("before", json::object());
  // Set between the two reports: the first record keeps the empty id and only the second carries
  // aid-7.
  global->setAid("aid-7");
  global->previousCookie = global->cookie;
  // The cookies are changed too, and the comparisons below show that userInfo still holds nothing
  // but the aid.
  global->cookie = "c1";
  reporter.report("after", json::object());
  const auto texts = recordTexts("Telemetry_ReportToLogUpload");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[0])["uploadContent"]["userInfo"], (json{{"aid", ""}}));
  EXPECT_EQ(json::parse(texts[1])["uploadContent"]["userInfo"], (json{{"aid", "aid-7"}}));
  EXPECT_EQ(global->getProviderData().dump(), R"({"userInfo":{"aid":"aid-7"}})");
}

// ---- desktop shortcut ----

class Shortcut : public Attrib {
 protected:
  // The store is opened before any data center is used. moreApp is called here and not in a
  // constructor, so the override of a derived fixture takes effect.
  void SetUp() override {
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log", moreApp());
    desktop = env.makeDir("home/Desktop");
    // Makes sure that Qt resolves the desktop to the temporary home; otherwise the tests would
    // write links to the real one.
    ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString(), desktop);
  }
  // Extra values for the App section of the configuration; a derived fixture overrides it to
  // change the mode.
  virtual json moreApp() const { return json::object(); }
  std::string launcher() const { return Nerith::Base::FilesystemManager::appLauncherExeFilePath().u8string(); }
  std::string linkPath(const std::string& name) const { return desktop + "/" + name + ".lnk"; }
  // Messages of the given level that start with `prefix`.
  static std::vector<std::string> Logged(appconf::CapturedLog& log, const std::string& level, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) {
      if (e.level == level && e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
    }
    return out;
  }
  // The raw record text as saved, or an empty string for a slug without a record. The object's own
  // copy can differ until it is saved.
  static std::string Stored(const std::string& slug) {
    return Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true).getString(slug);
  }
  std::string desktop;
};

TEST_F(Shortcut, PostponedUntilTheLaunchConfigurationBringsAnExistingExecutable) {
  DataCenter* dc = Installed("sc");
  const std::string game = env.path("games/sc");
  appconf::CapturedLog log(env.path("logs"));
  // No launch configuration has been given, so no executable is known. The name is remembered and
  // the link is put off.
  dc->CreateDesktopShortcut("Game One");
  EXPECT_TRUE(dc->IsDelayToCreateShortcut());
  EXPECT_EQ(dc->GetGameShortcutName(), "Game One");
  EXPECT_FALSE(fs::exists(linkPath("Game One")));
  dc->CreateDesktopShortcut("Game One");  // still missing: stays postponed
  EXPECT_TRUE(dc->IsDelayToCreateShortcut());
  // Two postponed calls, but one message: the second call finds the shortcut already delayed.
  EXPECT_EQ(Logged(log, "info", "delay to createdesktopshort").size(), 1u);

  // Only hands over the values; the next call applies them to the record.
  dc->UpdateLaunchConfig(R"({"exe_file_name":"bin/game.exe","audio_pkg_scan_dir":"Audio/scan",
      "audio_pkg_res_dir":"Audio/res","audio_pkg_cache_dir":"Audio/cache","game_cached_res_dir":"Cache",
      "game_log_gen_dir":"%userprofile%/logs","game_crash_file_gen_dir":"%temp%/crash",
      "game_screenshot_dir":"Shots","installation_dir":"Sub"})");
  dc->ApplyLaunchConfig();  // the executable is not there yet
  EXPECT_TRUE(dc->IsDelayToCreateShortcut());
  EXPECT_FALSE(fs::exists(linkPath("Game One")));
  // The fields are filled even though the shortcut is still waiting. Placeholders such as
  // %userprofile% are kept as written, not expanded.
  const Nerith::Launcher::GamePathConfig paths = dc->GetGameInstallRecord().gameInstallStatus;
  EXPECT_EQ(paths.gameExeName, "bin/game.exe");
  EXPECT_EQ(paths.voicePkgConfigPath, "Audio/scan");
  EXPECT_EQ(paths.voicePkgInsidePath, "Audio/res");
  EXPECT_EQ(paths.voicePkgDownloadPath, "Audio/cache");
  EXPECT_EQ(paths.gameCacheDir, "Cache");
  EXPECT_EQ(paths.gameLogsDir, "%userprofile%/logs");
  EXPECT_EQ(paths.gameCrashLogsDir, "%temp%/crash");
  EXPECT_EQ(paths.gameScreenshotDir, "Shots");
  EXPECT_EQ(paths.gameAppendix, "Sub");
  // The three voice folders are also available through the game info, under other names.
  EXPECT_EQ(dc->GetGameInfo().voiceScanDir, "Audio/scan");
  EXPECT_EQ(dc->GetGameInfo().voiceResDir, "Audio/res");
  EXPECT_EQ(dc->GetGameInfo().voiceCacheDir, "Audio/cache");

  env.writeFile("games/sc/bin/game.exe", "exe");
  // Applying the same configuration again is enough: the executable now exists, so the remembered
  // name becomes a link and the delay ends.
  dc->ApplyLaunchConfig();
  EXPECT_FALSE(dc->IsDelayToCreateShortcut());
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(linkPath("Game One"), link));
  // The link starts the launcher with the slug as an argument; only the icon comes from the game's
  // executable.
  EXPECT_EQ(link.target, launcher());
  EXPECT_EQ(link.arguments, "--game=sc");
  EXPECT_EQ(link.description, "");
  EXPECT_EQ(link.showCommand, 1);
  EXPECT_EQ(link.workingDirectory, Nerith::Base::FilesystemManager::appRootFolderPath().u8string());
  EXPECT_EQ(link.iconPath, game + "/bin/game.exe");
  EXPECT_EQ(link.iconIndex, 0);

  // A shortcut written is recorded in the store at once, with the fields.
  const json stored = json::parse(Stored("sc"));
  EXPECT_EQ(stored["gameShortcutName"], "Game One");
  EXPECT_EQ(stored["madeShortcuts"], json::array({"Game One"}));
  EXPECT_EQ(stored["isDelayToCreateShortcut"], false);
  EXPECT_EQ(stored["gameInstallStatus"]["gameExeName"], "bin/game.exe");
}

TEST_F(Shortcut, EmptyNameChangesNothingAndNoDelayWithoutAName) {
  DataCenter* dc = Installed("empty");
  dc->CreateDesktopShortcut("");
  EXPECT_EQ(dc->GetGameShortcutName(), "");
  EXPECT_FALSE(dc->IsDelayToCreateShortcut());
  // No name was remembered, so applying the configuration has no shortcut to make up for and the
  // desktop stays empty.
  dc->ApplyLaunchConfig();
  EXPECT_TRUE(fs::is_empty(desktop));
}

TEST_F(Shortcut, DeleteClearsTheNameOnlyWhenTheLinkIsRemoved) {
  DataCenter* dc = Installed("del");
  dc->DeleteDesktopShortcut();  // no name: nothing to do
  env.writeFile("games/del/game.exe", "exe");
  dc->UpdateLaunchConfig(R"({"exe_file_name":"game.exe"})");
  dc->ApplyLaunchConfig();
  dc->CreateDesktopShortcut("Del Game");
  ASSERT_TRUE(fs::exists(linkPath("Del Game")));
  // A neighbouring link, to show that only the one with the remembered name goes.
  env.writeFile("home/Desktop/Other.lnk", "x");
  dc->DeleteDesktopShortcut();
  EXPECT_FALSE(fs::exists(linkPath("Del Game")));
  EXPECT_TRUE(fs::exists(linkPath("Other")));
  EXPECT_EQ(dc->GetGameShortcutName(), "");

  // Already gone: the name stays for a later attempt.
  dc->CreateDesktopShortcut("Del Game");
  // Removed behind the data center's back, so its own attempt finds no file.
  fs::remove(linkPath("Del Game"));
  {
    appconf::CapturedLog log(env.path("logs"));
    dc->DeleteDesktopShortcut();
    // The text must match exactly, including the space at the start and the two after the bracket.
    // Its end is the system's message for a missing file.
    EXPECT_THAT(Logged(log, "error", " [del]  delete desktop shortcut"),
                ::testing::ElementsAre(" [del]  delete desktop shortcut '" + linkPath("Del Game") +
                                       "' failed: No such file or directory"));
  }
  EXPECT_EQ(dc->GetGameShortcutName(), "Del Game");
  // A folder with the link's name is not removed.
  fs::create_directory(linkPath("Del Game"));
  dc->DeleteDesktopShortcut();
  EXPECT_TRUE(fs::is_directory(linkPath("Del Game")));
  EXPECT_EQ(dc->GetGameShortcutName(), "Del Game");
}

// A standalone setup with "solo" as primary game. The launcher file may lie outside the temporary
// folder, so madeLauncher records whether the test created it, and TearDown removes it only then.
class StandaloneShortcut : public Shortcut {
 protected:
  json moreApp() const override { return {{"Standalone", true}, {"PrimaryGame", "solo"}}; }
  void TearDown() override {
    if (madeLauncher) fs::remove(launcher());
    Shortcut::TearDown();
  }
  bool madeLauncher = false;
};

TEST_F(StandaloneShortcut, TheLauncherIsTheIconSoTheGameExecutableNeedNotExist) {
  // The icon is taken from the launcher here, so that file has to exist. One that is already there
  // is left untouched.
  if (!fs::exists(launcher())) {
    std::ofstream(launcher()) << "launcher";
    madeLauncher = true;
  }
  DataCenter* dc = Installed("solo");
  dc->CreateDesktopShortcut("Solo");
  // The folder games/solo is empty, yet nothing is postponed, unlike in the normal setup.
  EXPECT_FALSE(dc->IsDelayToCreateShortcut());
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(linkPath("Solo"), link));
  EXPECT_EQ(link.iconPath, launcher());
  EXPECT_EQ(link.target, launcher());
  EXPECT_EQ(link.arguments, "--game=solo");
}

// ---- attribution ----

class Utag : public Shortcut {
 protected:
  // A data center whose stored record has the install folder and `utag`.
  DataCenter* WithRecord(const std::string& slug, const std::string& utag) {
    const std::string dir = env.makeDir("games/" + slug);
    Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true)
        .setString(slug, json{{"persistentInstallPath", dir}, {"gameInstallStatus", {{"utag", utag}}}}.dump());
    return DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
  }
  // Reads the object's own copy, while Stored reads what was saved; the two are compared to tell a
  // change in memory from a save.
  static std::string RecordUtag(DataCenter* dc) { return dc->GetGameInstallRecord().gameInstallStatus.utag; }
};

TEST_F(Utag, MergeTable) {
  // A UTAG has an application part and a deeplink part joined by "_". With application UTAG "tag5"
  // the deeplink "s9" gives "tag5_s9", while "b2_t7" brings both parts and replaces the old value.
  // "_s9" stays as it is after the first step, and the second step fills in the empty front to
  // "tag5_s9". A registry value replaces the back part of "b2_t7", giving "b2_r7", but does not
  // override a bare "s9".
  struct Row {
    std::string before, deeplink, registry, afterMd5, afterUtag;
  };
  // The application's UTAG is "tag5"; "@" stands for the row's game id.
  const std::vector<Row> rows = {
      {"", "", "", "tag5_", "tag5_"},
      {"", "s9", "", "tag5_s9", "tag5_s9"},
      {"tag5_s9", "b2_t7", "", "b2_t7", "b2_t7"},
      {"tag5_s9", "_s9", "", "_s9", "tag5_s9"},
      {"x", "", "", "x_", "x_"},
      {"", R"({"@":{"utag":"s9"}})", "", "tag5_s9", "tag5_s9"},
      {"", R"({"other":{"utag":"s9"}})", "", "tag5_", "tag5_"},
      {"", R"({"@":{"utag":7}})", "", "tag5_", "tag5_"},
      {"", "[1]", "", "tag5_", "tag5_"},
      // JSON scalars are no game part: the registry value or nothing follows.
      {"", "1e5", "", "tag5_", "tag5_"},
      {"", "true", "r7", "tag5_r7", "tag5_r7"},
      {"tag5_s9", R"("s8")", "", "tag5_s9", "tag5_s9"},
      {"", "", "r7", "tag5_r7", "tag5_r7"},
      {"", "b2_t7", "r7", "b2_r7", "b2_r7"},
      {"", "s9", "r7", "tag5_s9", "tag5_s9"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // A slug for each row keeps the rows from sharing a data center or a stored record.
    const std::string slug = "u" + std::to_string(i);
    SCOPED_TRACE(slug + " " + row.deeplink);
    if (!row.registry.empty()) SetRegistryUTAG(QString::fromStdString(slug), QString::fromStdString(row.registry));
    DataCenter* dc = WithRecord(slug, row.before);
    std::string deeplink = row.deeplink;
    // Puts the row's slug into the JSON key, so {"@":...} addresses this game while {"other":...}
    // does not.
    if (const size_t at = deeplink.find('@'); at != std::string::npos) deeplink.replace(at, 1, slug);
    dc->UpdateDeeplinkMd5(deeplink);
    // The two steps are checked separately, because the "_s9" row differs between them.
    EXPECT_EQ(RecordUtag(dc), row.afterMd5);
    dc->UpdateDeeplinkUTAG();
    EXPECT_EQ(RecordUtag(dc), row.afterUtag);
    // The merged value must have reached the store as well, not just the object.
    EXPECT_EQ(json::parse(Stored(slug))["gameInstallStatus"]["utag"], row.afterUtag) << "saved";
  }
}

TEST_F(Utag, DeeplinkParamsFillOnlyEmptyChannelValuesAndWriteBothUtagMembers) {
  env.writeFile("games/dl/config.ini", "[General]\nchannel=keep\nsub_channel=\n");
  DataCenter* dc = WithRecord("dl", "");
  // channel has a value and is kept. sub_channel is empty and takes the application's value "2",
  // since the call brings none, and the absent cps is filled as well.
  dc->UpdateDeeplinkParams("", "", "", "s9");
  GameConfigIni* ini = dc->GetConfigIni();
  EXPECT_EQ(ini->GetValue("General", "channel"), "keep");
  EXPECT_EQ(ini->GetValue("General", "sub_channel"), "2");
  EXPECT_EQ(ini->GetValue("General", "cps"), "cps9");
  // One member is for the game, with the merged value, and one is for the launcher, with the
  // application's plain UTAG.
  EXPECT_EQ(ini->GetValue("General", "utag"), R"({"dl":{"utag":"tag5_s9"},"qlt":{"utag":"tag5"}})");
  // Real values this time, but sub_channel was filled by the first call, so "s8" comes too late.
  dc->UpdateDeeplinkParams("c8", "s8", "p8", "");
  EXPECT_EQ(ini->GetValue("General", "channel"), "keep");
  EXPECT_EQ(ini->GetValue("General", "sub_channel"), "2");

  // Without an install folder nothing is touched.
  DataCenter* bare = DataCenter::GetDataCenterByGame("bare");
  bare->UpdateDeeplinkParams("c", "s", "p", "s9");
  EXPECT_EQ(RecordUtag(bare), "");
  // No record was saved either, so the store has no text for this slug.
  EXPECT_EQ(Stored("bare"), "");
}

// Each start writes the attribution into config.ini; one that changes
// nothing leaves the file as it is (a rewrite could lose it whole in a
// power cut), one that changes a value writes it.
TEST_F(Utag, AStartThatChangesNothingLeavesConfigIniAsItIs) {
  // Loading a record that has an install folder already writes config.ini, which the next check
  // relies on.
  DataCenter* dc = WithRecord("same", "tag5_s9");
  const std::string path = env.path("games/same/config.ini");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << "the first start writes it";
  // What a start does with the game's record, again.
  dc->UpdateDeeplinkMd5("");
  dc->UpdateDeeplinkUTAG();
  dc->WriteUtagToConfig();
  // Setting a value to what it already is must not cause a write either.
  dc->GetConfigIni()->SetChannel(dc->GetConfigIni()->GetChannel());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A file replaced by a new one gets another inode, and one written in place gets a new time;
  // together the three comparisons catch both.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A full pair replaces tag5_s9, so this time the file has to be written.
  dc->UpdateDeeplinkMd5("b2_t7");
  dc->WriteUtagToConfig();
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a changed value is written";
  EXPECT_NE(dc->GetConfigIni()->GetValue("General", "utag").indexOf("b2_t7"), -1);
}

TEST_F(Utag, WithoutAnApplicationUtagNothingIsCompletedOrSaved) {
  ASSERT_TRUE(report::registry().setStringValue("utag", "", ""));
  // The model keeps its own copy of the registry values, so it is loaded again after the registry
  // has changed.
  Nerith::Base::AppConfigManager::loadRegistryValues(report::registry().keyObject());
  ASSERT_EQ(Nerith::Base::AppConfigManager::model().App.UTAG, "");
  DataCenter* dc = WithRecord("noapp", "_s9");
  EXPECT_EQ(RecordUtag(dc), "_s9");
  // Not a real record: any save of the data center would overwrite this text, so finding it
  // unchanged later proves that nothing was saved.
  Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true).setString("noapp", "marker");
  // Without an application UTAG there is nothing to put in front of "_s9", so it stays incomplete.
  dc->UpdateDeeplinkUTAG();
  EXPECT_EQ(RecordUtag(dc), "_s9");
  EXPECT_EQ(Stored("noapp"), "marker");
  dc->UpdateDeeplinkMd5("");  // "_" alone becomes empty
  EXPECT_EQ(RecordUtag(dc), "_s9");
  // config.ini is still written, with the value as it is and an empty one for the launcher.
  dc->WriteUtagToConfig();
  EXPECT_EQ(dc->GetConfigIni()->GetValue("General", "utag"), R"({"noapp":{"utag":"_s9"},"qlt":{"utag":""}})");
  DataCenter* empty = WithRecord("noapp2", "");
  EXPECT_EQ(RecordUtag(empty), "");
  EXPECT_EQ(empty->GetConfigIni()->GetValue("General", "utag"), R"({"noapp2":{"utag":""},"qlt":{"utag":""}})");
}

// ---- linked games ----

TEST_F(Utag, LinkedGameIsAdoptedInPlace) {
  DataCenter* dc = DataCenter::GetDataCenterByGame("linked");
  const std::string dir = env.makeDir("elsewhere/linked");
  env.writeFile("elsewhere/linked/.hidden", "h");  // hidden entries do not count
  // The values after the folder are cps, sub channel, channel and utag, in that order, as the
  // checks on the record below show.
  LinkGameInfo info{"linked", QString::fromStdString(dir), "p7", "s7", "c7", "s9"};
  dc->UpdateLinkedGameInfo(info);
  Nerith::Launcher::GameInstallRecord r = dc->GetGameInstallRecord();
  EXPECT_EQ(r.installPath, dir);
  EXPECT_EQ(r.persistentInstallPath, dir);
  // The path goes into the registry as well as into the record.
  EXPECT_EQ(GetRegistryGameInstallPath("linked").toStdString(), dir);
  EXPECT_EQ(r.gameInstallStatus.channel, "c7");
  EXPECT_EQ(r.gameInstallStatus.subChannel, "s7");
  EXPECT_EQ(r.gameInstallStatus.cps, "p7");
  EXPECT_EQ(r.gameInstallStatus.utag, "tag5_s9");
  EXPECT_TRUE(r.isV2Linked);
  // The folder holds only a hidden entry and so counts as empty, which means no download is under
  // way.
  EXPECT_FALSE(r.downloading);
  EXPECT_FALSE(dc->IsDownloading());
  EXPECT_FALSE(r.playStatus.installTime.empty());
  EXPECT_EQ(dc->GetConfigIni()->GetDir(), QString::fromStdString(dir));
  EXPECT_EQ(dc->GetConfigIni()->GetValue("General", "channel"), "c7");
  EXPECT_EQ(dc->GetConfigIni()->GetValue("General", "cps"), "p7");
  const json stored = json::parse(Stored("linked"));
  EXPECT_EQ(stored["isV2Linked"], true);
  EXPECT_EQ(stored["gameInstallStatus"]["utag"], "tag5_s9");

  // The folder now has a visible entry, and adopting it again marks the game as downloading.
  env.makeDir("elsewhere/linked/Data");
  dc->UpdateLinkedGameInfo(info);
  EXPECT_TRUE(dc->IsDownloading());
  EXPECT_EQ(json::parse(Stored("linked"))["downloading"], true);

  // An empty folder name clears the paths and keeps the downloading flag.
  dc->UpdateLinkedGameInfo(LinkGameInfo{"linked", "", "", "", "", ""});
  r = dc->GetGameInstallRecord();
  EXPECT_EQ(r.persistentInstallPath, "");
  EXPECT_TRUE(r.downloading);
  EXPECT_EQ(json::parse(Stored("linked"))["persistentInstallPath"], "");
}

TEST_F(Utag, ALinkedFolderIsNeverTheLaunchersAndARefusedOneChangesNothing) {
  DataCenter* dc = DataCenter::GetDataCenterByGame("linked");
  const std::string made = env.makeDir("games/linked");
  // The second argument marks the folder as created by the launcher, a mark that every refused
  // link below must leave in place.
  ASSERT_TRUE(dc->SetInstallPath(QString::fromStdString(made), true));
  DataCenter::GetDataCenterByGame("neighbour")->SetInstallPath(QString::fromStdString(env.makeDir("games/nb")));
  // The raw text is kept, so that any change to the record shows, whichever field it touches.
  const std::string before = Stored("linked");
  const std::string user = env.makeDir("Documents/project");
  env.makeDir("links");
  fs::create_directory_symlink(user, env.path("links/project"));
  // Refused in turn are a path with a NUL in it, a relative path, a link to a folder, another
  // game's folder and the folder above the games. The explicit length 3 is needed because a plain
  // C string would end at the NUL.
  for (const std::string& path : {user + std::string("\0/x", 3), std::string("Documents/project"),
                                  env.path("links/project"), env.path("games/nb"), env.path("games")}) {
    dc->UpdateLinkedGameInfo(LinkGameInfo{"linked", QString::fromStdString(path), "p", "s", "c", "u"});
    EXPECT_EQ(Stored("linked"), before) << path;
    EXPECT_EQ(dc->GetPersistentInstallPath().toStdString(), made) << path;
    EXPECT_TRUE(dc->IsInstallFolderCreated()) << path;
    // The first and third path lead to the user's folder, so a file written before the refusal
    // would turn up here.
    EXPECT_FALSE(fs::exists(user + "/config.ini")) << path;
  }
  // The same folder under its real path is accepted, and the created mark is dropped both in the
  // object and in the stored record, since the folder belongs to the user.
  dc->UpdateLinkedGameInfo(LinkGameInfo{"linked", QString::fromStdString(user), "p", "s", "c", "u"});
  EXPECT_EQ(dc->GetPersistentInstallPath().toStdString(), user);
  EXPECT_FALSE(dc->IsInstallFolderCreated());
  EXPECT_EQ(json::parse(Stored("linked"))["installFolderCreated"], false);
}

}  // namespace
