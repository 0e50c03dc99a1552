// The web bridge with a real view: a local page sends invokes and queries,
// native code answers and broadcasts.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QThread>
#include <QWebEngineView>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "../http/LogLines.h"
#include "Gui/FEContainerBridge.h"
#include "QCefView.h"
#include "Receivers.h"
#include "nrtest/Gate.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"
#include "pages.h"

using Nerith::Gui::FEContainerBridge;

namespace nr::test {
namespace {

using nr::test::Gate;

FEContainerBridge& bridge() { return FEContainerBridge::getInstance(); }

// Lines of the bridge's own source file.
std::vector<std::string> bridgeLines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find("FEContainerBridge.cpp") != std::string::npos) found.push_back(line);
  return found;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

QJsonObject resultNamed(const QJsonArray& results, const QString& name) {
  for (const QJsonValue& value : results)
    if (value.toObject().value("name").toString() == name) return value.toObject();
  return {};
}

// One call the view refused.
struct Refusal {
  QString kind, method, pageUrl, reason;
};

// Records the view's refused calls.
class Refusals {
 public:
  explicit Refusals(QCefView& view) {
    QObject::connect(&view, &QCefView::callRefused,
                     [this](int, qint64, const QString& kind, const QString& method, const QString& pageUrl,
                            const QString& reason) { m_all.push_back({kind, method, pageUrl, reason}); });
  }
  size_t size() const { return m_all.size(); }
  // Refusals of pages whose address begins with `prefix`.
  size_t from(const std::string& prefix) const {
    size_t n = 0;
    for (const Refusal& r : m_all) n += r.pageUrl.startsWith(QString::fromStdString(prefix));
    return n;
  }
  bool has(const QString& method) const {
    for (const Refusal& r : m_all)
      if (r.method == method) return true;
    return false;
  }
  const std::vector<Refusal>& all() const { return m_all; }

