// The request layer against the loopback server: outcomes, the time-out,
// one request at a time, POST bodies and headers, GET queries and cookies.
#include "BaseHttpApi.h"
#include "HttpNetworkManager.h"
#include "InstallerFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

using nr::test::HttpRoute;
using nr::test::waitUntil;

// Sends real requests over loopback and checks what BaseHttpApi makes of the answers. The fixture
// starts the server, then hands the api its manager and URL; a test sets a route, sends, and lets
// the event loop run until one of the two spies has counted an outcome. Refused sends emit no
// signal, so for those the log and the server's request count are read instead.
struct Api : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(server.start());
    api.SetNetworkManager(&manager);
    api.SetBaseUrl(QString::fromStdString(server.baseUrl() + "/api"));
  }
  void TearDown() override { server.stop(); }
  // Sends and waits for one outcome.
  void sendAndWait() {
    // Both counts are added and compared with their value before Send, so this works after earlier
    // outcomes and after a cleared spy alike.
    const int before = succeeded.count() + failed.count();
    api.Send();
    ASSERT_TRUE(waitUntil([&] { return succeeded.count() + failed.count() > before; }, 30000));
  }

  nr::test::HttpTestServer server;
  // Members are destroyed in reverse order: the spies go first, then the api, then the manager it
  // points to. The spies also need the api built before them.
  HttpNetworkManager manager;
  BaseHttpApi api;
  QSignalSpy succeeded{&api, &BaseHttpApi::apiSucceed};
  QSignalSpy failed{&api, &BaseHttpApi::apiFailed};
};

TEST_F(Api, StatusDecidesTheOutcome) {
  server.route("*", "/api", HttpRoute::text(""));
  sendAndWait();
  ASSERT_EQ(succeeded.count(), 1);
  EXPECT_EQ(succeeded[0][0].toByteArray(), QByteArray());

  struct Case {
    int status;
    int expected;
  };
  // Even 201 and 204 are failures. The first argument is 1026 for each, and the HTTP status comes
  // second.
  for (const Case c : {Case{201, 201}, Case{204, 204}, Case{404, 404}, Case{500, 500}}) {
    server.route("*", "/api", HttpRoute::text("body", c.status));
    failed.clear();
    sendAndWait();
    ASSERT_EQ(failed.count(), 1) << c.status;
    EXPECT_EQ(failed[0][0].toInt(), 1026) << c.status;
    EXPECT_EQ(failed[0][1].toInt(), c.expected);
  }
  EXPECT_EQ(succeeded.count(), 1);

  // Nothing listens: a network error with status 0.
  api.SetBaseUrl(QStringLiteral("http://127.0.0.1:1/none"));
  failed.clear();
  sendAndWait();
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed[0][0].toInt(), 1026);
  EXPECT_EQ(failed[0][1].toInt(), 0);
  EXPECT_FALSE(failed[0][2].toString().isEmpty());
}

TEST_F(Api, NoReplyInTimeIsOnlyATimeout) {
  HttpRoute hang;
  hang.hang = true;
  server.route("*", "/api", hang);
  api.SetTimeout(150);
  sendAndWait();
  ASSERT_EQ(failed.count(), 1);
  // 1025 sets a time-out apart from the 1026 of a failed request. The hanging route sends no
  // status, so the 638 comes from the client side.
  EXPECT_EQ(failed[0][0].toInt(), 1025);
  EXPECT_EQ(failed[0][1].toInt(), 638);
  EXPECT_EQ(failed[0][2].toString(), QStringLiteral("ErrorDefine::HTTP_REQUEST_TIMEOUT"));
  EXPECT_FALSE(api.IsRunning());
  // The server lets go of the connection: still nothing more arrives.
  server.stop();
  // Spinning gives a late second signal the chance to arrive; closing the connection must not turn
  // the time-out into another failure.
  nr::test::spinFor(100);
  EXPECT_EQ(failed.count(), 1);
  EXPECT_EQ(succeeded.count(), 0);
}

