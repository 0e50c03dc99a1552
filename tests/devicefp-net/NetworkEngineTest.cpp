/*
 * Exercises the URL helpers of NerithNetworkEngine and its blocking Get and Post. The FpUrl tests
 * work on plain strings through the shared instance, while the EngineTest ones send requests from
 * the fixture's engine to local servers, a proxy or a closed port. What a request did is then read
 * from several sides: its return value, the handlers it ran, the server's request count, and the
 * fixture's reports and waits. Reports build up within a test, so the order of requests decides
 * what an index or a count means. Proxy settings, trusted roots and adapter lists have to be
 * written before the call that should see them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "NetTestSupport.h"
#include "nrplatform/InternetSettings.h"
#include "nrplatform/NetworkAdapters.h"
#include "nrplatform/Registry.h"
#include "nrtest/HttpTestServer.h"

using corvalo_sdk::NerithNetworkEngine;
using fptest::EngineTest;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;
namespace reg = nr::platform::registry;

namespace {

// What one call handed back. The status starts at 99, which no test expects, so a value that was
// not filled in shows up as a mismatch.
struct Outcome {
  std::vector<std::string> responses;
  int failures = 0;
  int status = 99;
};

// Sends one blocking request. Both handlers write into the local result by reference, which works
// because Get has finished with them by the time the result is returned. The retry count comes on
// top of the first try, so 3 allows up to four tries.
Outcome get(NerithNetworkEngine* engine, const std::string& url, int retries, int timeout = 5) {
  Outcome o;
  o.status = engine->Get(
      url.c_str(), [&o](const char* text) { o.responses.push_back(text); }, [&o] { ++o.failures; }, nullptr, timeout,
      retries);
  return o;
}

// Creates the settings key if needed and sets the named values; values of an earlier call that are
// not named again stay in force. The ASSERT macros need a void function and leave just this
// helper, not the test that called it.
void setProxySettings(const std::map<std::string, std::string>& strings, const std::map<std::string, uint32_t>& dwords) {
  const char* key = nr::platform::internet::kSettingsKey;
  ASSERT_EQ(reg::createKey(reg::Hive::CurrentUser, key), reg::kOk);
  for (const auto& [name, value] : strings) {
    const std::vector<uint8_t> data = reg::stringData(value);
    ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, key, name, reg::kSz, data.data(), data.size()), reg::kOk);
  }
  // The number is stored as the four bytes of the uint32_t in memory, hence the fixed size of 4.
  for (const auto& [name, value] : dwords)
    ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, key, name, reg::kDword, &value, 4), reg::kOk);
}

}  // namespace

TEST(FpUrl, EncodeDecodeAndParts) {
  NerithNetworkEngine* e = NerithNetworkEngine::Instance();
  // Letters, digits and - _ . * pass through, the rest becomes %XX in capitals. The tilde is
  // escaped too, and a byte above 127 is escaped by itself, without regard to the character it
  // belongs to.
  EXPECT_EQ(e->UrlEncode("a b~\xC3-_.*Z9/"), "a%20b%7E%C3-_.*Z9%2F");
  EXPECT_EQ(e->UrlEncode(nullptr), "");
  // Plus turns into a space and hex digits count in either case. An escape that is broken (%zz) or
  // too short (%4) is copied as it stands instead of failing the whole text.
  EXPECT_EQ(e->UrlDecode("a+b%41%4a%zz%4"), "a bAJ%zz%4");
  EXPECT_EQ(e->UrlDecode("%"), "%");
  EXPECT_EQ(e->UrlDecode(nullptr), "");

  // The expected parts keep their marks: the query starts with ? and the fragment with #. Without
  // a slash after the authority nothing is split off, so "h?x=1" as a whole is the host. A ?
  // behind the # belongs to the fragment, and a text without "://" yields seven empty parts.
  struct Case {
    const char* url;
    std::vector<std::string> parts;  // scheme host port authority path query fragment
  } cases[] = {
      {"s://h:8443/p/a?x=1#f", {"s", "h", "8443", "h:8443", "/p/a", "?x=1", "#f"}},
      {"s://h?x=1", {"s", "h?x=1", "", "h?x=1", "", "", ""}},
      {"https://h/p#f?x", {"https", "h", "", "h", "/p", "", "#f?x"}},
      {"http://h/p?q", {"http", "h", "", "h", "/p", "?q", ""}},
      {"http://h/", {"http", "h", "", "h", "/", "", ""}},
      {"no scheme", {"", "", "", "", "", "", ""}},
      {"", {"", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    const corvalo_sdk::UrlParts p = e->ParseUrl(c.url);
    // The parts are put into one vector in the order of the table, so a single comparison covers
    // them and a failure prints both lists.
    EXPECT_EQ((std::vector<std::string>{p.scheme, p.host, p.port, p.authority, p.path, p.query, p.fragment}), c.parts)
        << c.url;
  }
  EXPECT_TRUE(e->HasQuery("http://h/?a"));
  EXPECT_FALSE(e->HasQuery("http://h/"));
  EXPECT_FALSE(e->HasQuery(nullptr));
}

TEST(FpUrl, QueryStrings) {
  NerithNetworkEngine* e = NerithNetworkEngine::Instance();
  // The first flag asks for escaping and the second for sorted names: b comes first in the JSON
  // but last in the query. Numbers are written as their text.
  EXPECT_EQ(e->BuildQuery(R"({"b":2,"a":"x y"})", true, true), "?a=x%20y&b=2");
  EXPECT_EQ(e->BuildQuery(R"({"b":2,"a":"x y"})", false, true), "?a=x y&b=2");
  const std::string unsorted = e->BuildQuery(R"({"b":2,"a":"x"})", false, false);
  // Without sorting the order is not promised, so both are accepted.
  EXPECT_TRUE(unsorted == "?a=x&b=2" || unsorted == "?b=2&a=x") << unsorted;
  // JSON that is not an object, text that is not JSON and null all give an empty string, without
  // even the question mark.
  EXPECT_EQ(e->BuildQuery("[1]", true, true), "");
  EXPECT_EQ(e->BuildQuery("nope", true, true), "");
  EXPECT_EQ(e->BuildQuery(nullptr, true, true), "");

  std::map<std::string, std::string> out{{"kept", "1"}};
  // Reading starts after the last question mark, so z=0 is dropped. A piece without "=" and an
  // empty piece are skipped, a repeated name keeps its last value (a is 1, then "2 3"), and
  // entries already in the map survive.
  EXPECT_TRUE(e->ParseQuery("http://h/p?z=0?a=1&b=%41&c&&a=2+3", &out));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"kept", "1"}, {"a", "2 3"}, {"b", "A"}}));
  std::map<std::string, std::string> none;
  EXPECT_FALSE(e->ParseQuery("http://h/p", &none));
  // A query in which no piece has an "=" counts as no query at all.
  EXPECT_FALSE(e->ParseQuery("http://h/p?c", &none));
  EXPECT_FALSE(e->ParseQuery("", &none));
}

TEST(FpUrl, ResponseEnvelope) {
  NerithNetworkEngine* e = NerithNetworkEngine::Instance();
  // Values that no reply below contains, so an output that was left alone can be told from one
  // that was set.
  int retcode = 77;
  std::string message = "untouched";
  fpjson::JsonObject whole, data;
  // Member names match regardless of case: "RetCode" fills the code here, and "retcode" finds it
  // again in the whole object below.
  EXPECT_TRUE(e->ParseResponse(R"({"RetCode":3,"Message":"bad","data":{"fp":"x"}})", &whole, &retcode, &message, &data));
  EXPECT_EQ(retcode, 3);
  EXPECT_EQ(message, "bad");
  EXPECT_EQ(data.MemberText("fp"), "x");
  EXPECT_EQ(whole.MemberText("retcode"), "3");

  fpjson::JsonObject empty;
  retcode = 77;
  message = "untouched";
  // A fractional code is cut, not rounded, so 2.9 gives 2. A message that is not a string leaves
  // the caller's text as it was, and a null data member leaves the object empty; neither makes the
  // call fail.
  EXPECT_TRUE(e->ParseResponse(R"({"retcode":2.9,"message":5,"data":null})", nullptr, &retcode, &message, &empty));
  EXPECT_EQ(retcode, 2);
  EXPECT_EQ(message, "untouched");
  EXPECT_EQ(empty.ToString(), "");
  // Valid JSON that is not an object still succeeds but sets nothing: the 2 checked next is left
  // over from the call before.
  EXPECT_TRUE(e->ParseResponse("[1]", nullptr, &retcode, &message, nullptr));
  EXPECT_EQ(retcode, 2);
  EXPECT_FALSE(e->ParseResponse("not json", nullptr, &retcode, &message, nullptr));
  EXPECT_FALSE(e->ParseResponse("", nullptr, &retcode, &message, nullptr));
  EXPECT_FALSE(e->ParseResponse(nullptr, nullptr, &retcode, &message, nullptr));
}

TEST(FpUrl, ReplyAndRequestHeaders) {
  // After a redirect the text holds one header block per reply. Just the last block counts, so
  // "abc" replaces "first". Names keep their case, and a header without a value is kept as an
  // empty string.
  const auto headers = corvalo_sdk::ParseResponseHeaders(
      "HTTP/1.1 302 Found\r\nX-Trace-Id: first\r\n\r\nHTTP/1.1 200 OK\r\nX-Trace-Id: abc\r\nEmpty:\r\nx-other: 1\r\n\r\n");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"X-Trace-Id", "abc"}, {"Empty", ""}, {"x-other", "1"}}));

  // The bare "Expect:" line makes libcurl leave that header out. It needs both the flag and a body
  // of more than 1024 bytes: 1024 gives nothing, 1025 gives the line, and 5000 without the flag
  // gives nothing.
  EXPECT_EQ(corvalo_sdk::BuildRequestHeaders(true, 1024, nullptr), std::vector<std::string>{});
  EXPECT_EQ(corvalo_sdk::BuildRequestHeaders(true, 1025, R"({"A":"1","B":2})"),
            (std::vector<std::string>{"Expect:", "A: 1", "B: 2"}));
  EXPECT_EQ(corvalo_sdk::BuildRequestHeaders(false, 5000, R"({"A":"1"})"), std::vector<std::string>{"A: 1"});
  // Extra headers that are not a JSON object are ignored, and the request goes on without them.
  EXPECT_EQ(corvalo_sdk::BuildRequestHeaders(false, 0, "[1]"), std::vector<std::string>{});
  EXPECT_EQ(corvalo_sdk::BuildRequestHeaders(false, 0, "{bad"), std::vector<std::string>{});
}

TEST_F(EngineTest, SuccessCallsOnResponseAndReportsTheTraceId) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("GET", "/ok", fptest::reply(200, {{"X-Trace-Id", "abc"}}, "{\"retcode\":0}"));
  // The same header name in lower case. The trace id is looked up by exact case, so the second
  // report below has none.
  server.route("GET", "/lower", fptest::reply(200, {{"x-trace-id", "abc"}}, "low"));
  server.route("GET", "/moved", fptest::reply(302, {{"Location", "/ok"}}, ""));

  Outcome o = get(engine, server.baseUrl() + "/ok", 3);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.responses, std::vector<std::string>{"{\"retcode\":0}"});
  EXPECT_EQ(o.failures, 0);
  o = get(engine, server.baseUrl() + "/lower", 3);
  // A followed redirect is one try.
  o = get(engine, server.baseUrl() + "/moved", 3);
  EXPECT_EQ(o.responses, std::vector<std::string>{"{\"retcode\":0}"});

  // One report per try, in the order sent. The redirect adds a single one, which carries the trace
  // id of the reply it ended at.
  const auto reports = takeReports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].url, server.baseUrl() + "/ok");
  EXPECT_EQ(reports[0].curlCode, 0);
  EXPECT_EQ(reports[0].message, "");
  EXPECT_EQ(reports[0].body, "{\"retcode\":0}");
  EXPECT_EQ(reports[0].status, 200);
  EXPECT_EQ(reports[0].traceId, "abc");
  EXPECT_EQ(reports[1].traceId, "");
  EXPECT_EQ(reports[2].traceId, "abc");
  EXPECT_TRUE(takeWaits().empty());
}

TEST_F(EngineTest, NoReplyIsTriedFourTimesWithoutWaiting) {
  // Nothing listens on this port, so no try gets an HTTP status: the reports show 0 along with a
  // curl error.
  const std::string url = "http://127.0.0.1:" + std::to_string(fptest::closedPort()) + "/x";
  Outcome o = get(engine, url, 3);
  EXPECT_EQ(o.status, -2);
  EXPECT_EQ(o.failures, 1);
  EXPECT_TRUE(o.responses.empty());
  const auto reports = takeReports();
  // The first try and the three retries. The failure handler still runs once, after the last of
  // them.
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.curlCode, 0);
  }
  EXPECT_TRUE(takeWaits().empty());
}

TEST_F(EngineTest, ServerErrorsAreTriedTwiceAndEndInTheEnvelope) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("GET", "/busy", HttpRoute::text("busy", 503));
  server.route("GET", "/slow-down", HttpRoute::text("later", 429));

  // A 503 is tried once more even though the budget would allow three retries. The handler then
  // gets an envelope made by the engine, not the server's "busy", and the failure handler stays
  // out of it.
  Outcome o = get(engine, server.baseUrl() + "/busy", 3);
  EXPECT_EQ(o.status, -2);
  EXPECT_EQ(o.responses, std::vector<std::string>{R"({"retcode":-1,"message":"No error"})"});
  EXPECT_EQ(server.requestCount(), 2u);
  const auto waits = takeWaits();
  // Two tries have one pause between them. Its length varies, so just the range from 1 to 1999 is
  // checked.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 1);
  EXPECT_LE(waits[0], 1999);

  server.clearRequests();
  // Replaces the "No error" text of the envelope. It stays set for the rest of the test, which is
  // why the loop below expects "status 503".
  engine->SetErrorMessageHandler([](int status) { return "status " + std::to_string(status); });
  o = get(engine, server.baseUrl() + "/slow-down", 3);
  EXPECT_EQ(o.responses, std::vector<std::string>{R"({"retcode":-1,"message":"status 429"})"});
  // Unlike the 503, a 429 is not asked again.
  EXPECT_EQ(server.requestCount(), 1u);

  // A budget of zero or less still sends the first request, and it also takes away the second try
  // a 503 would get.
  for (int budget : {0, -5}) {
    server.clearRequests();
    o = get(engine, server.baseUrl() + "/busy", budget);
    EXPECT_EQ(server.requestCount(), 1u) << budget;
    EXPECT_EQ(o.responses, std::vector<std::string>{R"({"retcode":-1,"message":"status 503"})"});
  }
  // Two tries of the first call, one for the 429 and one for each of the two budgets.
  EXPECT_EQ(takeReports().size(), 2u + 1u + 2u);
}

TEST_F(EngineTest, RepliesOverTheBoundFailAtOnce) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  const size_t bound = NerithNetworkEngine::kMaxReplyBytes;
  server.route("GET", "/edge", HttpRoute::text(std::string(bound, 'e')));
  // 64 << 20 is 67108864 bytes. The star answers both GET and POST, so the two cases share the
  // route.
  server.route("*", "/huge", HttpRoute::text(std::string(64 << 20, 'h')));
  nr::test::HeaderList many;
  // 80 headers of 1000 characters make over 80000 bytes around a tiny body, so this case can fail
  // on its headers alone.
  for (int i = 0; i < 80; ++i) many.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  server.route("GET", "/headers", fptest::reply(200, many, "small"));

  Outcome o = get(engine, server.baseUrl() + "/edge", 3);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].size(), bound) << "a reply of the bound is whole";

  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case& c : {Case{"GET", "/huge"}, Case{"POST", "/huge"}, Case{"GET", "/headers"}}) {
    server.clearRequests();
    {
      // The report list belongs to the fixture and is guarded by its mutex. It is emptied here
      // because the size check below counts the tries of one case, and the first case would
      // otherwise also see the report of /edge.
      std::lock_guard<std::mutex> lock(mutex);
      reports.clear();
    }
    Outcome failed;
    const std::string url = server.baseUrl() + c.path;
    // Length of the "{}" that is posted; Post takes it by pointer.
    const size_t length = 2;
    const auto onResponse = [&failed](const char* text) { failed.responses.push_back(text); };
    const auto onFailure = [&failed] { ++failed.failures; };
    failed.status = std::string(c.method) == "GET"
                        ? engine->Get(url.c_str(), onResponse, onFailure, nullptr, 5, 3)
                        : engine->Post(url.c_str(), "{}", &length, onResponse, onFailure, nullptr, 5, 3);
    EXPECT_TRUE(failed.responses.empty()) << c.method << c.path;
    EXPECT_EQ(failed.failures, 1) << c.method << c.path;
    EXPECT_EQ(server.requestCount(), 1u) << "asking again changes nothing";
    const auto r = takeReports();
    ASSERT_EQ(r.size(), 1u);
    // The status line had arrived before the transfer was broken off, so a 200 stands beside a
    // curl error. The status alone therefore does not tell a whole reply from a cut one.
    EXPECT_EQ(r[0].status, 200);
    EXPECT_NE(r[0].curlCode, 0);
    EXPECT_LE(r[0].body.size(), bound);
  }
  EXPECT_TRUE(takeWaits().empty());
}

TEST_F(EngineTest, PostSendsTheBodyAndHeadersAndLogsOnlyTheBodyLength) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.route("POST", "/fp", HttpRoute::json("{\"retcode\":0}"));
  server.route("POST", "/gone", HttpRoute::text("gone", 404));

  // 10 characters for "device_id=" and 9 for the value make the 19 bytes the log line reports
  // below.
  const std::string body = "device_id=secret-id";
  const size_t length = body.size();
  std::string reply;
  EXPECT_EQ(engine->Post((server.baseUrl() + "/fp").c_str(), body.data(), &length,
                         [&reply](const char* text) { reply = text; }, nullptr, R"({"X-App":"fp","X-N":7})", 5, 3),
            0);
  EXPECT_EQ(reply, "{\"retcode\":0}");
  // One byte over the 1024 from which the engine suppresses the Expect header, so the check on the
  // second request covers that case.
  const std::string large(1025, 'b');
  const size_t largeLength = large.size();
  engine->Post((server.baseUrl() + "/fp").c_str(), large.data(), &largeLength, nullptr, nullptr, nullptr, 5, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("X-App"), "fp");
  EXPECT_EQ(requests[0].header("X-N"), "7");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].hasHeader("User-Agent"));
  EXPECT_EQ(requests[1].body, large);
  EXPECT_FALSE(requests[1].hasHeader("Expect"));

  engine->Post((server.baseUrl() + "/gone").c_str(), body.data(), &length, nullptr, nullptr, nullptr, 5, 0);
  // The path is asked for after the log file has been set up, since the file is read from there.
  ASSERT_TRUE(fplog::InitLogFile());
  const std::string log = nr::test::readFile(fplog::LogFilePath());
  // The log may hold lines of earlier tests and runs, so the search goes from the end to find the
  // newest match.
  const size_t at = log.rfind("http request failed, url is:" + server.baseUrl() + "/gone");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line, "http request failed, url is:" + server.baseUrl() +
                      "/gone, response is:gone, http code is:404, curl code is:0, request body length is:19");
  // Searches the whole file, not just the line above: the body may not appear in any other line
  // either.
  EXPECT_EQ(log.find("secret-id"), std::string::npos);
}

TEST_F(EngineTest, NoHandleMeansNoTryAndNoHandler) {
  // Covers the first try and the three retries, so no try gets a handle. The result is -1 and not
  // the -2 of a failed request, and neither handler runs.
  corvalo_sdk::detail::FailEasyHandles(4);
  Outcome o = get(engine, "http://127.0.0.1:1/x", 3);
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.failures, 0);
  EXPECT_TRUE(o.responses.empty());
  EXPECT_TRUE(takeReports().empty());
}

TEST_F(EngineTest, TlsIsVerifiedAndNeverRedirectedToPlainHttp) {
  HttpTestServer tls(HttpTestServer::Options{true, 0});
  HttpTestServer plain;
  ASSERT_TRUE(tls.start());
  ASSERT_TRUE(plain.start());
  tls.route("GET", "/ok", HttpRoute::text("secure"));
  tls.route("GET", "/down", fptest::reply(302, {{"Location", plain.baseUrl() + "/ok"}}, ""));
  tls.route("GET", "/loop", fptest::reply(302, {{"Location", "/loop"}}, ""));
  plain.route("GET", "/ok", HttpRoute::text("plain"));

  // Without the server's certificate among the trusted roots the try fails.
  Outcome o = get(engine, tls.baseUrl() + "/ok", 0);
  EXPECT_EQ(o.failures, 1);
  // The handshake breaks off before a request is sent, so the server has nothing to count.
  EXPECT_EQ(tls.requestCount(), 0u);

  // The roots are read again for the next request; the same engine now accepts the server.
  env.writeFile("platform/system/tls-roots.pem", tls.certificatePem());
  o = get(engine, tls.baseUrl() + "/ok", 0);
  EXPECT_EQ(o.responses, std::vector<std::string>{"secure"});

  // The target would answer if it were asked, so the count of zero shows that the step from https
  // to http was refused.
  o = get(engine, tls.baseUrl() + "/down", 0);
  EXPECT_EQ(o.failures, 1);
  EXPECT_EQ(plain.requestCount(), 0u);

  tls.clearRequests();
  o = get(engine, tls.baseUrl() + "/loop", 0);
  EXPECT_EQ(o.failures, 1);
  EXPECT_EQ(tls.requestCount(), 6u);  // the first request and five redirects
}

TEST_F(EngineTest, ProxyOfTheInternetSettingsIsChosenByScheme) {
  HttpTestServer httpProxy, httpsProxy;
  ASSERT_TRUE(httpProxy.start());
  ASSERT_TRUE(httpsProxy.start());
  httpProxy.setFallback(HttpRoute::text("via proxy"));
  httpsProxy.setFallback(HttpRoute::text("no tunnel", 403));
  // A port nobody listens on: a reply to this address can come from the proxy alone.
  const std::string target = "127.0.0.1:" + std::to_string(fptest::closedPort());

  std::string out = "kept";
  EXPECT_EQ(engine->DetectProxy("http://" + target + "/", out), 0);
  EXPECT_EQ(out, "kept");

  const std::string p1 = "127.0.0.1:" + std::to_string(httpProxy.port());
  const std::string p2 = "127.0.0.1:" + std::to_string(httpsProxy.port());
  // Without ProxyEnable the list is not in force.
  setProxySettings({{"ProxyServer", "http=" + p1 + ";https=" + p2}}, {});
  EXPECT_EQ(engine->DetectProxy("http://" + target + "/", out), 0);
  EXPECT_EQ(out, "kept");

  // Adds the switch; the server list of the call before is still in the key.
  setProxySettings({}, {{"ProxyEnable", 1}});
  EXPECT_EQ(engine->DetectProxy("https://" + target + "/", out), 0);
  EXPECT_EQ(out, p2);
  // A scheme without an entry of its own gets the list back whole, not one of its entries.
  EXPECT_EQ(engine->DetectProxy("ftp://" + target + "/", out), 0);
  EXPECT_EQ(out, "http=" + p1 + ";https=" + p2);

  Outcome o = get(engine, "http://" + target + "/via", 0);
  EXPECT_EQ(o.responses, std::vector<std::string>{"via proxy"});
  ASSERT_EQ(httpProxy.requestCount(), 1u);
  // A plain request names the full URL to the proxy, while an https one first asks for a tunnel to
  // host and port. The 403 refuses that tunnel, so the second request ends as a failure.
  EXPECT_EQ(httpProxy.requests()[0].target, "http://" + target + "/via");

  o = get(engine, "https://" + target + "/tls", 0);
  EXPECT_EQ(o.failures, 1);
  ASSERT_EQ(httpsProxy.requestCount(), 1u);
  EXPECT_EQ(httpsProxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(httpsProxy.requests()[0].target, target);

  // A single entry serves every scheme; discovery finds nothing, so the
  // static list stays in force with auto-detection or a script configured.
  setProxySettings({{"ProxyServer", p1}, {"AutoConfigURL", "http://" + target + "/proxy.pac"}}, {{"AutoDetect", 1}});
  EXPECT_EQ(engine->DetectProxy("https://" + target + "/", out), 0);
  EXPECT_EQ(out, p1);
  // An empty URL is accepted too and still returns 0.
  EXPECT_EQ(engine->DetectProxy("", out), 0);
}

TEST_F(EngineTest, MacAddressOfTheFirstAdapterWithAnAddress) {
  struct Case {
    const char* list;
    const char* mac;
  } cases[] = {
      {"eth0 00-00-00-00-00-01 0.0.0.0\neth1 00-1A-2B-3C-4D-5E 192.0.2.7\neth2 00-00-00-00-00-02 192.0.2.8\n",
       "001A2B3C4D5E"},
      {"# comment\n\nwlan0 aa:bb:cc:dd:ee:0f 192.0.2.1\n", "AABBCCDDEE0F"},
      {"tun0 - 192.0.2.9\n", ""},
      {"eth0 00-00-00-00-00-01 0.0.0.0\n", "FFFFFFFFFFFF"},
      {"", "FFFFFFFFFFFF"},
      {"eth0 not-hex 192.0.2.1\n", "FFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    env.writeFile("platform/system/adapters", c.list);
    EXPECT_EQ(engine->GetMacAddress(), c.mac) << c.list;
  }
  // The machine's own list skips loopback.
  std::remove(env.path("platform/system/adapters").c_str());
  std::vector<nr::platform::NetworkAdapter> adapters;
  ASSERT_TRUE(nr::platform::networkAdapters(adapters));
  for (const auto& a : adapters) EXPECT_NE(a.name, "lo");
  // The pattern also accepts an empty text, since the first adapter of the machine may have no
  // MAC.
  EXPECT_TRUE(std::regex_match(engine->GetMacAddress(), std::regex("([0-9A-F]{2})*")));
}
