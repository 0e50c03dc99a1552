// The error-report uploader against a loopback report service that checks
// the digest and signature of every batch it receives.
#include "../appconfig/RegistryModel.h"
#include "Base/AppConfigManager.h"
#include "Base/RegistryManager.h"
#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameRegistry.h"
#include "Files/GameConfigIni.h"
#include "LogLines.h"
#include "NRQComm/PcInfo.h"
#include "Report/Reporter.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScreen>
#include <QSysInfo>
#include <QUrl>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Readable failures of JSON comparisons.
void PrintTo(const QJsonValue& v, std::ostream* os) {
  *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}
// Both overloads stay outside the unnamed namespace below. GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the JSON types and would miss them in
// there.
void PrintTo(const QJsonObject& o, std::ostream* os) { PrintTo(QJsonValue(o), os); }

namespace {

using nr::test::HttpRequestRecord;
using nr::test::HttpRoute;
using Registry = Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>;

// The reporter's settings and the service's own calculation both use this value, so signatures
// agree only if both sides build the signed text alike. Its length matters too: cut to 13
// characters, it serves as a key the reporter refuses.
const QByteArray kConstant = "t3st-k3y-0nly!";  // 14 characters

// The report service: records every batch, checks its headers against the
// body it received, answers from a script ({"code":0} when it runs out) and
// can hold a request until released.
class ReportService {
 public:
  // The time is taken when the batch arrives, before any hold or reply, so differences between two
  // batches measure the sender's pause plus the exchange before it.
  struct Batch {
    HttpRequestRecord request;
    QJsonArray records;
    std::chrono::steady_clock::time_point at;
  };

  // The handler keeps a plain pointer to this object, so the service must not be copied or moved
  // while the server runs.
  ReportService() {
    EXPECT_TRUE(server.start());
    HttpRoute route;
    route.handler = [this](const HttpRequestRecord& r) { return answer(r); };
    server.route("POST", "/report", route);
  }
  // A handler may still be parked in answer(), waiting for the hold to end, so it is released
  // first. Stopping the server in the destructor's body also means that the mutex, queue and
  // vectors still exist while the last handlers finish.
  ~ReportService() {
    release();
    server.stop();
  }

  QString url() const { return QString::fromStdString(server.baseUrl() + "/report"); }
  // Replies are added behind those already waiting, and each request takes one from the front.
  void script(std::vector<HttpRoute> replies) {
    std::lock_guard<std::mutex> hold(m);
    for (auto& r : replies) answers.push_back(std::move(r));
  }
  // The flag stays set until release(), so every request that arrives in the meantime waits, not
  // just the next one. Set it before the report whose upload should hang.
  void holdNext() {
    std::lock_guard<std::mutex> hold(m);
    holding = true;
  }
  void release() {
    std::lock_guard<std::mutex> hold(m);
    holding = false;
    cv.notify_all();
  }
  // More than n batches also satisfy the wait. A test that needs an exact number has to compare
  // the size afterwards.
  bool waitBatches(size_t n) {
    return nr::test::waitUntil([&] { return batches().size() >= n; }, 15000);
  }
  // The copy is made under the lock because answer() can append a batch while the test is reading.
  std::vector<Batch> batches() const {
    std::lock_guard<std::mutex> hold(m);
    return received;
  }
  // The handler collects mismatches here instead of failing on the spot, and the test's own thread
  // turns them into failures.
  std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> hold(m);
    return badSignatures;
  }

