// The crash-report module in a process that then fails: a crash file with
// the signal, the address, a backtrace and the configuration, and the
// process still dies by its signal.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nrtest/TempEnv.h"

// Runs orrelis_crasher as a child process, because its fatal signals would otherwise end the test
// runner. The fixture builds the child's environment and arguments, waits for it and turns the
// wait status into an Outcome. run must come before the other helpers are used, since it sets
// dumpDir and tracePath; the tests then compare how the child ended with the files it left there.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The defaults double as the answer for a child that could not be started or waited for: neither
// signalled nor exited, with exitCode -1.
struct Outcome {
  bool signalled = false;
  int signal = 0;
  int exitCode = -1;
};

class CrashModuleTest : public nr::test::TempEnvTest {
 protected:
  Outcome run(const std::string& catchFaults, const std::string& mode) {
    dumpDir = env.path("crash");
    tracePath = env.path("orrelis-trace.jsonl");
    const std::string program = nr::test::binDir() + "/orrelis_crasher";
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      // The three variables set below are left out of the copy, so that the child does not get two
      // entries of one name.
      if (v.rfind("ASAN_OPTIONS=", 0) != 0 && v.rfind("TSAN_OPTIONS=", 0) != 0 &&
          v.rfind("NR_ORRELIS_TRACE=", 0) != 0)
        vars.push_back(v);
    }
    // Under the address sanitizer its own handlers would stand behind ours.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Inherited options come first and ours after the colon, because the sanitizer lets a later
    // option override an earlier one: "x=1" becomes "x=1:handle_segv=0:...".
    vars.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                   "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:"
                   "use_sigaltstack=0:detect_leaks=0");
    const char* tsan = std::getenv("TSAN_OPTIONS");
    vars.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") +
                   "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:use_sigaltstack=0");
    vars.push_back("NR_ORRELIS_TRACE=" + tracePath);
    // envp points into the strings of vars, so vars must not change from here until the spawn. The
    // closing null ends the array.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The program's full path is also argv[0], from which the child works out the folder of the
    // library it loads.
    std::vector<std::string> args = {program, dumpDir, catchFaults, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome out;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return out;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return out;
    out.signalled = WIFSIGNALED(status);
    // WTERMSIG has a meaning only for a signalled child and WEXITSTATUS only for one that exited,
    // hence the fallbacks 0 and -1.
    out.signal = out.signalled ? WTERMSIG(status) : 0;
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  std::vector<std::string> crashFiles() const {
    std::vector<std::string> files;
    // No folder counts as no files; directory_iterator would throw on a missing path.
    if (!fs::exists(dumpDir)) return files;
    for (const auto& e : fs::directory_iterator(dumpDir)) files.push_back(e.path().string());
    return files;
  }

  std::string dumpDir;
  std::string tracePath;
};

TEST_F(CrashModuleTest, FatalSignalsLeaveACrashFileAndTheProcessDiesByTheSameSignal) {
  const struct {
    const char* mode;
    int signal;
    const char* name;
  } cases[] = {{"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}, {"fpe", SIGFPE, "SIGFPE"},
               {"overflow", SIGSEGV, "SIGSEGV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the file of the previous case, so that exactly one file can be expected each time.
    fs::remove_all(env.path("crash"));
    const Outcome out = run("1", c.mode);
    EXPECT_TRUE(out.signalled);
    EXPECT_EQ(out.signal, c.signal);
    const auto files = crashFiles();
    ASSERT_EQ(files.size(), 1u);
    // rfind with start 0 matches only at the beginning, which makes it a prefix test.
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("crash-", 0), 0u);
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::others_read, fs::perms::none);
    const std::string text = nr::test::readFile(files[0]);
    // With SIGSEGV as 11, the file has to begin with "signal: 11 SIGSEGV".
    EXPECT_EQ(text.rfind("signal: " + std::to_string(c.signal) + " " + c.name + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("\naddress: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << text;
    // The same JSON text that the child passes to setConfig.
    EXPECT_NE(text.find("\nconfig: {\"app_id\":\"a1\",\"channel\":\"QLT\"}\n"), std::string::npos) << text;
  }
}

TEST_F(CrashModuleTest, SegmentationFaultNamesTheFaultAddress) {
  const Outcome out = run("1", "segv");
  ASSERT_TRUE(out.signalled);
  const auto files = crashFiles();
  ASSERT_EQ(files.size(), 1u);
  // The child's segv mode stores through a null pointer, so the reported address is exactly zero.
  EXPECT_NE(nr::test::readFile(files[0]).find("\naddress: 0x0\n"), std::string::npos);
}

TEST_F(CrashModuleTest, CatchingSwitchedOffInstallsNothing) {
  const Outcome out = run("0", "segv");
  EXPECT_TRUE(out.signalled);
  // The child still dies by the default action of the signal; only the crash file is absent.
  EXPECT_EQ(out.signal, SIGSEGV);
  EXPECT_TRUE(crashFiles().empty());
}

TEST_F(CrashModuleTest, NormalExitLeavesNoFileAndTheTraceHasEveryCallInOrder) {
  const Outcome out = run("1", "exit");
  EXPECT_FALSE(out.signalled);
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_TRUE(crashFiles().empty());
  std::vector<json> lines;
  std::istringstream in(nr::test::readFile(tracePath));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], json::parse(R"({"call":"Orrelis_Init","args":["/modules",1,1,200]})"));
  EXPECT_EQ(lines[1]["call"], "Orrelis_SetConfig");
  EXPECT_EQ(lines[2]["call"], "Orrelis_InstallFaultrelay");
  // The argument is JSON text held in a JSON string, so it is parsed a second time.
  EXPECT_EQ(json::parse(lines[2]["args"][0].get<std::string>())["dump_path"], dumpDir);
  EXPECT_EQ(lines[3], json::parse(R"({"call":"Orrelis_Start","args":[]})"));
}

}  // namespace
