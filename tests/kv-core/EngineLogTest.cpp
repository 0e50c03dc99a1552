/*
 * Checks which calls pass the engine log's threshold, what a sink receives and what is printed
 * when no sink is set. Sink and threshold are shared by the whole process, so the fixture puts
 * both into a known state before each test and restores the usual ones afterwards. Tests that look
 * at single lines install collect first and then read g_lines.
 */
#include "Core/EngineLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line {
  int level;
  std::string file;
  int line;
  std::string function;
  std::string message;
};

std::vector<Line> g_lines;

// A sink is a plain function with no context argument, so the lines can reach the tests only
// through a global. Line copies the texts into strings, so nothing depends on the pointers after
// the call.
void collect(int level, const char* file, int line, const char* function, const char* message) {
  g_lines.push_back({level, file, line, function, message});
}

class EngineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    mapstore::setEngineLogThreshold(mapstore::kLogError);
    mapstore::setEngineLogSink(nullptr);
  }
  void TearDown() override {
    mapstore::setEngineLogSink(nullptr);
    mapstore::setEngineLogThreshold(mapstore::kLogInfo);
  }
};

}  // namespace

TEST_F(EngineLogTest, ThresholdDropsLowerLevels) {
  mapstore::setEngineLogSink(collect);
  mapstore::engineLog(mapstore::kLogInfo, "a/MapStore.cpp", "close", 1, "close [%s]", "x");
  mapstore::engineLog(mapstore::kLogWarning, "a/MapStore.cpp", "f", 2, "w");
  mapstore::engineLog(mapstore::kLogError, "a/MapStore.cpp", "f", 3, "e%zu", size_t(7));
  // 7 is no named level but lies above the error threshold, so it passes; with "e7" that makes two
  // lines.
  mapstore::engineLog(7, "a/MapStore.cpp", "f", 4, "odd");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].message, "e7");
  EXPECT_EQ(g_lines[1].level, 7);
}

TEST_F(EngineLogTest, SinkGetsFileNameAfterLastSeparator) {
  mapstore::setEngineLogSink(collect);
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/src/nrcore/Core/StoreIo.cpp", "StoreIo.cpp"},
      {"C:\\src\\Core\\StoreIo.cpp", "StoreIo.cpp"},
      {"src/a\\b.cpp", "a\\b.cpp"},  // a slash wins over a later backslash
      {"plain.cpp", "plain.cpp"},
  };
  for (const auto& c : cases) {
    mapstore::engineLog(mapstore::kLogError, c.path, "fn", 42, "m");
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.back().file, c.name) << c.path;
    EXPECT_EQ(g_lines.back().line, 42);
    EXPECT_EQ(g_lines.back().function, "fn");
  }
}

TEST_F(EngineLogTest, LongMessagesAreFormattedWhole) {
  mapstore::setEngineLogSink(collect);
  // With the two brackets the message is 5002 characters long, and none may be cut off.
  const std::string big(5000, 'z');
  mapstore::engineLog(mapstore::kLogError, "f.cpp", "fn", 1, "[%s]", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].message, "[" + big + "]");
}

TEST_F(EngineLogTest, DefaultLinePrintedToStandardOutput) {
  testing::internal::CaptureStdout();
  mapstore::engineLog(mapstore::kLogError, "/x/StoreIo.cpp", "dataCrcMatches", 120,
                      "%s: data crc mismatch, expected %u, computed %u", "s", 1u, 2u);
  mapstore::engineLog(7, "/x/StoreIo.cpp", "f", 9, "seven");
  // Below the error threshold set in SetUp, so it is absent from the expected output.
  mapstore::engineLog(mapstore::kLogInfo, "/x/StoreIo.cpp", "close", 1, "close [s]");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "kv[E] StoreIo.cpp:120 dataCrcMatches: s: data crc mismatch, expected 1, computed 2\n"
            "kv[N] StoreIo.cpp:9 f: seven\n");
}

TEST(EngineLogLetters, EveryLevelHasItsLetter) {
  const char* expected[] = {"D", "I", "W", "E", "N", "N"};
  // Levels 4 and 5, like the negative one below, have no letter of their own and fall back to "N".
  for (int level = 0; level <= 5; ++level) EXPECT_STREQ(mapstore::engineLogLetter(level), expected[level]);
  EXPECT_STREQ(mapstore::engineLogLetter(-1), "N");
}
