#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and for people trying
// the system by hand. It runs on threads of its own, so a test's event loop
// is free to drive the client under test.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nr::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct HttpRequestRecord {
  std::string method;
  std::string target;  // raw request target, query included
  std::string path;    // target before "?", undecoded
  HeaderList query;    // query items in order, %XX decoded ("+" kept)
  HeaderList headers;  // in order, duplicates kept
  std::string body;    // de-chunked

  // First value of a header (name compared case-insensitively), or "".
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // First value of a query item, or "".
  std::string queryValue(const std::string& key) const;
};

// How the server answers one route.
struct HttpRoute {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  HeaderList headers;  // "Content-Length" is added unless given
  std::string body;
  int delayMs = 0;      // wait before the status line
  int trickleMs = 0;    // send the body one byte every trickleMs
  bool hang = false;    // never answer (until the server stops)
  long dropAfter = -1;  // close the connection after this many body bytes
  // The body again and again, without a length, until the client closes
  // (or the server stops): a reply that never ends.
  bool endless = false;
  // When set, called for each request; its result is sent instead.
  std::function<HttpRoute(const HttpRequestRecord&)> handler;

  static HttpRoute text(std::string body, int status = 200);
  static HttpRoute json(std::string body, int status = 200);
  static HttpRoute html(std::string body, int status = 200);  // UTF-8
};

class HttpTestServer {
 public:
  struct Options {
    bool tls = false;    // HTTPS with a self-signed certificate
    uint16_t port = 0;   // 0: a free port
  };
  struct FolderOptions {
    long long bytesPerSecond = 0;  // body rate limit of each response; 0: none
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Binds 127.0.0.1 and starts serving. False when it cannot.
  bool start();
  // Closes every connection (hanging ones too) and joins all threads.
  void stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https).
  std::string baseUrl() const;
  // PEM text of the certificate when tls is on.
  std::string certificatePem() const;

  // Method "*" matches any method; a path ending in "*" matches by prefix.
  // A later route for the same method and path replaces the earlier one.
  void route(const std::string& method, const std::string& path, HttpRoute reply);
  // Answer for requests no route matches (default: 404 "not found").
  void setFallback(HttpRoute reply);
  // Serves the files below `dir` to GET and HEAD requests whose path starts
  // with `prefix` ("/pkg/" serves dir/a/b for "/pkg/a/b", %XX decoded) and
  // that no route matches. Files are streamed from disk; a single "Range:
  // bytes=a-b", "a-" or "-n" gives 206 with Content-Range, a bad or
  // unsatisfiable one 416; paths with ".." and missing files give 404.
  void serveFolder(const std::string& prefix, const std::string& dir, FolderOptions options);
  void serveFolder(const std::string& prefix, const std::string& dir) { serveFolder(prefix, dir, FolderOptions()); }

  std::vector<HttpRequestRecord> requests() const;
  size_t requestCount() const;
  // Blocks until at least n requests arrived or timeoutMs passed.
  bool waitForRequests(size_t n, int timeoutMs) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// Lists the server in the machine state (NR_PLATFORM_ROOT) as a host whose
// plain-HTTP answers are authentic, as a machine's owner would list a
// content server of their own (nrplatform/PlainHttpHosts.h).
void trustPlainHttp(const HttpTestServer& server);

// Reads routes from JSON text:
// {"routes":[{"method":"GET","path":"/x","status":200,"headers":{"k":"v"},
//   "body":"text" | "json":{...},"delayMs":0,"trickleMs":0,"hang":false,
//   "dropAfter":-1}],
//  "folders":[{"prefix":"/pkg/","dir":"/path","bytesPerSecond":0}]}
// False (and a reason in *error) when the text is not such a document.
bool loadRoutesJson(HttpTestServer& server, const std::string& text, std::string* error);

// A loopback port that nothing listened on a moment ago (bound and
// released again): for a server the test starts itself, or for a refused
// connection.
int unusedLoopbackPort();

}  // namespace nr::test
