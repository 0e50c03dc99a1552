// The launcher-wide managers: the shared request manager and its error
// reports, the AB-test service's start and stop, and the download policy
// that follows the user's speed settings.
#include <QPointer>
#include <QSignalSpy>

#include "AbTestFixture.h"
#include "Base/UserSettingManager.h"
#include "LogLines.h"
#include "Manager/LauncherManager.h"
#include "Manager/LauncherSettingManager.h"
#include "NRQComm/LattixChunk.h"
#include "Report/Reporter.h"

namespace abtest {
namespace {

using Nerith::Base::UserSettingManager;
using Nerith::Launcher::LauncherSettingManager;

// The records of every report upload, in order.
std::vector<json> reportRecords(const nr::test::HttpTestServer& server) {
  // The body of an upload is an array and may carry several records, so they are flattened into
  // one list that does not depend on how they were batched.
  std::vector<json> out;
  for (const auto& r : server.requests())
    if (r.path == "/report")
      for (const json& record : json::parse(r.body)) out.push_back(record);
  return out;
}

TEST_F(AbTestEnv, NetworkErrorsOfTheSharedRequestManagerBecomeErrorReports) {
  nr::test::LogLines log(env.makeDir("logs"));
  start("lab");
  LauncherManager* manager = LauncherManager::instance();
  HttpRequestManager* http = manager->GetHttpRequestManager();
  // Asking again must return the same object without connecting its error signal a second time;
  // otherwise the one error emitted below would leave two waiting reports.
  ASSERT_EQ(manager->GetHttpRequestManager(), http);
  Reporter* reporter = manager->GetReporter();
  ASSERT_EQ(manager->GetReporter(), reporter);
  EXPECT_EQ(reporter->parent(), manager);

  // The signal is emitted by hand, so no real request has to fail. The last two arguments are the
  // HTTP status and the internal error code, with -1 where there is none.
  emit http->error(4, 12, "boom", "http://127.0.0.1:9/api/getGameBranches", -1, 5);
  EXPECT_EQ(reporter->waitingCount(), 1) << "connected once";
  // The first record has to arrive before the second error is emitted, which fixes the order of
  // the records read below.
  ASSERT_TRUE(nr::test::waitUntil([&] { return reportRecords(server).size() == 1; }, 10000));
  emit http->error(1, 7, "gone", "http://127.0.0.1:9/api/getGamePlugins", 404, -1);
  ASSERT_TRUE(nr::test::waitUntil([&] { return reportRecords(server).size() == 2; }, 10000));

  const auto records = reportRecords(server);
  const json& first = records[0]["uploadContent"];
  // A code of -1 becomes an empty text and any other code its decimal text. Here the status is
  // missing and the internal code is 5; the second record has it the other way round, with 404 and
  // no internal code.
  EXPECT_EQ(first["logInfo"]["cBody"], json({{"url", "http://127.0.0.1:9/api/getGameBranches"},
                                             {"statusCode", ""},
                                             {"internalErrorCode", "5"},
                                             {"errorString", "boom"}}));
  EXPECT_EQ(first["logInfo"]["logType"], "error");
  EXPECT_EQ(first["logInfo"]["message"], "boom");
  EXPECT_EQ(first["error_code"], 12);
  const std::string stack = first["stackTrace"];
  EXPECT_NE(stack.find("LauncherManager.cpp:"), std::string::npos) << stack;
  EXPECT_EQ(stack.back(), '\n');
  const json& second = records[1]["uploadContent"];
  EXPECT_EQ(second["logInfo"]["cBody"]["statusCode"], "404");
  EXPECT_EQ(second["logInfo"]["cBody"]["internalErrorCode"], "");

  const auto lines = log.close();
  EXPECT_EQ(ds_test::count(lines, " http network error, type: 4, statusCode: -1, errorString: boom"), 1u);
  EXPECT_EQ(ds_test::count(lines, " http network error, type: 1, statusCode: 404, errorString: gone"), 1u);
  EXPECT_EQ(ds_test::count(lines, kReportSignKey), 0u);
}

TEST_F(AbTestEnv, StopDetachesTheServiceAndDropsTheRequestManager) {
  start("lab");
  LauncherManager* manager = LauncherManager::instance();
  // A QPointer turns null when its object is destroyed, so the check after uninitialize() proves
  // that the old manager was deleted and not merely replaced.
  QPointer<HttpRequestManager> old = manager->GetHttpRequestManager();
  ASSERT_TRUE(manager->initialize());
  EXPECT_TRUE(ABTestAdaptor::instance().hasResultChangedCallback());
  ASSERT_TRUE(manager->uninitialize());
  EXPECT_FALSE(ABTestAdaptor::instance().hasResultChangedCallback());
  EXPECT_TRUE(old.isNull());

  // A new one on the next use, again connected once.
  HttpRequestManager* fresh = manager->GetHttpRequestManager();
  ASSERT_NE(fresh, nullptr);
  Reporter* reporter = manager->GetReporter();
  // Compared with a count taken just before, so that only this one error matters; a double
  // connection would add two.
  const int before = reporter->waitingCount();
  emit fresh->error(0, 1, "x", "u", 500, -1);
  EXPECT_EQ(reporter->waitingCount(), before + 1);
}

class SpeedLimitTest : public AbTestEnv {
 protected:
  void SetUp() override {
    AbTestEnv::SetUp();
    // A skip in the base SetUp() returns only from that function, so this one has to stop by
    // itself. TearDown() asks the same question, because the settings were then never initialized.
    if (IsSkipped()) return;
    start("lab");
    ASSERT_TRUE(settings().initialize());
  }
  void TearDown() override {
    // The settings are closed before the base class shuts down the key-value store, in the reverse
    // order of SetUp().
    if (!IsSkipped()) settings().unintialize();
    AbTestEnv::TearDown();
  }
  static UserSettingManager& settings() { return Nerith::Common::StackSingleton<UserSettingManager>::getInstance(); }
  static qint64 engineBandwidth() { return LattixExporter::Instance()->GetSettings().downloadBandwidth; }
};

TEST_F(SpeedLimitTest, SpeedSettingsBecomeTheChunkEnginePolicy) {
  EXPECT_EQ(LauncherSettingManager::DownloadPolicyText(512),
            "{\n    \"download_policy\": {\n        \"download_bandwidth\": 524288,\n"
            "        \"progress_callback_interval\": 1000\n    }\n}\n");
  settings().downloadSpeedLimit(512ull);
  settings().enableDownloadSpeedLimit(true);
  // Sets an interval other than 1000, so that the 1000 expected below can only come from the
  // policy applied by startListening().
  LattixExporter::Instance()->SetConfig(R"({"progress_interval_ms": 20})");

  LauncherSettingManager& manager = LauncherSettingManager::getInstance();
  // The spy is in place before listening starts, because startListening() already applies the
  // current settings and emits the first value.
  QSignalSpy applied(&manager, &LauncherSettingManager::downloadSpeedLimit);
  ASSERT_TRUE(manager.startListening());
  EXPECT_EQ(engineBandwidth(), 524288);
  EXPECT_EQ(LattixExporter::Instance()->GetSettings().progressIntervalMs, 1000);

  settings().enableDownloadSpeedLimit(false);
  EXPECT_EQ(engineBandwidth(), 0);
  // A new speed while the limit is off keeps the download unlimited.
  settings().downloadSpeedLimit(256ull);
  EXPECT_EQ(engineBandwidth(), 0);
  settings().enableDownloadSpeedLimit(true);
  // The speed stored while the limit was off takes effect now: 256 KiB per second is 256 * 1024 =
  // 262144 bytes.
  EXPECT_EQ(engineBandwidth(), 262144);
  settings().downloadSpeedLimit(4096ull);
  EXPECT_EQ(engineBandwidth(), 4194304);
  std::vector<quint64> speeds;
  for (const auto& args : applied) speeds.push_back(args.at(0).toULongLong());
  // One signal for each step, in KiB per second: 512 at the start, 0 on switching off, 0 again for
  // the new speed while off, 256 on switching on and 4096 for the last speed. It comes even when
  // the effective limit stays the same.
  EXPECT_EQ(speeds, (std::vector<quint64>{512, 0, 0, 256, 4096}));

  // Not listening: nothing follows.
  manager.stopListening();
  settings().downloadSpeedLimit(100ull);
  EXPECT_EQ(engineBandwidth(), 4194304);
  settings().enableDownloadSpeedLimit(false);
  // Starting again reads the settings as they are now. The limit was switched off in between, so
  // the engine goes from 4194304 to 0 without a further change.
  ASSERT_TRUE(manager.startListening());
  EXPECT_EQ(engineBandwidth(), 0);
  manager.stopListening();
}

}  // namespace
}  // namespace abtest
