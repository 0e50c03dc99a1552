/*
 * Exercises an HTTP test server over real loopback connections. Tests register routes on a started
 * server, send hand-written request bytes through rawExchange, then check the raw reply, its
 * timing or the requests the server recorded. Because replies are kept as plain bytes, a cut-off
 * body, a held-back status line or a silent connection can be told apart. The TLS test goes
 * through Qt's network stack instead, since a bare socket cannot do the handshake. The folder
 * tests extend the basic fixture with a temporary directory that holds a file of known content.
 */
#include "nrtest/EventLoop.h"

#include <gtest/gtest.h>
#include "nrtest/HttpTestServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using nr::test::HttpRoute;
using nr::test::HttpTestServer;

namespace {

// A bare client: sends raw bytes, reads until the peer closes or timeoutMs.
struct RawReply {
  std::string bytes;
  // Set only when recv returns 0, an orderly close. Running into the time limit leaves it false.
  bool closedByPeer = false;
  // Milliseconds since the request was sent; -1 means no byte has arrived.
  long firstByteMs = -1;
  long lastByteMs = -1;
};

// Does not parse the response, so it cannot tell when one is complete: it reads on until the peer
// closes or the limit passes. Requests that expect a quick end therefore carry "Connection:
// close". A failed connect returns the untouched defaults: no bytes, closedByPeer false, both
// times -1.
RawReply rawExchange(uint16_t port, const std::string& request, int timeoutMs = 30000) {
  RawReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // recv wakes at least every 50 ms so that the loop can check timeoutMs. Without this a silent
  // server would block the test for good.
  timeval tv{0, 50 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The clock starts after connect and send, so the measured times cover the wait for the server
  // and not the setup.
  auto start = std::chrono::steady_clock::now();
  auto ms = [&] { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()); };
  char buf[4096];
  while (ms() < timeoutMs) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      out.closedByPeer = true;
      break;
    }
    // A negative result, such as the 50 ms receive timeout, falls through and the loop tries
    // again.
    if (n > 0) {
      if (out.firstByteMs < 0) out.firstByteMs = ms();
      out.lastByteMs = ms();
      out.bytes.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Splits at the first blank line and does not undo chunked encoding. A reply with no complete
// header and one with an empty body both give an empty string.
std::string bodyOf(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

class HttpTestServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server.start()); }
  HttpTestServer server;
};

