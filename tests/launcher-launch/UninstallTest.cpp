// Uninstalling a game (running, ended, refused, failed), clearing its
// cache, its drive's space and its folders. Every folder is the test's own.
#include "ControllerFixture.h"
#include "nrtest/QtText.h"

#include <QCryptographicHash>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../package-manager/PackageFixture.h"
#include "Base/FilesystemManager.h"
#include "Common/KVStore.h"
#include "Files/FolderIdentity.h"
#include "Files/OwnFolder.h"
#include "Files/PackageFolder.h"
#include "LogLines.h"
#include "Model/DownloadFileModel.h"
#include "NRQComm/PcInfo.h"
#include "NRQComm/ProcessOperator.h"
#include "nrplatform/ShellLink.h"
#include "nrtest/StoppedHelper.h"

namespace {

namespace fs = std::filesystem;
using launch_test::ControllerTest;
using Nerith::Launcher::GameFolders::SetLauncherRootForTest;
using Nerith::Launcher::GameFolders::SetTreeRemoverForTest;
using nlohmann::json;

using nrtest::q;

namespace {
std::string md5Of(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
}
}  // namespace

// Lines holding `text` (and `also`).
size_t count(const std::vector<std::string>& lines, const std::string& text, const std::string& also = "") {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos && l.find(also) != std::string::npos;
  return n;
}

size_t fileCount(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// A shortcut as the launcher writes it for the game.
void writeLauncherShortcut(const std::string& path, const std::string& slug) {
  nr::platform::ShellLink link;
  link.target = Nerith::Base::FilesystemManager::appLauncherExeFilePath().u8string();
  link.arguments = "--game=" + slug;
  int error = 0;
  ASSERT_TRUE(nr::platform::writeShellLink(path, link, error));
}

// A game record on disk naming the folder, read when the game's data center
// is first made.
void storeRecord(const std::string& slug, const std::string& folder, const json& more = json::object()) {
  json record{{"gameSlug", slug}, {"installPath", folder}, {"persistentInstallPath", folder}};
  record.update(more);
  Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true).setString(slug, record.dump());
}

std::string uninstall(const json& request) { return LauncherController::instance().UninstallGame(request.dump().c_str()); }

std::string answer(const std::string& slug, const std::string& result, const std::string& code) {
  return json{{"errorCode", code}, {"gameSlug", slug}, {"result", result}}.dump();
}

// The two kinds of game folder an uninstall tells apart: one the launcher
// made below games/, and one the user chose, which holds the user's notes.
struct PlacedGame {
  const char* slug;
  bool made;
};
constexpr PlacedGame kPlacedGames[] = {{"made", true}, {"placed", false}};

// Makes the game's folder of its kind and records it; its path in `env`.
std::string placeGame(nr::test::TempEnv& env, const PlacedGame& c) {
  const std::string at = (c.made ? "games/" : "platform/Program Files/Games/") + std::string(c.slug);
  const std::string folder = env.makeDir(at);
  EXPECT_TRUE(DataCenter::GetDataCenterByGame(c.slug)->SetInstallPath(QString::fromStdString(folder), c.made));
  if (!c.made) env.writeFile(at + "/My Notes.txt", "mine");
  return at;
}

// Once nothing holds the folder: the uninstall removes the game, and of a
// folder the user chose (`made` false) only the user's "My Notes.txt" stays.
void ExpectUninstalledButTheUsersNotes(const std::string& slug, bool made, const std::string& folder) {
  EXPECT_EQ(uninstall({{"gameSlug", slug}}), made ? answer(slug, "success", "0-0-0") : answer(slug, "fail", "20102-0-0"));
  if (made) {
    EXPECT_FALSE(fs::exists(folder));
  } else {
    EXPECT_EQ(nr::test::fileTree(folder), (std::map<std::string, std::string>{{"My Notes.txt", "mine"}}));
    EXPECT_FALSE(fs::exists(folder + "/.nr-package"));
    EXPECT_FALSE(fs::exists(folder + "/data"));
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  EXPECT_EQ(DataCenter::GetDataCenterByGame(QString::fromStdString(slug))->GetInstallPath(), "");
}

TEST_F(ControllerTest, UninstallOfALargeGameWaitsUntilItsProcessIsEndedThenRemovesAndResets) {
  nr::test::LogLines log(env.makeDir("logs"));
  // The kill must go through however busy the machine is.
  LauncherController::SetUninstallKillWaitMsForTest(60000);
  configure();
  const std::string exe = imageName("BigGame");
  const std::string folder = gameFolder("big");
  const std::string data(64, 'd');
  for (int i = 0; i < 20000; ++i) {
    const std::string sub = folder + "/Data/" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary) << data;
  }
  knownGames({{"big", exe}});
  DataCenter* dc = game("big");
  ASSERT_TRUE(dc->SetInstallPath(q(folder), true));
  dc->SetDownloading(true);
  dc->GetChunkGameVersion().localVersion = "1.0.0";
  dc->GetChunkGameVersion().isValid = true;
  dc->GetPreDownloadChunkGameVersion().latestVersion = "1.1.0";
  dc->SetCreateShortcut(true, "Big Game");
  const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  fs::create_directories(desktop);
  writeLauncherShortcut(desktop + "/Big Game.lnk", "big");
  // The game runs from a sub-folder of its install folder; a program of the
  // same name runs from elsewhere.
  auto running = launch_test::startGame(launch_test::installGame(folder + "/bin/x64", exe));
  auto beside = launch_test::startGame(launch_test::installGame(gameFolder("beside"), exe));
  const std::string decoy = env.writeFile("decoy/keep.txt", "keep");
  ASSERT_EQ(fileCount(folder), 20001u);

  // Not to be ended ("yes" is no boolean): nothing removed, nothing posted.
  EXPECT_EQ(uninstall({{"gameSlug", "big"}, {"killProcess", "yes"}}), answer("big", "running", "20101-0-0"));
  runPostedTasks();
  EXPECT_EQ(fileCount(folder), 20001u);
  EXPECT_EQ(dc->GetInstallPath(), q(folder));
  EXPECT_EQ(running->state(), QProcess::Running);

  // Ended: only the game's own process; then the folder goes. "path" is
  // not looked at.
  EXPECT_EQ(uninstall({{"gameSlug", "big"}, {"killProcess", true}, {"path", env.path("decoy")}}),
            answer("big", "success", "0-0-0"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(running->waitForFinished(60000));
  EXPECT_EQ(beside->state(), QProcess::Running);
  EXPECT_EQ(nr::test::readFile(decoy), "keep");
  // The records are reset after the answer.
  EXPECT_EQ(dc->GetInstallPath(), q(folder));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(dc->GetInstallPath(), "");
  EXPECT_EQ(dc->GetPersistentInstallPath(), "");
  EXPECT_FALSE(dc->IsDownloading());
  EXPECT_FALSE(dc->GetChunkGameVersion().isValid);
  EXPECT_EQ(dc->GetChunkGameVersion().localVersion, "");
  EXPECT_EQ(dc->GetPreDownloadChunkGameVersion().latestVersion, "");
  EXPECT_FALSE(fs::exists(desktop + "/Big Game.lnk"));

  const auto lines = log.close();
  EXPECT_EQ(count(lines, "Failed to convert value of [killProcess] from json to type, error:"), 1u);
  EXPECT_EQ(count(lines, "[LauncherController::UninstallGame] big kill process begin:"), 1u);
  EXPECT_EQ(count(lines, " big kill process end, result: success by 1 times"), 1u);
  EXPECT_EQ(count(lines, " big remove '" + folder + "' begin"), 1u);
  EXPECT_EQ(count(lines, " big remove '" + folder + "' end, status: success"), 1u);
  EXPECT_EQ(count(lines, " big not standalone, delete desktop shortcut"), 1u);
  EXPECT_EQ(count(lines, " big resp: " + answer("big", "running", "20101-0-0")), 1u);
  EXPECT_EQ(count(lines, "will request online infos with valid gameids"), 1u);
}

TEST_F(ControllerTest, UninstallNeverRemovesADriveTheHomeAKnownOrTheLauncherFolder) {
  // A home one level deeper, so that the folder above it is the test's too.
  // Set before the logger's thread starts: it reads the environment.
  setenv("HOME", env.makeDir("users/me").c_str(), 1);
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  env.makeDir("vol");
  env.writeFile("platform/system/volumes", env.path("vol") + "\t1000\t500\n");
  SetLauncherRootForTest(q(env.makeDir("apps/Nerith/root")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"home", env.path("users/me")},
      {"above-home", env.path("users")},
      {"roaming", env.home() + "/.local/share"},
      {"temp", env.path("tmp")},
      {"program-files", env.platformRoot() + "/Program Files"},
      {"machine-root", env.platformRoot()},
      {"drive", env.path("vol")},
      {"launcher-root", env.path("apps/Nerith/root")},
      {"above-launcher", env.path("apps")},
      {"link-to-home", env.path("home-link")},
  };
  fs::create_directory_symlink(env.path("users/me"), env.path("home-link"));
  std::vector<std::pair<std::string, std::string>> games;
  for (const auto& [slug, folder] : cases) games.push_back({"probe-" + slug, "Never.exe"});
  for (const auto& [slug, folder] : cases) games.push_back({slug, "Never.exe"});
  games.push_back({"stuck", "Never.exe"});
  knownGames(games);
  // Such folders never become install folders; records on disk may still
  // name them.
  for (const auto& [slug, folder] : cases) {
    fs::create_directories(folder);
    std::ofstream(folder + "/keep-" + slug) << "keep";
    EXPECT_FALSE(game("probe-" + slug)->SetInstallPath(q(folder))) << slug;
    storeRecord(slug, folder);
    ASSERT_TRUE(game(slug)->LoadLocalData());
  }
  for (const auto& [slug, folder] : cases) EXPECT_EQ(uninstall({{"gameSlug", slug}}), answer(slug, "fail", "20102-0-0"));

  // A removal that fails twice keeps the game's records too. (Its folder
  // lies in no other game's folder, or only the game's entries would go.)
  const std::string stuck = env.makeDir("elsewhere/stuck");
  env.writeFile("elsewhere/stuck/Game.dat", "x");
  ASSERT_TRUE(game("stuck")->SetInstallPath(q(stuck), true));
  int attempts = 0;
  SetTreeRemoverForTest([&](const QString&) { return ++attempts, false; });
  EXPECT_EQ(uninstall({{"gameSlug", "stuck"}}), answer("stuck", "fail", "20102-0-0"));
  SetTreeRemoverForTest(nullptr);
  EXPECT_EQ(attempts, 2);

  runPostedTasks();
  runPostedTasks();
  for (const auto& [slug, folder] : cases) {
    EXPECT_EQ(nr::test::readFile(folder + "/keep-" + slug), "keep") << slug;
    EXPECT_EQ(game(slug)->GetInstallPath(), q(folder)) << slug;
  }
  EXPECT_EQ(game("stuck")->GetInstallPath(), q(stuck));
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[error]", "refuse to remove '"), cases.size());
  EXPECT_EQ(count(lines, "[error]", " stuck remove '" + stuck + "' end, status: fail"), 1u);
  // The host still hears of each game's state: one check for them all.
  EXPECT_EQ(count(lines, "will request online infos with valid gameids"), 1u);
  EXPECT_EQ(count(lines, "not standalone, delete desktop shortcut"), 0u);
}

TEST_F(ControllerTest, UninstallWithoutGameOrPathPostsNothingAndAGoneFolderIsReset) {
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  knownGames({{"gone", "Gone.exe"}, {"nopath", "NoPath.exe"}});
  game("gone")->SetInstallPath(q(env.path("games/never-made")));
  for (const char* request : {"{}", "not json", "[1]", R"({"gameSlug":5})", R"({"killProcess":true})",
                              static_cast<const char*>(nullptr)})
    EXPECT_EQ(LauncherController::instance().UninstallGame(request), answer("", "fail", "20104-0-0")) << request;
  EXPECT_EQ(uninstall({{"gameSlug", "nopath"}}), answer("nopath", "fail", "20105-0-0"));
  runPostedTasks();
  runPostedTasks();

  EXPECT_EQ(uninstall({{"gameSlug", "gone"}}), answer("gone", "success", "20103-0-0"));
  EXPECT_EQ(game("gone")->GetInstallPath(), q(env.path("games/never-made")));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(game("gone")->GetInstallPath(), "");
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "Failed to convert value of [gameSlug] from json to type, error:"), 1u);
  EXPECT_EQ(count(lines, "will request online infos with valid gameids"), 1u) << "only for the gone game";
  EXPECT_EQ(count(lines, "[LauncherController::UninstallGame]  resp: " + answer("", "fail", "20104-0-0")), 6u);
}

TEST_F(ControllerTest, CacheStorageAndFoldersOfAGame) {
  configure();
  const std::string exe = imageName("CacheGame");
  struct Game {
    std::string slug, cacheDir;
  };
  const std::vector<Game> list = {{"full", "Cache"},      {"empty", "Cache"},  {"nocache", ""},
                                  {"outside", "../out"}, {"itself", "."},     {"running", "Cache"},
                                  {"failing", "Cache"}, {"own", ".NR-Package/downloads"}};
  std::vector<std::pair<std::string, std::string>> known;
  for (const Game& g : list) {
    const std::string folder = gameFolder(g.slug);
    Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true)
        .setString(g.slug, json{{"gameSlug", g.slug},
                                {"installPath", folder},
                                {"persistentInstallPath", folder},
                                {"gameInstallStatus",
                                 {{"gameExeName", g.slug == "running" ? exe : "Idle.exe"},
                                  {"gameCacheDir", g.cacheDir},
                                  {"gameLogsDir", "%userprofile%/GameLogs"},
                                  {"gameCrashLogsDir", "%temp%/GameCrash"},
                                  {"gameScreenshotDir", "Shots"}}}}
                               .dump());
    known.push_back({g.slug, g.slug == "running" ? exe : "Idle.exe"});
    if (g.slug != "empty") env.writeFile("platform/Program Files/Games/" + g.slug + "/Cache/a/1.bin", "1");
    env.makeDir("platform/Program Files/Games/" + g.slug + "/Cache");
    env.writeFile("platform/Program Files/Games/" + g.slug + "/Game.dat", "g");
  }
  env.writeFile("platform/Program Files/Games/out/x.bin", "x");
  known.push_back({"noexe", ""});
  knownGames(known);
  auto running = launch_test::startGame(launch_test::installGame(gameFolder("elsewhere"), exe));
  const auto cache = [&](const std::string& slug) { return gameFolder(slug) + "/Cache"; };