 private:
  std::vector<Refusal> m_all;
};

std::string withForeign(std::string page, const std::string& foreign) {
  for (size_t at; (at = page.find("@FOREIGN@")) != std::string::npos;) page.replace(at, 9, foreign);
  return page;
}

TEST(WebBridgePage, PageTrafficReachesReceiversAndAnswersComeBack) {
  TempEnv env;
  const std::string page = env.writeFile("page/main.html", kMainPage);
  env.writeFile("page/sub.html", kSubPage);
  LogLines log(env.makeDir("log"));

  QStringList journal;
  auto doomed = std::make_unique<Receiver>("Doomed", &journal);
  Receiver first("A", &journal);
  Receiver second("B", &journal);
  PongReceiver pong(&journal);
  // Doomed comes first in both lists and is gone before the page runs.
  bridge().connectInvokableObject(doomed.get());
  bridge().connectQueryableObject(doomed.get());
  bridge().connectInvokableObject(&first);
  bridge().connectInvokableObject(&pong);
  bridge().connectInvokableObject(&second);
  bridge().connectInvokableObject(&first);
  bridge().connectQueryableObject(&first);
  bridge().connectQueryableObject(&second);

  QThread worker;
  ThreadReceiver threaded;
  threaded.moveToThread(&worker);
  worker.start();
  bridge().connectQueryableObject(&threaded);

  QCefView view(QString::fromStdString("file://" + page));
  view.resize(800, 600);
  view.show();
  bridge().setBridgeHost(&view);

  // Events go out only once the page has loaded, which may come after its
  // first calls.
  ASSERT_TRUE(waitUntil([&] { return view.showsFrontEnd() && journal.contains("A ping {\"ready\":true}"); }, 30000))
      << journal.join("\n").toStdString();
  // The sub-frame's invoke went nowhere.
  EXPECT_EQ(journal, QStringList({"Doomed ping {\"ready\":true}", "A ping {\"ready\":true}", "B ping {\"ready\":true}"}));
  journal.clear();
  doomed.reset();

  bridge().broadCastEvent("run", QJsonObject{{"round", 1}, {"names", QJsonArray{"x", "y"}}});
  ASSERT_TRUE(waitUntil([&] { return !first.report.isEmpty(); }, 30000)) << journal.join("\n").toStdString();
  const QJsonObject report = first.report;

  // Registration order, once each, no arguments as {}, extra arguments and
  // first arguments that are not objects ignored; only B answers no echo.
  EXPECT_EQ(journal, QStringList({"A ping {}", "B ping {}",                              //
                                  "A ping {\"a\":1,\"s\":\"x\"}", "B ping {\"a\":1,\"s\":\"x\"}",  //
                                  "pong {\"b\":2}",                                      //
                                  "A echo {\"v\":1}"}));
  EXPECT_EQ(second.report, report) << "an invoke reaches every receiver";

  const QJsonArray results = report.value("results").toArray();
  struct Expected {
    const char* name;
    bool ok;
    int error;
    const char* response;
  };
  const Expected table[] = {
      {"notjson", false, -1, "Invalid query request: object expected"},
      {"array", false, -1, "Invalid query request: object expected"},
      {"numberaction", false, -1, "Invalid query: missing or invalid field `action`(string)"},
      {"nodata", false, -1, "Invalid query: missing or invalid field `data`(object)"},
      {"arraydata", false, -1, "Invalid query: missing or invalid field `data`(object)"},
      {"echo", true, 0, "A:{\"v\":1}"},
      {"unknown", false, -1, "Query action not found:nosuch"},
      {"threaded", false, 42, "threaded:{\"t\":3}"},
  };
  ASSERT_EQ(results.size(), int(std::size(table)));
  for (const Expected& e : table) {
    const QJsonObject r = resultNamed(results, e.name);
    EXPECT_EQ(r.value("ok").toBool(), e.ok) << e.name;
    EXPECT_EQ(r.value("error").toInt(), e.error) << e.name;
    EXPECT_EQ(r.value("response").toString().toStdString(), e.response) << e.name;
  }
  EXPECT_EQ(threaded.calledOn, &worker);

  // The event carries one object, in the main frame and the sub-frame.
  const QJsonObject event{{"round", 1}, {"names", QJsonArray{"x", "y"}}};
  EXPECT_EQ(report.value("event").toObject(), event);
  EXPECT_EQ(report.value("subEvent").toObject(), event);

  // The sub-frame's query was refused and never answered; it never saw the
  // channel.
  const QJsonObject sub = report.value("sub").toObject();
  EXPECT_FALSE(sub.value("qtVisible").toBool());
  EXPECT_EQ(sub.value("settled"), QJsonValue(false));

  if (const char* shot = std::getenv("NR_WEB_BRIDGE_SHOT")) {
    // For people looking at the page: let it paint its last lines.
    spinFor(1000);
    view.grab().save(shot);
  }

  worker.quit();
  worker.wait();
  const std::vector<std::string> lines = bridgeLines(log.close());
  EXPECT_TRUE(hasLine(lines, "Query action not found:nosuch"));
  EXPECT_TRUE(hasLine(lines, "Invoke refused, not sent by the main frame of the host view:ping"));
  EXPECT_TRUE(hasLine(lines, "Query refused, not sent by the main frame of the host view"));
  EXPECT_TRUE(hasLine(lines, "query:not json"));
  // Doomed left through its destroyed signal, so no walk met a dead entry.
  EXPECT_FALSE(hasLine(lines, "Invalid invokable object found"));
  int errors = 0;
  for (const std::string& line : lines) errors += line.find("[error]:") != std::string::npos;
  EXPECT_EQ(errors, 3) << "invokes with bad arguments log nothing";
}

TEST(WebBridgePage, PagesOfAnotherOriginAreNeitherHeardNorToldAnything) {
  TempEnv env;
  LogLines log(env.makeDir("log"));
  HttpTestServer front, foreign;  // two ports: two origins
  ASSERT_TRUE(front.start());
  ASSERT_TRUE(foreign.start());
  const std::string frontEnd = front.baseUrl() + "/main.html";
  // The host's way back to the front end is held until the test says.
  Gate back;
  std::atomic<int> frontEndLoads{0};
  const std::string page = withForeign(kFrontPage, foreign.baseUrl());
  HttpRoute main;
  main.handler = [&](const HttpRequestRecord&) {
    if (frontEndLoads++ > 0) back.wait();
    return HttpRoute::html(page);
  };
  front.route("GET", "/main.html", main);
  front.route("GET", "/own.html", HttpRoute::html(kOwnFramePage));
  foreign.route("GET", "/sub.html", HttpRoute::html(kForeignFramePage));
  foreign.route("GET", "/takeover.html", HttpRoute::html(kTakeoverPage));
  foreign.route("POST", "/answered", HttpRoute::text("ok"));
  foreign.route("POST", "/got-event", HttpRoute::text("ok"));

  QStringList journal;
  Receiver receiver("A", &journal);
  bridge().connectInvokableObject(&receiver);
  bridge().connectQueryableObject(&receiver);
  QCefView view(QString::fromStdString(frontEnd));
  Refusals refusals(view);
  bool loaded = false;  // events go out only once the page has loaded
  QObject::connect(&view, &QCefView::loadFinished, [&](bool ok) { loaded = ok; });
  view.resize(800, 600);
  view.show();
  bridge().setBridgeHost(&view);
  ASSERT_TRUE(waitUntil([&] { return loaded && journal.contains("A ping {\"ready\":true}"); }, 30000))
      << journal.join("\n").toStdString();

  // A sub-frame of another origin gets no event; one of the page's own does.
  const QJsonObject event{{"round", 1}};
  bridge().broadCastEvent("run", event);
  ASSERT_TRUE(waitUntil([&] { return !receiver.report.isEmpty(); }, 30000)) << journal.join("\n").toStdString();
  EXPECT_EQ(receiver.report.value("ownEvent").toObject(), event);
  EXPECT_EQ(receiver.report.value("foreignSawEvent"), QJsonValue(false));

  // The page leaves for the other origin, whose page calls without end: it
  // is neither heard nor answered, and events no longer go out.
  journal.clear();
  bridge().broadCastEvent("go", {});
  ASSERT_TRUE(waitUntil([&] { return refusals.from(foreign.baseUrl()) >= 10; }, 30000));
  bridge().broadCastEvent("run", event);

  // The host goes back. Until the front end's page arrives the other page
  // still runs, while the view already names the front end.
  view.navigateToUrl(QString::fromStdString(frontEnd));
  EXPECT_EQ(view.url().toStdString(), frontEnd);
  // The request for the front end's page has come and is held: the calls
  // counted from here on are all made while the view names the front end.
  ASSERT_TRUE(waitUntil([&] { return frontEndLoads.load() >= 2; }, 30000)) << "the way back is asked for";
  // The other page's calls, refused or (wrongly) heard.
  const auto foreignCalls = [&] {
    return refusals.from(foreign.baseUrl()) + size_t(journal.filter("takeover").size());
  };
  const size_t before = foreignCalls();
  ASSERT_TRUE(waitUntil([&] { return foreignCalls() >= before + 20; }, 30000));
  EXPECT_EQ(frontEndLoads.load(), 2) << "the way back is held";
  EXPECT_TRUE(journal.isEmpty()) << "no call of the other page reaches a receiver:\n"
                                 << journal.mid(0, 4).join("\n").toStdString();
  for (const Refusal& r : refusals.all()) {
    if (!r.pageUrl.startsWith(QString::fromStdString(foreign.baseUrl()))) continue;
    EXPECT_EQ(r.reason, "the page is not of the front end's origin");
  }

  // Once the front end is back it is heard again.
  back.release();
  ASSERT_TRUE(waitUntil([&] { return journal.contains("A ping {\"ready\":true}"); }, 30000))
      << journal.join("\n").toStdString();
  EXPECT_TRUE(journal.filter("takeover").isEmpty());
  for (const HttpRequestRecord& r : foreign.requests()) EXPECT_NE(r.path, "/answered");

  const std::vector<std::string> lines = bridgeLines(log.close());
  EXPECT_TRUE(
      hasLine(lines, "Invoke refused, the page is not of the front end's origin:ping, page:" + foreign.baseUrl()));
  EXPECT_TRUE(hasLine(lines, "Query refused, the page is not of the front end's origin:" + foreign.baseUrl()));
  EXPECT_TRUE(hasLine(lines, "Event dropped, the page is not of the front end's origin:run"));
}

TEST(WebBridgePage, ALocalFrontEndIsOnlyItsOwnFile) {
  TempEnv env;
  const std::string frontEnd = env.writeFile("page/fe.html", kFileFrontPage);
  env.writeFile("page/other.html", kFileOtherPage);
  QStringList journal;
  Receiver receiver("A", &journal);
  bridge().connectInvokableObject(&receiver);
  bridge().connectQueryableObject(&receiver);
  // Spelled with a detour through the folder above.
  QCefView view(QString::fromStdString("file://" + env.path("page/../page/fe.html")));
  Refusals refusals(view);
  view.resize(400, 300);
  view.show();
  bridge().setBridgeHost(&view);
  ASSERT_TRUE(waitUntil([&] { return view.showsFrontEnd() && journal.contains("A ping {\"ready\":\"file\"}"); }, 30000))
      << journal.join("\n").toStdString();

  // Another local file is not the front end.
  bridge().broadCastEvent("go", {});
  // Its three calls, refused or (wrongly) heard.
  ASSERT_TRUE(waitUntil([&] { return refusals.size() + size_t(journal.filter("other").size()) >= 3; }, 30000));
  EXPECT_EQ(journal.join("\n").toStdString(), "A ping {\"ready\":\"file\"}");
  ASSERT_EQ(refusals.size(), 3u);
  for (const Refusal& r : refusals.all()) {
    EXPECT_TRUE(r.pageUrl.endsWith("/page/other.html")) << r.pageUrl.toStdString();
    EXPECT_EQ(r.reason, "the page is not of the front end's origin");
  }
}

TEST(WebBridgePage, AFloodingFrameOfAnotherOriginCannotFloodTheLog) {
  TempEnv env;
  const std::string logDir = env.makeDir("log");
  LogLines log(logDir);
  HttpTestServer front, foreign;
  ASSERT_TRUE(front.start());
  ASSERT_TRUE(foreign.start());
  front.route("GET", "/main.html", HttpRoute::html(withForeign(kFloodFrontPage, foreign.baseUrl())));
  foreign.route("GET", "/flood.html", HttpRoute::html(kFloodFramePage));
  QStringList journal;
  Receiver receiver("A", &journal);
  bridge().connectInvokableObject(&receiver);
  bridge().connectQueryableObject(&receiver);
  const auto start = std::chrono::steady_clock::now();
  QCefView view(QString::fromStdString(front.baseUrl() + "/main.html"));
  Refusals refusals(view);
  view.resize(400, 300);
  view.show();
  bridge().setBridgeHost(&view);
  ASSERT_TRUE(waitUntil([&] { return refusals.has("flood-done"); }, 60000));
  EXPECT_EQ(refusals.size(), 6501u);
  EXPECT_EQ(journal, QStringList({"A ping {\"ready\":true}"}));

  const std::vector<std::string> lines = log.close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  qint64 bytes = 0;
  for (const QFileInfo& file : QDir(QString::fromStdString(logDir)).entryInfoList({"*.log"}, QDir::Files))
    bytes += file.size();
  EXPECT_LT(bytes, 64 * 1024) << "the log holds " << bytes << " bytes";
  EXPECT_TRUE(hasLine(lines, "Application Started")) << "the start banner stays";
  int refused = 0;
  for (const std::string& line : bridgeLines(lines)) {
    if (line.find(" refused, ") == std::string::npos) continue;
    ++refused;
    EXPECT_LT(line.size(), 600u) << line;
  }
  // A few lines a second of the page, whatever it sends.
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 3 * (int(seconds) + 1)) << "in " << seconds << " s";
}

