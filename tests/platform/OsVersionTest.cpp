/*
 * Checks where the reported Windows version comes from: a fixed default without an override file,
 * else the numbers in platform/system/osversion, or no value when that text is malformed.
 */
#include "nrplatform/OsVersion.h"
#include "nrtest/TempEnv.h"

#include <string>
#include <tuple>
#include <vector>

namespace {

using nr::test::TempEnvTest;

TEST_F(TempEnvTest, OsVersionDefaultsToWindows10) {
  auto v = nr::platform::osVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::tie(v->major, v->minor, v->build), std::make_tuple(10, 0, 19045));
}

TEST_F(TempEnvTest, OsVersionOverrideFileIsParsedOrRejected) {
  struct Case {
    std::string text;
    bool ok;
    int major, minor, build;
  };
  // A missing build counts as 0, so "6.1" passes, but one number or four are refused. 99999999999
  // does not fit a 32-bit int and must not wrap.
  const std::vector<Case> cases = {
      {"6.3.9600\n", true, 6, 3, 9600},
      {"6.1", true, 6, 1, 0},
      {" 11.0.22000 \r\n", true, 11, 0, 22000},
      {"", false, 0, 0, 0},
      {"ten", false, 0, 0, 0},
      {"10", false, 0, 0, 0},
      {"10.0.1.2", false, 0, 0, 0},
      {"99999999999.0", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    env.writeFile("platform/system/osversion", c.text);
    auto v = nr::platform::osVersion();
    ASSERT_EQ(bool(v), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(std::tie(v->major, v->minor, v->build), std::tie(c.major, c.minor, c.build)) << c.text;
    }
  }
}

}  // namespace