  LauncherController& c = controller();
  EXPECT_TRUE(c.ClearResource("{}"));
  EXPECT_TRUE(c.ClearResource(R"({"gameSlug":"noexe"})"));
  EXPECT_TRUE(c.ClearResource(R"({"gameSlug":"nocache"})"));
  EXPECT_TRUE(c.ClearResource(R"({"gameSlug":"empty"})"));
  EXPECT_TRUE(fs::is_directory(cache("empty")));
  EXPECT_TRUE(c.ClearResource(R"({"gameSlug":"full"})"));
  EXPECT_TRUE(fs::is_directory(cache("full")));
  EXPECT_TRUE(fs::is_empty(cache("full")));
  EXPECT_EQ(nr::test::readFile(gameFolder("full") + "/Game.dat"), "g");
  // Not below the install folder: nothing is touched.
  EXPECT_FALSE(c.ClearResource(R"({"gameSlug":"outside"})"));
  EXPECT_EQ(nr::test::readFile(gameFolder("out") + "/x.bin"), "x");
  EXPECT_FALSE(c.ClearResource(R"({"gameSlug":"itself"})"));
  EXPECT_EQ(nr::test::readFile(gameFolder("itself") + "/Game.dat"), "g");
  // The platform's own folder (by any name Windows opens as it) is its jobs'.
  env.writeFile("platform/Program Files/Games/own/.NR-Package/downloads/game.7z", "7z");
  EXPECT_FALSE(c.ClearResource(R"({"gameSlug":"own"})"));
  EXPECT_EQ(nr::test::readFile(gameFolder("own") + "/.NR-Package/downloads/game.7z"), "7z");
  // A program of the game's name that runs elsewhere is not the game.
  EXPECT_TRUE(c.ClearResource(R"({"gameSlug":"running"})"));
  EXPECT_TRUE(fs::is_empty(cache("running")));
  // The game itself runs from its folder: nothing is touched.
  env.writeFile("platform/Program Files/Games/running/Cache/a/1.bin", "1");
  auto own = launch_test::startGame(launch_test::installGame(gameFolder("running"), exe));
  EXPECT_FALSE(c.ClearResource(R"({"gameSlug":"running"})"));
  EXPECT_EQ(nr::test::readFile(cache("running") + "/a/1.bin"), "1");
  // A failed removal answers false; the folder is made again all the same.
  SetTreeRemoverForTest([](const QString& folder) { return fs::remove_all(folder.toStdString()), false; });
  EXPECT_FALSE(c.ClearResource(R"({"gameSlug":"failing"})"));
  SetTreeRemoverForTest(nullptr);
  EXPECT_TRUE(fs::is_directory(cache("failing")));
  EXPECT_TRUE(launch_test::endGames(q(exe)));
  EXPECT_TRUE(running->waitForFinished(60000));
  EXPECT_TRUE(own->waitForFinished(60000));