TEST(WebBridgePage, CallsTooLargeForTheChannelAreRefusedAndTheQueryAnswered) {
  TempEnv env;
  LogLines log(env.makeDir("log"));
  const std::string page = env.writeFile("page/big.html", kBigCallsPage);
  QStringList journal;
  Receiver receiver("A", &journal);
  bridge().connectInvokableObject(&receiver);
  bridge().connectQueryableObject(&receiver);
  QCefView view(QString::fromStdString("file://" + page));
  Refusals refusals(view);
  bool loaded = false;
  QObject::connect(&view, &QCefView::loadFinished, [&](bool ok) { loaded = ok; });
  view.resize(400, 300);
  view.show();
  bridge().setBridgeHost(&view);
  ASSERT_TRUE(waitUntil([&] { return loaded && journal.contains("A ping {\"ready\":true}"); }, 30000));

  bridge().broadCastEvent("run", {});
  ASSERT_TRUE(waitUntil([&] { return !receiver.report.isEmpty(); }, 60000)) << journal.size();
  const QJsonObject big = receiver.report.value("big").toObject();
  EXPECT_EQ(big.value("ok"), QJsonValue(false));
  EXPECT_EQ(big.value("error").toInt(), -1);
  const std::string tooLarge = "too large: " + std::to_string(100 * 1024 * 1024 + 33) + " characters, at most " +
                               std::to_string(QCefView::MaxCallText);
  EXPECT_EQ(big.value("message").toString().toStdString(), "Query " + tooLarge);
  // A query within the bound still goes both ways.
  EXPECT_EQ(receiver.report.value("smallLength").toInt(), 1024 * 1024 + 10);
  ASSERT_GE(refusals.size(), 3u);
  EXPECT_EQ(refusals.all()[0].kind, "query");
  EXPECT_EQ(refusals.all()[1].kind, "invoke");
  EXPECT_EQ(refusals.all()[1].method, "ping");
  EXPECT_TRUE(refusals.all()[1].reason.startsWith("too large: ")) << refusals.all()[1].reason.toStdString();
  // Nested too deep: the invoke is refused, the query answered.
  EXPECT_EQ(refusals.all()[2].method, "deep");
  EXPECT_TRUE(refusals.all()[2].reason.startsWith("arguments not readable")) << refusals.all()[2].reason.toStdString();
  EXPECT_EQ(receiver.report.value("deepQuery").toObject().value("message").toString(),
            "Invalid query request: object expected");
  EXPECT_EQ(journal.size(), 2) << "the ready ping and the small query's echo";

  const std::vector<std::string> lines = bridgeLines(log.close());
  EXPECT_TRUE(hasLine(lines, "Invoke refused, too large: "));
  EXPECT_TRUE(hasLine(lines, "Query refused, " + tooLarge));
}

}  // namespace
}  // namespace nr::test
