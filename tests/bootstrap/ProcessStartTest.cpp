// The process-start stand-ins: command-line tails, system texts, the
// elevation rules and the errors of a start.
#include "nrplatform/CommandLine.h"
#include "nrplatform/ErrorText.h"
#include "nrplatform/ProcessStart.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace nr::platform;

namespace {

// Checks how a command line is split, which system texts error numbers give, when a program needs
// elevation, and what a failed or accepted start returns. The fixture cases write programs and
// manifests into a temporary folder and start them through createProcess or shellExecute, where 0
// means started and other values are error numbers. The answer to an elevation prompt comes from a
// file, so it must be written before the start that needs it. The cases share this process's
// environment and put back what they change.
TEST(CommandLineTail, SkipsTheProgramAndTheBlanksAfterIt) {
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {"prog", ""},
      {"prog ", ""},
      {"prog  \t a \"b c\"  ", "a \"b c\"  "},
      {"\"C:\\Program Files\\x.exe\" --y", "--y"},
      {"\"quoted\"rest of it", "rest of it"},
      {"\"unterminated quote", ""},
  };
  // Blanks after the tail's last word stay. A closing quote ends the program even with no blank
  // after it, and a quote that is never closed takes the whole text, leaving an empty tail.
  for (const auto& [text, tail] : table) EXPECT_EQ(commandLineTail(text), tail) << text;
}

TEST(SystemErrorText, GivesTheWindowsTextsWithTheirLineEnd) {
  EXPECT_EQ(systemErrorText(2), "The system cannot find the file specified.\r\n");
  // The %1 stays as it is, since no insert is filled in.
  EXPECT_EQ(systemErrorText(193), "%1 is not a valid Win32 application.\r\n");
  EXPECT_EQ(systemErrorText(1223), "The operation was canceled by the user.\r\n");
  for (uint32_t code : {3u, 5u, 87u, 740u, 1155u}) EXPECT_NE(systemErrorText(code).find("\r\n"), std::string::npos);
  EXPECT_EQ(systemErrorText(99999), "");
}

class ProcessStartTest : public nr::test::TempEnvTest {
 protected:
  // The variable belongs to the whole process, so a value inherited or left by an earlier case
  // would make processElevated true here.
  void SetUp() override { ::unsetenv(kElevatedVariable); }
  void TearDown() override { ::unsetenv(kElevatedVariable); }
};

