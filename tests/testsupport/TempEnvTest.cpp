#include "nrtest/TempEnv.h"

#include <cstdlib>
#include <filesystem>

namespace {

TEST(TempEnv, PointsMachineStateAtFreshFoldersAndRestoresThem) {
  const char* before = std::getenv("HOME");
  std::string home = before ? before : "";
  std::string dir;
  {
    nr::test::TempEnv env;
    dir = env.dir();
    EXPECT_EQ(std::string(std::getenv("NR_PLATFORM_ROOT")), env.platformRoot());
    EXPECT_EQ(std::string(std::getenv("HOME")), env.home());
    EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")), env.home() + "/.local/share");
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), env.path("tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(env.path("run")));
    const std::string content("x\0yz", 4);
    std::string f = env.writeFile("a/b/c.txt", content);
    EXPECT_EQ(nr::test::readFile(f), content);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  const char* after = std::getenv("HOME");
  EXPECT_EQ(after ? std::string(after) : std::string(), home);
}

}  // namespace
