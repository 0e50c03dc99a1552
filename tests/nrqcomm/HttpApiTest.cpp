// BaseHttpApi and HttpNetworkManager against the loopback server.
#include "NRQComm/BaseHttpApi.h"
#include "NRQComm/HttpNetworkManager.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

#include <QJsonArray>
#include <QNetworkReply>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using nr::test::HttpRequestRecord;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;

// Runs BaseHttpApi against a loopback HTTP server and checks both sides of each exchange: the
// signals the caller gets and the requests the server recorded. A test sets up a route, configures
// an api, attaches an Outcome with record, calls Send and spins the event loop until "finished" is
// the latest event. The Outcome has to be attached before Send, as a signal emitted earlier would
// be lost. The signals are kept as strings in one list, so a single comparison checks their kind,
// number and order. Server and manager are built afresh for each test, so request counts start at
// zero.
struct Outcome {
  std::vector<std::string> events;  // "ok:<body>", "fail:a,b,c", "finished"
  QString msg;
};

// The lambdas hold o by reference and stay connected as long as api lives, so o must still exist
// whenever api can signal.
void record(BaseHttpApi& api, Outcome& o) {
  QObject::connect(&api, &BaseHttpApi::apiSucceed, [&o](const QByteArray& d) { o.events.push_back("ok:" + d.toStdString()); });
  QObject::connect(&api, &BaseHttpApi::apiFailed, [&o](int a, int b, int c, const QString& m) {
    o.events.push_back("fail:" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
    o.msg = m;
  });
  QObject::connect(&api, &BaseHttpApi::apiFinished, [&o] { o.events.push_back("finished"); });
}

// Looks at the last event only, so a signal arriving after "finished" makes this false again. The
// empty check comes first because back() on an empty vector is undefined.
bool ended(const Outcome& o) { return !o.events.empty() && o.events.back() == "finished"; }

class HttpApiTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a listening
  // server.
  void SetUp() override { ASSERT_TRUE(server.start()); }
  QString url(const char* path) const { return QString::fromStdString(server.baseUrl()) + path; }
  HttpTestServer server;
  // Declared after the server and therefore destroyed before it.
  HttpNetworkManager manager;
};

TEST_F(HttpApiTest, GetSendsQueryAndHeadersAndAnswersTheBody) {
  server.route("GET", "/api/x", HttpRoute::json(R"({"retcode":0})"));
  BaseHttpApi api(&manager);
  api.SetNetworkManager(&manager);
  // The request path is appended to the base URL's own path: "/api" and "/x" give "/api/x".
  api.SetBaseUrl(url("/api"));
  api.SetRequestPath("/x");
  api.SetRequestHeaders({{"content-type", "application/json"}, {"x-nr-device_id", "dev 1"}});
  api.SetRequestType(BaseHttpApiInterface::GET);
  // Each value type has its own query form: the array becomes compact JSON, true becomes "true"
  // and 7 becomes "7". The name must be percent-encoded, or its "&" would split it into name "a b"
  // and a separate c "d".
  api.SetRequestParams({{"game_ids", QJsonArray{"1", "2"}}, {"name", "a b&c=d"}, {"flag", true}, {"n", 7}});
  Outcome o;
  record(api, o);
  api.Send();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
  EXPECT_EQ(o.events, (std::vector<std::string>{R"(ok:{"retcode":0})", "finished"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequestRecord& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/x");
  EXPECT_EQ(r.queryValue("game_ids"), R"(["1","2"])");
  EXPECT_EQ(r.queryValue("name"), "a b&c=d");
  EXPECT_EQ(r.queryValue("flag"), "true");
  EXPECT_EQ(r.queryValue("n"), "7");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-nr-device_id"), "dev 1");
  EXPECT_EQ(api.GetAttempts(), 1);
}

TEST_F(HttpApiTest, PostSendsTheParamsStringOrTheParamsAsJson) {
  server.route("POST", "/up", HttpRoute::text("done"));
  BaseHttpApi api(&manager);
  api.SetNetworkManager(&manager);
  api.SetBaseUrl(url("/up"));
  api.SetRequestType(BaseHttpApiInterface::POST);
  api.SetRequestHeaders({{"Content-Type", "text/plain"}});
  api.SetParamsString("raw body");
  Outcome o;
  record(api, o);
  api.Send();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
  EXPECT_EQ(o.events.front(), "ok:done");

  BaseHttpApi json(&manager);
  json.SetNetworkManager(&manager);
  json.SetBaseUrl(url("/up"));
  json.SetRequestType(BaseHttpApiInterface::POST);
  // With no params string set, the params become a JSON object as the body, and the JSON content
  // type is sent although no header was given.
  json.SetRequestParams({{"k", "v"}});
  Outcome o2;
  record(json, o2);
  json.Send();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o2); }));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "raw body");
  EXPECT_EQ(reqs[0].header("content-type"), "text/plain");
  EXPECT_EQ(reqs[1].body, R"({"k":"v"})");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
}

