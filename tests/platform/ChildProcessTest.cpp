// A detached start: the program runs with its arguments in the given
// folder, leads a session of its own and is reaped once it ends.
#include "nrplatform/ChildProcess.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class ChildProcessTest : public nr::test::TempEnvTest {};

TEST_F(ChildProcessTest, StartDetachedRunsInItsFolderAndSessionAndIsReaped) {
  const std::string dir = env.makeDir("work");
  // Written under another name first, so that the file is whole when seen.
  const char* script = "{ echo \"$PWD\"; echo \"$1\"; echo $$; awk '{print $6}' /proc/$$/stat; } > out.tmp && mv out.tmp out";
  int err = -1;
  const uint32_t pid = nr::platform::startDetached("/bin/sh", {"-c", script, "sh", "first arg"}, dir, &err);
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(err, 0);
  ASSERT_TRUE(nr::test::waitUntil([&] { return exists(dir + "/out"); }, 20000));
  std::ifstream in(dir + "/out");
  std::string cwd, arg, self, session;
  std::getline(in, cwd);
  std::getline(in, arg);
  std::getline(in, self);
  std::getline(in, session);
  EXPECT_EQ(cwd, dir);
  EXPECT_EQ(arg, "first arg");
  EXPECT_EQ(self, std::to_string(pid));
  EXPECT_EQ(session, self);  // it leads its own session
  // Nobody waits for it here: it is reaped in the background, no zombie stays.
  EXPECT_TRUE(nr::test::waitUntil([&] { return !exists("/proc/" + std::to_string(pid)); }, 20000));

  EXPECT_EQ(nr::platform::startDetached(dir + "/missing", {}, dir, &err), 0u);
  EXPECT_EQ(err, 2);
}

}  // namespace