  EXPECT_EQ(c.GetStorageInfo("{}"), R"({"available":"0","total":"0"})");
  knownGames({{"away", "Away.exe"}});
  game("away")->SetInstallPath(q(env.path("games/not-there")));
  EXPECT_EQ(c.GetStorageInfo(R"({"gameSlug":"away"})"), "{\n    \"available\": \"0\",\n    \"total\": \"0\"\n}\n");
  const json space = json::parse(c.GetStorageInfo(R"({"gameSlug":"full"})"));
  const QString parent = q(fs::path(gameFolder("full")).parent_path().string());
  EXPECT_EQ(space["total"], std::to_string(PcInfo::GetDiskMemory(parent, false)));
  EXPECT_GT(std::stoll(space["available"].get<std::string>()), 0);

  DataCenter* full = game("full");
  EXPECT_EQ(c.GetGameRootDir("full"), gameFolder("full"));
  EXPECT_EQ(c.GetGameLogsDir("full"), full->GetGameLogsDir().toStdString());
  EXPECT_EQ(c.GetGameCrashDir("full"), full->GetGameCrashDir().toStdString());
  EXPECT_EQ(c.GetGameScreenshotDir("full"), gameFolder("full") + "/Shots");
  EXPECT_EQ(c.GetGameRootDir("unknown"), "");
  EXPECT_EQ(c.GetGameScreenshotDir("unknown"), "");
}

TEST_F(ControllerTest, UninstallOfAFolderTheLauncherDidNotMakeRemovesOnlyWhatTheGamesInstallsWrote) {
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  knownGames({{"mixed", "Mixed.exe"}});
  // The user's folder, with the user's files (some in folders named as the
  // chunk engine's, and a config.ini of the user's own), that the game was
  // put in.
  const std::string folder = gameFolder("Shared");
  const std::string at = "platform/Program Files/Games/Shared/";
  env.writeFile(at + "My Notes.txt", "mine");
  env.writeFile(at + "Data/mine.sav", "save");
  env.writeFile(at + "staging/draft.txt", "draft");
  env.writeFile(at + "chunk/recipe.txt", "recipe");
  env.writeFile(at + "config.ini", "[Display]\nwidth=1024\n");
  env.makeDir(at + "Empty of mine");
  // Named by the game's list in forms Windows reads as a drive or a device.
  env.writeFile(at + "C:/Users/me/Documents/notes.txt", "mine");
  env.writeFile(at + "nul", "mine");
  auto userFiles = nr::test::fileTree(folder);
  // What the game's runs wrote: its package list and the files it names,
  // its archive and part file, the chunk state, its chunks and the files it
  // names (one still staged), the launcher's keys in config.ini.
  const std::string md5(32, 'a'), blob(32, 'b');
  env.writeFile(at + "pkg_manifest",
                R"({"remoteName":"Mixed.exe","md5":")" + md5 + "\"}\n" + R"({"remoteName":"Data/game.pak","md5":")" +
                    md5 + "\"}\n" + R"({"remoteName":"../../outside.txt","md5":")" + md5 + "\"}\n" +
                    R"({"remoteName":"./C:/Users/me/Documents/notes.txt","md5":")" + md5 + "\"}\n" +
                    R"({"remoteName":"nul","md5":")" + md5 + "\"}\n");
  const std::string staged = md5Of("Bin/x64/engine.dll") + ".part";
  for (const std::string& f : {std::string("Mixed.exe"), std::string("Data/game.pak"), std::string("Bin/x64/engine.dll"), "staging/" + staged,
                              std::string("game.7z"), std::string("game.7z_tmp")})
    env.writeFile(at + f, "game");
  env.writeFile(at + "chunk/blobs/" + blob, "chunk");
  env.writeFile(at + "chunk/blobs/" + blob + ".tmp", "chunk");
  env.writeFile(at + "chunk/lattix-state.json",
                json{{"format", "lattix-state"},
                     {"files", {{"Bin/x64/engine.dll", {{"md5", md5Of("game")}}}, {"../../../x", {{"md5", md5Of("game")}}}}}}
                    .dump());
  env.writeFile(at + "chunk/lattix-job.json",
                json{{"format", "lattix-job"}, {"staged", {{"Bin/x64/engine.dll", staged}}}}.dump());
  std::ofstream(folder + "/config.ini", std::ios::app) << "[General]\ngame_version=1.0\nutag=x\n[launcher]\n"
                                                          "download_transaction_no=t\n";
  const std::string outside = env.writeFile("platform/Program Files/outside.txt", "outside");
  DataCenter* dc = game("mixed");
  ASSERT_TRUE(dc->SetInstallPath(q(folder)));
  ASSERT_FALSE(dc->IsInstallFolderCreated());
  DownloadFileModel archive;
  archive.fileName = "game.7z";
  dc->GetInstallPkgModel().SetPkgList({archive});

  EXPECT_EQ(uninstall({{"gameSlug", "mixed"}}), answer("mixed", "fail", "20102-0-0"));
  const std::string ini = nr::test::readFile(folder + "/config.ini");
  EXPECT_EQ(ini.find("game_version"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("[launcher]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[Display]\nwidth=1024"), std::string::npos) << ini;
  userFiles.erase("config.ini");
  auto left = nr::test::fileTree(folder);
  left.erase("config.ini");
  EXPECT_EQ(left, userFiles) << "the user's files, and nothing of the game's";
  EXPECT_TRUE(fs::is_directory(folder + "/Empty of mine"));
  EXPECT_FALSE(fs::exists(folder + "/Bin"));
  EXPECT_FALSE(fs::exists(folder + "/chunk/blobs"));
  EXPECT_EQ(nr::test::readFile(outside), "outside");
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(dc->GetInstallPath(), "") << "the game is gone";

  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[warning]",
                  " mixed kept in '" + folder +
                      "' (7 entries, not the game's): C:, Data/mine.sav, My Notes.txt, "
                      "chunk/recipe.txt, config.ini, nul, staging/draft.txt"),
            1u);
}

