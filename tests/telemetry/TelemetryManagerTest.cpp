// The telemetry binding against the real module beside the test program,
// and a host copied to a folder without the module.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/TelemetryManager.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/OwnProcess.h"
#include "nrtest/TempEnv.h"

namespace {

using nlohmann::json;
using Nerith::Base::TelemetryManager;

TelemetryManager& telemetry() { return Nerith::Common::StackSingleton<TelemetryManager>::getInstance(); }

// Sends the module's trace to a file in the test's own folder, so a test can read back which calls
// crossed the binding and with which arguments.
class TelemetryBindingTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    tracePath = env.path("trace.jsonl");
    setenv("NR_TELEMETRY_TRACE", tracePath.c_str(), 1);
  }
  void TearDown() override { unsetenv("NR_TELEMETRY_TRACE"); }

  std::vector<json> trace() const {
    std::vector<json> lines;
    std::istringstream in(nr::test::readFile(tracePath));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  std::string tracePath;
};

TEST_F(TelemetryBindingTest, CallsBeforeInitEnvNeverReachTheModuleAndSecondInitEnvIsIgnored) {
  if (!nr::test::inOwnProcess()) return;  // the binding is initialised once per process
  TelemetryManager& t = telemetry();
  t.setConfig({{"area", "early"}});
  t.startLogUploadService("http://127.0.0.1:9/early");
  t.reportToLogUpload("http://127.0.0.1:9/early", {{"early", true}}, 0, true);
  t.reportToKibana("http://127.0.0.1:9/early", {{"early", true}}, 0, true);
  // The trace is written on the module's side, so an empty one shows that the binding held back
  // all four calls.
  EXPECT_TRUE(trace().empty());

  t.initEnv("/modules", 1, 1);
  // The arguments differ from the first call in each position, so a second initialisation that got
  // through would be visible in the trace.
  t.initEnv("/other", 2, 3);
  t.setConfig({{"area", "os"}});
  const std::vector<json> lines = trace();
  ASSERT_EQ(lines.size(), 2u) << "nothing queued before initEnv is replayed";
  EXPECT_EQ(lines[0], json::parse(R"({"call":"Telemetry_InitEnv","args":["/modules",1,1]})"));
  EXPECT_EQ(lines[1], json::parse(R"({"call":"Telemetry_SetConfig","args":["{\"area\":\"os\"}"]})"));
}

TEST_F(TelemetryBindingTest, RecordsGoAsCompactSortedTextAndUnwritableOnesAsEmptyText) {
  if (!nr::test::inOwnProcess()) return;  // the binding is initialised once per process
  TelemetryManager& t = telemetry();
  t.initEnv("/modules", 1, 1);
  // The keys are given out of order at both levels: z before a, and y before b. The expected text
  // has them sorted, with é left as it is and not escaped.
  t.reportToLogUpload("u", json::parse(R"({"z":1,"a":{"y":"é","b":[1,2]}})"), 0, true);
  // The bytes ff fe are not valid UTF-8, so json cannot write this record as text. The call must
  // still reach the module, with "" in place of the record.
  t.reportToKibana("k", {{"bad", std::string("\xff\xfe")}}, 0, true);
  const std::vector<json> lines = trace();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["call"], "Telemetry_ReportToLogUpload");
  EXPECT_EQ(lines[1]["args"], json::array({"u", R"({"a":{"b":[1,2],"y":"é"},"z":1})", 0, true}));
  EXPECT_EQ(lines[2]["call"], "Telemetry_ReportToKibana");
  EXPECT_EQ(lines[2]["args"], json::array({"k", "", 0, true}));
}

// Needs no process of its own: it looks only at what the server received, which stays the same if
// an earlier test has already initialised the binding.
TEST_F(TelemetryBindingTest, ReportReachesTheServerThroughTheModule) {
  nr::test::HttpTestServer server;
  server.route("POST", "/upload", nr::test::HttpRoute::text("ok"));
  ASSERT_TRUE(server.start());
  const std::string url = server.baseUrl() + "/upload";
  TelemetryManager& t = telemetry();
  t.initEnv("/modules", 1, 1);
  // The service has to be started for this URL first, as the module drops records for a URL that
  // is not started.
  t.startLogUploadService(url);
  t.reportToLogUpload(url, {{"eventName", "qlt"}}, 0, true);
  ASSERT_TRUE(server.waitForRequests(1, 30000));
  // Even a single record is posted inside a JSON array.
  EXPECT_EQ(server.requests()[0].body, R"([{"eventName":"qlt"}])");
}

TEST_F(TelemetryBindingTest, LaunchTraceIdIsOneUuidPerProcess) {
  const std::string id = telemetry().launchTraceId();
  // regex_match has to cover the whole string, so extra characters or upper-case digits fail.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(telemetry().launchTraceId(), id);
}

// Runs a copy of the host in `dir`; its output lines.
QStringList runHost(const nr::test::TempEnv& env, const std::string& dir, const std::string& logDir) {
  const std::string host = dir + "/telemetry_host";
  // Only the program is copied, so no module lies beside it. The test calls this twice with the
  // same folder, hence the overwrite.
  std::filesystem::copy_file(nr::test::binDir() + "/telemetry_host", host,
                             std::filesystem::copy_options::overwrite_existing);
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // The module itself lies in binDir too, so the missing-module test holds only as long as the
  // binding does not find it through this search path.
  e.insert("LD_LIBRARY_PATH", QString::fromStdString(nr::test::binDir()));
  // Replaces the value inherited from SetUp(), which gives the host a trace file apart from the
  // test's.
  e.insert("NR_TELEMETRY_TRACE", QString::fromStdString(env.path("host-trace.jsonl")));
  p.setProcessEnvironment(e);
  p.start(QString::fromStdString(host), {QString::fromStdString(logDir)});
  EXPECT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  // The output ends in a newline; skipping empty parts keeps two printed lines at two entries.
  return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

TEST_F(TelemetryBindingTest, MissingModuleIsLoggedOnceAndEveryCallIsSkipped) {
  const std::string dir = env.makeDir("app");
  const std::string logs = env.makeDir("logs");
  const QStringList first = runHost(env, dir, logs);
  // A separate log folder keeps the second run's failure message out of the log counted below.
  const QStringList second = runHost(env, dir, env.makeDir("logs2"));
  ASSERT_EQ(first.size(), 2);
  ASSERT_EQ(second.size(), 2);
  EXPECT_EQ(first[0], first[1]);
  // 32 hex digits and 4 hyphens. The id is there even though the module could not be loaded.
  EXPECT_EQ(first[0].size(), 36);
  EXPECT_NE(first[0], second[0]) << "a new id in the next process";

  const std::string log = nr::test::readFile(logs + "/telemetry_host.log");
  size_t count = 0;
  // Moving on by one after each hit keeps find() from returning the same place again. The host
  // makes five calls that would need the module, yet the message may appear only once.
  for (size_t pos = 0; (pos = log.find("Failed to load telemetry.dll", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("[error]:(TelemetryManager.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("[Nerith::Base::TelemetryManager::Implementation::Implementation]Failed to load telemetry.dll"),
            std::string::npos)
      << log;
  // A call that reached a module would have left a line here.
  EXPECT_TRUE(nr::test::readFile(env.path("host-trace.jsonl")).empty());
}

}  // namespace