// Failures, how often each is tried and the three numbers reported.
TEST_F(HttpApiTest, FailuresAreRetriedByKindAndReported) {
  // retries counts the tries after the first, so a failure that is retried ends at 1 + retries
  // attempts: 503 with 2 retries makes 3. In outcome the numbers are the kind of failure, the HTTP
  // status (0 if none came) and the QNetworkReply error.
  struct Case {
    const char* name;
    HttpRoute route;
    int retries;
    bool serverErrors;
    size_t attempts;
    std::string outcome;
  };
  const int notFound = QNetworkReply::ContentNotFoundError;
  const int unavailable = QNetworkReply::ServiceUnavailableError;
  const int timeout = QNetworkReply::TimeoutError;
  HttpRoute hang;
  hang.hang = true;
  // This body is 39 bytes long, so a cut at 12 leaves it incomplete after the status has arrived.
  // That is why its outcome pairs 200 with a closed connection.
  HttpRoute cutShort = HttpRoute::json("{\"retcode\":0,\"data\":{\"k\":\"0123456789\"}}");
  cutShort.dropAfter = 12;
  const int closed = QNetworkReply::RemoteHostClosedError;
  // Qt gives this error for a reply that was aborted, which is how the oversized answer ends.
  const int dropped = QNetworkReply::OperationCanceledError;
  const std::vector<Case> cases = {
      {"announced beyond the limit, not retried", HttpRoute::text(std::string(2 << 20, 'x')), 2, true, 1,
       "fail:5,200," + std::to_string(dropped)},
      {"200 cut short retried, then a fault", cutShort, 1, false, 2, "fail:1,200," + std::to_string(closed)},
      {"404 never retried", HttpRoute::text("no", 404), 4, true, 1, "fail:3,404," + std::to_string(notFound)},
      {"503 retried with the flag", HttpRoute::text("busy", 503), 2, true, 3, "fail:3,503," + std::to_string(unavailable)},
      {"503 not retried without it", HttpRoute::text("busy", 503), 2, false, 1, "fail:3,503," + std::to_string(unavailable)},
      {"time-out retried", hang, 1, false, 2, "fail:2,0," + std::to_string(timeout)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A path of its own, so no request of an earlier case counts here.
    const std::string path = "/f" + std::to_string(i);
    server.route("GET", path, c.route);
    BaseHttpApi api(&manager);
    api.SetNetworkManager(&manager);
    api.SetBaseUrl(url(path.c_str()));
    // Only the silent server meets the time-out; every other answer may
    // take as long as a busy machine needs.
    api.SetTimeout(c.route.hang ? 300 : 0);
    api.SetRetryDelay(0);
    // The flag matters for the 503 only: the time-out and the cut reply are retried with it off,
    // and the 404 is not retried with it on.
    api.SetRetryTimes(c.retries, c.serverErrors);
    // The limit is 1 MiB; the first case's 2 MiB body exceeds it, and the other bodies are a few
    // bytes long.
    api.SetMaxReplyBytes(1 << 20);
    Outcome o;
    record(api, o);
    api.Send();
    ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
    EXPECT_EQ(o.events, (std::vector<std::string>{c.outcome, "finished"}));
    EXPECT_FALSE(o.msg.isEmpty());
    EXPECT_EQ(api.GetAttempts(), static_cast<int>(c.attempts));
    size_t seen = 0;
    // The server's record grows over all cases, so only requests for this path are added up, each
    // match counting as 1.
    for (const auto& r : server.requests()) seen += r.path == path;
    if (c.route.hang) {
      // An attempt that timed out may have ended before its request left.
      EXPECT_LE(seen, c.attempts);
    } else if (c.route.dropAfter >= 0) {
      // Qt itself may send a request once more when its connection closes
      // early.
      EXPECT_GE(seen, c.attempts);
    } else {
      EXPECT_EQ(seen, c.attempts);
    }
  }
}

TEST_F(HttpApiTest, ARetryThatSucceedsAnswersOnce) {
  // Atomic because the handler runs on the server's threads.
  std::atomic<int> n{0};
  HttpRoute r;
  // Requests 1 and 2 get a 502 and the third gets "fine", within the five tries allowed. The two
  // failures in between must not be signalled.
  r.handler = [&n](const HttpRequestRecord&) { return ++n < 3 ? HttpRoute::text("x", 502) : HttpRoute::text("fine"); };
  server.route("GET", "/r", r);
  BaseHttpApi api(&manager);
  api.SetNetworkManager(&manager);
  api.SetBaseUrl(url("/r"));
  api.SetRetryDelay(0);
  api.SetRetryTimes(4, true);
  Outcome o;
  record(api, o);
  api.Send();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
  EXPECT_EQ(o.events, (std::vector<std::string>{"ok:fine", "finished"}));
  EXPECT_EQ(api.GetAttempts(), 3);
}

TEST_F(HttpApiTest, NoServerIsANetworkFaultAfterTheRetries) {
  // Listening without a port number lets the system pick a free one; closing the socket then
  // leaves a port that refuses connections.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  BaseHttpApi api(&manager);
  api.SetNetworkManager(&manager);
  api.SetBaseUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
  api.SetRetryDelay(0);
  // A refused connection is retried even with the server error flag off, giving 1 + 2 = 3
  // attempts.
  api.SetRetryTimes(2, false);
  Outcome o;
  record(api, o);
  api.Send();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
  EXPECT_EQ(o.events.front(), "fail:1,0," + std::to_string(QNetworkReply::ConnectionRefusedError));
  EXPECT_EQ(api.GetAttempts(), 3);
}

TEST_F(HttpApiTest, NothingToSendFailsQueued) {
  // Two ways to have nothing to send: this api is never given a manager, the other has one but no
  // usable URL.
  BaseHttpApi noManager;
  noManager.SetBaseUrl(url("/x"));
  BaseHttpApi badUrl;
  badUrl.SetNetworkManager(&manager);
  badUrl.SetBaseUrl("not a url");
  for (BaseHttpApi* api : {&noManager, &badUrl}) {
    Outcome o;
    record(*api, o);
    api->Send();
    // The failure must not be signalled from inside Send; it arrives only once the event loop
    // runs.
    EXPECT_TRUE(o.events.empty());
    ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
    EXPECT_EQ(o.events.front(), "fail:4,0,0");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// A second Send drops the running exchange: only the last one is answered.
// The requests are told apart by their query, as the server's threads may
// take them up in either order.
TEST_F(HttpApiTest, ASecondSendReplacesTheRunningExchange) {
  HttpRoute r;
  r.handler = [](const HttpRequestRecord& req) {
    HttpRoute a = HttpRoute::text(req.queryValue("send"));
    // The reply echoes the query value, and only "first" is left hanging, so that exchange is
    // still running when the second Send comes.
    a.hang = a.body == "first";
    return a;
  };
  server.route("GET", "/s", r);
  BaseHttpApi api(&manager);
  api.SetNetworkManager(&manager);
  api.SetBaseUrl(url("/s"));
  Outcome o;
  record(api, o);
  api.SetRequestParams({{"send", "first"}});
  api.Send();
  // Without this wait the first request might be dropped before it reached the server, and the
  // count of two below would not hold.
  ASSERT_TRUE(server.waitForRequests(1, 30000));
  EXPECT_TRUE(api.IsRunning());
  api.SetRequestParams({{"send", "second"}});
  api.Send();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
  // The dropped exchange signals nothing at all, neither a failure nor a "finished" of its own.
  EXPECT_EQ(o.events, (std::vector<std::string>{"ok:second", "finished"}));
  EXPECT_FALSE(api.IsRunning());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].queryValue("send"), "first");
  EXPECT_EQ(reqs[1].queryValue("send"), "second");
}

// Requests of one manager share its access manager and so its cookie jar.
TEST_F(HttpApiTest, RequestsShareTheManagersJar) {
  HttpRoute setCookie = HttpRoute::text("ok");
  setCookie.headers = {{"Set-Cookie", "sid=abc; Path=/"}};
  server.route("GET", "/set", setCookie);
  server.route("GET", "/get", HttpRoute::text("ok"));
  BaseHttpApi set(&manager), get(&manager);
  // Order matters: each pass waits for its answer, so the cookie is stored before "/get" is sent.
  for (auto [api, path] : {std::pair{&set, "/set"}, std::pair{&get, "/get"}}) {
    api->SetNetworkManager(&manager);
    api->SetBaseUrl(url(path));
    Outcome o;
    record(*api, o);
    api->Send();
    ASSERT_TRUE(nr::test::waitUntil([&] { return ended(o); }));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The cookie came in through one api object and goes out through another, so it can only have
  // travelled by way of the manager.
  EXPECT_EQ(reqs[1].header("cookie"), "sid=abc");
}

}  // namespace