// The game's plug-ins put files into its folder: the uninstall removes the
// ones their lists name (a name of the server's list only when the file is
// the one listed) and those the platform's record gives them, and nothing
// else of the user's.
TEST_F(ControllerTest, AnUninstallRemovesThePlugInsListedFilesAndNothingElse) {
  configure();
  knownGames({{"plugged", "Plugged.exe"}});
  const std::string folder = gameFolder("Plugged");
  const std::string at = "platform/Program Files/Games/Plugged/";
  env.writeFile(at + "plug/mine.txt", "the user's");
  env.writeFile(at + "plug/two.dll", "the user's two");
  env.writeFile(at + "Plugged.ini", "the user's settings");
  const auto userFiles = nr::test::fileTree(folder);
  const auto md5 = [](const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString();
  };
  env.writeFile(at + "pkg_manifest", R"({"remoteName":"Plugged.exe","md5":")" + md5("game") + "\"}\n");
  env.writeFile(at + "Plugged.exe", "game");
  env.writeFile(at + "plug/one.dll", "one");
  env.writeFile(at + "plugA_manifest", R"({"remoteName":"plug/three.dll","md5":")" + md5("three") + "\"}\n");
  env.writeFile(at + "plug/three.dll", "three");
  env.writeFile(at + "plug/four.dll", "four");
  env.writeFile(at + ".nr-package/.nr-owner", "made by the platform");
  env.writeFile(at + ".nr-package/installed.json",
                R"({"format":"nr-package-files","owners":{"plugin:plugA":["plug/four.dll"]}})");
  const json validation = json::array({{{"path", "plug/one.dll"}, {"md5", md5("one")}},
                                       {{"path", "plug/two.dll"}, {"md5", md5("two")}}});
  DataCenter* dc = game("plugged");
  ASSERT_TRUE(dc->SetInstallPath(q(folder)));
  dc->UpdatePluginData(QByteArray::fromStdString(
      json::array({{{"plugin_id", "plugA"},
                    {"version", "1.0"},
                    {"plugin_pkg", {{"url", "http://h/plugA.zip"}, {"pkg_manifest", "plugA_manifest"}, {"validation", validation.dump()}}}}})
          .dump()));
  ASSERT_EQ(dc->GetPluginData().pluginMap.size(), 1);

  EXPECT_EQ(uninstall({{"gameSlug", "plugged"}}), answer("plugged", "fail", "20102-0-0"));
  auto left = nr::test::fileTree(folder);
  left.erase("config.ini");
  EXPECT_EQ(left, userFiles) << "the user's files, and nothing of the game's or its plug-ins'";
  EXPECT_FALSE(fs::exists(folder + "/.nr-package"));
}

TEST_F(ControllerTest, AnInstallFolderReplacedByALinkIsNeverFollowed) {
  configure();
  knownGames({{"swapped", "Swapped.exe"}, {"dangling", "Dangling.exe"}});
  // A folder made by the launcher, then a link in its place: nothing
  // behind the link is removed, the records stay.
  const std::string decoy = env.writeFile("decoy/keep.txt", "keep");
  const std::string made = env.makeDir("games/made");
  ASSERT_TRUE(game("swapped")->SetInstallPath(q(made), true));
  fs::remove(made);
  fs::create_directory_symlink(env.path("decoy"), made);
  // One whose link leads nowhere: there is no game left to remove.
  const std::string gone = env.makeDir("games/gone");
  ASSERT_TRUE(game("dangling")->SetInstallPath(q(gone), true));
  fs::remove(gone);
  fs::create_directory_symlink(env.path("nowhere"), gone);

  EXPECT_EQ(uninstall({{"gameSlug", "swapped"}}), answer("swapped", "fail", "20102-0-0"));
  EXPECT_EQ(uninstall({{"gameSlug", "dangling"}}), answer("dangling", "success", "20103-0-0"));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(nr::test::readFile(decoy), "keep");
  EXPECT_TRUE(fs::is_symlink(made));
  EXPECT_TRUE(fs::is_symlink(gone));
  EXPECT_EQ(game("swapped")->GetInstallPath(), q(made));
  EXPECT_EQ(game("dangling")->GetInstallPath(), "");
  EXPECT_EQ(game("dangling")->GetPersistentInstallPath(), "");
}

