// The process log seen from outside: a second program logs, the test reads
// the files it leaves.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "LogTestSupport.h"
#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint64_t kMaxSize = 20971520;

class LogProcessTest : public nr::test::TempEnvTest {
 protected:
  std::string logs() const { return env.path("logs"); }
  std::string rotated(int n) const {
    return logs() + (n == 0 ? "/common_probe.log" : "/common_probe." + std::to_string(n) + ".log");
  }
  // A copy of the probe in its own folder, so that the file it keeps
  // beside itself lands there.
  std::string copyProbe() const {
    std::string to = env.makeDir("copy") + "/common_probe";
    fs::copy_file(probe::built("common_probe"), to);
    return to;
  }
  std::vector<std::string> copyEnv() const { return {"LD_LIBRARY_PATH=" + nr::test::binDir()}; }
};

long firstNumber(const std::vector<logtest::Line>& lines, bool last) {
  for (size_t k = 0; k < lines.size(); ++k) {
    const logtest::Line& l = lines[last ? lines.size() - 1 - k : k];
    long n = -1;
    if (std::sscanf(l.message.c_str(), "%ld r", &n) == 1) return n;
  }
  return -1;
}

TEST_F(LogProcessTest, RotationAfterFortyMegabytesLeavesThreeFiles) {
  probe::Result r = probe::run(probe::built("common_probe"), {"rotate", logs(), "41"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (int n = 0; n <= 2; ++n) ASSERT_TRUE(fs::exists(rotated(n))) << n;
  EXPECT_FALSE(fs::exists(rotated(3)));
  for (int n = 1; n <= 2; ++n) {
    EXPECT_LE(fs::file_size(rotated(n)), kMaxSize);
    EXPECT_GT(fs::file_size(rotated(n)), kMaxSize - 8100);
  }
  std::vector<logtest::Line> oldest = logtest::parse(nr::test::readFile(rotated(2)));
  std::vector<logtest::Line> middle = logtest::parse(nr::test::readFile(rotated(1)));
  std::vector<logtest::Line> current = logtest::parse(nr::test::readFile(rotated(0)));
  ASSERT_GT(oldest.size(), 8u);
  EXPECT_EQ(oldest[6].message, logtest::kStarted);
  // The numbered lines go on from one file to the next without a gap.
  EXPECT_EQ(firstNumber(oldest, false), 0);
  EXPECT_EQ(firstNumber(middle, false), firstNumber(oldest, true) + 1);
  EXPECT_EQ(firstNumber(current, false), firstNumber(middle, true) + 1);
  EXPECT_EQ(current.back().message, logtest::kEnd);
}

TEST_F(LogProcessTest, RotationKeepsTenOlderFilesAndDeletesTheOldest) {
  fs::create_directories(logs());
  {
    std::ofstream full(rotated(0));
  }
  fs::resize_file(rotated(0), kMaxSize - 10);  // the next line does not fit
  for (int n = 1; n <= 10; ++n) std::ofstream(rotated(n)) << "old " << n << "\n";
  probe::Result r = probe::run(probe::built("common_probe"), {"rotate", logs(), "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fs::file_size(rotated(1)), kMaxSize - 10);
  for (int n = 2; n <= 10; ++n) EXPECT_EQ(nr::test::readFile(rotated(n)), "old " + std::to_string(n - 1) + "\n");
  EXPECT_FALSE(fs::exists(rotated(11)));
  std::vector<logtest::Line> current = logtest::parse(nr::test::readFile(rotated(0)));
  ASSERT_EQ(current.size(), 9u);
  EXPECT_EQ(current[6].message, logtest::kStarted);
  EXPECT_EQ(current[7].message, "[Microsoft Windows Version: 10.0.19045.0] [App Version: 3.1.4.1]");
}

// The instances of a program share its log file: a line must reach it in
// one write, or another process's line can land between its pieces. Lines
// far longer than a stream's buffer, counted by the logger's write calls.
TEST_F(LogProcessTest, EveryLineReachesTheFileInOneWrite) {
  probe::Result r = probe::run(probe::built("common_probe"), {"long-lines", logs(), "200000", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string content = nr::test::readFile(rotated(0));
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = content.find("\r\n", pos)) != std::string::npos; pos = nl + 2)
    lines.push_back(content.substr(pos, nl - pos));
  const size_t banners = logtest::banners("3.1.4.1").size();
  ASSERT_EQ(lines.size(), banners + 3 + 1);
  for (size_t n = 0; n < 3; ++n) {
    const std::string tail = std::to_string(n) + " " + std::string(200000, 'w');
    const std::string& line = lines[banners + n];
    EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << n;
  }
  EXPECT_NE(lines.back().find(logtest::kEnd), std::string::npos);
  // Every line before the end one was in the file when the probe counted.
  EXPECT_EQ(r.out, "writes " + std::to_string(lines.size() - 1) + "\n");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The log names the device, the account and the install folders: its folder
// and files are the user's alone, those it makes and those of an older run
// it writes to (also across a rotation).
TEST_F(LogProcessTest, TheLogsFolderAndFilesAreTheUsersOwn) {
  const std::string fresh = env.path("app/data/logs");
  probe::Result r = probe::run(probe::built("common_probe"), {"rotate", fresh, "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modeOf(fresh), 0700u);
  EXPECT_EQ(modeOf(env.path("app/data")), 0700u) << "the folders made for it too";
  EXPECT_EQ(modeOf(fresh + "/common_probe.log"), 0600u);

  // An older run's folder and file, open to everyone, and a line that does
  // not fit: the rotated file and the new one are the user's.
  fs::create_directories(logs());
  ASSERT_EQ(::chmod(logs().c_str(), 0755), 0);
  {
    std::ofstream full(rotated(0));
  }
  ASSERT_EQ(::chmod(rotated(0).c_str(), 0644), 0);
  fs::resize_file(rotated(0), kMaxSize - 10);
  r = probe::run(probe::built("common_probe"), {"rotate", logs(), "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modeOf(logs()), 0700u);
  EXPECT_EQ(fs::file_size(rotated(1)), kMaxSize - 10);
  EXPECT_EQ(modeOf(rotated(1)), 0600u);
  EXPECT_EQ(modeOf(rotated(0)), 0600u);
}

TEST_F(LogProcessTest, WithoutInitializeNoFileAppearsBesideTheExecutable) {
  std::string exe = copyProbe();
  probe::Result r = probe::run(exe, {"no-init"}, copyEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(exe).parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("common_probe"));
}

TEST_F(LogProcessTest, FailedSetUpsLeaveLogStatementsHarmless) {
  std::string exe = copyProbe();
  std::string bad = env.writeFile("blocker", "a file where the folder should be") + "/logs";
  probe::Result r = probe::run(exe, {"failed-setup", bad, logs()}, copyEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> steps;
  for (const std::string& l : probe::lines(r.out))
    if (l == "threw" || l == "returned" || l == "done") steps.push_back(l);
  // A log that cannot be opened never ends the program: each failed set-up
  // names its reason once on standard error.
  EXPECT_THAT(steps, ::testing::ElementsAre("returned", "returned", "returned", "done"));
  std::vector<std::string> reasons;
  for (const std::string& l : probe::lines(r.err))
    if (l.find("Cannot open the log file") != std::string::npos) reasons.push_back(l);
  ASSERT_EQ(reasons.size(), 2u) << r.err;
  EXPECT_THAT(reasons[0], HasSubstr(bad + "/common_probe.log: "));
  // The first failure leaves the lines to the console and the file beside
  // the executable; after ExitLogger a second failure leaves no logger.
  std::string beside = nr::test::readFile(exe + ".log");
  EXPECT_THAT(beside, HasSubstr("[error]:(CommonProbe.cpp:"));
  EXPECT_THAT(beside, HasSubstr("to the fallback\r\n"));
  EXPECT_THAT(beside, HasSubstr(logtest::kEnd));
  EXPECT_THAT(beside, Not(HasSubstr("after the second failure")));
  EXPECT_THAT(r.out, HasSubstr("to the fallback"));
  EXPECT_THAT(r.out, Not(HasSubstr("after the second failure")));
  EXPECT_THAT(nr::test::readFile(rotated(0)), HasSubstr("]recovered\r\n"));
}

TEST_F(LogProcessTest, AFileBesideTheExecutableThatCannotBeOpenedIsHarmless) {
  std::string exe = copyProbe();
  fs::create_directory(exe + ".log");  // a folder in its place
  std::string bad = env.writeFile("blocker", "x") + "/logs";
  probe::Result r = probe::run(exe, {"failed-setup", bad, logs()}, copyEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("to the fallback"));
  EXPECT_THAT(probe::lines(r.out).back(), "done");
  EXPECT_THAT(nr::test::readFile(rotated(0)), HasSubstr("]recovered\r\n"));
}

}  // namespace