 private:
  // The batch is checked and recorded first, then held, and only then given a reply. That order
  // lets waitBatches() return while the request is still open, which is how tests queue more
  // records during an upload.
  HttpRoute answer(const HttpRequestRecord& r) {
    std::unique_lock<std::mutex> hold(m);
    const QByteArray body = QByteArray::fromStdString(r.body);
    const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    const QByteArray date = QByteArray::fromStdString(r.header("Date"));
    // The signed text is the method, the body's MD5 in hex, the content type, the date, the
    // algorithm name and the constant, one per line with no line break at the end. Its SHA-1 in
    // hex must equal the Authorization header, so a change to any part changes the signature.
    const QByteArray sign = "POST\n" + md5 + "\napplication/json\n" + date + "\nsha1\n" + kConstant;
    const QByteArray auth = QCryptographicHash::hash(sign, QCryptographicHash::Sha1).toHex();
    if (r.header("Content-MD5") != md5.toStdString()) badSignatures.push_back("Content-MD5");
    if (r.header("Authorization") != auth.toStdString()) badSignatures.push_back("Authorization");
    if (r.header("cms-signature") != "sha1") badSignatures.push_back("cms-signature");
    if (r.header("Content-Type") != "application/json") badSignatures.push_back("Content-Type");
    if (r.hasHeader("Cache-Control")) badSignatures.push_back("Cache-Control sent");
    bool dateOk = false;
    const qint64 ms = date.toLongLong(&dateOk);
    // The Date header is expected as a decimal count of milliseconds since the epoch, not as an
    // HTTP date text. One minute of difference in either direction is allowed.
    if (!dateOk || std::llabs(ms - QDateTime::currentMSecsSinceEpoch()) > 60000) badSignatures.push_back("Date");
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // Parsing the body and writing it again must give the same bytes, which holds only for Qt's
    // indented form. Compact JSON fails, and so does a body that isn't JSON, since a null document
    // writes out as nothing.
    if (doc.toJson(QJsonDocument::Indented) != body) badSignatures.push_back("body not indented JSON");
    received.push_back({r, doc.array(), std::chrono::steady_clock::now()});
    // Waiting gives up the mutex, so the test can still call batches() and release() while this
    // request hangs.
    cv.wait(hold, [&] { return !holding; });
    if (answers.empty()) return HttpRoute::json(R"({"code":0})");
    HttpRoute next = answers.front();
    answers.pop_front();
    return next;
  }

  nr::test::HttpTestServer server;
  // Guards the hold flag, the scripted replies, the received batches and the faults, which the
  // handler and the test both touch. It is mutable so that the const getters can lock it.
  mutable std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  std::deque<HttpRoute> answers;
  std::vector<Batch> received;
  std::vector<std::string> badSignatures;
};

// A missing level yields an empty object and at last an empty text, so a malformed record shows up
// as a wrong message in the comparison instead of a crash.
QString messageOf(const QJsonValue& record) {
  return record.toObject()["uploadContent"].toObject()["logInfo"].toObject()["message"].toString();
}

QStringList messages(const QJsonArray& records) {
  QStringList out;
  for (const QJsonValue& r : records) out << messageOf(r);
  return out;
}

// Both ends are included: numbered(5, 8) gives m5, m6, m7 and m8.
QStringList numbered(int from, int to) {
  QStringList out;
  for (int i = from; i <= to; ++i) out << QStringLiteral("m%1").arg(i);
  return out;
}

// QJsonObject returns its keys sorted, so expected lists must be sorted as well. Capitals come
// before the underscore, which puts errorCode ahead of error_code.
QStringList keysOf(const QJsonObject& o) { return o.keys(); }

// GoogleTest builds a new fixture for each test, so each starts with an empty service and its own
// script. The key-value store and the registry come up before the test body and go down in reverse
// order.
class ReporterTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    ASSERT_TRUE(Registry::getInstance().initialize(appconf::registryModel("production")));
  }
  void TearDown() override {
    // The streamed part is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(service.faults().empty()) << service.faults().front();
    Registry::getInstance().uninitialize();
    Nerith::Common::KVStore::uninitialize();
  }

  // Only the address and key are filled in; limits and pauses keep their defaults unless a test
  // overrides them.
  Reporter::Settings settings() const {
    Reporter::Settings s;
    s.url = service.url();
    s.signingConstant = kConstant;
    return s;
  }

  // Code 7 and the place src/Place.cpp, 105 are fixed here, and the record test expects them back
  // as error_code and as the first line of the stack trace.
  static void report(Reporter& r, const QString& message, QMap<QString, QString> extra = {}) {
    r.reportError(ReportDefine::Error, message, 7, "src/Place.cpp", 105, extra);
  }

  // This tells only that no upload is running at the moment. Tests that expect a certain batch
  // wait for its arrival first and call this afterwards.
  static bool idle(Reporter& r) {
    return nr::test::waitUntil([&] { return !r.isSending(); }, 15000);
  }

  ReportService service;
};