// A chunk game's uninstall removes what the engine's list of the installed
// builds names with the bytes it lists, the engine's staged files and its
// documents; the user's files that the engine's state alone names, and a
// file of the list that the user changed, stay.
TEST_F(ControllerTest, AChunkGamesUninstallRemovesOnlyTheFilesItsInstalledListNamesWithTheirBytes) {
  configure();
  knownGames({{"chunked", "Chunked.exe"}});
  const std::string folder = gameFolder("Chunked");
  const std::string at = "platform/Program Files/Games/Chunked/";
  env.writeFile(at + "my-notes.txt", "mine");
  env.writeFile(at + "saves/slot1.sav", "save");
  env.writeFile(at + "data/changed.pak", "the user's edit");
  const auto user = nr::test::fileTree(folder);
  for (const char* f : {"Chunked.exe", "data/c.pak"}) env.writeFile(at + f, f);
  const std::string staged = md5Of("data/next.pak") + ".part";
  env.writeFile(at + "staging/" + staged, "next");
  env.writeFile(at + "chunk/lattix-installed.json",
                json{{"format", "lattix-installed"},
                     {"files", {{"Chunked.exe", {{"md5", md5Of("Chunked.exe")}}},
                                {"data/c.pak", {{"md5", md5Of("data/c.pak")}}},
                                {"data/changed.pak", {{"md5", md5Of("as shipped")}}}}}}
                    .dump());
  env.writeFile(at + "chunk/lattix-state.json",
                json{{"format", "lattix-state"},
                     {"files", {{"Chunked.exe", {{"md5", md5Of("Chunked.exe")}}},
                                {"my-notes.txt", {{"md5", md5Of("mine")}}},
                                {"saves/slot1.sav", {{"md5", md5Of("save")}}}}}}
                    .dump());
  env.writeFile(at + "chunk/lattix-job.json",
                json{{"format", "lattix-job"}, {"staged", {{"data/next.pak", staged}, {"x", "my-notes.txt"}}}}.dump());
  DataCenter* dc = game("chunked");
  ASSERT_TRUE(dc->SetInstallPath(q(folder)));

  EXPECT_EQ(uninstall({{"gameSlug", "chunked"}}), answer("chunked", "fail", "20102-0-0"));
  EXPECT_EQ(nr::test::fileTree(folder), user);
}

TEST_F(ControllerTest, OfTwoGamesRecordedInOneFolderAnUninstallRemovesOnlyItsOwn) {
  configure();
  // Records from before a folder belonged to one game.
  const std::string folder = gameFolder("Both");
  const std::string at = "platform/Program Files/Games/Both/";
  storeRecord("chunky", folder, {{"installFolderCreated", true}, {"gameInstallStatus", {{"lattixMode", "chunk"}}}});
  storeRecord("pkgy", folder, {{"gameInstallStatus", {{"lattixMode", "file"}}}});
  knownGames({{"chunky", "Chunky.exe"}, {"pkgy", "Pkgy.exe"}, {"third", "Third.exe"}});
  const std::string md5(32, 'a');
  env.writeFile(at + "pkg_manifest", R"({"remoteName":"Pkgy.exe","md5":")" + md5 + "\"}\n" +
                                         R"({"remoteName":"data/p.pak","md5":")" + md5 + "\"}\n");
  for (const char* f : {"Pkgy.exe", "data/p.pak", "Chunky.exe", "data/c.pak"}) env.writeFile(at + f, f);
  env.writeFile(at + "chunk/lattix-state.json",
                json{{"format", "lattix-state"},
                     {"files", {{"Chunky.exe", {{"md5", md5Of("Chunky.exe")}}}, {"data/c.pak", {{"md5", md5Of("data/c.pak")}}}}}}
                    .dump());
  const auto pkgyFiles = [&] {
    auto tree = nr::test::fileTree(folder);
    for (const char* f : {"Chunky.exe", "data/c.pak", "chunk/lattix-state.json"}) tree.erase(f);
    return tree;
  }();
  // No third game may join them.
  EXPECT_FALSE(game("third")->SetInstallPath(q(folder)));
  EXPECT_FALSE(game("third")->SetInstallPath(q(folder + "/data")));

  EXPECT_EQ(uninstall({{"gameSlug", "chunky"}}), answer("chunky", "fail", "20102-0-0"));
  EXPECT_EQ(nr::test::fileTree(folder), pkgyFiles);
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(game("chunky")->GetInstallPath(), "");
  EXPECT_EQ(game("pkgy")->GetInstallPath(), q(folder)) << "still installed there";
  // The other one, alone in it now, leaves nothing.
  EXPECT_EQ(uninstall({{"gameSlug", "pkgy"}}), answer("pkgy", "success", "0-0-0"));
  EXPECT_TRUE(nr::test::fileTree(folder).empty());
}

TEST_F(ControllerTest, ALinkedFolderIsTheUsersAndARefusedOneChangesNothing) {
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  knownGames({{"lnk", "Lnk.exe"}, {"other", "Other.exe"}});
  // The game started into a folder the launcher made.
  const std::string made = env.makeDir("games/lnk");
  ASSERT_TRUE(game("lnk")->SetInstallPath(q(made), true));
  ASSERT_TRUE(game("other")->SetInstallPath(q(env.makeDir("games/other"))));
  const std::string project = env.makeDir("Documents/project");
  env.writeFile("Documents/project/notes.txt", "notes");
  const auto link = [](const std::string& path) {
    LauncherController::instance().UpdateLinkGameInfo(
        json::array({{{"gameSlug", "lnk"}, {"installPath", path}}}).dump());
  };
  // Refused: the record stays as it was.
  for (const std::string& path : {project + std::string("\0/x", 3), env.path("games/other"), std::string("rel")}) {
    link(path);
    EXPECT_EQ(game("lnk")->GetPersistentInstallPath(), q(made));
    EXPECT_TRUE(game("lnk")->IsInstallFolderCreated());
  }
  link(project);
  EXPECT_EQ(game("lnk")->GetPersistentInstallPath(), q(project));
  EXPECT_FALSE(game("lnk")->IsInstallFolderCreated()) << "the launcher did not make it";

  EXPECT_EQ(uninstall({{"gameSlug", "lnk"}}), answer("lnk", "fail", "20102-0-0"));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(nr::test::readFile(project + "/notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(project + "/config.ini")) << "the launcher's keys only";
  EXPECT_EQ(game("lnk")->GetPersistentInstallPath(), "");
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[warning]", "[lnk] linked game refused, install path: "), 3u);
}

TEST_F(ControllerTest, TheUninstallResetRemovesOnlyAShortcutTheLauncherMadeForTheGame) {
  configure();
  knownGames({{"s1", "S1.exe"}, {"s2", "S2.exe"}, {"s3", "S3.exe"}});
  const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  fs::create_directories(desktop);
  const std::string mine = env.writeFile("desktop-files/Notes.lnk", "my own notes");
  fs::copy_file(mine, desktop + "/Notes.lnk");
  writeLauncherShortcut(desktop + "/Other.lnk", "another-game");
  writeLauncherShortcut(desktop + "/Mine.lnk", "s3");
  const struct {
    const char* slug;
    const char* name;
  } cases[] = {{"s1", "Notes"}, {"s2", "Other"}, {"s3", "Mine"}};
  for (const auto& c : cases) {
    game(c.slug)->SetInstallPath(q(env.path(std::string("games/gone-") + c.slug)));
    game(c.slug)->SetCreateShortcut(true, c.name);
    EXPECT_EQ(uninstall({{"gameSlug", c.slug}}), answer(c.slug, "success", "20103-0-0"));
  }
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(nr::test::readFile(desktop + "/Notes.lnk"), "my own notes");
  EXPECT_TRUE(fs::exists(desktop + "/Other.lnk"));
  EXPECT_FALSE(fs::exists(desktop + "/Mine.lnk"));
}

// The user's own "Outer Game.lnk" (to a program of theirs) stays when the
// game of that name is installed with a shortcut and when it is
// uninstalled; every shortcut the host had the launcher make for the game
// goes with it, unless the user has pointed it elsewhere since.
TEST_F(ControllerTest, TheUsersShortcutOfTheGamesNameStaysAndEveryShortcutTheLauncherMadeGoes) {
  configure();
  knownGames({{"og", "Outer.exe"}});
  const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
  fs::create_directories(desktop);
  nr::platform::ShellLink theirs;
  theirs.target = env.path("home/bin/outer-tool");
  int error = 0;
  ASSERT_TRUE(nr::platform::writeShellLink(desktop + "/Outer Game.lnk", theirs, error));
  const std::string users = nr::test::readFile(desktop + "/Outer Game.lnk");
  const std::string folder = env.makeDir("games/og");
  env.writeFile("games/og/Outer.exe", "game");
  ASSERT_TRUE(game("og")->SetInstallPath(q(folder), true));
  nr::test::LogLines log(env.makeDir("logs"));

  // The host's, under other names.
  for (const char* name : {"Outer One", "Outer Two", "Outer Three"})
    controller().CreateDesktopShortcut(json({{"gameSlug", "og"}, {"name", name}}).dump().c_str());
  for (const char* name : {"Outer One", "Outer Two", "Outer Three"})
    ASSERT_TRUE(fs::exists(desktop + "/" + name + ".lnk")) << name;
  // The install's shortcut of the game's name, as the install controller
  // asks for it at the end of the job.
  game("og")->SetCreateShortcut(true, "Outer Game");
  game("og")->CreateDesktopShortcut("Outer Game");
  EXPECT_EQ(nr::test::readFile(desktop + "/Outer Game.lnk"), users);
  nr::platform::ShellLink repointed;
  repointed.target = env.path("home/bin/other-tool");
  ASSERT_TRUE(nr::platform::writeShellLink(desktop + "/Outer Two.lnk", repointed, error));

  EXPECT_EQ(uninstall({{"gameSlug", "og"}}), answer("og", "success", "0-0-0"));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(nr::test::readFile(desktop + "/Outer Game.lnk"), users);
  EXPECT_FALSE(fs::exists(desktop + "/Outer One.lnk"));
  EXPECT_TRUE(fs::exists(desktop + "/Outer Two.lnk")) << "the user's now";
  EXPECT_FALSE(fs::exists(desktop + "/Outer Three.lnk"));
  EXPECT_TRUE(game("og")->GetGameInstallRecord().madeShortcuts.empty());
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "[error]", "' is there and is no shortcut to this target: kept"), 1u);
  EXPECT_EQ(count(lines, "[warning]", "Outer Game.lnk' is no shortcut of the launcher for the game, kept"), 1u);
  EXPECT_EQ(count(lines, "[warning]", "Outer Two.lnk' is no shortcut of the launcher for the game, kept"), 1u);
}

