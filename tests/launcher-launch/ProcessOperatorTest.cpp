// Processes by image name, with real copies of the helper game that the
// test installs below its own platform root.
#include "nrtest/QtText.h"
#include "GameProcess.h"
#include "NRQComm/ProcessOperator.h"
#include "nrplatform/StandIns.h"
#include "nrtest/TempEnv.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using launch_test::installGame;
using launch_test::startGame;
using nr::test::TempEnvTest;

using nrtest::q;

TEST_F(TempEnvTest, ProcessesAreFoundByTheFileNameOfTheirExecutable) {
  // Longer than the 15 characters of the kernel's command name.
  const std::string name = launch_test::uniqueImageName("ProcessOperatorProbe");
  const std::string game = installGame(env.platformRoot() + "/Program Files/Probe", name);
  auto first = startGame(game);
  auto second = startGame(game);
  const int a = int(first->processId()), b = int(second->processId());

  EXPECT_EQ(ProcessOperator::GetProcessId(q(name)), (QList<int>{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(ProcessOperator::GetProcessId(q(name).toUpper()).size(), 2);  // case is ignored
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(q(name)), 1);
  // Neither a shortened name nor a longer one matches.
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(q(name.substr(0, 15))), 0);
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(q(name + "x")), 0);
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(QString()), 0);
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(a), q(fs::canonical(game).string()));
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(4194305), "");  // above any process id
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(0), "");

  ASSERT_EQ(ProcessOperator::killProcess(q(name)), 0);
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(q(name)), 0);
  EXPECT_TRUE(first->waitForFinished(60000));
  EXPECT_TRUE(second->waitForFinished(60000));
  EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);
  const auto calls = nr::platform::recordedCalls("taskkill");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/F", "/PID", std::to_string(std::min(a, b)), "/PID",
                                                std::to_string(std::max(a, b))}));

  // A deleted executable keeps its path and its image name (taskkill ends
  // no such process: the test ends its own child).
  auto third = startGame(game);
  fs::remove(game);
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(int(third->processId())),
            q(fs::canonical(fs::path(game).parent_path()).string() + "/" + name));
  EXPECT_EQ(ProcessOperator::GetProcessId(q(name)), QList<int>{int(third->processId())});
  third->kill();
  third->waitForFinished(10000);
}

TEST_F(TempEnvTest, KillEndsOnlyThroughTaskkillAndTellsWhatIsLeft) {
  const std::string name = launch_test::uniqueImageName("KillProbe");
  auto inside = startGame(installGame(env.platformRoot() + "/Program Files/Kill", name));
  // The same image name outside the platform root: taskkill may not end it.
  auto outside = startGame(installGame(env.path("elsewhere"), name));

  EXPECT_EQ(ProcessOperator::killProcess(q(name)), 1);
  EXPECT_TRUE(inside->waitForFinished(60000));
  EXPECT_EQ(outside->state(), QProcess::Running);
  EXPECT_EQ(ProcessOperator::GetProcessId(q(name)), QList<int>{int(outside->processId())});

  // Ids that name no process have ended; nothing is run for them.
  EXPECT_EQ(ProcessOperator::killProcessById({4194305}), 0);
  EXPECT_EQ(ProcessOperator::killProcess(q(launch_test::uniqueImageName("NoSuchGame"))), 0);
  EXPECT_EQ(nr::platform::recordedCalls("taskkill").size(), 1u);

  // A taskkill that ends nothing: the wait runs out and says so.
  env.writeFile("platform/bin/taskkill", "#!/bin/sh\nexit 0\n");
  fs::permissions(env.platformRoot() + "/bin/taskkill", fs::perms::owner_all);
  auto third = startGame(installGame(env.platformRoot() + "/Program Files/Kill", name));
  EXPECT_EQ(ProcessOperator::killProcessById({int(third->processId())}, 200), 1);
  EXPECT_EQ(third->state(), QProcess::Running);

  // A taskkill that never ends: the wait covers its run too (it was given
  // ten seconds of its own).
  env.writeFile("platform/bin/taskkill", "#!/bin/sh\nexec sleep 600\n");
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(ProcessOperator::killProcessById({int(third->processId())}, 200), 1);
  EXPECT_LT(clock.elapsed(), 8000) << "a hang guard";
  EXPECT_EQ(third->state(), QProcess::Running);

  fs::remove(env.platformRoot() + "/bin/taskkill");
  EXPECT_EQ(ProcessOperator::killProcessById({int(third->processId())}), 0);
  EXPECT_TRUE(third->waitForFinished(60000));
  // Our own child outside the root.
  outside->kill();
  outside->waitForFinished(10000);
}

}  // namespace
