/*
 * Checks that a TempEnv redirects the process environment to fresh folders while it lives and puts
 * HOME back afterwards. The two ProcessEnv tests work as a pair: one leaves a static object that
 * writes files at exit, and the other runs it in a child process and checks that nothing reached
 * the folders the child was given.
 */
#include "nrtest/TempEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(TempEnv, PointsMachineStateAtFreshFoldersAndRestoresThem) {
  const char* before = std::getenv("HOME");
  // Copied because the pointer from getenv may not survive a later change to the variable.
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
    // The explicit length keeps the zero byte inside the text; without it the string would end
    // after "x".
    const std::string content("x\0yz", 4);
    std::string f = env.writeFile("a/b/c.txt", content);
    EXPECT_EQ(nr::test::readFile(f), content);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  const char* after = std::getenv("HOME");
  EXPECT_EQ(after ? std::string(after) : std::string(), home);
}

// Made during a test and destroyed at exit, after the test's TempEnv is
// gone: writes into whatever root and home are in force then.
struct ExitWriter {
  ~ExitWriter() {
    for (const char* var : {"NR_PLATFORM_ROOT", "HOME"}) {
      const char* dir = std::getenv(var);
      if (!dir) continue;
      std::filesystem::create_directories(std::string(dir) + "/exit-writer");
      std::ofstream(std::string(dir) + "/exit-writer/written-at-exit") << "x\n";
    }
  }
};

// Run on its own by the test below, as a second process.
TEST(ProcessEnv, LeavesAWriterForTheExit) {
  nr::test::TempEnv env;
  static ExitWriter writer;
  (void)writer;
}

TEST(ProcessEnv, WritesAtExitStayOutOfTheStateTheProcessWasGiven) {
  nr::test::TempEnv given;
  const std::string cmd = "'" + nr::test::binDir() + "/testsupport_test' --gtest_filter=ProcessEnv.LeavesAWriterForTheExit >'" +
                          given.path("child.out") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << nr::test::readFile(given.path("child.out"));
  // A filter that matches no test can also exit with 0, so the summary must show that one test
  // really ran.
  EXPECT_NE(nr::test::readFile(given.path("child.out")).find("[  PASSED  ] 1 test"), std::string::npos);
  EXPECT_TRUE(nr::test::fileTree(given.platformRoot()).empty());
  EXPECT_TRUE(nr::test::fileTree(given.home()).empty());
}

}  // namespace