// A user's own files beside the game in the folder they chose: links named
// like the game's files and folders (into their documents and pictures),
// their own "staging", "chunk" and "photos" folders, and lists of the
// game's that name a folder, a link, and files through a link.
struct Decoys {
  std::string folder;
  std::map<std::string, std::string> user, own;

  Decoys(nr::test::TempEnv& env, const std::string& at) : folder(env.path(at)) {
    env.writeFile("user/Documents/thesis/chapter1.txt", "my thesis");
    env.writeFile("user/Pictures/photo.png", "a photo");
    fs::create_directories(folder);
    fs::create_directory_symlink(env.path("user/Documents/thesis"), folder + "/saves");
    fs::create_directory_symlink(env.path("user/Pictures"), folder + "/Screenshots");
    fs::create_symlink(env.path("user/Pictures/photo.png"), folder + "/Decoy.exe");
    env.writeFile(at + "/photos/pic.jpg", "pic");
    env.writeFile(at + "/staging/plan.txt", "plan");
    env.writeFile(at + "/chunk/recipe.txt", "recipe");
    user = nr::test::fileTree(env.path("user"));
    own = tree();
    // The game's: its files, a package list and the chunk state naming
    // them, and the user's entries besides.
    const std::string md5(32, 'a');
    std::string list;
    for (const char* name : {"Game.exe", "data/a.pak", "photos", "saves/chapter1.txt", "Screenshots", "Decoy.exe",
                             "staging", "Screenshots/photo.png"})
      list += json{{"remoteName", name}, {"md5", md5}}.dump() + "\n";
    env.writeFile(at + "/pkg_manifest", list);
    env.writeFile(at + "/chunk/lattix-state.json",
                  json{{"format", "lattix-state"},
                       {"files", {{"data/a.pak", {{"md5", md5Of("pak")}}},
                                  {"saves/chapter1.txt", {{"md5", md5Of("my thesis")}}},
                                  {"photos", {{"md5", md5Of("pic")}}}, {"chunk", {{"md5", md5Of("recipe")}}}}}}
                      .dump());
    env.writeFile(at + "/Game.exe", "game");
    env.writeFile(at + "/data/a.pak", "pak");
  }
  // The folder's files, links not followed.
  std::map<std::string, std::string> tree() const {
    return nr::test::fileTree(folder, {"saves", "Screenshots", "Decoy.exe"});
  }
  void expectIntact(nr::test::TempEnv& env) const {
    EXPECT_EQ(nr::test::fileTree(env.path("user")), user);
    const auto now = tree();
    for (const auto& [name, content] : own) {
      const auto it = now.find(name);
      EXPECT_TRUE(it != now.end() && it->second == content) << name;
    }
    for (const char* link : {"saves", "Screenshots", "Decoy.exe"})
      EXPECT_TRUE(fs::is_symlink(folder + "/" + link)) << link;
  }
};

TEST_F(ControllerTest, AnUninstallRemovesTheGamesFilesAndNothingOfTheUsers) {
  configure();
  knownGames({{"decoyed", "Game.exe"}});
  const Decoys decoys(env, "Documents/MyGames/Decoyed");
  DataCenter* dc = game("decoyed");
  ASSERT_TRUE(dc->SetInstallPath(q(decoys.folder)));

  EXPECT_EQ(uninstall({{"gameSlug", "decoyed"}}), answer("decoyed", "fail", "20102-0-0"));
  decoys.expectIntact(env);
  EXPECT_FALSE(fs::exists(decoys.folder + "/Game.exe"));
  EXPECT_FALSE(fs::exists(decoys.folder + "/data"));
  EXPECT_FALSE(fs::exists(decoys.folder + "/pkg_manifest"));
  EXPECT_FALSE(fs::exists(decoys.folder + "/chunk/lattix-state.json"));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(dc->GetInstallPath(), "");

  // A folder the launcher made goes whole, but for the user's links in it.
  knownGames({{"decoyed", "Game.exe"}, {"made", "Game.exe"}});
  const std::string made = env.makeDir("games/made");
  ASSERT_TRUE(game("made")->SetInstallPath(q(made), true));
  env.writeFile("games/made/Game.exe", "game");
  env.writeFile("games/made/data/a.pak", "pak");
  fs::create_directory_symlink(env.path("user/Pictures"), made + "/data/Screenshots");
  EXPECT_EQ(uninstall({{"gameSlug", "made"}}), answer("made", "fail", "20102-0-0"));
  EXPECT_TRUE(fs::is_symlink(made + "/data/Screenshots"));
  EXPECT_EQ(nr::test::fileTree(env.path("user")), decoys.user);
  EXPECT_FALSE(fs::exists(made + "/Game.exe"));
  EXPECT_FALSE(fs::exists(made + "/data/a.pak"));
  runPostedTasks();
  runPostedTasks();
  EXPECT_EQ(game("made")->GetInstallPath(), "") << "the game's files are gone";
}

