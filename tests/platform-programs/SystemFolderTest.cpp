// The system folder, the presence of system libraries and clearing the
// read-only state of files.
#include "nrplatform/SystemFolder.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using nr::test::TempEnvTest;

// Reads the entry itself and not what a link points to. The mask drops the file type bits, which
// leaves the permissions with the setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(TempEnvTest, SystemFolderFollowsWindir) {
  ::unsetenv("WINDIR");
  EXPECT_EQ(nr::platform::systemFolder(), env.platformRoot() + "/Windows/System32");
  ::setenv("WINDIR", env.path("win/").c_str(), 1);
  // The slash at the end of the variable is dropped, so the joined path has no double slash.
  EXPECT_EQ(nr::platform::systemFolder(), env.path("win") + "/System32");
  ::setenv("WINDIR", "C:\\Windows", 1);  // not a path here
  EXPECT_EQ(nr::platform::systemFolder(), env.platformRoot() + "/Windows/System32");
  ::setenv("WINDIR", "", 1);
  // An empty WINDIR counts as an unset one; it must not give "/System32".
  EXPECT_EQ(nr::platform::systemFolder(), env.platformRoot() + "/Windows/System32");
  ::unsetenv("WINDIR");
}

TEST_F(TempEnvTest, SystemLibrariesArePresentAsFiles) {
  ::unsetenv("WINDIR");
  EXPECT_FALSE(nr::platform::systemLibraryPresent("xinput1_3.dll"));  // no folder at all
  // The stored name differs in case from the first name asked for below, and the content is no
  // library: being present takes a regular file, not one that loads.
  env.writeFile("platform/Windows/System32/XInput1_3.DLL", "not loaded");
  env.makeDir("platform/Windows/System32/d3dx9_43.dll");
  // This file really exists one level above the system folder, so the two names with ".." would
  // find it if they were simply joined to the folder.
  env.writeFile("platform/Windows/secret.dll", "");
  EXPECT_TRUE(nr::platform::systemLibraryPresent("xinput1_3.dll"));
  EXPECT_TRUE(nr::platform::systemLibraryPresent("XInput1_3.DLL"));
  EXPECT_FALSE(nr::platform::systemLibraryPresent("d3dx9_43.dll"));  // a folder
  EXPECT_FALSE(nr::platform::systemLibraryPresent("../secret.dll"));
  EXPECT_FALSE(nr::platform::systemLibraryPresent("..\\secret.dll"));
  EXPECT_FALSE(nr::platform::systemLibraryPresent(""));
  ::setenv("WINDIR", env.path("win").c_str(), 1);
  // The file under the platform root is still there, but WINDIR now names another folder and only
  // that one is searched.
  EXPECT_FALSE(nr::platform::systemLibraryPresent("xinput1_3.dll"));
  env.writeFile("win/System32/xinput1_3.dll", "");
  EXPECT_TRUE(nr::platform::systemLibraryPresent("xinput1_3.dll"));
  ::unsetenv("WINDIR");
}

TEST_F(TempEnvTest, ClearingReadOnlyAddsOnlyTheOwnersWriteBit) {
  const std::string f = env.writeFile("game/a.pak", "x");
  fs::permissions(f, fs::perms(0444));
  EXPECT_TRUE(nr::platform::clearReadOnly(f));
  // 0444 with the owner's write bit 0200 added is 0644; group and others gain nothing.
  EXPECT_EQ(modeOf(f), 0644u);
  fs::permissions(f, fs::perms(0500));
  EXPECT_TRUE(nr::platform::clearReadOnly(f));
  // 0500 becomes 0700, so the execute bit survives.
  EXPECT_EQ(modeOf(f), 0700u);

  // A link is left alone, and so is what it points to.
  const std::string target = env.writeFile("outside/t", "x");
  fs::permissions(target, fs::perms(0400));
  fs::create_symlink(target, env.path("game/link"));
  // Leaving a link alone counts as success, unlike the missing file and the empty path below.
  EXPECT_TRUE(nr::platform::clearReadOnly(env.path("game/link")));
  EXPECT_EQ(modeOf(target), 0400u);

  EXPECT_FALSE(nr::platform::clearReadOnly(env.path("game/missing")));
  EXPECT_FALSE(nr::platform::clearReadOnly(""));
}

}  // namespace
