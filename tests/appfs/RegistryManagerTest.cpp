/*
 * Drives RegistryManager in this process and looks at the same registry through nr-reg, a
 * command-line tool run as a separate process. What the manager writes is checked with the tool,
 * and the tool also prepares states the manager has to cope with, such as a protected or deleted
 * key. A captured log lets the tests compare the exact error lines.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AppConfFixture.h"
#include "Base/RegistryManager.h"
#include "ProbeRunner.h"
#include "RegistryModel.h"
#include "nrtest/TempEnv.h"

using Nerith::Base::AppConfigManager;
using Nerith::Base::RegistryManager;

namespace {

// The status is the tool's exit code, or -1 when it could not be started or was ended by a signal.
struct Reg {
  int status;
  std::string out;
};

// nr-reg with the test's machine state.
Reg nrReg(const std::string& args) {
  // The arguments go to the shell as they are, so callers quote key paths themselves; an unquoted
  // backslash would be lost. Error output is merged into the text.
  const std::string command = appconf::quote(nr::test::binDir() + "/nr-reg") + " " + args + " 2>&1";
  Reg r{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
  const int rc = ::pclose(pipe);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

AppConfigManager::Model model(const std::string& env, bool standalone = false) {
  return appconf::registryModel(env, standalone);
}

class RegistryManagerTest : public nr::test::TempEnvTest {
 protected:
  // Declared before the manager, so the capture is in place when the manager is built and outlives
  // it.
  appconf::CapturedLog log{env.path("log")};
  RegistryManager reg;

  std::vector<std::string> errors() { return appconf::messages(log.entries(), "error"); }
};

TEST_F(RegistryManagerTest, KeyPathMirrorsConfiguration) {
  struct Case {
    AppConfigManager::Model model;
    std::string path;
  };
  // Environment and "standalone" come before the channels, game and launcher id after them;
  // production adds no environment part.
  const Case cases[] = {
      {model("production"), "Software\\C\\P\\1_1"},
      {model("test", true), "Software\\C\\P\\test\\standalone\\1_1\\g\\7"},
      {model("production", true), "Software\\C\\P\\standalone\\1_1\\g\\7"},
  };
  for (const Case& c : cases) {
    // A new manager for each case, because one that is already initialized keeps its first key.
    RegistryManager r;
    ASSERT_TRUE(r.initialize(c.model)) << c.path;
    EXPECT_EQ(r.keyPath(), c.path);
    EXPECT_EQ(nrReg("query HKCU " + appconf::quote(c.path)).status, 0) << c.path;
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(RegistryManagerTest, TypedValuesRoundTripAndAnotherTypeIsInvalidData) {
  ASSERT_TRUE(reg.initialize(model("production")));
  // The zero byte at the front shows that the length, not a terminator, decides how much is
  // stored.
  const std::vector<uint8_t> bytes = {0, 1, 0xfe, 0xff};
  ASSERT_TRUE(reg.setStringValue("QLTDeviceId", "d-\xc3\xa9", ""));
  ASSERT_TRUE(reg.setBinaryValue("blob", bytes.data(), bytes.size(), ""));
  // Above 2147483647, so a detour through a signed 32-bit number would show.
  ASSERT_TRUE(reg.setUint32Value("count", 4000000000u, ""));
  ASSERT_TRUE(reg.setUint64Value("big", 0x1122334455667788ull, ""));

  std::string text;
  std::vector<uint8_t> blob;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  EXPECT_TRUE(reg.getStringValue("QLTDeviceId", text, ""));
  EXPECT_TRUE(reg.getBinaryValue("blob", blob, ""));
  EXPECT_TRUE(reg.getUint32Value("count", u32, ""));
  EXPECT_TRUE(reg.getUint64Value("big", u64, ""));
  EXPECT_EQ(text, "d-\xc3\xa9");
  EXPECT_EQ(blob, bytes);
  EXPECT_EQ(u32, 4000000000u);
  EXPECT_EQ(u64, 0x1122334455667788ull);

  // The registry holds them under their Windows type numbers.
  EXPECT_EQ(nrReg("query HKCU 'Software\\C\\P\\1_1'").out,
            "QLTDeviceId\t1\td-\xc3\xa9\nblob\t3\t0001feff\ncount\t4\t4000000000\nbig\t11\t1234605616436508552\n");

  text = "kept";
  // The value exists as a number, so reading it as text fails with 13 (invalid data) and leaves
  // the output variable as it was. An absent value gives 2 (not found).
  EXPECT_FALSE(reg.getStringValue("count", text, ""));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(reg.getStringValue("language", text, ""));
  EXPECT_EQ(errors(), (std::vector<std::string>{"Failed to read registry value:count, error:13",
                                                "Failed to read registry value:language, error:2"}));
}

TEST_F(RegistryManagerTest, SubKeyReadNeverCreatesItAndWriteDoes) {
  ASSERT_TRUE(reg.initialize(model("production")));
  std::string path;
  EXPECT_FALSE(reg.getStringValue("GameInstallPath", path, "game1"));
  // Exit code 2 means not found: the failed read did not make the sub key.
  EXPECT_EQ(nrReg("query HKCU 'Software\\C\\P\\1_1\\game1'").status, 2);
  EXPECT_TRUE(reg.subKeys().empty());

  ASSERT_TRUE(reg.setStringValue("GameInstallPath", "/games/one", "game1"));
  // Creates both levels in one call; subKeys() later lists game2 alone, as it names direct
  // children.
  ASSERT_TRUE(reg.setUint32Value("n", 3, "game2\\deep"));
  EXPECT_TRUE(reg.getStringValue("GameInstallPath", path, "game1"));
  EXPECT_EQ(path, "/games/one");
  EXPECT_NE(nrReg("query HKCU 'Software\\C\\P\\1_1\\game1' GameInstallPath").out.find("/games/one"),
            std::string::npos);
  EXPECT_EQ(reg.subKeys(), (std::vector<std::string>{"game1", "game2"}));

  uint32_t n = 0;
  // The sub key exists by now, so the error names the value and not the key.
  EXPECT_FALSE(reg.getUint32Value("missing", n, "game1"));
  EXPECT_EQ(errors(), (std::vector<std::string>{"Failed to open registry sub key:game1, error:2",
                                                "Failed to read registry value:missing, error:2"}));
}

TEST_F(RegistryManagerTest, StandaloneWithoutPrimaryGameCreatesNoKey) {
  AppConfigManager::Model m = model("production", true);
  m.App.PrimaryGame.clear();
  EXPECT_FALSE(reg.initialize(m));
  EXPECT_EQ(errors(), std::vector<std::string>{""});
  // Not even the company key exists, so the check comes before the first key is created.
  EXPECT_EQ(nrReg("query HKCU 'Software\\C'").status, 2);
}

TEST_F(RegistryManagerTest, WriteProtectedParentFailsWithStatus) {
  // The parent has to exist before it can be protected; creating the product key below it then
  // fails with 5 (access denied).
  ASSERT_EQ(nrReg("create HKCU 'Software\\C'").status, 0);
  ASSERT_EQ(nrReg("protect HKCU 'Software\\C'").status, 0);
  EXPECT_FALSE(reg.initialize(model("production")));
  EXPECT_EQ(reg.keyPath(), "");
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to create/open root registry key  space:5"});
}

TEST_F(RegistryManagerTest, SecondInitializeKeepsOpenKeyAndUninitializeClosesIt) {
  ASSERT_TRUE(reg.initialize(model("production")));
  // Deletes the key behind the manager's back, so a second initialize that did any work would
  // bring it back.
  ASSERT_EQ(nrReg("delete-tree HKCU 'Software\\C\\P\\1_1'").status, 0);
  EXPECT_TRUE(reg.initialize(model("production")));
  EXPECT_EQ(nrReg("query HKCU 'Software\\C\\P\\1_1'").status, 2) << "the second call must not create the key";

  reg.uninitialize();
  EXPECT_FALSE(reg.setStringValue("language", "en-us", ""));
  ASSERT_TRUE(reg.initialize(model("production")));
  EXPECT_TRUE(reg.setStringValue("language", "en-us", ""));
  EXPECT_EQ(nrReg("query HKCU 'Software\\C\\P\\1_1' language").status, 0);
  const std::vector<std::string> e = errors();
  // The write after uninitialize is the single error. Its number is left open, so the text is
  // compared up to the colon.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].rfind("Failed to write registry value:language, error:", 0), 0u) << e[0];
}

}  // namespace