// What kills left in the user's folder never makes the uninstall keep the
// game's files: a package switch cut off after its moves is ended (the file
// it brought is then the game's, and goes) and the temporary of a killed
// write of config.ini goes.
TEST_F(ControllerTest, AnUninstallEndsACutOffSwitchAndRemovesWhatKilledWritesLeft) {
  configure();
  knownGames({{"cut", "Game.exe"}});
  const std::string folder = gameFolder("Cut");
  const std::string at = "platform/Program Files/Games/Cut/";
  env.writeFile(at + "Game.exe", "game of 1.0.0");
  env.writeFile(at + "config.ini", "[General]\ngame_version=1.0.0\n");
  {
    OwnFolder::Failure failure;
    const std::shared_ptr<OwnFolder> job = OwnFolder::Take(q(folder), false, std::nullopt, &failure);
    ASSERT_TRUE(job);
    ASSERT_EQ(PackageFolder::WriteOwned(job->Own(), {{"game", {"Game.exe"}}}), 0);
  }
  ASSERT_TRUE(launch_test::CutOffSwitch(folder, "data/dlc.pak", "dlc of 2.0.0", "moved", false));
  // Written by a process that is gone (a pid no process has).
  env.writeFile(at + ".config.ini.nrtmp.999999999.0", "[General]\ngame_ver");
  DataCenter* dc = game("cut");
  ASSERT_TRUE(dc->SetInstallPath(q(folder)));
  ASSERT_FALSE(dc->IsInstallFolderCreated());

  EXPECT_EQ(uninstall({{"gameSlug", "cut"}}), answer("cut", "success", "0-0-0"));
  EXPECT_EQ(nr::test::fileTree(folder), (std::map<std::string, std::string>{})) << "nothing of the game's stays";
}

// A job of another process (here: another hold on the folder, which a lock
// of this process excludes as well) may work in the platform's own folder:
// the uninstall is then refused and leaves every byte; once the job is done
// it removes the game's files and the own folder, as before. Both for a
// folder the launcher made and for the user's.
TEST_F(ControllerTest, AnUninstallWhileAJobHoldsTheFolderIsRefusedAndTouchesNothing) {
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  knownGames({{"made", "Game.exe"}, {"placed", "Game.exe"}});
  for (const PlacedGame c : kPlacedGames) {
    SCOPED_TRACE(c.slug);
    const std::string at = placeGame(env, c);
    const std::string folder = env.path(at);
    env.writeFile(at + "/Game.exe", "game");
    env.writeFile(at + "/data/a.pak", "pak");
    OwnFolder::Failure failure;
    std::shared_ptr<OwnFolder> job = OwnFolder::Take(q(folder), false, std::nullopt, &failure);
    ASSERT_TRUE(job) << failure.text.toStdString();
    ASSERT_EQ(PackageFolder::WriteOwned(job->Own(), {{"game", {"Game.exe", "data/a.pak"}}}), 0);
    ASSERT_EQ(job->PrepareDownloads(), 0);
    ASSERT_EQ(job->Own().writeFile("downloads/game.7z_tmp", "part"), 0);
    const auto before = nr::test::fileTree(folder);
    ASSERT_TRUE(before.count(".nr-package/jobs.lock"));

    EXPECT_EQ(uninstall({{"gameSlug", c.slug}}), answer(c.slug, "fail", "20106-0-0"));
    EXPECT_EQ(nr::test::fileTree(folder), before);
    EXPECT_TRUE(fs::is_directory(folder + "/.nr-package/downloads"));
    runPostedTasks();
    EXPECT_EQ(game(c.slug)->GetInstallPath(), q(folder)) << "still installed";

    job->Release();
    ExpectUninstalledButTheUsersNotes(c.slug, c.made, folder);
  }
  const auto lines = log.close();
  for (const char* slug : {"made", "placed"})
    EXPECT_EQ(count(lines, std::string(" [") + slug + "] a job of the game runs, uninstall refused"), 1u) << slug;
}

// A job of another process works in the folder: an install stopped inside
// its switch, two of its files moved in. The uninstall is refused and
// changes nothing. Once that process is killed (SIGKILL: the kernel lets
// its lock go) the uninstall removes the game's files, what the killed job
// moved in and left, and the platform's own folder; of a folder the user
// chose, only the user's file stays.
TEST_F(ControllerTest, AnUninstallIsRefusedWhileAJobOfAnotherProcessWorksAndRemovesAllOnceItIsKilled) {
  configure();
  knownGames({{"made", "Game.exe"}, {"placed", "Game.exe"}});
  nr::test::HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.serveFolder("/cdn/", env.makeDir("cdn"));
  pkgtest::WriteTree(env, "v1", {{"Game.exe", "game"}, {"data/a.pak", "pak"}, {"data/b.pak", "b"}, {"data/c.pak", "c"}});
  const json pkg = pkgtest::PackFolder(env, "v1", env.path("cdn/game_1.0.0.7z"), server.baseUrl() + "/cdn/game_1.0.0.7z");
  const json model = {{"main", {{"major", {{"version", "1.0.0"}, {"game_pkgs", {pkg}}}}}}};
  for (const PlacedGame c : kPlacedGames) {
    SCOPED_TRACE(c.slug);
    const std::string at = placeGame(env, c);
    const std::string folder = env.path(at);
    nr::test::StoppedHelper job;
    const json install = {{"kv", env.makeDir(std::string("kv-") + c.slug)}, {"slug", c.slug}, {"game", folder},
                          {"model", model}, {"type", "install"}};
    ASSERT_TRUE(job.start("package_job_helper", "NR_JOB_STOP_AT", install,
                          env.path(std::string("job-") + c.slug + ".json"), "move:3"));
    const auto before = nr::test::fileTree(folder);
    ASSERT_TRUE(before.count(".nr-package/switch.json"));

    EXPECT_EQ(uninstall({{"gameSlug", c.slug}}), answer(c.slug, "fail", "20106-0-0"));
    EXPECT_EQ(nr::test::fileTree(folder), before);
    runPostedTasks();
    EXPECT_EQ(game(c.slug)->GetInstallPath(), q(folder)) << "still installed";

    job.kill();
    EXPECT_TRUE(job.killed());
    ExpectUninstalledButTheUsersNotes(c.slug, c.made, folder);
  }
}