TEST_F(HttpTestServerTest, AnswersGetAndRecordsQueryItemsAndDuplicateHeadersInOrder) {
  server.route("GET", "/api/x", HttpRoute::json("{\"a\":1}"));
  // %31 is an escaped "1", "flag" has no equals sign, and b appears twice. The record must hold
  // the decoded value, an empty value and both b items in their sent order.
  RawReply r = rawExchange(server.port(),
                           "GET /api/x?b=2&a=%31&b=3&flag HTTP/1.1\r\nHost: h\r\nX-Dup: one\r\nx-dup: two\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can match only at the start, so a result of 0 means the reply begins
  // with this text.
  EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.bytes;
  EXPECT_NE(r.bytes.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r.bytes), "{\"a\":1}");
  // Must be fatal, because the next line indexes the first record.
  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/x");
  nr::test::HeaderList expectQuery = {{"b", "2"}, {"a", "1"}, {"b", "3"}, {"flag", ""}};
  EXPECT_EQ(req.query, expectQuery);
  EXPECT_EQ(req.headerValues("X-DUP"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(HttpTestServerTest, PostBodiesArriveWholeByLengthAndChunked) {
  server.route("POST", "/p", HttpRoute::text("ok"));
  rawExchange(server.port(), "POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  // Chunks of 3 and 2 bytes followed by the zero-length end chunk: "abc" and "de" must be joined
  // into "abcde", without the size lines.
  rawExchange(server.port(), "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[1].body, "abcde");
}

TEST_F(HttpTestServerTest, UnknownPathGetsFallbackAndPrefixRoutesMatch) {
  // The trailing star has to cover several path segments, here "a/b".
  server.route("*", "/files/*", HttpRoute::text("file"));
  EXPECT_EQ(bodyOf(rawExchange(server.port(), "GET /files/a/b HTTP/1.1\r\nConnection: close\r\n\r\n").bytes), "file");
  RawReply miss = rawExchange(server.port(), "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(miss.bytes.rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(HttpTestServerTest, TrickleSendsBodyOneByteAtATime) {
  HttpRoute r = HttpRoute::text("abcdef");
  r.trickleMs = 60;
  server.route("GET", "/slow", r);
  RawReply reply = rawExchange(server.port(), "GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(reply.bytes), "abcdef");
  // Six bytes sent 60 ms apart have five gaps, so the last comes about 300 ms after the first.
  // Taking off 30 ms for timer jitter leaves 270.
  EXPECT_GE(reply.lastByteMs - reply.firstByteMs, 5 * 60 - 30);
}

TEST_F(HttpTestServerTest, HangRecordsTheRequestAndNeverAnswersUntilStop) {
  HttpRoute r;
  r.hang = true;
  server.route("GET", "/hang", r);
  // The server is expected to stay silent, so the 400 ms limit ends this exchange. closedByPeer
  // staying false shows that the server kept the connection open.
  RawReply reply = rawExchange(server.port(), "GET /hang HTTP/1.1\r\n\r\n", 400);
  EXPECT_TRUE(reply.bytes.empty());
  EXPECT_FALSE(reply.closedByPeer);
  EXPECT_EQ(server.requestCount(), 1u);
  // rawExchange blocks, so the second request needs its own thread. It writes to reply by
  // reference, which is why reply is not read again until after join.
  std::thread client([&] { reply = rawExchange(server.port(), "GET /hang HTTP/1.1\r\n\r\n", 30000); });
  // Waits until the second request has been recorded, so that stop meets a connection that is
  // really hanging.
  ASSERT_TRUE(server.waitForRequests(2, 30000));
  server.stop();  // must not wait for the hanging connection
  client.join();
  EXPECT_TRUE(reply.closedByPeer);
  EXPECT_TRUE(reply.bytes.empty());
}

TEST_F(HttpTestServerTest, DropClosesTheConnectionMidBody) {
  HttpRoute r = HttpRoute::text(std::string(100, 'x'));
  r.dropAfter = 10;
  server.route("GET", "/drop", r);
  // The request does not ask for a close, so the close must come from dropAfter.
  RawReply reply = rawExchange(server.port(), "GET /drop HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.closedByPeer);
  // The header still promises 100 bytes although 10 arrive, which is how a client can notice the
  // cut.
  EXPECT_NE(reply.bytes.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(reply.bytes), std::string(10, 'x'));
}

TEST_F(HttpTestServerTest, DelayHoldsTheStatusLineAndHandlersAnswerPerRequest) {
  // The handler captures this local by reference and the server outlives the test body, so no
  // request may reach the route after the test returns.
  int calls = 0;
  HttpRoute r;
  r.handler = [&](const nr::test::HttpRequestRecord& req) {
    HttpRoute out = HttpRoute::text(req.queryValue("n") + "#" + std::to_string(++calls));
    // The delay is set on the route the handler returns, not on the registered one, so the server
    // must apply the settings of the returned route.
    out.delayMs = 150;
    return out;
  };
  server.route("GET", "/dyn", r);
  RawReply reply = rawExchange(server.port(), "GET /dyn?n=7 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(reply.bytes), "7#1");
  EXPECT_GE(reply.firstByteMs, 120);
}

TEST_F(HttpTestServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  server.route("GET", "/k", HttpRoute::text("k"));
  // Both requests go out in one send. The server has to keep the bytes that follow the first
  // request and parse them as the second, whose close header then ends the read.
  RawReply reply = rawExchange(server.port(), "GET /k HTTP/1.1\r\n\r\nGET /k HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(reply.closedByPeer);
}

TEST(HttpTestServerJson, RoutesLoadFromJsonAndBadDocumentsAreRefused) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::string err;
  EXPECT_TRUE(nr::test::loadRoutesJson(server, R"({"routes":[{"method":"GET","path":"/j","status":201,"json":{"x":[1]}}]})", &err)) << err;
  RawReply reply = rawExchange(server.port(), "GET /j HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 201", 0), 0u);
  EXPECT_EQ(bodyOf(reply.bytes), "{\"x\":[1]}");
  EXPECT_FALSE(nr::test::loadRoutesJson(server, "[1]", &err));
  // This route is refused with no path to match; the document before it fails because its top
  // level is an array.
  EXPECT_FALSE(nr::test::loadRoutesJson(server, R"({"routes":[{"status":1}]})", &err));
}

TEST(HttpTestServerTls, ServesHttpsWithItsSelfSignedCertificate) {
  HttpTestServer server(HttpTestServer::Options{true, 0});
  ASSERT_TRUE(server.start());
  server.route("GET", "/s", HttpRoute::text("secure"));
  QNetworkAccessManager nam;
  QNetworkRequest req(QUrl(QString::fromStdString(server.baseUrl() + "/s")));
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(server.certificatePem())));
  // With peer checks off, the handshake does not depend on the certificate's issuer or host name.
  ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
  req.setSslConfiguration(ssl);
  QNetworkReply* reply = nam.get(req);
  ASSERT_TRUE(nr::test::waitUntil([&] { return reply->isFinished(); }, 10000));
  EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
  EXPECT_EQ(reply->readAll().toStdString(), "secure");
  reply->deleteLater();
}

}  // namespace

namespace {

class HttpTestServerFolderTest : public HttpTestServerTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so it must be called here or the server would not be
    // running.
    HttpTestServerTest::SetUp();
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/nrtest-folder-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/sub dir").c_str(), 0700);
    // The repeating alphabet makes a wrong offset visible: bytes 10 to 19 are "klmnopqrst".
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    FILE* f = std::fopen((dir + "/sub dir/f.bin").c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // extra is placed between the request line and the Connection header, so it must consist of
  // whole header lines that end in CRLF.
  RawReply get(const std::string& path, const std::string& extra = "") {
    return rawExchange(server.port(), "GET " + path + " HTTP/1.1\r\n" + extra + "Connection: close\r\n\r\n");
  }
  std::string dir;
  std::string content;
};

TEST_F(HttpTestServerFolderTest, ServesFilesWithRanges) {
  server.serveFolder("/pkg/", dir);
  RawReply whole = get("/pkg/sub%20dir/f.bin");
  EXPECT_EQ(whole.bytes.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(whole.bytes.find("Content-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(whole.bytes), content);

  // Both ends are inclusive, so the expected length is last - first + 1: 10 to 19 is ten bytes.
  struct Case {
    const char* range;
    long first, last;
  };
  // For 1000 bytes, "-5" means the last five, 995 to 999; "990-" runs to the end; an end of 5000
  // is cut back to 999.
  const Case ok[] = {{"bytes=0-0", 0, 0}, {"bytes=10-19", 10, 19}, {"bytes=990-", 990, 999},
                     {"bytes=-5", 995, 999}, {"bytes=900-5000", 900, 999}};
  for (const Case& c : ok) {
    RawReply r = get("/pkg/sub%20dir/f.bin", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 206", 0), 0u) << c.range;
    EXPECT_NE(r.bytes.find("Content-Range: bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000\r\n"),
              std::string::npos)
        << c.range;
    EXPECT_EQ(bodyOf(r.bytes), content.substr(c.first, c.last - c.first + 1)) << c.range;
  }
  // A start beyond the last byte, a reversed range, no numbers, another unit, two ranges and an
  // empty suffix. Each must give 416 along with the file size.
  for (const char* bad : {"bytes=1000-", "bytes=5-2", "bytes=abc", "items=0-1", "bytes=0-1,5-6", "bytes=-0"}) {
    RawReply r = get("/pkg/sub%20dir/f.bin", std::string("Range: ") + bad + "\r\n");
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 416", 0), 0u) << bad;
    EXPECT_NE(r.bytes.find("Content-Range: bytes */1000\r\n"), std::string::npos) << bad;
  }
}

TEST_F(HttpTestServerFolderTest, RoutesWinAndNothingOutsideTheFolderIsServed) {
  server.serveFolder("/pkg/", dir + "/sub dir");
  // Registered after the folder and for the same path, yet the route must win.
  server.route("GET", "/pkg/f.bin", HttpRoute::text("denied", 403));
  EXPECT_EQ(get("/pkg/f.bin").bytes.rfind("HTTP/1.1 403", 0), 0u);
  // If followed, the dots in the first two paths would lead to a file that exists, so their 404
  // cannot come from a missing file.
  for (const char* path : {"/pkg/../sub%20dir/f.bin", "/pkg/%2e%2e/sub%20dir/f.bin", "/pkg/missing", "/pkg/", "/other/f.bin"})
    EXPECT_EQ(get(path).bytes.rfind("HTTP/1.1 404", 0), 0u) << path;
  // %66 is "f". The 403 route is for GET, so HEAD reaches the folder and reports the length
  // without a body.
  RawReply head = rawExchange(server.port(), "HEAD /pkg/%66.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.bytes.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(head.bytes.find("Content-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(head.bytes), "");
}

TEST_F(HttpTestServerFolderTest, RateLimitAndJsonFolders) {
  std::string err;
  ASSERT_TRUE(nr::test::loadRoutesJson(
      server, "{\"folders\":[{\"prefix\":\"/slow/\",\"dir\":\"" + dir + "/sub dir\",\"bytesPerSecond\":2000}]}", &err))
      << err;
  RawReply r = get("/slow/f.bin");
  EXPECT_EQ(bodyOf(r.bytes), content);
  // 1000 bytes at 2000 bytes a second: the limiter holds the last byte back.
  EXPECT_GE(r.lastByteMs, 400);
  EXPECT_FALSE(nr::test::loadRoutesJson(server, R"({"folders":[{"prefix":"/x/"}]})", &err));
}

}  // namespace
