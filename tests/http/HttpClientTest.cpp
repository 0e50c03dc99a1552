/*
 * Runs requests against a local test server and checks both what the client sends and what its
 * callbacks receive. Requests are asynchronous: a test hands the callbacks of an Outcome to a
 * call, runs the event loop through wait, then reads what the callbacks stored, while the server's
 * records show what arrived. An Outcome has to outlive its request, because the callbacks hold its
 * address. HTTP statuses arrive as positive codes and transport failures as negative ones, built
 * by networkCode; a time-out goes to a callback of its own.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkReply>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "Common/HttpClient.h"
#include "LogLines.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

using Nerith::Common::HttpClient;
using Nerith::Common::HttpMethod;
using Nerith::Common::json;
using nr::test::HttpRoute;
using StringMap = HttpClient::StringMap;

namespace {

// Guards against a hang only.
constexpr int kWaitMs = 30000;

// Sets the top bit, which makes the int negative and keeps it apart from any HTTP status.
// ConnectionRefusedError is 1, so it becomes 0x80000001, or -2147483647.
int networkCode(QNetworkReply::NetworkError error) { return static_cast<int>(0x80000000u | error); }

// What one request ended in.
struct Outcome {
  // Counters rather than flags, so that a callback called twice, or a result that follows a
  // time-out, shows up.
  int results = 0;
  int timeouts = 0;
  int code = 0;
  std::string text;
  json body;
  StringMap headers;

  // True after the first callback of either kind. A surplus second call is not waited for; tests
  // that care let the event loop run on and look at the counters again.
  bool done() const { return results + timeouts > 0; }
  HttpClient::TextCallback textForm() {
    // Captures this, so the Outcome must stay in place, neither moved nor destroyed, while the
    // request is pending.
    return [this](int c, const std::string& b, const StringMap& h) {
      ++results;
      code = c;
      text = b;
      headers = h;
    };
  }
  HttpClient::JsonCallback jsonForm() {
    return [this](int c, const json& b, const StringMap& h) {
      ++results;
      code = c;
      body = b;
      headers = h;
    };
  }
  HttpClient::TimeoutCallback timeout() {
    return [this] { ++timeouts; };
  }
  bool wait() {
    return nr::test::waitUntil([this] { return done(); }, kWaitMs);
  }
};

class HttpClientTest : public nr::test::TempEnvTest {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its
  // server.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  std::string url(const std::string& path) const { return server.baseUrl() + path; }

  // GET through a fresh client, text form; the one request the server saw.
  nr::test::HttpRequestRecord requestFor(HttpClient& client, const std::string& path, const StringMap& query = {},
                                         const StringMap& headers = {}) {
    // Forgets earlier requests, so that one test can call this several times and the count of one
    // still refers to the latest call.
    server.clearRequests();
    Outcome out;
    client.get(path, out.textForm(), out.timeout(), query, headers, HttpClient::kDefaultTimeOutMS);
    EXPECT_TRUE(out.wait());
    EXPECT_EQ(server.requestCount(), 1u);
    auto requests = server.requests();
    // The EXPECT above does not stop the function, and back() on an empty vector is undefined, so
    // a blank record is returned when nothing arrived.
    return requests.empty() ? nr::test::HttpRequestRecord{} : requests.back();
  }

  nr::test::HttpTestServer server;
};

TEST_F(HttpClientTest, RelativePathsJoinTheBaseUrlWithOneSlash) {
  server.setFallback(HttpRoute::text("ok"));
  // Joining drops at most one slash from the end of the base: "/api//" with "/x" keeps the other
  // one and gives "/api//x". A missing slash is added, as for "/api" with "x".
  struct Case {
    std::string basePath, path, target;
  } cases[] = {
      {"/api/", "/x", "/api/x"},
      {"/api", "x", "/api/x"},
      {"/api", "/x/y", "/api/x/y"},
      {"/api//", "/x", "/api//x"},
      {"", "/x", "/x"},
      {"/", "x", "/x"},
      // A relative path is all path: "?" and "#" are escaped, never a query.
      {"/api", "a b?c=1#d", "/api/a%20b%3Fc=1%23d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basePath + " + " + c.path);
    HttpClient client(server.baseUrl() + c.basePath);
    EXPECT_EQ(requestFor(client, c.path).target, c.target);
  }
  // An absolute URL ignores the base URL.
  HttpClient other("http://127.0.0.1:1/elsewhere");
  // Nothing of the client's base URL may take part, or the request would not reach this server.
  EXPECT_EQ(requestFor(other, url("/abs")).target, "/abs");
}

TEST_F(HttpClientTest, QueryItemsFollowTheUrlsOwnInMapOrder) {
  server.setFallback(HttpRoute::text("ok"));
  HttpClient client(server.baseUrl());
  // The map is sorted by key and keeps equal keys in the order of insertion. So both "a" items
  // come before "b", with 1 ahead of 3, and all of them follow the "z=0&y" already in the URL.
  StringMap query{{"b", "2"}};
  query.emplace("a", "1");
  query.emplace("a", "3");
  EXPECT_EQ(requestFor(client, url("/q?z=0&y"), query).target, "/q?z=0&y&a=1&a=3&b=2");

  // Spaces as %20, "+" kept, escapes kept, delimiters and UTF-8 escaped.
  StringMap raw{{"k y", "a b+c%2B%&=#\xc3\xa9"}, {"p", "100%"}, {"q", "/?:@"}};
  // In the first value "%2B" is a valid escape and stays, while the lone "%" after it becomes
  // "%25"; then "&", "=" and "#" become "%26", "%3D" and "%23". The characters "/?:@" may stand in
  // a query and are kept.
  EXPECT_EQ(requestFor(client, "/e", raw).target, "/e?k%20y=a%20b+c%2B%25%26%3D%23%C3%A9&p=100%25&q=/?:@");
}

TEST_F(HttpClientTest, HeaderRules) {
  server.setFallback(HttpRoute::text("ok"));
  HttpClient client(server.baseUrl());
  client.addHeader("X-Id", "a");
  // Adding a default header again joins the values with a comma, giving "a,b", instead of
  // replacing the first.
  client.addHeader("X-Id", "b");
  client.addHeader("X-Empty", "");
  // An empty name must be tolerated when adding and when removing, as must the removal of a header
  // that was never added.
  client.addHeader("", "v");
  client.addHeader("X-Token", "default");
  client.addHeader("X-Gone", "1");
  client.removeHeader("X-Gone");
  client.removeHeader("X-Absent");
  client.removeHeader("");

  // Differs from the default "X-Token" only in case. Header names compare without case, so the
  // value given with the request replaces the default one.
  StringMap headers{{"x-token", "request"}};
  // Within one request's map the last of several equal names wins, so only "2" is sent; this
  // differs from addHeader, which joins.
  headers.emplace("X-Dup", "1");
  headers.emplace("X-Dup", "2");
  auto req = requestFor(client, "/h", {}, headers);
  EXPECT_EQ(req.headerValues("X-Id"), std::vector<std::string>{"a,b"});
  EXPECT_EQ(req.headerValues("X-Token"), std::vector<std::string>{"request"});
  EXPECT_EQ(req.headerValues("X-Dup"), std::vector<std::string>{"2"});
  EXPECT_FALSE(req.hasHeader("X-Empty"));
  EXPECT_FALSE(req.hasHeader("X-Gone"));

  client.clearHeader();
  req = requestFor(client, "/h");
  EXPECT_FALSE(req.hasHeader("X-Id"));
  EXPECT_FALSE(req.hasHeader("X-Token"));
}

TEST_F(HttpClientTest, PostBodiesCarryTheirContentType) {
  server.setFallback(HttpRoute::text("ok"));
  HttpClient client(server.baseUrl());
  // A default content type is set on purpose: the type that belongs to the body has to win over
  // it.
  client.addHeader("Content-Type", "application/x-default");
  const std::string text = "plain \xc3\xa9 {";
  // Object keys are written in sorted order, so "a" comes first in the body although "b" is given
  // first. The accented letter goes out as raw UTF-8, not as an escape.
  const json value = {{"b", 1}, {"a", "\xc3\xa9"}};
  // Takes a callable that starts one request with the given Outcome, waits inside so that the
  // Outcome outlives the callbacks, and returns what the server recorded.
  auto run = [&](auto issue) {
    server.clearRequests();
    Outcome out;
    issue(out);
    EXPECT_TRUE(out.wait());
    EXPECT_EQ(out.code, 200);
    auto requests = server.requests();
    return requests.empty() ? nr::test::HttpRequestRecord{} : requests.back();
  };

  auto req = run([&](Outcome& o) { client.post("/t", text, o.textForm(), o.timeout()); });
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, text);
  EXPECT_EQ(req.headerValues("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});

  req = run([&](Outcome& o) { client.post("/j", value, o.jsonForm(), o.timeout()); });
  EXPECT_EQ(req.body, "{\"a\":\"\xc3\xa9\",\"b\":1}");
  EXPECT_EQ(req.headerValues("Content-Type"), std::vector<std::string>{"application/json"});

  // GET and HEAD send no body and no content type of their own.
  client.clearHeader();
  // The default headers are cleared by now, so a content type seen here could come only from the
  // client itself. The text passed along must be dropped for a GET.
  req = run([&](Outcome& o) { client.send("/g", HttpMethod::GET, text, o.textForm(), o.timeout()); });
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  req = run([&](Outcome& o) { client.head("/h", o.textForm(), o.timeout()); });
  EXPECT_EQ(req.method, "HEAD");
}

TEST_F(HttpClientTest, UnwritableJsonBodyIsSentEmpty) {
  server.setFallback(HttpRoute::text("ok"));
  HttpClient client(server.baseUrl());
  nr::test::LogLines log(env.path("logs"));
  Outcome out;
  // The byte 0xFF is not valid UTF-8, so the value cannot be written out as JSON. The request is
  // still sent, with an empty body, and the failure is logged once.
  client.post("/j", json("\xff"), out.textForm(), out.timeout());
  ASSERT_TRUE(out.wait());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_EQ(log.closeAndFind({"Failed to dump json:"}).size(), 1u);
}

TEST_F(HttpClientTest, SuccessHandsOverBodyStatusAndHeaders) {
  HttpRoute reply = HttpRoute::json(R"({"retcode":0,"data":[1,2]})", 201);
  reply.headers.push_back({"X-Reply", "v1"});
  server.route("GET", "/ok", reply);
  HttpClient client(server.baseUrl());

  Outcome asJson;
  client.get("/ok", asJson.jsonForm(), asJson.timeout());
  Outcome asText;
  // Both requests are in flight at once through one client; each must reach its own callbacks.
  client.get("/ok", asText.textForm(), asText.timeout());
  ASSERT_TRUE(asJson.wait());
  ASSERT_TRUE(asText.wait());
  EXPECT_EQ(asJson.code, 201);
  EXPECT_EQ(asJson.body, json({{"retcode", 0}, {"data", {1, 2}}}));
  EXPECT_EQ(asText.text, R"({"retcode":0,"data":[1,2]})");
  for (const Outcome* o : {&asJson, &asText}) {
    auto it = o->headers.find("X-Reply");
    ASSERT_NE(it, o->headers.end());
    EXPECT_EQ(it->second, "v1");
    EXPECT_EQ(o->timeouts, 0);
  }
}

TEST_F(HttpClientTest, EmptyJsonReplyGivesNullWithItsStatus) {
  HttpRoute reply;
  reply.status = 204;
  reply.headers.push_back({"X-Reply", "v"});
  server.route("GET", "/empty", reply);
  HttpClient client(server.baseUrl());
  nr::test::LogLines log(env.path("logs"));
  Outcome out;
  // An empty body is not valid JSON, so parsing fails and is logged. The callback still receives
  // the real status and headers, with null as the body.
  client.get("/empty", out.jsonForm(), out.timeout());
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(out.code, 204);
  EXPECT_TRUE(out.body.is_null());
  EXPECT_EQ(out.headers.count("X-Reply"), 1u);
  EXPECT_EQ(log.closeAndFind({"Failed to parse json:"}).size(), 1u);
}

TEST_F(HttpClientTest, HttpErrorStatusGivesStatusAndErrorText) {
  server.route("GET", "/missing", HttpRoute::text("page body", 404));
  server.route("GET", "/broken", HttpRoute::json(R"({"x":1})", 500));
  HttpClient client(server.baseUrl());
  Outcome text;
  client.get("/missing", text.textForm(), text.timeout());
  Outcome asJson;
  client.get("/broken", asJson.jsonForm(), asJson.timeout());
  ASSERT_TRUE(text.wait());
  ASSERT_TRUE(asJson.wait());
  EXPECT_EQ(text.code, 404);
  EXPECT_FALSE(text.text.empty());
  // The text handed over describes the error; the page the server sent with it is not passed on,
  // and neither are the headers.
  EXPECT_EQ(text.text.find("page body"), std::string::npos);
  EXPECT_TRUE(text.headers.empty());
  EXPECT_EQ(asJson.code, 500);
  // In the JSON form the error text arrives as a JSON string, so a caller must not expect the
  // object the server sent.
  EXPECT_TRUE(asJson.body.is_string());
  EXPECT_TRUE(asJson.headers.empty());
}

TEST_F(HttpClientTest, RedirectIsReportedNotFollowed) {
  HttpRoute reply = HttpRoute::text("moved", 301);
  reply.headers.push_back({"Location", "/elsewhere"});
  server.route("GET", "/old", reply);
  HttpClient client(server.baseUrl());
  // Doubles as the sign that the callback ran: zero means not yet.
  int code = 0;
  std::string body;
  client.get(
      "/old",
      [&](int c, const std::string& b, const StringMap&) {
        code = c;
        body = b;
      },
      [] {});
  ASSERT_TRUE(nr::test::waitUntil([&] { return code != 0; }, kWaitMs));
  EXPECT_EQ(code, 301);
  // Unlike a 404 or 500, a redirect hands over the server's own body.
  EXPECT_EQ(body, "moved");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClientTest, TransportFailuresGiveNetworkErrorCodes) {
  // Started and stopped again just to obtain a port on which nothing listens any more, so that
  // connecting to it is refused.
  nr::test::HttpTestServer closed;
  ASSERT_TRUE(closed.start());
  const std::string refusedUrl = closed.baseUrl() + "/x";
  closed.stop();

  // The TLS handshake with this server has to fail, so its reply must never reach the callback.
  nr::test::HttpTestServer tls(nr::test::HttpTestServer::Options{true, 0});
  ASSERT_TRUE(tls.start());
  tls.setFallback(HttpRoute::text("secret"));

  HttpClient client;
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {refusedUrl, networkCode(QNetworkReply::ConnectionRefusedError)},
      {tls.baseUrl() + "/x", networkCode(QNetworkReply::SslHandshakeFailedError)},
      // No base URL: a relative path has no scheme and no host.
      {"relative", networkCode(QNetworkReply::ProtocolUnknownError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome out;
    client.get(c.url, out.textForm(), out.timeout());
    ASSERT_TRUE(out.wait());
    // A transport failure is reported through the result callback, not as a time-out.
    EXPECT_EQ(out.timeouts, 0);
    EXPECT_EQ(out.code, c.code);
    EXPECT_LT(out.code, 0);
    EXPECT_FALSE(out.text.empty());
    EXPECT_TRUE(out.headers.empty());
  }
}

TEST_F(HttpClientTest, TransferTimeoutLimitsSilenceNotDuration) {
  // One byte every 10 ms for at least 3 s: twice the limit in all, never
  // near it silent.
  constexpr int kLimitMs = 1500;
  // 301 bytes have 300 gaps of 10 ms between them, 3000 ms in all, which is twice kLimitMs.
  HttpRoute trickle = HttpRoute::text(std::string(301, 'a'));
  trickle.trickleMs = 10;
  server.route("GET", "/trickle", trickle);
  // Headers and one byte, then silent until the server stops.
  HttpRoute stall = HttpRoute::text("ab");
  // One hour between bytes, far beyond the 300 ms limit of the request.
  stall.trickleMs = 3600 * 1000;
  server.route("GET", "/stall", stall);
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);
  HttpClient client(server.baseUrl());

  Outcome trickled, stalled, hung;
  QElapsedTimer clock;
  clock.start();
  // The three requests run side by side, so the test takes about as long as the slowest one.
  client.get("/trickle", trickled.textForm(), trickled.timeout(), {}, {}, kLimitMs);
  client.get("/stall", stalled.jsonForm(), stalled.timeout(), {}, {}, 300);
  client.get("/hang", hung.textForm(), hung.timeout(), {}, {}, 300);
  ASSERT_TRUE(trickled.wait());
  ASSERT_TRUE(stalled.wait());
  ASSERT_TRUE(hung.wait());
  // Confirms that the transfer really outlasted its limit; otherwise its success would say nothing
  // about the rule.
  EXPECT_GE(clock.elapsed(), 2 * kLimitMs);
  EXPECT_EQ(trickled.timeouts, 0);
  EXPECT_EQ(trickled.results, 1);
  EXPECT_EQ(trickled.text, std::string(301, 'a'));
  for (Outcome* o : {&stalled, &hung}) {
    // A time-out replaces the result, even for the stalled request, whose headers had already
    // arrived.
    EXPECT_EQ(o->timeouts, 1);
    EXPECT_EQ(o->results, 0);
  }
  nr::test::spinFor(100);
  // After some more time in the event loop the totals must be unchanged: one callback for the
  // trickled and one for the stalled request make 2.
  EXPECT_EQ(trickled.results + trickled.timeouts + stalled.results + stalled.timeouts, 2);
  EXPECT_EQ(hung.results + hung.timeouts, 1);
}

TEST_F(HttpClientTest, ZeroTimeoutWaitsForASlowServer) {
  // The server answers only once the limited request has given up.
  std::promise<void> released;
  // Shared, because the handler runs once for each of the two requests and both have to wait on
  // the same release.
  std::shared_future<void> release = released.get_future().share();
  HttpRoute slow;
  slow.handler = [release](const nr::test::HttpRequestRecord&) {
    // The limit of 60 seconds keeps the handler from blocking forever if the release never comes.
    release.wait_for(std::chrono::seconds(60));
    return HttpRoute::text("late");
  };
  server.route("GET", "/slow", slow);
  HttpClient client(server.baseUrl());
  Outcome patient, limited;
  // Zero means no limit, not an immediate time-out.
  client.get("/slow", patient.textForm(), patient.timeout(), {}, {}, 0);
  client.get("/slow", limited.textForm(), limited.timeout(), {}, {}, 200);
  // Kept in a variable so that the handlers are released before an ASSERT can leave the test.
  const bool gaveUp = limited.wait();
  released.set_value();
  ASSERT_TRUE(gaveUp);
  ASSERT_TRUE(patient.wait());
  EXPECT_EQ(limited.timeouts, 1);
  EXPECT_EQ(patient.results, 1);
  EXPECT_EQ(patient.text, "late");
}

TEST_F(HttpClientTest, UnsupportedMethodThrowsAndSendsNothing) {
  server.setFallback(HttpRoute::text("ok"));
  HttpClient client(server.baseUrl());
  Outcome out;
  // Numbers cast to the enum that stand for no method send supports.
  for (int value : {0, 1, 5}) {
    SCOPED_TRACE(value);
    const auto method = static_cast<HttpMethod>(value);
    try {
      client.send("/x", method, json{{"a", 1}}, out.jsonForm(), out.timeout());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unsupported method");
    }
    // The text overload has to refuse the method just as the JSON one does.
    EXPECT_THROW(client.send("/x", method, std::string("t"), out.textForm(), out.timeout()), std::runtime_error);
  }
  // Still usable; the only request the server sees is this one.
  Outcome after;
  client.get("/after", after.textForm(), after.timeout());
  ASSERT_TRUE(after.wait());
  EXPECT_EQ(after.code, 200);
  // Checked after a later request has finished, so callbacks queued by the refused calls would
  // have had time to run.
  EXPECT_EQ(out.results + out.timeouts, 0);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/after");
}

TEST_F(HttpClientTest, HeadersHoldingLineBreaksOrNulAreRefusedAndNothingIsSent) {
  server.setFallback(HttpRoute::text("ok"));
  const int refused = networkCode(QNetworkReply::ProtocolInvalidOperationError);
  // Strings that hold a NUL are built with an explicit length: from a plain literal, "v\0w" would
  // end after the "v" and the case would test nothing.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-A", "v\r\nX-Injected: 1"},   {"X-A", "v\nX-Injected: 1"}, {"X-A", "v\rX-Injected: 1"},
      {"X-A", std::string("v\0w", 3)}, {"X-A\r\nX-Injected", "1"},  {std::string("X-\0A", 4), "1"},
  };
  for (const auto& [name, value] : bad) {
    // PrintToString escapes the control characters, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(name + ": " + value));
    // Each pair is tried two ways: as a header of a single GET, and below as a default header of a
    // POST with a JSON body.
    HttpClient asRequest(server.baseUrl());
    Outcome text;
    asRequest.get("/bad", text.textForm(), text.timeout(), {}, {{name, value}});
    EXPECT_EQ(text.results, 1);  // before get returns
    EXPECT_EQ(text.code, refused);
    EXPECT_FALSE(text.text.empty());

    HttpClient asDefault(server.baseUrl());
    asDefault.addHeader(name, value);
    Outcome body;
    asDefault.post("/bad", json{{"a", 1}}, body.jsonForm(), body.timeout());
    // There is no wait before this check, so the refusal must be reported before post returns.
    EXPECT_EQ(body.results, 1);
    EXPECT_EQ(body.code, refused);
    EXPECT_TRUE(body.body.is_string());
  }

  // Every other byte goes out unchanged.
  std::string odd = "a";
  // Starts at 1 because NUL is among the refused bytes, and leaves out the two line breaks. The
  // letters at both ends keep the unusual bytes away from the edges of the value.
  for (int c = 1; c < 256; ++c)
    if (c != '\r' && c != '\n') odd += static_cast<char>(c);
  odd += "z";
  HttpClient client(server.baseUrl());
  Outcome good;
  client.get("/good", good.textForm(), good.timeout(), {}, {{"X-Odd", odd}});
  ASSERT_TRUE(good.wait());
  EXPECT_EQ(good.code, 200);
  ASSERT_EQ(server.requestCount(), 1u);  // none of the refused ones
  const auto req = server.requests()[0];
  EXPECT_EQ(req.path, "/good");
  EXPECT_EQ(req.header("X-Odd"), odd);
  EXPECT_FALSE(req.hasHeader("X-Injected"));
}

TEST_F(HttpClientTest, DestroyingTheClientEndsRequestsSilently) {
  HttpRoute hang;
  hang.hang = true;
  server.setFallback(hang);
  // Every callback copy holds this pointer, so use_count shows how many are still alive, apart
  // from the one held here.
  auto token = std::make_shared<int>(0);
  int calls = 0;
  {
    HttpClient client(server.baseUrl());
    client.get(
        "/a", [token, &calls](int, const json&, const StringMap&) { ++calls; }, [token, &calls] { ++calls; }, {}, {},
        200);
    client.downloadFile(url("/file"), env.path("file.bin"), [token, &calls](int) { ++calls; });
    // Both requests must have reached the server before the client is destroyed; otherwise the
    // test would not cover requests in flight.
    ASSERT_TRUE(server.waitForRequests(2, kWaitMs));
    // Makes the later count of 1 meaningful: up to here the client does hold copies.
    EXPECT_GT(token.use_count(), 1);
  }
  EXPECT_EQ(token.use_count(), 1);  // every callback copy is gone
  nr::test::spinFor(400);           // past the request's time-out
  EXPECT_EQ(calls, 0);
  // The trailing wildcard also matches the part file beside the target, which must be gone too.
  EXPECT_TRUE(QDir(QString::fromStdString(env.dir())).entryList({"file.bin*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(HttpClientTest, EmptyCallbacksAreNeverCalled) {
  server.route("GET", "/ok", HttpRoute::text("ok"));
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);
  HttpClient client(server.baseUrl());
  // Calling an empty std::function throws, so the client has to test each callback first. The
  // calls here cover a result, a time-out, a finished download and one whose target folder does
  // not exist.
  client.get("/ok", HttpClient::TextCallback(), HttpClient::TimeoutCallback());
  client.get("/hang", HttpClient::JsonCallback(), HttpClient::TimeoutCallback(), {}, {}, 100);
  client.downloadFile(url("/ok"), env.path("ok.txt"), HttpClient::DownloadCallback());
  client.downloadFile(env.path("x") + "/", env.path("missing/ok.txt"), HttpClient::DownloadCallback());
  // Later requests of the same kinds end after the ones above.
  Outcome ok, hung;
  client.get("/ok", ok.textForm(), ok.timeout());
  client.get("/hang", hung.textForm(), hung.timeout(), {}, {}, 100);
  ASSERT_TRUE(ok.wait());
  ASSERT_TRUE(hung.wait());
  // The download has no callback to signal its end, so the content of the file is polled instead.
  EXPECT_TRUE(nr::test::waitUntil([&] { return nr::test::readFile(env.path("ok.txt")) == "ok"; }, kWaitMs));
}

}  // namespace
