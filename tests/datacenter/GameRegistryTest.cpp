// The game's registry values on the registry stand-in.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "../appconfig/RegistryModel.h"
#include "Base/AppConfigManager.h"
#include "Base/RegistryManager.h"
#include "DataCenter/GameRegistry.h"
#include "DataCenterFixture.h"
#include "LogLines.h"

namespace {

using Registry = Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>;

// Checks the game's registry functions from two sides: their own getters, and the nr-reg tool run
// as another process, which sees what was really stored. NrReg returns the tool's output with its
// error text mixed in, and gives the exit code through status, or -1 if the tool didn't exit
// normally. If the tool can't be started, the result is empty and status is left untouched. The
// fixture starts the shared RegistryManager for each test and shuts it down afterwards.
std::string NrReg(const std::string& args, int* status = nullptr) {
  const std::string command = nr::test::binDir() + "/nr-reg " + args + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class GameRegistryTest : public dc_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Registry::getInstance().initialize(appconf::registryModel("production")));
  }
  void TearDown() override {
    // Taken down in reverse order of SetUp: the registry first, then the store of the base
    // fixture.
    Registry::getInstance().uninitialize();
    StoreTest::TearDown();
  }
};

TEST_F(GameRegistryTest, AbsentGameReadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(GetRegistryDeviceId("g-absent").isEmpty());
  EXPECT_TRUE(GetRegistryGameDeviceId("g-absent").isEmpty());
  EXPECT_TRUE(GetRegistryUTAG("g-absent").isEmpty());
  // Reading must not create the game's key as a side effect.
  EXPECT_TRUE(Registry::getInstance().subKeys().empty());
}

TEST_F(GameRegistryTest, WritesKeepSiblingsAndRoundTripUtf8) {
  SetRegistryDeviceId("g1", "dev-1");
  SetRegistryGameDeviceId("g1", "gdev-1");
  SetRegistryLangMark("g1", "en-us,ja-jp");
  SetRegistryUTAG("g1", "U-1");
  const std::string path = "/games/\xe6\xb8\xb8\xe6\x88\x8f \xc3\xa9";
  SetRegistryGameInstallPath("g1", path);
  // Overwrites a value after its siblings were written. The checks below show it changed and the
  // others didn't.
  SetRegistryDeviceId("g1", "dev-2");
  EXPECT_EQ(GetRegistryDeviceId("g1"), QString("dev-2"));
  EXPECT_EQ(GetRegistryGameDeviceId("g1"), QString("gdev-1"));
  EXPECT_EQ(GetRegistryLangMark("g1"), QString("en-us,ja-jp"));
  EXPECT_EQ(GetRegistryUTAG("g1"), QString("U-1"));
  EXPECT_EQ(GetRegistryGameInstallPath("g1").toStdString(), path);
  // Read by another process, so the non-ASCII path must have been stored as the same UTF-8 bytes.
  // The tool ends its output with a newline.
  EXPECT_EQ(NrReg("query HKCU 'Software\\C\\P\\1_1\\g1' GameInstallPath"), path + "\n");
}

TEST_F(GameRegistryTest, DataCenterWritesItsInstallPath) {
  DataCenter::GetDataCenterByGame("reg-game")->SetInstallPath("/games/reg");
  EXPECT_EQ(GetRegistryGameInstallPath("reg-game"), QString("/games/reg"));
}

TEST_F(GameRegistryTest, SubKeysThatNameAnotherKeyAreRefused) {
  nr::test::LogLines log(env.makeDir("logs"));
  // A backslash separates registry keys, so the first name would reach a nested key. ".." and the
  // empty name could end up at the parent.
  for (const char* bad : {"a\\b", "..", ""}) {
    SCOPED_TRACE(bad);
    SetRegistryUTAG(bad, "x");
    EXPECT_TRUE(GetRegistryUTAG(bad).isEmpty());
  }
  EXPECT_TRUE(Registry::getInstance().subKeys().empty());
  int status = 0;
  // Looks in the parent key itself, where a write under ".." or an empty name might have landed.
  NrReg("query HKCU 'Software\\C\\P\\1_1' UTAG", &status);
  EXPECT_EQ(status, 2);
  // Three names with one write and one read each make six refusals, so reads are refused and
  // logged like writes.
  EXPECT_EQ(log.closeAndFind({"[error]", "Refused game registry sub key:"}).size(), 6u);
}

}  // namespace
