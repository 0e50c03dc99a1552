/*
 * Checks the debug log: the layout of its line prefix, where the file is created, its permissions
 * and how long texts are cut. The prefix is tested by direct calls, while the file tests run a
 * separate probe program, because the log's place depends on the folder of the executable and is
 * settled once per process. Such a test prepares folders in a temporary environment, runs the
 * probe there and then reads its output and the file it left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;

namespace {

// Copies the probe into `appDir` and runs it from `cwd`; returns its output.
std::string runProbe(const std::string& appDir, const std::string& cwd, const QStringList& args) {
  // The copy makes the test's own folder the folder of the executable. A second run finds it in
  // place and uses it again, which the append test relies on.
  const std::string program = appDir + "/devicefp_log_probe";
  if (!fs::exists(program)) fs::copy_file(nr::test::binDir() + "/devicefp_log_probe", program);
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(cwd));
  p.start(QString::fromStdString(program), args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    // Killed and waited for before its error text is read, so a hanging probe does not outlive the
    // test. The caller gets an empty output and the failure is already recorded.
    p.kill();
    p.waitForFinished(1000);
    ADD_FAILURE() << "probe failed: " << p.readAllStandardError().toStdString();
    return {};
  }
  return p.readAllStandardOutput().toStdString();
}

}  // namespace

TEST(FpDebugLog, LinePrefixLayout) {
  // Months count from zero in std::tm, so 2 is printed as 03.
  std::tm when{};
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 3;
  // Month and day, then the time, then milliseconds padded to three digits: 7 becomes 007. The
  // path is cut at its last slash or backslash, which stays in front of the name; a name without
  // one is kept whole.
  EXPECT_EQ(fplog::detail::LinePrefix(fplog::INFO, "C:\\src\\engine.cpp", 12, when, 7, 123456),
            "[CorvaloSDK:0304/090503.007:123456:INFO:\\engine.cpp(12)] ");
  EXPECT_EQ(fplog::detail::LinePrefix(fplog::ERROR, "/work/devicefp/src/file.cpp", 9, when, 999, 0),
            "[CorvaloSDK:0304/090503.999:0:ERROR:/file.cpp(9)] ");
  EXPECT_EQ(fplog::detail::LinePrefix(fplog::WARNING, "plain.cpp", 1, when, 0, 5),
            "[CorvaloSDK:0304/090503.000:5:WARNING:plain.cpp(1)] ");

  // Levels above 3 have no name, and negative ones carry their size: -2 gives VERBOSE2.
  const std::pair<int, const char*> names[] = {{0, "INFO"},     {1, "WARNING"},  {2, "ERROR"},     {3, "FATAL"},
                                               {4, "UNKNOWN"},  {7, "UNKNOWN"},  {-1, "VERBOSE1"}, {-2, "VERBOSE2"}};
  for (const auto& [level, name] : names) EXPECT_EQ(fplog::detail::SeverityName(level), name) << level;
}

TEST(FpDebugLog, FirstLineCreatesLogsBesideTheExecutableAndRunsAppend) {
  nr::test::TempEnv env;
  const std::string app = env.makeDir("app");
  const std::string cwd = env.makeDir("cwd");
  const std::string out = runProbe(app, cwd, {"lines", "3"});
  EXPECT_NE(out.find("opens=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("path=" + app + "/logs/debug.log"), std::string::npos) << out;
  runProbe(app, cwd, {"lines", "1"});

  const std::vector<std::string> lines = probe::lines(nr::test::readFile(app + "/logs/debug.log"));
  ASSERT_EQ(lines.size(), 8u);
  const std::regex line(R"(\[CorvaloSDK:\d{4}/\d{6}\.\d{3}:[1-9]\d*:INFO:/LogProbe\.cpp\(\d+\)\] line 0 of 3)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(:UNKNOWN:/LogProbe\.cpp\(\d+\)\] seven$)"))) << lines[3];
  EXPECT_TRUE(std::regex_search(lines[4], std::regex(R"(:VERBOSE2:/LogProbe\.cpp\(\d+\)\] minus two$)"))) << lines[4];
  EXPECT_TRUE(std::regex_search(lines[5], std::regex(R"(\] line 0 of 1$)"))) << lines[5];
  EXPECT_FALSE(fs::exists(cwd + "/debug.log"));
}

TEST(FpDebugLog, FallsBackToTheCurrentFolder) {
  nr::test::TempEnv env;
  const std::string app = env.makeDir("app");
  // A plain file of that name keeps the folder from being created, so the log has to go elsewhere.
  env.writeFile("app/logs", "a plain file where the folder should be");
  const std::string cwd = env.makeDir("cwd");
  const std::string out = runProbe(app, cwd, {"lines", "2"});
  EXPECT_NE(out.find("path=" + cwd + "/debug.log"), std::string::npos) << out;
  // The two lines asked for and the two the probe adds.
  EXPECT_EQ(probe::lines(nr::test::readFile(cwd + "/debug.log")).size(), 4u);
  EXPECT_FALSE(fs::exists(cwd + "/logs"));
  EXPECT_EQ(nr::test::readFile(app + "/logs"), "a plain file where the folder should be");
}

TEST(FpDebugLog, TwoThreadsOpenTheFileOnce) {
  nr::test::TempEnv env;
  const std::string app = env.makeDir("app");
  const std::string out = runProbe(app, env.makeDir("cwd"), {"race", "8"});
  EXPECT_NE(out.find("opens=1\n"), std::string::npos) << out;
  const std::vector<std::string> lines = probe::lines(nr::test::readFile(app + "/logs/debug.log"));
  // One line per thread. The pattern below matches a whole line end, so lines that ran into each
  // other would fail.
  ASSERT_EQ(lines.size(), 8u);
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_search(l, std::regex(R"(:WARNING:.*\] thread \d$)"))) << l;
}

namespace {

// Permission bits without the file type. lstat does not follow a link, so a link's own mode would
// be seen; a path that cannot be read gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The file holds the device's identity: it and its folder are the user's
// alone, also those of an older run.
TEST(FpDebugLog, TheLogAndItsFolderAreTheUsersOwn) {
  nr::test::TempEnv env;
  const std::string app = env.makeDir("app");
  runProbe(app, env.makeDir("cwd"), {"lines", "1"});
  EXPECT_EQ(modeOf(app + "/logs"), 0700u);
  EXPECT_EQ(modeOf(app + "/logs/debug.log"), 0600u);

  const std::string old = env.makeDir("old");
  env.writeFile("old/logs/debug.log", "an older run\n");
  // Set by chmod because the modes of new files depend on the umask. Both start out readable by
  // others and must be narrowed by the next run.
  ASSERT_EQ(::chmod((old + "/logs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((old + "/logs/debug.log").c_str(), 0644), 0);
  runProbe(old, env.path("cwd"), {"lines", "1"});
  EXPECT_EQ(modeOf(old + "/logs"), 0700u);
  EXPECT_EQ(modeOf(old + "/logs/debug.log"), 0600u);
  // The older line is kept, followed by the three of this run.
  EXPECT_EQ(probe::lines(nr::test::readFile(old + "/logs/debug.log")).size(), 4u);
}

// A reply's body with a line break cannot forge a line, and one of 10 MiB
// gives one bounded line.
TEST(FpDebugLog, AReplyBodyIsOneEscapedBoundedLine) {
  nr::test::TempEnv env;
  const std::string app = env.makeDir("app");
  runProbe(app, env.makeDir("cwd"), {"reply", "10"});
  const std::vector<std::string> lines = probe::lines(nr::test::readFile(app + "/logs/debug.log"));
  ASSERT_EQ(lines.size(), 2u);
  // In the raw pattern \\r\\n stands for backslashes and letters, not for a line break. The
  // made-up prefix thus sits in the middle of the first line, behind the escaped break.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(:ERROR:/LogProbe\.cpp\(\d+\)\] http request failed, response is:\{"retcode":1\}\\r\\n)"
                           R"(\[CorvaloSDK:0101/000000\.000:1:INFO:/Engine\.cpp\(1\)\] forged$)")))
      << lines[0];
  // 4096 for the text, with 200 to spare for the prefix and the note about the cut.
  EXPECT_LT(lines[1].size(), 4096u + 200u);
  // The note gives the full length of the message: 33 bytes of "http request failed, response is:"
  // and 10485760 of body, 10485793 together.
  EXPECT_NE(lines[1].find("...(cut, " + std::to_string((10u << 20) + 33u) + " bytes)"), std::string::npos)
      << lines[1].substr(lines[1].size() - 100);
}
