/*
 * Runs the logger inside the test process and reads back the file it leaves. A test opens the log
 * with InitializeLogger, writes through the NR_LOG macros or temporary Logger objects, and calls
 * ExitLogger before reading, since lines pass through a queue and the end banner is written on
 * exit. The open log and the minimum level are shared by the whole process, so the fixture resets
 * both after each test. At INFO or below a run starts with eight banner lines, which is why the
 * tests index from 8.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "LogTestSupport.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using namespace Nerith::Common;
using ::testing::ElementsAreArray;

namespace logprobe {
void hello(int& line) {
  // The assignment and the log statement must stay on one source line, so that the caller gets the
  // very number the logger prints.
  line = __LINE__; NR_LOG_INFO << "hello " << 42;
}
struct Widget {
  void work(int& line) {
    line = __LINE__; NR_LOG_WARN << "working";
  }
};
}  // namespace logprobe

namespace {

class LoggerTest : public nr::test::TempEnvTest {
 protected:
  // A log left open would make the next test's InitializeLogger change only the level and keep
  // writing to the old folder. The minimum level outlives ExitLogger and needs its own reset.
  void TearDown() override {
    Log::ExitLogger();
    Logger::setMinLevel(LogLevel::TRACE);
  }
  std::string dir() const { return env.path("logs"); }
  std::string file(const std::string& d) const { return d + "/" + FileSystem::GetAppFileName() + ".log"; }
  // parse adds a test failure for a line without CR LF or the prefix, so each read checks the
  // format as well.
  std::vector<logtest::Line> read(const std::string& d) { return logtest::parse(nr::test::readFile(file(d))); }
  std::vector<std::string> messages(const std::string& d) { return logtest::messages(read(d)); }
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LoggerTest, StartBannersComeFirstThenPrefixedLinesThenTheEndBanner) {
  Log::InitializeLogger(dir(), LogLevel::INFO);
  int helloLine = 0, workLine = 0;
  logprobe::hello(helloLine);
  logprobe::Widget().work(workLine);
  Log::ExitLogger();

  std::vector<logtest::Line> lines = read(dir());
  std::vector<std::string> expected = logtest::banners("5.6.7.8");
  expected.push_back("(LoggerTest.cpp:" + std::to_string(helloLine) + ")[logprobe::hello]hello 42");
  expected.push_back("(LoggerTest.cpp:" + std::to_string(workLine) + ")[logprobe::Widget::work]working");
  expected.push_back(logtest::kEnd);
  EXPECT_THAT(logtest::messages(lines), ElementsAreArray(expected));
  for (const logtest::Line& l : lines) EXPECT_EQ(l.pid, ::getpid());
  EXPECT_EQ(lines.at(0).level, "info");
  EXPECT_EQ(lines.at(9).level, "warning");
}

TEST_F(LoggerTest, WarnLevelWritesNoBannersAndMapsTheLevelNames) {
  Log::InitializeLogger(dir(), LogLevel::WARN);
  NR_LOG_INFO << "dropped";
  Logger(LogLevel::WARN).Stream() << "w";
  Logger(LogLevel::ERROR).Stream() << "e";
  Logger(LogLevel::FATAL).Stream() << "f";
  Log::ExitLogger();
  std::vector<logtest::Line> lines = read(dir());
  // The banners, start and end alike, are missing at this level, so just the three direct lines
  // remain.
  ASSERT_EQ(lines.size(), 3u);
  const std::pair<const char*, const char*> want[] = {{"warning", "w"}, {"error", "e"}, {"critical", "f"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].level, want[i].first);
    EXPECT_EQ(lines[i].message, want[i].second);
  }
}

TEST_F(LoggerTest, CallerTextIsNeverAFormatString) {
  Log::InitializeLogger(dir(), LogLevel::TRACE);
  const std::vector<std::string> texts = {"{}", "{0} {:>10} {", "%s %d %n %%", "}{", ""};
  // The empty text counts too: it must still produce a line.
  for (const std::string& t : texts) Logger(LogLevel::ERROR).Stream() << t;
  // The file name is what follows the last separator, and a backslash counts as one on this
  // platform too. The next two cases show that an empty function name or a null file drops its own
  // part of the prefix, brackets included.
  Logger("C:\\src\\dir\\a.cpp", 7, "Ns::f", LogLevel::TRACE).Stream() << "x{}";
  Logger("/src/b.cpp", 9, "", LogLevel::DEBUG).Stream() << "y";
  Logger(nullptr, 0, "Ns::g", LogLevel::INFO).Stream() << "z";
  // Levels outside the enum's range write nothing, so neither text is in the expected list.
  Logger(static_cast<LogLevel>(6)).Stream() << "six";
  Logger(static_cast<LogLevel>(-1)).Stream() << "minus one";
  Log::ExitLogger();
  std::vector<std::string> expected = concat(logtest::banners("5.6.7.8"), texts);
  expected.insert(expected.end(), {"(a.cpp:7)[Ns::f]x{}", "(b.cpp:9)y", "[Ns::g]z", logtest::kEnd});
  EXPECT_THAT(messages(dir()), ElementsAreArray(expected));
}

TEST_F(LoggerTest, SecondInitializeOnlyMovesTheMinimumLevel) {
  Log::InitializeLogger(dir(), LogLevel::INFO);
  Log::InitializeLogger(env.path("other"), LogLevel::ERROR);
  EXPECT_FALSE(fs::exists(env.path("other")));
  EXPECT_EQ(Logger::minLevel(), LogLevel::ERROR);
  NR_LOG_WARN << "below the front end's minimum";
  // This lowers the front end's minimum alone. The back end still has INFO from the first
  // InitializeLogger, so the DEBUG line is dropped there and the INFO line gets through.
  Logger::setMinLevel(LogLevel::TRACE);
  NR_LOG_DEBUG << "below the back end's level";
  NR_LOG_INFO << "kept";
  Log::ExitLogger();
  std::vector<std::string> m = messages(dir());
  // Eight banner lines, "kept" at index 8 and the end banner.
  ASSERT_EQ(m.size(), 10u);
  EXPECT_THAT(m[8], ::testing::EndsWith("]kept"));
}

TEST_F(LoggerTest, LinesOutsideAnOpenLogAreDroppedAndReopeningAppendsARun) {
  Logger(LogLevel::FATAL).Stream() << "before";
  Log::ExitLogger();  // not open: nothing happens
  Log::InitializeLogger(dir(), LogLevel::INFO);
  Logger(LogLevel::INFO).Stream() << "first";
  Log::ExitLogger();
  Logger(LogLevel::FATAL).Stream() << "between";
  Log::ExitLogger();
  Log::InitializeLogger(dir(), LogLevel::INFO);
  Logger(LogLevel::INFO).Stream() << "second";
  Log::ExitLogger();
  Logger(LogLevel::FATAL).Stream() << "after";
  // Each run is complete in itself, with its own start and end banners, and the second follows the
  // first in the same file.
  std::vector<std::string> run1 = concat(logtest::banners("5.6.7.8"), {"first", logtest::kEnd});
  std::vector<std::string> run2 = concat(logtest::banners("5.6.7.8"), {"second", logtest::kEnd});
  EXPECT_THAT(messages(dir()), ElementsAreArray(concat(run1, run2)));
}

TEST_F(LoggerTest, ManyThreadsFillingTheQueueLoseNoLine) {
  Log::InitializeLogger(dir(), LogLevel::INFO);
  constexpr int kThreads = 8, kLines = 4000;  // far more than the queue holds
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) Logger(LogLevel::INFO).Stream() << "t" << t << " " << n;
    });
  for (auto& th : threads) th.join();
  Log::ExitLogger();  // the queue is still full here

  std::vector<logtest::Line> lines = read(dir());
  // 8 start banners + 32000 lines + 1 end banner = 32009.
  ASSERT_EQ(lines.size(), 8u + kThreads * kLines + 1);
  EXPECT_EQ(lines.back().message, logtest::kEnd);
  std::map<int, int> next;
  std::map<int, long> tidOf;
  for (size_t i = 8; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].message.c_str(), "t%d %d", &t, &n), 2) << lines[i].raw;
    // Order is promised per thread only: lines of different threads may interleave, but each
    // thread's numbers must rise from 0 without a gap.
    EXPECT_EQ(n, next[t]++) << "thread " << t;
    if (tidOf.count(t)) {
      // The prefix must carry the id of the thread that logged, so one t keeps one tid throughout.
      EXPECT_EQ(tidOf[t], lines[i].tid);
    }
    tidOf[t] = lines[i].tid;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(LoggerTest, LinesRacingExitAreWrittenOrDroppedNeverTorn) {
  Log::InitializeLogger(dir(), LogLevel::INFO);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> counts[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; !stop.load(); ++n) {
        Logger(LogLevel::INFO).Stream() << "r" << t << " " << n;
        // By now this thread has logged 201 lines. The main thread waits for all four to get here,
        // so that the exit meets threads in full flow.
        if (n == 200) started.fetch_add(1);
        // Stored after the log statement has returned, so the count can lag one line behind what
        // was handed over.
        counts[t] = n + 1;
      }
    });
  ASSERT_TRUE(nr::test::waitUntil([&] { return started.load() == kThreads; }));
  Log::ExitLogger();
  // Lines after the end are dropped, while the threads go on.
  int atExit[kThreads];
  // Taken after ExitLogger has returned, as the upper limit for the check at the end.
  for (int t = 0; t < kThreads; ++t) atExit[t] = counts[t].load();
  EXPECT_TRUE(nr::test::waitUntil(
      [&] {
        // 100 more statements from each thread show that logging to a closed log neither blocks
        // nor ends them.
        for (int t = 0; t < kThreads; ++t)
          if (counts[t].load() < atExit[t] + 100) return false;
        return true;
      },
      5000));
  stop = true;
  for (auto& th : threads) th.join();

  std::vector<logtest::Line> lines = read(dir());
  ASSERT_GT(lines.size(), 8u + 4 * 200);
  EXPECT_EQ(lines.back().message, logtest::kEnd);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 8; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].message.c_str(), "r%d %d", &t, &n), 2) << lines[i].raw;
    // The written lines of a thread must be an unbroken start of its sequence: once one is
    // dropped, no later one may appear.
    ASSERT_EQ(n, next[t]++) << "a gap or a torn line from thread " << t;
  }
  // A thread may be inside its write when the end comes: that one line is
  // written, and the thread counts it only after ExitLogger has returned.
  for (int t = 0; t < kThreads; ++t) EXPECT_LE(next[t], atExit[t] + 1) << "lines after ExitLogger were written";
}

}  // namespace
