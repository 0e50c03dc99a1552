#include "nrplatform/Paths.h"
#include "nrplatform/Programs.h"
#include "nrtest/TempEnv.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

using nr::test::TempEnvTest;

TEST_F(TempEnvTest, RootFollowsTheEnvironment) {
  EXPECT_EQ(nr::platform::root(), env.platformRoot());
  ::unsetenv("NR_PLATFORM_ROOT");
  EXPECT_EQ(nr::platform::root(), env.home() + "/.local/share/nr-platform");
  std::string reg = nr::platform::ensureRootDir("registry");
  EXPECT_EQ(reg, env.home() + "/.local/share/nr-platform/registry");
  EXPECT_TRUE(std::filesystem::is_directory(reg));
}

TEST_F(TempEnvTest, RuntimeDirIsPrivateToTheUser) {
  std::string dir = nr::platform::runtimeDir();
  ASSERT_EQ(dir, env.path("run") + "/nr-platform");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempEnvTest, ProgramsResolveOnlyToKnownAbsolutePaths) {
  // Bare names that are not in the table, and relative paths, never resolve.
  EXPECT_EQ(nr::platform::resolveProgram("sh"), "");
  EXPECT_EQ(nr::platform::resolveProgram("./x"), "");
  EXPECT_EQ(nr::platform::resolveProgram("..\\x.exe"), "");
  EXPECT_EQ(nr::platform::resolveProgram("/bin/sh"), "/bin/sh");
  // 7-Zip comes from Debian.
  EXPECT_EQ(nr::platform::resolveProgram("7z.exe").rfind("/usr/bin/7z", 0), 0u);
  // A fake under the platform root wins over the table.
  std::string fake = env.writeFile("platform/bin/shutdown", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  EXPECT_EQ(nr::platform::resolveProgram("SHUTDOWN.EXE"), fake);
  EXPECT_EQ(nr::platform::executableDir(), nr::test::binDir());
}

}  // namespace
