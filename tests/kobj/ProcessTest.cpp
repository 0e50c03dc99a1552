// Child processes: exit codes, the exit callback, ending a child, finding
// the program, and what the child inherits.
#include "Common/AppSingleton.h"
#include "Common/Process.h"
#include "Common/SharedMem.h"
#include "Common/WinUtils.h"
#include "HelperProcess.h"
#include "LogCapture.h"
#include "nrplatform/CommandLine.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

using Nerith::Common::Process;
using nr::test::TempEnvTest;

// The path is quoted so that a folder with a space in its name stays one argument; rest is passed
// on as written and brings its own quotes.
std::string helperCmd(const std::string& rest) { return "\"" + kobj::helperPath() + "\" " + rest; }

// Collects exit callbacks.
struct Exits {
  std::atomic<int> calls{0};
  std::atomic<unsigned> code{0};
  std::atomic<bool> offMainThread{false};
  // Taken when the object is built, so an Exits must be created on the thread that counts as the
  // main one.
  const std::thread::id main = std::this_thread::get_id();
  std::function<void(unsigned)> callback() {
    // The closure points back into this object, so the Exits must outlive every callback the
    // Process can still make.
    return [this](unsigned c) {
      code = c;
      offMainThread = std::this_thread::get_id() != main;
      // Counted last: a test that has seen the new count can rely on code and offMainThread
      // belonging to that exit.
      ++calls;
    };
  }
  bool waitFor(int n) {
    return nr::test::waitUntil([&] { return calls >= n; }, 20000);
  }
};

TEST_F(TempEnvTest, NoChildMeansNoAnswers) {
  Process p;
  EXPECT_EQ(p.id(), 0u);
  EXPECT_EQ(p.exitCode(), 0u);
  EXPECT_FALSE(p.isRunning());
  EXPECT_EQ(p.wait(0), Process::WaitFailed);
  // Without a child this has nothing to end and must simply return.
  p.terminate();
}

TEST_F(TempEnvTest, ExitCallbackReportsTheRealCodeOffTheMainThread) {
  Exits exits;
  Process p;
  p.setExitCallback(exits.callback());
  p.setExitCallback({});  // keeps the one before
  ASSERT_TRUE(p.start(helperCmd("exit 42")));
  EXPECT_NE(p.id(), 0u);
  ASSERT_TRUE(exits.waitFor(1));
  EXPECT_EQ(exits.code, 42u);
  EXPECT_TRUE(exits.offMainThread);
  EXPECT_EQ(p.exitCode(), 42u);
  EXPECT_EQ(p.wait(0), Process::WaitObject0);
  EXPECT_FALSE(p.isRunning());

  // A second child reports its own code.
  ASSERT_TRUE(p.start(helperCmd("sleep 50 7")));
  // The callback stays set across starts, so the count goes on from 1 to 2.
  ASSERT_TRUE(exits.waitFor(2));
  EXPECT_EQ(exits.code, 7u);
  EXPECT_EQ(p.exitCode(), 7u);
}

TEST_F(TempEnvTest, RunningChildIsStillActiveUntilTerminated) {
  kobj::LogCapture log(env.path("logs"));
  Exits exits;
  Process p;
  p.setExitCallback(exits.callback());
  ASSERT_TRUE(p.start(helperCmd("block")));
  const uint32_t id = p.id();
  EXPECT_EQ(p.exitCode(), Process::kStillActive);
  EXPECT_TRUE(p.isRunning());
  EXPECT_EQ(p.wait(20), Process::WaitTimeout);

  // A start beside a running child is refused and must leave that child's id and state as they
  // were.
  EXPECT_FALSE(p.start(helperCmd("exit 1")));
  EXPECT_EQ(p.id(), id);
  EXPECT_TRUE(p.isRunning());

  p.terminate();
  ASSERT_TRUE(exits.waitFor(1));
  // A terminated child reports 0xFFFFFFFF, which is -1 as an unsigned number, both to the callback
  // and through exitCode().
  EXPECT_EQ(exits.code, 0xFFFFFFFFu);
  EXPECT_EQ(p.exitCode(), 0xFFFFFFFFu);
  EXPECT_EQ(p.wait(Process::WaitFailed), Process::WaitObject0);
  EXPECT_TRUE(log.has("[Nerith::Common::Process::start]There is one game process running already, cannot start another one"));
}

