// The stand-ins of "wmic", "wusa" and "shutdown", and that these names never
// reach a program of the machine.
#include "ProgramRun.h"
#include "nrplatform/Programs.h"
#include "nrplatform/StandIns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nr::test::builtProgram;
using nr::test::runProgram;
using nr::test::TempEnvTest;
using Args = std::vector<std::string>;

// Each item becomes one argument of its own and no shell is involved, so paths, tabs and
// backslashes need no quoting.
QStringList q(const Args& items) {
  QStringList l;
  for (const auto& i : items) l << QString::fromStdString(i);
  return l;
}

TEST_F(TempEnvTest, WmicListsTheMachinesHotFixes) {
  const std::string wmic = nr::platform::resolveProgram("wmic");
  ASSERT_EQ(wmic, builtProgram("nr-wmic"));
  // No hotfixes file exists yet, and that counts as a machine without hot fixes: the header alone
  // and exit code 0, not an error.
  auto run = runProgram(wmic, q({"qfe", "get", "hotfixid"}));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "HotFixID\r\n");

  // The list mixes CR LF and LF ends, an empty line, blanks around an id, a comment and a last
  // line without a line end. Three ids must come out in the order of the file, each trimmed and
  // ended with CR LF.
  env.writeFile("platform/system/hotfixes", "KB2921916\r\n\r\n  KB976902 \n# a comment\nKB3033929");
  run = runProgram(wmic, q({"qfe", "get", "hotfixid"}));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "HotFixID\r\nKB2921916\r\nKB976902\r\nKB3033929\r\n");

  // A query other than the hot fix one has to fail with nothing on standard output, so that a
  // caller cannot take its answer for an empty list.
  run = runProgram(wmic, q({"os", "get", "caption"}));
  EXPECT_NE(run.code, 0);
  EXPECT_TRUE(run.out.empty());
}

TEST_F(TempEnvTest, WusaRecordsItsCallsAndAnswersTheConfiguredCode) {
  const std::string wusa = nr::platform::resolveProgram("wusa");
  ASSERT_EQ(wusa, builtProgram("nr-wusa"));
  const std::string first = env.writeFile("cache/patch/windows/Windows6.1-KB2921916-x64.msu", "msu");
  const std::string second = env.writeFile("cache/patch/windows/Windows6.1-KB3033929-x64.msu", "msu");
  // The id is in lower case here but in upper case in the package's file name, so the lookup has
  // to ignore case.
  env.writeFile("platform/system/wusa-exitcodes", "kb3033929 2359302\n");

  struct Case {
    Args args;
    // The code after windowsExitCode has translated the exit status. A POSIX exit status keeps
    // only 8 bits: 3010 would arrive as 194 and 2359302 as 6, so neither can be compared with
    // run.code directly.
    int windowsCode;
  };
  const std::vector<Case> cases = {
      {{"/quiet", "/norestart", first}, 3010},       // not listed: installed, reboot required
      {{"/quiet", "/norestart", second}, 2359302},   // listed: already installed
      {{"/quiet", "/norestart", env.path("gone.msu")}, 2},
      {{"/quiet"}, 87},
  };
  for (const auto& c : cases) {
    auto run = runProgram(wusa, q(c.args));
    EXPECT_EQ(nr::platform::windowsExitCode("wusa", run.code), c.windowsCode) << run.err;
  }
  // Each run reads the file afresh, so the new codes hold from the next call on: the first package
  // now gives its listed 0 instead of the 3010 of an unlisted one.
  env.writeFile("platform/system/wusa-exitcodes", "KB2921916 0\nKB3033929 1618\n");
  EXPECT_EQ(runProgram(wusa, q({"/quiet", "/norestart", first})).code, 0);
  EXPECT_EQ(runProgram(wusa, q({"/quiet", "/norestart", second})).code, 1);  // cannot be an exit status

  const auto calls = nr::platform::recordedCalls("wusa");
  // Four calls from the table and the two after it. The calls that failed, with a missing package
  // or none at all, are recorded too, and in the order they were made.
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i], cases[i].args);
}

TEST_F(TempEnvTest, ShutdownOnlyRecordsItsArguments) {
  const std::string shutdown = nr::platform::resolveProgram("shutdown");
  ASSERT_EQ(shutdown, builtProgram("nr-shutdown"));
  EXPECT_EQ(runProgram(shutdown, q({"-r", "-t", "2"})).code, 0);
  // A tab and a backslash inside an argument must come back from the record unchanged and must not
  // split it in two.
  EXPECT_EQ(runProgram(shutdown, q({"/s", "a\tb\\c"})).code, 0);
  EXPECT_EQ(runProgram(shutdown, {}).code, 0);
  const auto calls = nr::platform::recordedCalls("shutdown");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Args{"-r", "-t", "2"}));
  EXPECT_EQ(calls[1], (Args{"/s", "a\tb\\c"}));
  // A call without arguments still leaves an entry, an empty one, so the number of entries is the
  // number of calls.
  EXPECT_TRUE(calls[2].empty());
}

TEST_F(TempEnvTest, WindowsProgramNamesNeverReachTheMachine) {
  const Args names = {"shutdown", "SHUTDOWN.EXE", "wusa", "wusa.exe", "wmic", "hpatchz.exe", "reboot"};
  auto probe = [&](const std::string& program, const std::string& cwd) {
    Args args = names;
    auto run = runProgram(program, q(args), cwd);
    EXPECT_EQ(run.code, 0);
    return run.out;
  };
  // Beside the built programs: our stand-ins.
  std::string out = probe(builtProgram("platform_resolve_probe"), {});
  // The line end is part of the text searched for, so a longer path that merely starts with the
  // expected one does not match.
  EXPECT_NE(out.find("shutdown=" + builtProgram("nr-shutdown") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wusa.exe=" + builtProgram("nr-wusa") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("wmic=" + builtProgram("nr-wmic") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hpatchz.exe=" + builtProgram("hpatchz") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("reboot=\n"), std::string::npos) << out;

  // A copy of the probe with no stand-ins beside it, a PATH and a current
  // folder full of programs of those names: nothing resolves.
  const std::string lone = env.makeDir("lone");
  fs::copy_file(builtProgram("platform_resolve_probe"), lone + "/probe");
  const std::string decoys = env.makeDir("decoys");
  for (const auto& n : names) {
    const std::string f = env.writeFile("decoys/" + n, "#!/bin/sh\nexit 0\n");
    // The decoys are made executable, so that a name left unresolved cannot be put down to a
    // missing permission.
    fs::permissions(f, fs::perms::owner_all);
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (decoys + ":/usr/sbin:/sbin:/usr/bin:/bin").c_str(), 1);
  // The probe inherits the changed PATH and runs inside the decoy folder, so both places offer a
  // program for each name.
  out = probe(lone + "/probe", decoys);
  ::setenv("PATH", path.c_str(), 1);
  for (const auto& n : names) EXPECT_NE(out.find(n + "=\n"), std::string::npos) << out;
}

TEST(StandInSelfCheckTest, EveryStandInChecksItself) {
  for (const char* tool : {"nr-wmic", "nr-wusa", "nr-shutdown"}) {
    auto run = runProgram(builtProgram(tool), q({"--self-check"}));
    EXPECT_EQ(run.code, 0) << tool << ": " << run.err;
  }
}

}  // namespace
