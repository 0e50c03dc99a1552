/*
 * Checks that the session lookup gives 1 by default, takes a 32-bit number from an override file,
 * and on failure leaves the caller's value alone.
 */
#include "nrplatform/Session.h"
#include "nrtest/TempEnv.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using nr::test::TempEnvTest;

TEST_F(TempEnvTest, SessionIsOneUnlessTheRootSaysOtherwise) {
  const uint32_t self = nr::platform::currentProcessId();
  EXPECT_EQ(self, static_cast<uint32_t>(::getpid()));
  struct Case {
    const char* file;  // nullptr: no override file
    bool ok;
    uint32_t session;
  };
  // The null case must come first, as no pass removes the file an earlier one wrote. 4294967296 is
  // one past the uint32_t maximum and must fail, not wrap to 0.
  const Case cases[] = {{nullptr, true, 1},    {"0", true, 0},       {"7\n", true, 7},
                        {"4294967295", true, 4294967295u},           {"4294967296", false, 0},
                        {"fail", false, 0},    {"", false, 0},       {"-1", false, 0}};
  for (const Case& c : cases) {
    if (c.file) env.writeFile("platform/session/id", c.file);
    uint32_t session = 12345;
    EXPECT_EQ(nr::platform::sessionIdOf(self, session), c.ok) << (c.file ? c.file : "none");
    EXPECT_EQ(session, c.ok ? c.session : 12345u) << (c.file ? c.file : "none");
  }
}

TEST_F(TempEnvTest, SessionOfAProcessThatIsGoneFails) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  uint32_t session = 9;
  // The waitpid above reaped the child; as a zombie it would still hold its pid.
  EXPECT_FALSE(nr::platform::sessionIdOf(static_cast<uint32_t>(child), session));
  EXPECT_FALSE(nr::platform::sessionIdOf(0, session));
  EXPECT_EQ(session, 9u);
}

}  // namespace