TEST_F(TempEnvTest, ProgramIsFoundOnlyByPathOrResolver) {
  // A program in the current folder is never run by a bare or relative name.
  const std::string cwd = env.makeDir("cwd");
  // The script is made executable, so a refusal below comes from the way it is named and not from
  // its permissions.
  const std::string local = env.writeFile("cwd/localgame", "#!/bin/sh\nexit 9\n");
  std::filesystem::permissions(local, std::filesystem::perms::owner_all);
  // Named by its full path but without execute permission, so it fails with 5 where a program that
  // is not found gives 2.
  const std::string notExec = env.writeFile("cwd/plain", "data");
  // The current folder belongs to the whole process, so it is remembered here and put back after
  // the cases.
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  struct Case {
    std::string cmd;
    int error;
  } cases[] = {
      {"localgame", 2}, {"./localgame --x", 2}, {"\"" + cwd + "/missing.exe\" -a", 2}, {notExec, 5}, {"   ", 87},
  };
  {
    kobj::LogCapture log(env.path("logs"));
    for (const auto& c : cases) {
      // A new object per case, so the id of 0 shows that this very start left no child behind.
      Process p;
      EXPECT_FALSE(p.start(c.cmd)) << c.cmd;
      EXPECT_EQ(p.id(), 0u);
    }
    const std::string text = log.text();
    for (const auto& c : cases)
      EXPECT_NE(text.find("[Nerith::Common::Process::start]Failed create game process with cmd" + c.cmd +
                          ", error:" + std::to_string(c.error) + "\r\n"),
                std::string::npos)
          << c.cmd;
  }
  std::filesystem::current_path(oldCwd);

  // A bare name resolves through the platform (a fake under its root).
  const std::string fake = env.writeFile("platform/bin/fakegame", "#!/bin/sh\nexit 5\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  Process p;
  // The platform holds "fakegame", so the lookup has to get past both the capital letters and the
  // ".exe" ending.
  ASSERT_TRUE(p.start("FakeGame.exe --launch"));
  EXPECT_EQ(p.wait(20000), Process::WaitObject0);
  EXPECT_EQ(p.exitCode(), 5u);
}

TEST_F(TempEnvTest, ChildGetsArgumentsSplitTheWindowsWay) {
  const std::string out = env.path("args.txt");
  Process p;
  ASSERT_TRUE(p.start(helperCmd("argv \"" + out + "\" \"two words\" a\\\"b c:\\\\dir\\\\ \"end\\\\\"")));
  ASSERT_EQ(p.wait(20000), Process::WaitObject0);
  EXPECT_EQ(nr::test::readFile(out), "two words\na\"b\nc:\\\\dir\\\\\nend\\\n");
}

TEST_F(TempEnvTest, ChildInheritsNoHandles) {
  // A descriptor without close-on-exec, and every kind of named object.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Nerith::Common::AppSingleton guard;
  ASSERT_TRUE(guard.create("Inherit"));
  Nerith::Common::SharedMem mem;
  ASSERT_TRUE(mem.create("inherit", 64));
  auto view = mem.map(0, 0);
  Nerith::Common::WinUtils::WinMutex mtx;
  ASSERT_TRUE(mtx.create("inherit"));
  // The view is mapped and the mutex held at the time of the start, so descriptors belonging to
  // objects in use are covered too.
  ASSERT_TRUE(mtx.acquire(true));

  const std::string out = env.path("fds.txt");
  Process p;
  ASSERT_TRUE(p.start(helperCmd("fds \"" + out + "\"")));
  ASSERT_EQ(p.wait(20000), Process::WaitObject0);
  // Checked before the file, as the empty text below means "nothing inherited" only if the helper
  // really did its work.
  EXPECT_EQ(p.exitCode(), 0u);
  EXPECT_EQ(nr::test::readFile(out), "");
  ::close(leaky);
}

TEST_F(TempEnvTest, StandardHandlesGoWhereTheStartupInfoSays) {
  int fds[2];
  // Both ends close on exec, so the child can get the pipe only through the startup information.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Process p;
  p.startupInfo().useStdHandles = true;
  p.startupInfo().stdOutput = fds[1];
  ASSERT_TRUE(p.start("/bin/echo hello there"));
  ::close(fds[1]);
  char buf[64] = {};
  // The parent's own write end is closed by now, so a child that prints nothing leads to end of
  // file here and not to an endless read.
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello there\n");
  EXPECT_EQ(p.wait(20000), Process::WaitObject0);
}

// Destroying a Process never lets its exit callback touch freed memory:
// a running callback is waited for, one still to come never runs.
TEST_F(TempEnvTest, DestroyedProcessNeverCallsBack) {
  for (int i = 0; i < 10; ++i) {
    auto exits = std::make_unique<Exits>();
    auto p = std::make_unique<Process>();
    p->setExitCallback(exits->callback());
    ASSERT_TRUE(p->start(helperCmd("exit 0")));
    // Odd rounds let the child end first, so its callback may be due or running; even rounds
    // destroy the Process right after the start.
    if (i % 2) p->wait(20000);
    // The Process goes first because its callback points into exits; the other order would leave
    // it a dangling pointer.
    p.reset();
    exits.reset();
  }

  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  auto p = std::make_unique<Process>();
  p->setExitCallback([&](unsigned) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    done = true;
  });
  ASSERT_TRUE(p->start(helperCmd("exit 3")));
  ASSERT_TRUE(nr::test::waitUntil([&] { return entered.load(); }, 20000));
  p.reset();
  EXPECT_TRUE(done);

  // The callback may destroy its own Process.
  Process* self = new Process;
  std::atomic<bool> deleted{false};
  self->setExitCallback([&](unsigned) {
    delete self;
    // The callback goes on after deleting its Process, so the closure has to stay alive until it
    // returns.
    deleted = true;
  });
  ASSERT_TRUE(self->start(helperCmd("exit 0")));
  EXPECT_TRUE(nr::test::waitUntil([&] { return deleted.load(); }, 20000));
}

TEST_F(TempEnvTest, ChildOutlivesItsProcessObject) {
  uint32_t id = 0;
  {
    Process p;
    ASSERT_TRUE(p.start(helperCmd("block")));
    id = p.id();
  }
  EXPECT_EQ(::kill(static_cast<pid_t>(id), 0), 0);  // still running
  ::kill(static_cast<pid_t>(id), SIGKILL);          // our own child
  // A killed process still answers signal 0 until its exit status is collected, so this also shows
  // that the child is collected after its Process object is gone.
  EXPECT_TRUE(nr::test::waitUntil([&] { return ::kill(static_cast<pid_t>(id), 0) != 0; }, 20000));
}

}  // namespace
