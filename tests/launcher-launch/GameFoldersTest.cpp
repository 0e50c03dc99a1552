// The folders an uninstall may never remove, the removal of a game's tree
// and the game processes that run from below a folder. Every folder is in
// the test's own temporary machine; the real ones are only asked about.
#include "Files/GameFolders.h"
#include "GameProcess.h"
#include "nrtest/QtText.h"

#include "Base/FilesystemManager.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace Nerith::Launcher;
using nr::test::TempEnvTest;

using nrtest::q;

class GameFoldersTest : public TempEnvTest {
 protected:
  void TearDown() override { GameFolders::SetLauncherRootForTest(QString()); }
};

TEST_F(GameFoldersTest, RefusesRootsHomeKnownFoldersAndTheLauncherRoot) {
  env.makeDir("vol/game");
  env.writeFile("platform/system/volumes", env.path("vol") + "\t1000\t500\n");
  GameFolders::SetLauncherRootForTest(q(env.makeDir("apps/Nerith/root")));
  fs::create_directory_symlink(env.home(), env.path("home-link"));
  env.makeDir("home/.config/autostart");
  struct Case {
    std::string folder;
    bool refused;
  };
  const Case cases[] = {
      {"", true},
      {"games/x", true},
      {"/", true},
      {"/.", true},
      {env.path("vol"), true},  // a drive of its own
      {env.path("vol/game"), false},
      {env.home(), true},
      {env.home() + "/", true},
      {env.dir(), true},  // above the home folder
      {env.home() + "/Games/..", true},
      {env.path("home-link"), true},
      {env.home() + "/.local/share", true},  // roaming application data
      {env.home() + "/.local", true},        // above it
      {env.home() + "/.config/autostart", true},
      {env.path("tmp"), true},
      {env.platformRoot(), true},
      {env.platformRoot() + "/Program Files", true},
      {env.platformRoot() + "/Program Files/Nerith Games/Game", false},
      {env.home() + "/Games/x", false},
      {env.path("apps/Nerith/root"), true},
      {env.path("apps"), true},
      {env.path("apps/Nerith/root/games/x"), false},
      {env.path("missing/game"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!GameFolders::RemovalRefusal(q(c.folder)).empty(), c.refused) << c.folder;

  // The real launcher root and the folder above it, only asked about.
  GameFolders::SetLauncherRootForTest(QString());
  const fs::path root = Nerith::Base::FilesystemManager::appRootFolderPath();
  EXPECT_NE(GameFolders::RemovalRefusal(q(root.string())), "");
  EXPECT_NE(GameFolders::RemovalRefusal(q(root.parent_path().string())), "");
}

TEST_F(GameFoldersTest, RemovesTheTreeWithoutFollowingOrRemovingLinks) {
  const std::string game = env.makeDir("games/Game");
  env.writeFile("games/Game/Data/a/1.bin", "1");
  env.writeFile("games/Game/Data/b/2.bin", "2");
  env.writeFile("games/Game/.hidden", "h");
  const std::string outside = env.writeFile("keep/file.txt", "keep");
  // A folder its owner may not write to and a file without any permission.
  env.writeFile("games/Game/ReadOnly/r.bin", "r");
  fs::permissions(game + "/ReadOnly/r.bin", fs::perms::none);
  fs::permissions(game + "/ReadOnly", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(GameFolders::RemoveTree(q(game)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
  EXPECT_TRUE(GameFolders::RemoveTree(q(game)));  // gone already

  // The user's links stay, with the folders that hold them; what they lead
  // to is never touched.
  env.writeFile("games/Game/Data/a/1.bin", "1");
  fs::create_directory_symlink(env.path("keep"), game + "/Data/linked-folder");
  fs::create_symlink(outside, game + "/linked-file");
  QStringList left;
  EXPECT_FALSE(GameFolders::RemoveTree(q(game), &left));
  left.sort();
  EXPECT_EQ(left, QStringList({"Data/linked-folder", "linked-file"}));
  EXPECT_FALSE(fs::exists(game + "/Data/a"));
  EXPECT_TRUE(fs::is_symlink(game + "/Data/linked-folder"));
  EXPECT_TRUE(fs::is_symlink(game + "/linked-file"));
  EXPECT_EQ(nr::test::readFile(outside), "keep");

  // A link in the folder's place is not the folder: it stays.
  fs::create_directory_symlink(env.path("keep"), env.path("games/Linked"));
  EXPECT_FALSE(GameFolders::RemoveTree(q(env.path("games/Linked"))));
  EXPECT_TRUE(fs::is_symlink(env.path("games/Linked")));
  EXPECT_EQ(nr::test::readFile(outside), "keep");
}

TEST_F(GameFoldersTest, StrictlyBelowAndGameProcesses) {
  // Below the platform root, where taskkill may end the copies.
  const std::string install = env.makeDir("platform/games/Game");
  EXPECT_TRUE(GameFolders::IsStrictlyBelow(q(install + "/cache"), q(install)));
  EXPECT_TRUE(GameFolders::IsStrictlyBelow(q(install + "/a/b/"), q(install + "/")));
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q(install), q(install)));
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q(install + "/."), q(install)));
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q(install + "/../Game2"), q(install)));
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q(install + "2/cache"), q(install)));
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q("cache"), q(install)));
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q(install + "/x"), QString()));
  fs::create_directory_symlink(env.makeDir("elsewhere"), install + "/out");
  EXPECT_FALSE(GameFolders::IsStrictlyBelow(q(install + "/out/cache"), q(install)));

  // One copy in a sub-folder of the game, one beside the game's folder.
  const std::string name = launch_test::uniqueImageName("BelowProbe");
  auto inside = launch_test::startGame(launch_test::installGame(install + "/bin/x64", name));
  auto beside = launch_test::startGame(launch_test::installGame(env.path("platform/games/Game2"), name));
  EXPECT_EQ(GameFolders::GameProcesses(q(name), q(install)), QList<int>{int(inside->processId())});
  EXPECT_EQ(GameFolders::GameProcesses(q("bin/x64/" + name), q(install)), QList<int>{int(inside->processId())});
  EXPECT_EQ(GameFolders::GameProcesses(q(name), q(install + "/bin/x64")), QList<int>{int(inside->processId())});
  EXPECT_TRUE(GameFolders::GameProcesses(q(name), QString()).isEmpty());
  EXPECT_TRUE(GameFolders::GameProcesses(QString(), q(install)).isEmpty());
  EXPECT_TRUE(launch_test::endGames(q(name)));
}

