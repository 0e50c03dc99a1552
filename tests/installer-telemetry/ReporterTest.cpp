// Uploads of the install reports: consent, batches of 100, the signed
// headers, failures, consent during an upload and the last send at exit.
#include "InstallerFixture.h"
#include "Reporter.h"
#include "TelemetryFixture.h"
#include "nrtest/EventLoop.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>

#include <memory>
#include <vector>

namespace {

using nr::test::HttpRoute;
using nr::test::waitUntil;
using telemetry_test::Gate;
using telemetry_test::TelemetryTest;

using Reports = TelemetryTest;

// The request time-out of uploads that must end with their answer: longer
// than every wait of these tests, so only a hang reaches it.
constexpr int kAnswerWaitMs = 120000;

// Runs the event loop until the server has n requests.
bool arrived(const nr::test::HttpTestServer& server, size_t n) {
  return waitUntil([&] { return server.requestCount() >= n; }, 30000);
}

// Answers "{}" once the gate opens.
HttpRoute heldUntil(const std::shared_ptr<Gate>& gate) {
  HttpRoute held;
  held.handler = [gate](const nr::test::HttpRequestRecord&) {
    gate->wait();
    return HttpRoute::json("{}");
  };
  return held;
}

QMap<QString, QString> numbered(int n) { return {{QStringLiteral("n"), QString::number(n)}}; }

int numberOf(const QJsonValue& record) {
  return record.toObject()["uploadContent"].toObject()["logInfo"].toObject()["c_body"].toObject()["n"].toString().toInt();
}

TEST_F(Reports, HeldUntilConsentThenNewestHundredFirst) {
  auto gate = std::make_shared<Gate>();
  server.route("POST", "/report", heldUntil(gate));
  Reporter reporter;
  reporter.SetRequestTimeout(kAnswerWaitMs);  // held by the gate, not by the clock
  for (int i = 0; i < 150; ++i) reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(i));
  EXPECT_EQ(reporter.PendingCount(), 150);
  reporter.SetUploadEnabled(true);
  nr::test::spinFor(50);
  EXPECT_EQ(server.requestCount(), 0u) << "consent sends nothing by itself";

  reporter.Flush();
  ASSERT_TRUE(arrived(server, 1));
  EXPECT_EQ(reporter.PendingCount(), 50);
  const QJsonArray first = bodyArray(server.requests()[0]);
  ASSERT_EQ(first.size(), 100);
  EXPECT_EQ(numberOf(first.first()), 50);
  EXPECT_EQ(numberOf(first.last()), 149);

  // While it is under way a flush sends nothing; after the answer the rest goes.
  reporter.Flush();
  nr::test::spinFor(50);
  EXPECT_TRUE(reporter.UploadInFlight());
  gate->release();
  ASSERT_TRUE(waitUntil([&] { return !reporter.UploadInFlight(); }));
  EXPECT_EQ(server.requestCount(), 1u);
  reporter.Flush();
  ASSERT_TRUE(arrived(server, 2));
  const QJsonArray second = bodyArray(server.requests()[1]);
  ASSERT_EQ(second.size(), 50);
  EXPECT_EQ(numberOf(second.first()), 0);
  EXPECT_EQ(numberOf(second.last()), 49);
  ASSERT_TRUE(waitUntil([&] { return !reporter.UploadInFlight(); }));
  reporter.Flush();
  nr::test::spinFor(50);
  EXPECT_EQ(server.requestCount(), 2u) << "an empty queue sends nothing";
}

