// The web bridge with a real view: a local page sends invokes and queries,
// native code answers and broadcasts.
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QThread>
#include <QWebEngineView>
#include <memory>

#include "../http/LogLines.h"
#include "Gui/FEContainerBridge.h"
#include "QCefView.h"
#include "Receivers.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"
#include "pages.h"

using Nerith::Gui::FEContainerBridge;

namespace nr::test {
namespace {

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

  ASSERT_TRUE(waitUntil([&] { return journal.contains("A ping {\"ready\":true}"); }, 30000))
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

  // The sub-frame's query was refused and answered; it never saw the channel.
  const QJsonObject sub = report.value("sub").toObject();
  EXPECT_FALSE(sub.value("qtVisible").toBool());
  EXPECT_FALSE(sub.value("query").toObject().value("ok").toBool());
  EXPECT_EQ(sub.value("query").toObject().value("error").toInt(), -1);
  EXPECT_EQ(sub.value("query").toObject().value("response").toString(),
            "Invalid query: not sent by the main frame of the host view");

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

HttpRoute htmlPage(std::string body) {
  HttpRoute r = HttpRoute::text(std::move(body));
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

TEST(WebBridgePage, PagesOfAnotherOriginAreNeitherHeardNorToldAnything) {
  TempEnv env;
  LogLines log(env.makeDir("log"));
  HttpTestServer front, foreign;  // two ports: two origins
  ASSERT_TRUE(front.start());
  ASSERT_TRUE(foreign.start());
  std::string page = kFrontPage;
  for (size_t at; (at = page.find("@FOREIGN@")) != std::string::npos;) page.replace(at, 9, foreign.baseUrl());
  front.route("GET", "/main.html", htmlPage(page));
  front.route("GET", "/own.html", htmlPage(kOwnFramePage));
  foreign.route("GET", "/sub.html", htmlPage(kForeignFramePage));
  foreign.route("GET", "/takeover.html", htmlPage(kTakeoverPage));
  foreign.route("POST", "/result", HttpRoute::text("ok"));
  foreign.route("POST", "/got-event", HttpRoute::text("ok"));

  QStringList journal;
  Receiver receiver("A", &journal);
  bridge().connectInvokableObject(&receiver);
  bridge().connectQueryableObject(&receiver);
  QCefView view(QString::fromStdString(front.baseUrl() + "/main.html"));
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

  // The page leaves for the other origin: its calls are dropped (the query
  // refused), and events no longer go out.
  journal.clear();
  bridge().broadCastEvent("go", {});
  const auto result = [&] {
    for (const HttpRequestRecord& r : foreign.requests())
      if (r.path == "/result") return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    return QJsonObject();
  };
  ASSERT_TRUE(waitUntil([&] { return !result().isEmpty(); }, 30000));
  EXPECT_EQ(result().value("ok"), QJsonValue(false));
  EXPECT_EQ(result().value("response").toString(), "Invalid query: the page is not of the front end's origin");
  EXPECT_EQ(journal, QStringList()) << "neither the ping nor the query reached a receiver";
  bridge().broadCastEvent("run", event);

  const std::vector<std::string> lines = bridgeLines(log.close());
  EXPECT_TRUE(hasLine(lines, "Invoke refused, the page is not of the front end's origin:ping"));
  EXPECT_TRUE(hasLine(lines, "Query refused, the page is not of the front end's origin:" + foreign.baseUrl()));
  EXPECT_TRUE(hasLine(lines, "Event dropped, the page is not of the front end's origin:run"));
}

}  // namespace
}  // namespace nr::test