TEST_F(Api, OneRequestAtATime) {
  server.route("*", "/api", HttpRoute::text("ok"));
  installer_test::LogCapture log;
  // No event loop runs between the two calls, so the first request is still open at the second,
  // which is logged and dropped, not queued.
  api.Send();
  api.Send();
  ASSERT_TRUE(waitUntil([&] { return succeeded.count() == 1; }));
  EXPECT_TRUE(log.contains(QStringLiteral(" networkReplay is running")));
  EXPECT_EQ(server.requestCount(), 1u);
  // Idle again after the signal.
  sendAndWait();
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(Api, RefusedSendsLogAndSignalNothing) {
  installer_test::LogCapture log;
  BaseHttpApi noUrl;
  noUrl.SetNetworkManager(&manager);
  noUrl.Send();
  EXPECT_TRUE(log.contains(QStringLiteral(" http url is empty")));

  BaseHttpApi noManager;
  noManager.SetBaseUrl(QString::fromStdString(server.baseUrl() + "/api"));
  noManager.SetRequestType(1);
  noManager.Send();
  EXPECT_TRUE(log.contains(QStringLiteral("Send() networkReplay is nullptr")));

  api.SetRequestType(2);
  api.Send();
  EXPECT_FALSE(api.IsRunning());
  // Gives a request sent by mistake time to reach the server; the 0 covers the three refusals
  // above.
  nr::test::spinFor(50);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Api, PostBodiesAndHeaders) {
  server.route("POST", "/api", HttpRoute::text("ok"));
  api.SetRequestType(1);
  // The entry with an empty name must be dropped, so its value is looked for under each header
  // name that arrived.
  api.SetRequestHeaders({{QStringLiteral("X-One"), QStringLiteral("1")}, {QString(), QStringLiteral("lost")}});
  sendAndWait();
  // The second send shows that headers and body stay set from one request to the next.
  sendAndWait();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, "{\n}\n") << "an empty object, written indented";
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-One"), "1");
    for (const auto& [name, value] : r.headers) EXPECT_NE(value, "lost") << name;
  }
  EXPECT_EQ(api.ParamsString(), QStringLiteral("{\n}\n"));

  // Text beyond Latin-1 goes as its UTF-8 bytes; a Content-Type entry wins.
  server.clearRequests();
  const QString text = QString::fromUtf8("[{\"message\":\"安装完成 — ok\"}]");
  api.SetParamsString(text);
  api.SetRequestHeaders({{QStringLiteral("Content-Type"), QStringLiteral("text/plain")}});
  sendAndWait();
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].body, text.toUtf8().toStdString());
  EXPECT_EQ(server.requests()[0].header("Content-Type"), "text/plain");
}

// A request that fills the maps no caller of the installer fills.
class QueryApi : public BaseHttpApi {
 public:
  // Both maps are filled against the order of their keys, so the sorted order checked on arrival
  // comes from the maps and not from the calls.
  void fill() {
    params.insert(QStringLiteral("b"), 2);
    params.insert(QStringLiteral("a"), QStringLiteral("x y"));
    cookies.insert("session", "s1");
    cookies.insert("lang", "en");
  }
};

TEST_F(Api, GetCarriesQueryAndCookies) {
  server.route("GET", "/api", HttpRoute::text("ok"));
  QueryApi get;
  QSignalSpy ok(&get, &BaseHttpApi::apiSucceed);
  get.SetNetworkManager(&manager);
  // The query of the base URL is replaced by the params, not joined with them, so dropped must be
  // missing on arrival.
  get.SetBaseUrl(QString::fromStdString(server.baseUrl() + "/api?dropped=1"));
  get.fill();
  get.Send();
  ASSERT_TRUE(waitUntil([&] { return ok.count() == 1; }));
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.queryValue("a"), "x y");
  EXPECT_EQ(r.queryValue("b"), "2");
  EXPECT_EQ(r.queryValue("dropped"), "");
  EXPECT_EQ(r.target.find("a="), r.target.find('?') + 1) << "keys in order: " << r.target;
  EXPECT_EQ(r.header("Cookie"), "lang=en; session=s1");
}

}  // namespace