// An uninstall killed (SIGKILL) at each step of its removal leaves what the
// next uninstall finds: that one removes everything of the game, and of a
// folder the user chose only the user's file stays. The steps: a listed
// file, a file only the platform's record names, the list, the record, the
// lock, the mark; of a folder the launcher made, the removal of the folder
// itself. Wherever it stops, the game's version is out of its config.ini
// already (the game counts as installed no more), and the own folder is the
// platform's while anything is left in it.
TEST_F(ControllerTest, AnUninstallKilledAtEachStepLeavesNothingOfTheGamePastTheNextOne) {
  configure();
  knownGames({{"killed", "Game.exe"}});
  struct Case {
    const char* step;
    bool made;
  };
  const Case cases[] = {{"Game.exe", false},
                        {"Bin/engine.dll", false},
                        {"pkg_manifest", false},
                        {".nr-package/installed.json", false},
                        {".nr-package/jobs.lock", false},
                        {".nr-package/.nr-owner", false},
                        {"tree", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string at = (c.made ? "games/killed" : "platform/Program Files/Games/killed") + std::to_string(n++);
    const std::string folder = env.makeDir(at);
    if (!c.made) env.writeFile(at + "/My Notes.txt", "mine");
    std::string list;
    for (const char* name : {"Game.exe", "data/a.pak", "data/b.pak"}) {
      env.writeFile(at + "/" + name, name);
      list += json{{"remoteName", name}, {"md5", pkgtest::Md5(name)}}.dump() + "\n";
    }
    env.writeFile(at + "/pkg_manifest", list);
    env.writeFile(at + "/Bin/engine.dll", "engine");
    env.writeFile(at + "/config.ini", "[General]\ngame_version=1.0.0\nchannel=1\n");
    {
      OwnFolder::Failure failure;
      std::shared_ptr<OwnFolder> job = OwnFolder::Take(q(folder), false, std::nullopt, &failure);
      ASSERT_TRUE(job) << failure.text.toStdString();
      ASSERT_EQ(PackageFolder::WriteOwned(job->Own(), {{"game", {"Bin/engine.dll"}}}), 0);
      ASSERT_EQ(job->PrepareDownloads(), 0);
      job->Release();
    }
    DataCenter* dc = game("killed");
    ASSERT_TRUE(dc->SetInstallPath(q(folder), c.made));
    nr::test::StoppedHelper killed;
    const json request = {{"conf", env.path("conf/app.conf.dat")}, {"kv", env.makeDir("kv-killed" + std::to_string(n))},
                          {"slug", "killed"}, {"exe", "Game.exe"}, {"folder", folder}, {"made", c.made}};
    ASSERT_TRUE(killed.start("uninstall_helper", "NR_UNINSTALL_STOP_AT", request, env.path("uninstall.json"), c.step));
    killed.kill();
    EXPECT_TRUE(killed.killed());
    EXPECT_EQ(nr::test::readFile(folder + "/config.ini").find("game_version"), std::string::npos);
    if (std::string(c.step) == ".nr-package/.nr-owner") {
      std::set<std::string> own;
      for (const auto& e : fs::directory_iterator(folder + "/.nr-package")) own.insert(e.path().filename().string());
      EXPECT_EQ(own, std::set<std::string>{".nr-owner"}) << "the mark goes last";
    }

    EXPECT_EQ(uninstall({{"gameSlug", "killed"}}),
              c.made ? answer("killed", "success", "0-0-0") : answer("killed", "fail", "20102-0-0"));
    if (c.made) {
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(nr::test::fileTree(folder), (std::map<std::string, std::string>{{"My Notes.txt", "mine"}}));
      EXPECT_FALSE(fs::exists(folder + "/.nr-package"));
      EXPECT_FALSE(fs::exists(folder + "/data"));
    }
    runPostedTasks();
    runPostedTasks();
    EXPECT_EQ(dc->GetInstallPath(), "");
  }
}

// Only a folder the launcher made, and still the one it made, is removed
// whole; a flag edited in the record, an identity copied into it or a
// folder made again in its place prove nothing.
TEST_F(ControllerTest, AnEditedRecordNeverMakesTheUsersFolderTheLaunchers) {
  configure();
  const Decoys flagged(env, "Documents/Flagged");
  const Decoys forged(env, "Documents/Forged");
  storeRecord("flagged", flagged.folder, {{"installFolderCreated", true}});
  storeRecord("forged", forged.folder,
              {{"installFolderCreated", true}, {"installFolderIdentity", {{"device", "1"}, {"inode", "2"}}}});
  knownGames({{"flagged", "Game.exe"}, {"forged", "Game.exe"}, {"remade", "Game.exe"}});
  EXPECT_TRUE(game("flagged")->IsInstallFolderCreated()) << "the flag is read as stored";
  EXPECT_FALSE(game("flagged")->IsInstallFolderOurs());
  EXPECT_FALSE(game("forged")->IsInstallFolderOurs());
  for (const char* slug : {"flagged", "forged"})
    EXPECT_EQ(uninstall({{"gameSlug", slug}}), answer(slug, "fail", "20102-0-0")) << slug;
  flagged.expectIntact(env);
  forged.expectIntact(env);

  // Made by the launcher, then removed and made again by the user.
  const std::string made = env.makeDir("Documents/Remade");
  ASSERT_TRUE(game("remade")->SetInstallPath(q(made), true));
  EXPECT_TRUE(game("remade")->IsInstallFolderOurs());
  const Nerith::Launcher::GameFolderIdentity before = game("remade")->GetGameInstallRecord().installFolderIdentity;
  fs::remove(made);
  const Decoys remade(env, "Documents/Remade");
  if (Nerith::Launcher::GameFiles::FolderIdentity(q(made)).inode == before.inode && before.born.empty())
    GTEST_SKIP() << "this file system gave the folder its inode back and tells no birth time";
  EXPECT_FALSE(game("remade")->IsInstallFolderOurs());
  EXPECT_EQ(uninstall({{"gameSlug", "remade"}}), answer("remade", "fail", "20102-0-0"));
  remade.expectIntact(env);
}

}  // namespace

namespace {

TEST_F(ControllerTest, ARecordFromBeforeTheFolderFlagKnowsTheLaunchersOwnGamesFolder) {
  configure();
  SetLauncherRootForTest(q(env.makeDir("apps/Nerith")));
  const std::string old = env.path("apps/Nerith/games/old");
  fs::create_directories(old + "/saves");
  std::ofstream(old + "/Game.exe") << "g";
  std::ofstream(old + "/saves/s.dat") << "s";
  const std::string mine = env.writeFile("mine/Game/notes.txt", "notes");
  const std::string mineFolder = fs::path(mine).parent_path().string();
  storeRecord("old", old);
  storeRecord("mine", mineFolder);
  knownGames({{"old", "Old.exe"}, {"mine", "Mine.exe"}});
  EXPECT_TRUE(game("old")->IsInstallFolderCreated());
  EXPECT_FALSE(game("mine")->IsInstallFolderCreated());
  EXPECT_EQ(uninstall({{"gameSlug", "old"}}), answer("old", "success", "0-0-0"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(uninstall({{"gameSlug", "mine"}}), answer("mine", "fail", "20102-0-0"));
  EXPECT_EQ(nr::test::readFile(mine), "notes");
}

}  // namespace