TEST_F(ReporterTest, RecordCarriesTheGameValuesAndConstants) {
  const std::string dir = env.makeDir("game");
  env.writeFile("game/config.ini",
                "[General]\ngame_version=1.4.2\ncps=cps-3\nchannel=9\nsub_channel=4\n"
                "[launcher]\ndownload_transaction_no=dl-55\n");
  DataCenter* dc = DataCenter::GetDataCenterByGame(Reporter::kGameSlug);
  dc->UpdateInstallPath(QString::fromStdString(dir));
  // This is a copy, so the changed fields count only once SetGameInfo() has stored them.
  DataCenterGameInfo info = dc->GetGameInfo();
  info.appId = "app-1";
  info.clusterLabel = "cl-2";
  info.gameKey = "gk-3";
  info.reportAppId = "4321";
  info.reportAppName = "name-5";
  info.envName = "prod";
  dc->SetGameInfo(info);
  SetRegistryDeviceId(Reporter::kGameSlug, "dev-1");
  SetRegistryGameDeviceId(Reporter::kGameSlug, "gdev-2");
  SetRegistryUTAG(Reporter::kGameSlug, "utag-3");

  Reporter reporter(settings(), nullptr);
  // Whole seconds, rounded down, so a report stamped within the same second still passes the
  // comparisons below.
  const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
  report(reporter, "disk gone", {{"k", "v"}, {"n", "1"}});
  ASSERT_TRUE(service.waitBatches(1));
  const QJsonArray records = service.batches()[0].records;
  ASSERT_EQ(records.size(), 1);
  const QJsonObject record = records[0].toObject();
  EXPECT_EQ(keysOf(record), (QStringList{"applicationId", "applicationName", "eventId", "eventName", "eventTime",
                                         "msgId", "uploadContent"}));
  EXPECT_EQ(record["applicationId"], 4321);
  EXPECT_EQ(record["applicationName"], "name-5");
  EXPECT_EQ(record["eventId"], 100005);
  EXPECT_EQ(record["eventName"], "LauncherReport");
  EXPECT_GE(record["eventTime"].toString().toLongLong(), before);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(record["msgId"].toString()).hasMatch());

  const QJsonObject content = record["uploadContent"].toObject();
  EXPECT_EQ(keysOf(content), (QStringList{"appId", "deviceInfo", "errorCode", "error_code", "exceptionSerialNum",
                                          "logInfo", "stackTrace", "versionInfo"}));
  EXPECT_EQ(content["appId"], "app-1");
  EXPECT_EQ(content["errorCode"], "Default");
  EXPECT_EQ(content["error_code"], 7);
  EXPECT_EQ(content["exceptionSerialNum"], 0);
  EXPECT_EQ(content["stackTrace"], "src/Place.cpp:105\n");
  EXPECT_EQ(content["versionInfo"].toObject(),
            (QJsonObject{{"clientVersion", "3.0.0.0"}, {"logVersion", "1.0.0"}, {"gameVersion", "1.4.2"}}));

  const QJsonObject log = content["logInfo"].toObject();
  EXPECT_EQ(keysOf(log), (QStringList{"cBody", "downloadTransactionNo", "fixGroup", "logTime", "logType", "message",
                                      "networkType", "transactionNo", "utag"}));
  EXPECT_GE(log["logTime"].toDouble(), double(before));
  EXPECT_EQ(log["logType"], "error");
  EXPECT_EQ(log["message"], "disk gone");
  EXPECT_EQ(log["transactionNo"], reporter.transactionNo());
  // Eighteen digits in all, and the last five stay within 0 to 8.
  EXPECT_TRUE(QRegularExpression("^[0-9]{13}[0-8]{5}$").match(reporter.transactionNo()).hasMatch())
      << reporter.transactionNo().toStdString();
  EXPECT_EQ(log["downloadTransactionNo"], "dl-55");
  EXPECT_EQ(log["networkType"], "QtNetwork");
  EXPECT_EQ(log["utag"], "utag-3");
  // Extra values stay texts: "1" must not arrive as the number 1.
  EXPECT_EQ(log["cBody"].toObject(), (QJsonObject{{"k", "v"}, {"n", "1"}}));
  EXPECT_EQ(log["fixGroup"], 1);

  const QJsonObject device = content["deviceInfo"].toObject();
  // The table below names 27 keys, and avai_space, checked apart from it, makes 28. A new device
  // field needs this number changed and an entry of its own.
  EXPECT_EQ(device.size(), 28);
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  const QSize screen = QGuiApplication::primaryScreen()->size();
  // The comparison includes the JSON type: channel is the text "9", while the screen sizes are
  // numbers. The environment name "prod" set above arrives as "1".
  const std::vector<std::pair<const char*, QJsonValue>> expected = {
      {"platform", "pc"},        {"deviceModel", "pc"},       {"bundleId", "com.Corvalo.launcher_pc"},
      {"deviceId", "dev-1"},     {"gameDeviceID", "gdev-2"},  {"registerCPS", "cps-3"},
      {"channel", "9"},          {"subChannel", "4"},         {"gameKey", "gk-3"},
      {"clusterLabel", "cl-2"},  {"env", "1"},                {"lang", dc->GetCurLanguage()},
      {"compatibilityMode", 1},  {"mediaType", 1},            {"sciX", screen.width()},
      {"sciY", screen.height()}, {"scn", QGuiApplication::screens().size()},                  {"systemInfo", QSysInfo::prettyProductName()},
      {"deviceName", QSysInfo::machineHostName()},            {"ost", QSysInfo::productType()},
      {"osv", QSysInfo::productVersion()},                    {"osb", QSysInfo::kernelVersion()},
      {"disk_space", QString::number(PcInfo::GetDiskMemory(QString::fromStdString(dir), false))},
      {"ip", PcInfo::ipAddress()}, {"memory", PcInfo::memory()}, {"cpu", PcInfo::cpuType()}, {"gpu", PcInfo::dCard()},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(device[key], value) << key;
  // Free space can change between the report and this check, so only its sign is compared. A text
  // that isn't a number converts to 0 and fails too.
  EXPECT_GT(device["avai_space"].toString().toLongLong(), 0);
  EXPECT_GT(device["disk_space"].toString().toLongLong(), 0);
}

