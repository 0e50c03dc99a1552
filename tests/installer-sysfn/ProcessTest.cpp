// Finding, naming and ending processes through the tasklist and taskkill
// stand-ins, with real processes that the test starts itself.
#include "nrtest/QtText.h"
#include "ProcessOperator.h"
#include "nrplatform/StandIns.h"
#include "nrtest/TempEnv.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nr::test::TempEnvTest;

using nrtest::q;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The sleeper runs for 600 seconds, longer than the waits here. Destroying the QProcess kills it,
// so the caller must hold the pointer as long as the process is needed. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<QProcess> startSleeper(const std::string& program) {
  auto p = std::make_unique<QProcess>();
  p->start(q(program), {QStringLiteral("600")});
  EXPECT_TRUE(p->waitForStarted(10000));
  return p;
}

// Gives standard output followed by standard error, so a message is found on either stream. A
// platformRoot replaces NR_PLATFORM_ROOT for the child alone; null leaves the inherited
// environment.
std::string run(const std::string& program, const QStringList& args, int* code, const char* platformRoot = nullptr) {
  QProcess p;
  if (platformRoot) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("NR_PLATFORM_ROOT"), QString::fromLatin1(platformRoot));
    p.setProcessEnvironment(e);
  }
  p.start(q(program), args);
  EXPECT_TRUE(p.waitForFinished(30000));
  *code = p.exitCode();
  return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
}

TEST_F(TempEnvTest, FindsNamesAndEndsOnlyProgramsOfTheEmulatedMachine) {
  // A real program installed below the platform root, twice, under a name
  // no other process has, not even this test's run in another build tree
  // (the table lists the whole machine).
  const std::string stem = "SysFn" + std::to_string(::getpid());
  const std::string name = stem + ".exe";
  const std::string folder = env.makeDir("platform/Program Files/Nerith");
  const std::string qlt = folder + "/" + name;
  // A real copy, not a link, so that the running program's own path lies below the platform root.
  fs::copy_file("/bin/sleep", qlt);
  auto first = startSleeper(qlt);
  auto second = startSleeper(qlt);
  const int a = int(first->processId()), b = int(second->processId());
  const std::string canonicalQlt = fs::canonical(qlt).string();

  // tasklist's table, CR LF ended.
  int code = -1;
  // The filter is given in other letter case than the file name, so the match must ignore case.
  const std::string table =
      run(nr::test::binDir() + "/nr-tasklist", {"/FI", q("imagename eq " + lower(stem) + ".EXE")}, &code);
  EXPECT_EQ(code, 0);
  // rfind from position 0 can match only at the very start, so this demands that the output begins
  // with the header.
  EXPECT_EQ(table.rfind("\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
                        "========================= ======== ================ =========== ============\r\n",
                        0),
            0u)
      << table;
  // The name fills 25 columns, then comes a space and the id right-aligned in 8. For id 4242,
  // SysFn4242.exe has 13 characters and gets 12 + 1 spaces, then 4 more before the id.
  EXPECT_NE(table.find(name + std::string(25 - name.size() + 1, ' ') + std::string(8 - std::to_string(a).size(), ' ') +
                       std::to_string(a) + " Console                    1 "),
            std::string::npos)
      << table;
  // An empty line, the titles, the rule and one row for each of the two sleepers.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);

  // Ids come in ascending order, which need not be the order of starting because the system's
  // numbering wraps round.
  EXPECT_EQ(ProcessOperator::GetProcessId(q(name)), (QList<int>{std::min(a, b), std::max(a, b)}));
  EXPECT_TRUE(ProcessOperator::GetProcessId(QStringLiteral("NoSuchProgram.exe")).isEmpty());
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(a), q(canonicalQlt));
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(4194305), "");  // above any process id
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(0), "");

  // A program outside the root, our own process and init are never ended.
  auto outsider = startSleeper("/bin/sleep");
  ProcessOperator::KillProcessById(int(outsider->processId()));
  ProcessOperator::KillProcessById(int(::getpid()));
  ProcessOperator::KillProcessById(1);
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid_t(outsider->processId()), 0), 0);
  EXPECT_EQ(outsider->state(), QProcess::Running);
  const std::string denied =
      run(nr::test::binDir() + "/nr-taskkill", {"/F", "/PID", QString::number(outsider->processId())}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(denied.find("Access denied"), std::string::npos) << denied;
  // Neither does a platform root that holds the system's own programs.
  for (const char* root : {"/", "/usr", "/usr/bin"}) {
    // /bin/sleep lies below / and, where /bin leads to /usr/bin, below the other two as well, so a
    // mere check of the path against the root would let the kill through.
    run(nr::test::binDir() + "/nr-taskkill", {"/F", "/PID", QString::number(outsider->processId())}, &code, root);
    EXPECT_EQ(code, 1) << root;
  }
  EXPECT_EQ(outsider->state(), QProcess::Running);

  // The copy below the root ends.
  ProcessOperator::KillProcessById(a);
  // Waiting also collects the ended child; until then its id would stay in the process table and
  // the lookups below could still meet it.
  ASSERT_TRUE(first->waitForFinished(60000));
  // Ended by a signal, which Qt reports as a crash.
  EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(ProcessOperator::GetProcessId(q(name)), QList<int>{b});
  EXPECT_EQ(second->state(), QProcess::Running);
  EXPECT_EQ(ProcessOperator::GetPathByProcessId(a), "");

  const auto calls = nr::platform::recordedCalls("taskkill");
  // Three refused calls through ProcessOperator, the direct one and the kill of the first copy
  // make five. The three runs under another platform root are not in this record.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/F", "/PID", std::to_string(outsider->processId())}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"/F", "/PID", std::to_string(a)}));

  outsider->kill();
  second->kill();
  outsider->waitForFinished(10000);
  second->waitForFinished(10000);
}

TEST(StandInSelfCheckTest, TasklistAndTaskkillCheckThemselves) {
  for (const char* tool : {"nr-tasklist", "nr-taskkill"}) {
    int code = -1;
    const std::string out = run(nr::test::binDir() + "/" + tool, {"--self-check"}, &code);
    EXPECT_EQ(code, 0) << tool << ": " << out;
  }
}

}  // namespace
