// The download policy of the chunk engine reaches downloads that already
// run: a new bandwidth limit and a new progress interval apply to their
// fetches at once.
#include "NRQComm/LattixChunk.h"
#include "lattix/Engine.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks that SetConfig changes the chunk engine's settings and that a download already under way
// follows them. The engine is a single shared instance, so its settings carry over from one case
// or test to the next until something sets them again. The download tests pack a random file into
// a content tree, serve it from a loopback server and run a task against it, whose signals bring
// progress and the final result while the test pumps the event loop. Bandwidth is in bytes per
// second with 0 for no limit, and the progress interval is in milliseconds.
QString policy(qint64 bandwidth, int intervalMs) {
  return QString::fromStdString("{\"download_policy\": {\"download_bandwidth\": " + std::to_string(bandwidth) +
                                ", \"progress_callback_interval\": " + std::to_string(intervalMs) + "}}");
}

TEST(DownloadPolicy, SetConfigReadsBothKeysInsideAndOutsideThePolicy) {
  LattixExporter* engine = LattixExporter::Instance();
  struct Case {
    const char* text;
    qint64 bandwidth;
    int interval;
  };
  // The order matters, because each case starts from the settings the one before it left. The
  // third gives only a bandwidth and so keeps the interval of 250 from the second. In the last, -5
  // becomes 0, which means no limit, and the interval is taken from its other key,
  // progress_interval_ms.
  const Case cases[] = {
      {"{\n    \"download_policy\": {\n        \"download_bandwidth\": 524288,\n"
       "        \"progress_callback_interval\": 1000\n    }\n}\n",
       524288, 1000},
      {R"({"download_policy": {"download_bandwidth": 0, "progress_callback_interval": 250}})", 0, 250},
      {R"({"download_bandwidth": 4194304})", 4194304, 250},
      {R"({"download_bandwidth": -5, "progress_interval_ms": 40})", 0, 40},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(engine->SetConfig(QString::fromUtf8(c.text))) << c.text;
    EXPECT_EQ(engine->GetSettings().downloadBandwidth, c.bandwidth) << c.text;
    EXPECT_EQ(engine->GetSettings().progressIntervalMs, c.interval) << c.text;
  }
  // Text that does not parse is refused as a whole, so the interval of 40 from the last case
  // stays.
  EXPECT_FALSE(engine->SetConfig("not json"));
  EXPECT_EQ(engine->GetSettings().progressIntervalMs, 40);
}

class RunningDownload : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
    // Random bytes hardly compress, so about 2 MiB really has to pass through the limit.
    env.writeFile("src/data/big.bin", nr::test::randomBytes(2 << 20, 3));
    lattix::BuildOptions o;
    o.source = env.path("src");
    o.out = env.path("cdn");
    o.package_id = "pkg";
    o.branch = "main";
    o.version = "1.0";
    o.build_id = "b1";
    o.chunk_size = 256 << 10;
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(o, &err)) << err;
    // Two fetches run in parallel, which the wait for two chunk requests below relies on. Without
    // retries a failed fetch shows up as a failure at once.
    ASSERT_TRUE(LattixExporter::Instance()->Init(
        "", QString::fromStdString("{\"server\": \"" + server.baseUrl() + "/cdn\", \"parallel\": 2, \"retries\": 0}"), 0,
        0));
    install = env.path("game");
  }
  // Lifts the limit again, since the engine outlives the test and would hold later downloads to a
  // few bytes per second.
  void TearDown() override { LattixExporter::Instance()->SetConfig(policy(0, 1000)); }

  QString request() const {
    const QString dir = QString::fromStdString(install);
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"package_id", "pkg"},
                                                       {"branch", "main"},
                                                       {"password", ""},
                                                       {"action", "download"},
                                                       {"install_dir", dir},
                                                       {"staging_dir", dir + "/staging"},
                                                       {"chunk_dir", dir + "/chunk"},
                                                       {"matching_field_list", QJsonArray{"game"}}})
                                 .toJson());
  }
  // Counts only requests whose path starts with the chunk folder, so fetching the manifest does
  // not pass for a running chunk download.
  size_t chunkRequests() const {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path.rfind("/cdn/chunks/", 0) == 0) ++n;
    return n;
  }

  nr::test::HttpTestServer server;
  std::string install;
};