TEST_F(ProcessStartTest, ManifestsThatAskForAdministratorsNeedElevation) {
  const std::string program = env.writeFile("app/prog.exe", "");
  EXPECT_FALSE(requiresElevation(program));
  // Only the level attribute counts, in either quote style and at either position. The fourth row
  // holds the word in a comment, so a plain text search would fail it.
  const std::pair<const char*, bool> table[] = {
      {"<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>", true},
      {"<requestedExecutionLevel uiAccess='false' level='requireAdministrator' />", true},
      {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", false},
      {"<requestedExecutionLevel level=\"highestAvailable\"/> <!-- requireAdministrator -->", false},
      {"", false},
  };
  for (const auto& [manifest, needs] : table) {
    // Each pass replaces the manifest of the same program, so an answer remembered from an earlier
    // row would fail the third one.
    env.writeFile("app/prog.exe.manifest", manifest);
    EXPECT_EQ(requiresElevation(program), needs) << manifest;
  }
  EXPECT_FALSE(processElevated());
  ::setenv(kElevatedVariable, "1", 1);
  EXPECT_TRUE(processElevated());
}

TEST_F(ProcessStartTest, StartErrorsAreWindowsNumbers) {
  const std::string recorder = nr::test::binDir() + "/launcher_recorder";
  const std::string text = env.writeFile("app/notes.txt", "not a program\n");
  // The execute permission lets this file get past the access check, so that its content is what
  // gives 193.
  fs::permissions(text, fs::perms::owner_all, fs::perm_options::replace);
  const std::string plain = env.writeFile("app/plain", "#!/bin/sh\n");
  const std::string admin = env.path("app/admin");
  // The copy is a real program, so 740 can come only from its manifest. The folder exists by now
  // because of the files written above.
  fs::copy_file(recorder, admin);
  env.writeFile("app/admin.manifest", "<requestedExecutionLevel level=\"requireAdministrator\"/>");
  const std::pair<std::string, uint32_t> table[] = {
      {"  ", 87},
      {"\"" + env.path("app/missing") + "\" x", 2},
      {"\"" + env.path("nowhere/prog") + "\"", 2},
      {env.path("app"), 5},
      {plain, 5},
      {text, 193},
      {admin + " --x", 740},
      {"no-such-stand-in", 2},
  };
  for (const auto& [line, err] : table) EXPECT_EQ(createProcess(line, ""), err) << line;
  // The program itself exists, so 267 speaks of the working folder.
  EXPECT_EQ(createProcess(recorder, env.path("no-folder")), 267u);

  ShellExecuteRequest request;
  request.file = recorder;
  request.verb = "edit";
  EXPECT_EQ(shellExecute(request), 1155u);
  request.verb = "runas";
  // A class name is refused even with a verb that is otherwise accepted.
  request.className = "txtfile";
  EXPECT_EQ(shellExecute(request), 1155u);
  // "open" of a program that needs elevation asks too; an unknown answer declines.
  request = ShellExecuteRequest();
  request.file = admin;
  env.writeFile("platform/elevation/prompt", "maybe\n");
  EXPECT_EQ(shellExecute(request), 1223u);
  // The number after "fail" comes back as the error of the start.
  env.writeFile("platform/elevation/prompt", "fail 5\n");
  EXPECT_EQ(shellExecute(request), 5u);
}

// What an accepted prompt starts gets a fresh environment, as sudo's
// env_reset makes one: nothing of the caller's but a display and a language
// of plain names.
TEST_F(ProcessStartTest, AnAcceptedPromptStartsTheProgramWithAFreshEnvironment) {
  const std::string out = env.path("env.txt");
  const std::pair<std::string, std::string> callers[] = {
      {"LD_PRELOAD", env.path("user/libmine.so")}, {"LD_LIBRARY_PATH", env.path("user")},
      {"QT_PLUGIN_PATH", env.path("user/plugins")}, {"NR_TELEMETRY_TRACE", env.path("user/trace")},
      {"PATH", env.path("user/bin") + ":/usr/bin:/bin"}, {"LC_ALL", "$(touch x)"},
      {"LANG", "de_DE.UTF-8"}, {"DISPLAY", ":7"}};
  // An empty optional marks a variable that was not set, so it is unset again later instead of
  // being left empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : callers) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  env.writeFile("platform/elevation/prompt", "accept\n");
  ShellExecuteRequest request;
  request.verb = "runas";
  request.file = "/bin/sh";
  request.parameters = "-c \"env > '" + out + "'\"";
  std::unique_ptr<ChildProcess> child;
  const uint32_t started = shellExecute(request, &child);
  // The restore comes before the assertions, because a failing ASSERT leaves the test at once and
  // later cases would inherit these values.
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ASSERT_EQ(started, 0u);
  ASSERT_EQ(child->wait(60000), 0u);
  std::map<std::string, std::string> got;
  std::istringstream lines(nr::test::readFile(out));
  // The split is at the first "=", so a value may hold more of them.
  for (std::string line; std::getline(lines, line);) got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(got["NR_PLATFORM_ELEVATED"], "1");
  EXPECT_EQ(got["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(got["LANG"], "de_DE.UTF-8");
  EXPECT_EQ(got["DISPLAY"], ":7");
  // The home folder is expected from the account database, whatever HOME the caller had.
  EXPECT_EQ(got["HOME"], ::getpwuid(::geteuid())->pw_dir);
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "NR_TELEMETRY_TRACE", "LC_ALL",
                           "NR_PLATFORM_ROOT", "XDG_RUNTIME_DIR", "TMPDIR"})
    EXPECT_EQ(got.count(name), 0u) << name << "=" << got[name];
}

}  // namespace