TEST_F(ReporterTest, LevelKeysAndStackTraceFollowTheCaller) {
  Reporter reporter(settings(), nullptr);
  struct Case {
    int level;
    QMap<QString, QString> extra;
    const char* logType;
    const char* stackTrace;
  };
  // The record's trace starts with the file and line, and a stackTrace among the extra values
  // follows it: "f.cpp:105\n" plus "a()\nb()". That value also remains in cBody, as the size check
  // shows. A level outside the enumeration, here 9, gives an empty logType.
  const std::vector<Case> cases = {
      {ReportDefine::Info, {}, "info", "f.cpp:105\n"},
      {ReportDefine::Warn, {{"stackTrace", "a()\nb()"}}, "warn", "f.cpp:105\na()\nb()"},
      {ReportDefine::Fatal, {{"other", "x"}}, "fatal", "f.cpp:105\n"},
      {9, {}, "", "f.cpp:105\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    reporter.reportError(cases[i].level, "case", 1, "f.cpp", 105, cases[i].extra);
    ASSERT_TRUE(service.waitBatches(i + 1));
    // Waiting for the upload to end keeps each report in a batch of its own, so index i finds the
    // record of case i.
    ASSERT_TRUE(idle(reporter));
    const QJsonObject content = service.batches()[i].records[0].toObject()["uploadContent"].toObject();
    EXPECT_EQ(content["logInfo"].toObject()["logType"], cases[i].logType);
    EXPECT_EQ(content["stackTrace"], cases[i].stackTrace);
    EXPECT_EQ(content["logInfo"].toObject()["cBody"].toObject().size(), cases[i].extra.size());
  }
  // Every record of one reporter carries its transaction number; ids differ.
  const auto batches = service.batches();
  EXPECT_NE(batches[0].records[0].toObject()["msgId"], batches[1].records[0].toObject()["msgId"]);
}

// An error's text can hold a server's reply: the message, the extra values
// and the stack trace reach the record cut to 4 KiB, with their size named.
TEST_F(ReporterTest, LongTextsOfAnErrorAreCutInTheRecord) {
  Reporter reporter(settings(), nullptr);
  const QString reply(1 << 20, QLatin1Char('r'));
  // The reply has 1 << 20 = 1048576 characters; 4096 of them stay and the suffix names the full
  // size.
  const QString cut = QString(4096, QLatin1Char('r')) + QStringLiteral("...(cut, 1048576 bytes)");
  reporter.reportError(ReportDefine::Error, reply, 1, "f.cpp", 105,
                       {{"errorString", reply}, {"stackTrace", reply}, {"statusCode", "500"}});
  ASSERT_TRUE(service.waitBatches(1));
  ASSERT_TRUE(idle(reporter));
  const QJsonObject content = service.batches()[0].records[0].toObject()["uploadContent"].toObject();
  const QJsonObject logInfo = content["logInfo"].toObject();
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts; only the length is
  // shown.
  EXPECT_TRUE(logInfo["message"] == cut) << logInfo["message"].toString().size();
  EXPECT_TRUE(logInfo["cBody"].toObject()["errorString"] == cut);
  EXPECT_EQ(logInfo["cBody"].toObject()["statusCode"], "500");
  const QString trace = content["stackTrace"].toString();
  // The size is ten more than the reply's, because "f.cpp:105\n" is put in front before the cut is
  // made: 1048576 + 10 = 1048586.
  EXPECT_TRUE(trace.startsWith(QStringLiteral("f.cpp:105\nrrr")) && trace.endsWith(QStringLiteral("...(cut, 1048586 bytes)")))
      << trace.size();
}

// 250 records left behind by a failed upload: the newest 100 go first, the
// next 100 after an accepted reply and the pause, the oldest 50 last. Records
// queued while the first batch was on its way waited for it.
TEST_F(ReporterTest, WaitingRecordsGoNewestFirstInBatchesOfAHundred) {
  Reporter reporter(settings(), nullptr);
  // Holding the first upload open makes the next 249 reports pile up behind it, and the scripted
  // code 1 then refuses it.
  service.holdNext();
  service.script({HttpRoute::json(R"({"code":1})")});
  report(reporter, "m0");
  ASSERT_TRUE(service.waitBatches(1));
  for (int i = 1; i < 250; ++i) report(reporter, QStringLiteral("m%1").arg(i));
  EXPECT_TRUE(reporter.isSending());
  // The count includes the record on its way: 249 queued plus m0.
  EXPECT_EQ(reporter.waitingCount(), 250);
  service.release();
  ASSERT_TRUE(idle(reporter));
  EXPECT_EQ(reporter.waitingCount(), 250);
  // A refused batch isn't followed by another on its own; sendPending() or a new report has to
  // start the next upload.
  ASSERT_EQ(service.batches().size(), 1u);
  EXPECT_EQ(messages(service.batches()[0].records), QStringList{"m0"});

  // The failed record went to the end: m1..m249, m0.
  reporter.sendPending();
  ASSERT_TRUE(service.waitBatches(4));
  ASSERT_TRUE(idle(reporter));
  const auto batches = service.batches();
  ASSERT_EQ(batches.size(), 4u);
  // That is 99 numbered records plus m0, a full hundred. Batches are taken from the new end of the
  // queue, but within a batch the queue's order is kept.
  EXPECT_EQ(messages(batches[1].records), numbered(151, 249) << "m0");
  EXPECT_EQ(messages(batches[2].records), numbered(51, 150));
  EXPECT_EQ(messages(batches[3].records), numbered(1, 50));
  // Starts at 2 because batch 1 was started by sendPending(), not by the pause that follows an
  // accepted reply.
  for (size_t i = 2; i < 4; ++i)
    EXPECT_GE(batches[i].at - batches[i - 1].at, std::chrono::milliseconds(500)) << i;
  EXPECT_EQ(reporter.waitingCount(), 0);
}

TEST_F(ReporterTest, RepliesAreAcceptedOrTheBatchGoesBack) {
  // Never silent for long, done after about 15 s.
  HttpRoute trickle = HttpRoute::json(R"({"code":0,"pad":")" + std::string(300, 't') + "\"}");
  trickle.trickleMs = 50;
  struct Case {
    const char* name;
    HttpRoute reply;
    bool accepted;
  };
  // Acceptance needs a JSON object: one without a code passes, while a code of 1 or the text "2"
  // doesn't. The two padded replies say code 0 and are still refused, one for its size and the
  // other for its duration.
  const std::vector<Case> cases = {
      {"code 0", HttpRoute::json(R"({"code":0,"msg":"ok"})"), true},
      {"empty object", HttpRoute::json("{}"), true},
      {"code 1", HttpRoute::json(R"({"code":1})"), false},
      {"code as text", HttpRoute::json(R"({"code":"2"})"), false},
      {"not JSON", HttpRoute::text("<html>busy</html>"), false},
      {"array", HttpRoute::json("[]"), false},
      {"HTTP 500", HttpRoute::text("down", 500), false},
      {"larger than an answer", HttpRoute::json(R"({"code":0,"pad":")" + std::string(200 * 1024, 'p') + "\"}"), false},
      {"trickling past the whole exchange", trickle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service per case keeps the batch numbers starting at 0. It is declared before the
    // reporter, so it outlives it.
    ReportService own;
    Reporter::Settings s = settings();
    s.url = own.url();
    s.followUpMs = 0;
    // This limits the whole exchange, not the silence between bytes, so the trickling reply fails
    // although data keeps coming.
    s.exchangeTimeoutMs = 2000;
    Reporter reporter(s, nullptr);
    own.script({c.reply});
    report(reporter, "a");
    ASSERT_TRUE(own.waitBatches(1));
    ASSERT_TRUE(idle(reporter));
    EXPECT_EQ(reporter.waitingCount(), c.accepted ? 0 : 1);
    // Nothing goes again until the next report, which takes the batch along.
    report(reporter, "b");
    ASSERT_TRUE(own.waitBatches(2));
    ASSERT_TRUE(idle(reporter));
    // A refused "a" travels again together with "b", older record first, while an accepted one is
    // gone.
    EXPECT_EQ(messages(own.batches()[1].records), c.accepted ? QStringList{"b"} : (QStringList{"a", "b"}));
    // TearDown() looks only at the fixture's service, so this one is checked here.
    EXPECT_TRUE(own.faults().empty());
  }
}