TEST_F(RunningDownload, NewLimitAndIntervalReachTheRunningFetches) {
  // 4 KiB/s for 2 MiB: the download cannot end during the test unless the
  // new limit reaches it; no progress report unless the new interval does.
  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(policy(4096, 3600000)));
  auto task = LattixChunkTask::MakeChunkTask();
  std::vector<LattixChunkNormalDownloadResp> progress;
  LattixChunkNormalDownloadResp result;
  bool done = false;
  QObject::connect(task.data(), &LattixChunkTask::ChunkNormalDownloadTaskProgressChanged,
                   [&](const LattixChunkNormalDownloadResp& r) { progress.push_back(r); });
  QObject::connect(task.data(), &LattixChunkTask::ChunkNormalDownloadTaskFinished,
                   [&](const LattixChunkNormalDownloadResp& r) {
                     result = r;
                     done = true;
                   });
  auto* req = new LattixChunkReq;
  ASSERT_TRUE(req->FromJsonStr(request()));
  ASSERT_TRUE(task->Start(req));
  // The fetches run: the reports of the start (posted before them) are in,
  // later ones wait for the interval.
  ASSERT_TRUE(nr::test::waitUntil([&] { return chunkRequests() >= 2; }, 20000));
  // Delivers the reports already queued by the start, so that they fall into the count taken as
  // the baseline and are not mistaken for the effect of the new interval.
  QCoreApplication::processEvents();
  ASSERT_FALSE(progress.empty());
  const size_t atStart = progress.size();

  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(policy(4096, 20)));
  // With the old interval of one hour no further report could arrive in these ten seconds, so one
  // that does proves the running download took the new value.
  ASSERT_TRUE(nr::test::waitUntil([&] { return progress.size() > atStart; }, 10000));
  EXPECT_EQ(progress.back().status, "Progressing");
  EXPECT_FALSE(done);
  // At 4096 bytes per second a chunk of 262144 bytes needs 64 seconds, longer than the waits up to
  // here can last together.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(progress.back().json))
                .object()
                .value("current_successful_chunk_num")
                .toInt(),
            0)
      << "no 256 KiB chunk completes at 4 KiB/s";

  // Under the old limit 2097152 bytes would need 512 seconds. Finishing within 30 means the
  // fetches in progress dropped the limit without a restart.
  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(policy(0, 20)));
  ASSERT_TRUE(nr::test::waitUntil([&] { return done; }, 30000));
  EXPECT_EQ(result.status, "Success") << result.error_msg;
  EXPECT_EQ(nr::test::readFile(install + "/data/big.bin"), nr::test::readFile(env.path("src/data/big.bin")));
}

TEST_F(RunningDownload, CancelEndsAFetchThatWaitsForTheLimit) {
  // At one byte per second a 256 KiB chunk would take about three days, so the task can end in
  // time only through the cancel.
  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(policy(1, 20)));
  auto task = LattixChunkTask::MakeChunkTask();
  bool done = false;
  LattixChunkNormalDownloadResp result;
  QObject::connect(task.data(), &LattixChunkTask::ChunkNormalDownloadTaskFinished,
                   [&](const LattixChunkNormalDownloadResp& r) {
                     result = r;
                     done = true;
                   });
  auto* req = new LattixChunkReq;
  ASSERT_TRUE(req->FromJsonStr(request()));
  ASSERT_TRUE(task->Start(req));
  ASSERT_TRUE(server.waitForRequests(1, 10000));
  task->Cancel();
  // The finished signal also reports cancelled runs, so the test waits for it and tells the
  // outcome by the status.
  ASSERT_TRUE(nr::test::waitUntil([&] { return done; }, 10000));
  EXPECT_EQ(result.status, "Cancelled");
}

}  // namespace