TEST_F(Reports, SignedHeadersOverTheExactBody) {
  server.route("POST", "/report", HttpRoute::json("{}"));
  Reporter reporter;
  reporter.SetUploadEnabled(true);
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  reporter.ReportAction(ReportDefine::INSTALL_RUN_NOW, {});
  ASSERT_TRUE(arrived(server, 1));
  const auto r = server.requests()[0];
  EXPECT_EQ(r.path, "/report");
  const QByteArray body = QByteArray::fromStdString(r.body);
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  ASSERT_TRUE(doc.isArray()) << "an array even for one record";
  EXPECT_EQ(doc.array().size(), 1);
  EXPECT_EQ(doc.toJson(QJsonDocument::Indented), body) << "indented as Qt writes it";

  EXPECT_EQ(r.header("cms-signature"), "sha1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string date = r.header("Date");
  EXPECT_GE(std::stoll(date), before);
  EXPECT_LE(std::stoll(date), QDateTime::currentMSecsSinceEpoch());
  const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
  EXPECT_EQ(r.header("Content-MD5"), md5.toStdString());
  const QByteArray signedText = "POST\n" + md5 + "\napplication/json\n" + QByteArray::fromStdString(date) +
                                "\nsha1\n" + QByteArray(NR_TEST_REPORT_SIGN_KEY);
  EXPECT_EQ(QByteArray(NR_TEST_REPORT_SIGN_KEY).size(), 14);
  EXPECT_EQ(r.header("Authorization"), QCryptographicHash::hash(signedText, QCryptographicHash::Sha1).toHex().toStdString());

  // One byte more of the body changes both digests.
  const QByteArray otherMd5 = QCryptographicHash::hash(body + " ", QCryptographicHash::Md5).toHex();
  EXPECT_NE(otherMd5, md5);
  EXPECT_NE(Reporter::Authorization(otherMd5, QByteArray::fromStdString(date)),
            QByteArray::fromStdString(r.header("Authorization")));
  EXPECT_EQ(Reporter::Authorization(md5, QByteArray::fromStdString(date)),
            QByteArray::fromStdString(r.header("Authorization")));
}

TEST_F(Reports, RefusedOrTimedOutBatchesAreDroppedAndLogged) {
  server.route("POST", "/report", HttpRoute::text("no", 404));
  installer_test::LogCapture log;
  Reporter reporter;
  // Only the hanging upload below may end by its time-out; every other one
  // ends with its answer, however slowly a busy machine brings it.
  reporter.SetRequestTimeout(kAnswerWaitMs);
  reporter.SetUploadEnabled(true);
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(1));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Reporter failed, statusCode: 404")); }));
  EXPECT_FALSE(reporter.UploadInFlight());
  EXPECT_EQ(reporter.PendingCount(), 0) << "no retry";

  // A server that never answers: the time-out ends the upload, whether or
  // not the request got to the server before it.
  HttpRoute hang;
  hang.hang = true;
  server.route("POST", "/report", hang);
  reporter.SetRequestTimeout(150);
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(2));
  ASSERT_TRUE(waitUntil([&] {
    return log.contains(QStringLiteral("Reporter failed, statusCode: 638,error: ErrorDefine::HTTP_REQUEST_TIMEOUT"));
  }));
  EXPECT_EQ(reporter.PendingCount(), 0);
  EXPECT_FALSE(reporter.UploadInFlight());
  reporter.SetRequestTimeout(kAnswerWaitMs);
  // Uploads go on with the next report, which carries only its own record.
  server.route("POST", "/report", HttpRoute::json("{}"));
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(3));
  ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("Reporter success, 2 bytes of reply")); }));
  std::vector<QJsonArray> withThree;
  for (const auto& request : server.requests()) {
    const QJsonArray records = bodyArray(request);
    for (const QJsonValue& record : records)
      if (numberOf(record) == 3) withThree.push_back(records);
  }
  ASSERT_EQ(withThree.size(), 1u);
  ASSERT_EQ(withThree[0].size(), 1);
  // A reply far larger than a collector's answer is no answer.
  server.route("POST", "/report", HttpRoute::json("{\"pad\":\"" + std::string(1 << 20, 'p') + "\"}"));
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(4));
  ASSERT_TRUE(waitUntil([&] {
    return log.contains(QStringLiteral("Reporter failed, statusCode: 200,error: reply larger than 65536 bytes"));
  }));
  EXPECT_FALSE(reporter.UploadInFlight());
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral(NR_TEST_REPORT_SIGN_KEY)));
}