TEST_F(ReporterTest, TransportFailureIsLoggedWithoutAddressOrKey) {
  nr::test::LogLines log(env.makeDir("logs"));
  Reporter::Settings s = settings();
  {
    // The server runs just long enough to get a real address. At the end of the block it is gone,
    // and the upload meets a closed port.
    nr::test::HttpTestServer closed;
    ASSERT_TRUE(closed.start());
    s.url = QString::fromStdString(closed.baseUrl() + "/report");
  }
  Reporter reporter(s, nullptr);
  report(reporter, "a");
  // The failure comes later through the event loop, not inside reportError().
  ASSERT_TRUE(reporter.isSending());
  ASSERT_TRUE(idle(reporter));
  EXPECT_EQ(reporter.waitingCount(), 1);
  const std::vector<std::string> lines = log.close();
  // Both texts must stand in the same log line.
  const auto has = [&](const std::string& text, const std::string& also = "") {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos && l.find(also) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("[error]", " Reporter failed, statusCode: 0, error: "));
  EXPECT_TRUE(has("[trace]", "Reporter finished"));
  EXPECT_FALSE(has(s.url.toStdString()));
  // Host and port are searched for separately, since a message could name them without the path.
  EXPECT_FALSE(has(QUrl(s.url).authority().toStdString()));
  EXPECT_FALSE(has(kConstant.toStdString()));
}

