/*
 * Checks the paths that FileSystem reports, first in the test process itself and then through the
 * separate program common_probe, started with a command word such as "folders". A new process lets
 * a case choose its own environment or executable location. The probe prints its answers on
 * standard output, and the tests compare them line by line after checking the exit code.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "Common/FileSystem.h"
#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using namespace Nerith::Common;

namespace {

class FileSystemTest : public nr::test::TempEnvTest {};

TEST_F(FileSystemTest, AppPathIsTheRealExecutable) {
  EXPECT_EQ(FileSystem::GetAppFullPath(), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(FileSystem::GetAppDir().string(), nr::test::binDir());
  EXPECT_EQ(FileSystem::GetAppFileName(), "common_version_test");
}

TEST_F(FileSystemTest, AnExecutableInAVeryLongFolderPathIsReturnedWhole) {
  fs::path dir = env.path("");
  // Six folder names of 60 characters, each with a separator, add 366 characters, while every
  // single name stays short enough for the file system.
  for (int i = 0; i < 6; ++i) dir /= std::string(60, char('a' + i));
  fs::create_directories(dir);
  fs::path exe = dir / "probe.exe";
  fs::copy_file(probe::built("common_probe"), exe);
  ASSERT_GT(exe.string().size(), 360u);
  // The copy no longer sits in the build folder, so the loader is told where to find its shared
  // libraries.
  probe::Result r = probe::run(exe.string(), {"paths"}, {"LD_LIBRARY_PATH=" + nr::test::binDir()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(probe::lines(r.out), ::testing::ElementsAre(exe.string(), dir.string(), "probe.exe"));
}

TEST_F(FileSystemTest, KnownFoldersFollowTheUserAndTheMachineState) {
  probe::Result r = probe::run(probe::built("common_probe"), {"folders"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string home = env.home();
  EXPECT_THAT(probe::lines(r.out),
              ::testing::ElementsAre("local=" + home + "/.local/state", "roaming=" + home + "/.local/share",
                                     "common=" + env.platformRoot() + "/ProgramData", "profile=" + home,
                                     "programfiles=" + env.platformRoot() + "/Program Files",
                                     "startup=",  // no autostart folder yet
                                     "temp=" + env.path("tmp") + "/"));
  EXPECT_TRUE(fs::is_directory(env.platformRoot() + "/Program Files"));

  // Without the XDG variables the folders fall back to the home folder.
  env.makeDir("home/.config/autostart");
  // Only .local/share is made here. With .local/state and .config/autostart absent under
  // other-home, "local=" and "startup=" are expected empty, while "roaming=" names the folder.
  env.makeDir("other-home/.local/share");
  r = probe::run(probe::built("common_probe"), {"folders"},
                 {"XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "HOME=" + env.path("other-home"),
                  "TMPDIR=" + env.path("tmp") + "//"});
  EXPECT_THAT(probe::lines(r.out),
              ::testing::IsSupersetOf(std::vector<std::string>{"local=", "roaming=" + env.path("other-home") + "/.local/share",
                                       "startup=", "temp=" + env.path("tmp") + "/"}));
  // HOME keeps its usual value this time, so the autostart folder made above is found without
  // XDG_CONFIG_HOME.
  r = probe::run(probe::built("common_probe"), {"folders"}, {"XDG_CONFIG_HOME="});
  EXPECT_THAT(probe::lines(r.out), ::testing::Contains("startup=" + home + "/.config/autostart"));
}

TEST_F(FileSystemTest, AMissingFolderIsLookedUpAgainOnTheNextCall) {
  probe::Result r = probe::run(probe::built("common_probe"), {"startup-retry"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Both lookups happen in one process: an empty first answer must not be remembered.
  EXPECT_THAT(probe::lines(r.out), ::testing::ElementsAre("", env.home() + "/.config/autostart"));
}

}  // namespace