TEST_F(Reports, ConsentDuringAnUploadLosesNothing) {
  auto gate = std::make_shared<Gate>();
  server.route("POST", "/report", heldUntil(gate));
  Reporter reporter;
  reporter.SetRequestTimeout(kAnswerWaitMs);
  reporter.SetUploadEnabled(true);
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_CLICK, numbered(1));
  ASSERT_TRUE(arrived(server, 1));
  // The box is unticked and ticked again while the first upload waits.
  reporter.SetUploadEnabled(false);
  reporter.SetUploadEnabled(true);
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_CLICK, numbered(2));
  EXPECT_EQ(reporter.PendingCount(), 1) << "waits for the first answer";
  gate->release();
  ASSERT_TRUE(waitUntil([&] { return !reporter.UploadInFlight(); }));
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_CLICK, numbered(3));
  ASSERT_TRUE(arrived(server, 2));
  const QJsonArray second = bodyArray(server.requests()[1]);
  ASSERT_EQ(second.size(), 2);
  EXPECT_EQ(numberOf(second[0]), 2);
  EXPECT_EQ(numberOf(second[1]), 3);
}

TEST_F(Reports, WithoutReportUrlRecordsWaitInTheQueue) {
  DataCenter::instance()->config.ReportUrl.clear();
  installer_test::LogCapture log;
  Reporter reporter;
  reporter.SetUploadEnabled(true);
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(1));
  reporter.ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(2));
  EXPECT_EQ(reporter.PendingCount(), 2);
  EXPECT_FALSE(reporter.UploadInFlight());
  EXPECT_TRUE(log.contains(QStringLiteral(" http url is empty")));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Reports, ExitSendsWhatIsStillPendingOnce) {
  auto gate = std::make_shared<Gate>();
  server.route("POST", "/report", heldUntil(gate));
  auto reporter = std::make_unique<Reporter>();
  reporter->SetRequestTimeout(kAnswerWaitMs);
  // The exit waits for the answers however slowly a busy machine brings
  // them (its bound of half a second has a test of its own).
  reporter->SetExitWaitForTest(30000);
  reporter->SetUploadEnabled(true);
  reporter->ReportAction(ReportDefine::QLT_SELF_INSTALL_END, numbered(1));
  ASSERT_TRUE(arrived(server, 1));
  // The run button's two reports, made while the first upload is under way.
  reporter->ReportAction(ReportDefine::QLT_SELF_INSTALL_CLICK, numbered(2));
  reporter->ReportAction(ReportDefine::INSTALL_RUN_NOW, numbered(3));
  EXPECT_EQ(reporter->PendingCount(), 2);
  server.route("POST", "/report", HttpRoute::json("{}"));
  gate->release();
  reporter.reset();
  ASSERT_TRUE(arrived(server, 2));
  const QJsonArray last = bodyArray(server.requests()[1]);
  ASSERT_EQ(last.size(), 2);
  EXPECT_EQ(numberOf(last[1]), 3);
}

TEST_F(Reports, ExitWaitsAtMostHalfASecond) {
  HttpRoute hang;
  hang.hang = true;
  server.route("POST", "/report", hang);
  auto reporter = std::make_unique<Reporter>();
  reporter->SetRequestTimeout(60000);  // only the exit wait can end the wait
  reporter->SetUploadEnabled(true);
  reporter->ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(1));
  ASSERT_TRUE(reporter->UploadInFlight());
  QElapsedTimer clock;
  clock.start();
  reporter.reset();
  EXPECT_GE(clock.elapsed(), Reporter::kExitWaitMs - 20);
  EXPECT_LT(clock.elapsed(), 30000);

  // Held back without consent: nothing to wait for, however long the wait.
  auto held = std::make_unique<Reporter>();
  held->SetExitWaitForTest(60000);
  held->ReportAction(ReportDefine::QLT_SELF_INSTALL_SHOW, numbered(2));
  clock.restart();
  held.reset();
  EXPECT_LT(clock.elapsed(), 30000);
  EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