TEST_F(ReporterTest, WithoutServiceOrKeyRecordsWait) {
  struct Case {
    const char* name;
    QString url;
    QByteArray constant;
  };
  // The last two keys are both refused: one is a character short, the other has the full 14
  // characters but holds a space.
  const std::vector<Case> cases = {
      {"no url", "", kConstant},
      {"no key", service.url(), ""},
      {"short key", service.url(), kConstant.left(13)},
      {"key with a space", service.url(), "t3st k3y-0nly!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a log per case, the single warning expected below belongs to one reporter, which logs
    // it once for two reports.
    nr::test::LogLines log(env.makeDir(std::string("logs-") + c.name));
    Reporter::Settings s;
    s.url = c.url;
    s.signingConstant = c.constant;
    Reporter reporter(s, nullptr);
    report(reporter, "a");
    report(reporter, "b");
    EXPECT_FALSE(reporter.isSending());
    EXPECT_EQ(reporter.waitingCount(), 2);
    EXPECT_EQ(log.closeAndFind({"[warning]", "no report service or signing key configured"}).size(), 1u);
  }
  EXPECT_EQ(service.batches().size(), 0u);
}

TEST_F(ReporterTest, BeyondTheLimitTheOldestAreDroppedWithOneWarning) {
  nr::test::LogLines log(env.makeDir("logs"));
  Reporter::Settings s = settings();
  // The limit counts the record being sent as well. With m0 on its way, four places remain, so of
  // m1 to m8 only m5 to m8 stay: 4 + 1 = 5. The four drops share one warning.
  s.maxWaiting = 5;
  Reporter reporter(s, nullptr);
  service.holdNext();
  report(reporter, "m0");
  ASSERT_TRUE(service.waitBatches(1));
  for (int i = 1; i <= 8; ++i) report(reporter, QStringLiteral("m%1").arg(i));
  EXPECT_EQ(reporter.waitingCount(), 5);
  service.release();
  ASSERT_TRUE(service.waitBatches(2));
  ASSERT_TRUE(idle(reporter));
  EXPECT_EQ(messages(service.batches()[1].records), numbered(5, 8));
  EXPECT_EQ(log.closeAndFind({"[warning]", "the oldest are dropped"}).size(), 1u);
}

TEST_F(ReporterTest, ReportFromAnotherThreadIsSentFromTheReportersThread) {
  Reporter reporter(settings(), nullptr);
  std::thread worker([&] { report(reporter, "from worker"); });
  // The worker has ended before the batch is awaited, so the upload can't depend on that thread or
  // its event loop.
  worker.join();
  ASSERT_TRUE(service.waitBatches(1));
  EXPECT_EQ(messages(service.batches()[0].records), QStringList{"from worker"});
}

TEST_F(ReporterTest, SettingsComeFromTheLauncherSection) {
  Nerith::Base::AppConfigManager::Model m;
  from_json(nlohmann::json::parse(R"({"Launcher":{"ReportUrl":"https://r.example/x","ReportSignKey":"abc"}})"), m);
  EXPECT_EQ(m.Launcher.ReportUrl, "https://r.example/x");
  EXPECT_EQ(m.Launcher.ReportSignKey, "abc");
  nlohmann::json out;
  to_json(out, m);
  EXPECT_EQ(out["Launcher"]["ReportUrl"], "https://r.example/x");
  // The signing key is read from the configuration but left out when the model is written back, so
  // a saved or printed model doesn't carry it.
  EXPECT_FALSE(out["Launcher"].contains("ReportSignKey"));
}

}  // namespace
