// The game's config.ini accessor.
#include <gtest/gtest.h>

#include <filesystem>

#include "Files/GameConfigIni.h"
#include "nrtest/TempEnv.h"

namespace {

// Runs GameConfigIni on real files in a temporary folder. SetDir binds the accessor to a game
// folder, and the getters and setters then work on the config.ini in it. The tests change that
// file behind the accessor's back, or put links in its way, and compare the bytes on disk with
// what the accessor reports.
class GameConfigIniTest : public nr::test::TempEnvTest {};

TEST_F(GameConfigIniTest, UnboundReadsEmptyAndWritesNothing) {
  GameConfigIni ini;
  ini.SetDir("");
  EXPECT_FALSE(ini.IsOpen());
  EXPECT_TRUE(ini.GetGameVersion().isEmpty());
  // Without a folder the write is dropped quietly, and the next read is still empty.
  ini.SetGameVersion("1.0");
  EXPECT_TRUE(ini.GetGameVersion().isEmpty());
}

TEST_F(GameConfigIniTest, EveryReadGoesToDiskAndEveryWriteIsImmediate) {
  const QString dir = QString::fromStdString(env.makeDir("game"));
  GameConfigIni ini;
  ini.SetDir(dir);
  EXPECT_TRUE(ini.IsOpen());
  ini.SetGameVersion("1.2.0");
  ini.SetPluginVersion("sdk", "3.1");
  ini.SetCps("c1");
  ini.SetChannel("ch");
  ini.SetSubChannel("sub");
  const std::string text = nr::test::readFile(env.path("game/config.ini"));
  EXPECT_NE(text.find("game_version=1.2.0"), std::string::npos) << text;
  // The plugin's name becomes part of the key, between "plugin_" and "_version".
  EXPECT_NE(text.find("plugin_sdk_version"), std::string::npos) << text;
  EXPECT_EQ(ini.GetPluginVersion("sdk"), QString("3.1"));

  // Replaces the whole file while ini stays bound. The new text has no channel, so the "ch"
  // written above must be gone and not come back from memory.
  env.writeFile("game/config.ini", "[General]\ngame_version=2.0.0\ncps=c2\n[launcher]\ndownload_transaction_no=T-1\n");
  EXPECT_EQ(ini.GetGameVersion(), QString("2.0.0")) << "a change by another program is seen";
  EXPECT_EQ(ini.GetCps(), QString("c2"));
  EXPECT_TRUE(ini.GetChannel().isEmpty());
  EXPECT_EQ(ini.GetDownloadTransactionNo(), QString("T-1"));
  EXPECT_EQ(ini.GetValue("launcher", "proxy"), QString());
}

// A config.ini of the user's linked into the game folder, or the file
// reached through a link on the way, is neither read nor written.
TEST_F(GameConfigIniTest, AConfigIniLinkIsTheUsersAndStaysAsItIs) {
  const std::string mine = env.writeFile("user/settings.ini", "[General]\ngame_version=mine\n");
  const QString dir = QString::fromStdString(env.makeDir("game"));
  std::filesystem::create_symlink(mine, env.path("game/config.ini"));
  GameConfigIni ini;
  ini.SetDir(dir);
  EXPECT_TRUE(ini.GetGameVersion().isEmpty());
  EXPECT_FALSE(ini.SetGameVersion("1.0"));
  EXPECT_EQ(nr::test::readFile(mine), "[General]\ngame_version=mine\n");
  // A write that swaps in a new file would leave the user's file intact yet destroy the link, so
  // the link is checked as well.
  EXPECT_TRUE(std::filesystem::is_symlink(env.path("game/config.ini")));

  // Its folder given as a link: the last part of the folder is a link too.
  std::filesystem::create_directory_symlink(env.path("user"), env.path("linked"));
  // A regular file this time, so the linked folder is the one thing left that can make the write
  // fail.
  std::filesystem::copy_file(mine, env.path("user/config.ini"));
  GameConfigIni through;
  through.SetDir(QString::fromStdString(env.path("linked")));
  EXPECT_FALSE(through.SetGameVersion("1.0"));
  EXPECT_EQ(nr::test::readFile(env.path("user/config.ini")), "[General]\ngame_version=mine\n");
}

TEST_F(GameConfigIniTest, SetDirRebindsOnlyToAnotherFolder) {
  const QString a = QString::fromStdString(env.makeDir("a"));
  const QString b = QString::fromStdString(env.makeDir("b"));
  env.writeFile("a/config.ini", "[General]\ngame_version=1\n");
  env.writeFile("b/config.ini", "[General]\ngame_version=2\n");
  GameConfigIni ini;
  ini.SetDir(a);
  ini.SetDir(a);
  EXPECT_EQ(ini.GetGameVersion(), QString("1"));
  // An empty folder doesn't unbind an accessor that already has one, so GetDir still gives a.
  ini.SetDir("");
  EXPECT_EQ(ini.GetDir(), a);
  ini.SetDir(b);
  EXPECT_EQ(ini.GetDir(), b);
  EXPECT_EQ(ini.GetGameVersion(), QString("2"));
}

}  // namespace