// Which processes are the game's: a table over one process list.
TEST_F(GameFoldersTest, TheGameIsItsExecutableBelowItsFolder) {
  const std::string install = fs::canonical(env.makeDir("games/My Game")).string();
  const QList<ProcessOperator::Process> list{
      {10, q(install + "/Game.exe")},           {11, q(install + "/bin/Game.exe")},
      {12, q(install + "/bin/x64/game.EXE")},   {13, q(install + "2/Game.exe")},
      {14, q(fs::path(install).parent_path().string() + "/Game.exe")},
      {15, q(install + "/Tools/Helper.exe")},   {16, q(install)},
  };
  const struct {
    const char* exe;
    QList<int> ids;
  } cases[] = {
      {"Game.exe", {10, 11, 12}},   // a bare name, at any depth, case ignored
      {"bin/Game.exe", {11}},       // a path below the folder: that path only
      {"./bin//Game.exe", {11}},
      {"BIN/x64/Game.exe", {12}},
      {"x64/Game.exe", {}},
      {"../Game.exe", {}},          // never outside the folder
      {"../My Game2/Game.exe", {}},
      {"Helper.exe", {15}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GameFolders::GameProcesses(q(c.exe), q(install), list), c.ids) << c.exe;
  EXPECT_EQ(GameFolders::GameProcesses(q(install + "/Game.exe"), q(install), list), QList<int>{}) << "absolute";
  // The folder as written may pass through a link: it is compared resolved.
  fs::create_directory_symlink(install, env.path("games/linked"));
  EXPECT_EQ(GameFolders::GameProcesses(q("bin/Game.exe"), q(env.path("games/linked")), list), QList<int>{11});
}

}  // namespace
