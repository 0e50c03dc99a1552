/*
 * An HTTP/1.1 server on the loopback address, plain or TLS, that gives tests scripted replies and
 * files and records what was asked. One thread accepts connections and starts a thread for each,
 * which reads requests in turn, logs them and answers from a route, else a served folder, else the
 * fallback. Test and server threads share the routes, folders, log and open sockets under one
 * mutex, and a condition variable wakes those waiting for requests or for the end. Routes may
 * change while the server runs; stop() wakes blocked threads and joins them, and the destructor
 * calls it.
 */
#include "nrtest/HttpTestServer.h"

#include "nrplatform/PlainHttpHosts.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <filesystem>
#include <fstream>

namespace nr::test {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs: "a%2Fb" gives 2 * 16 + 15 = 47, a "/". An incomplete or malformed escape such
// as "%4" or "%zz" is kept as it stands, and so is "+".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A self-signed certificate made at start, so no key file is ever shipped.
struct TlsContext {
  SSL_CTX* ctx = nullptr;
  std::string pem;
  ~TlsContext() {
    if (ctx) SSL_CTX_free(ctx);
  }
  bool init() {
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return false;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    if (!key || !cert) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now, so a small difference between clocks does not make the
    // certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Subject and issuer are the same name and the key signs itself, so a client that is given
    // `pem` as a trusted root can verify the server with it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The copy must be made before BIO_free: `data` points into memory the BIO owns.
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
  }
};

// One accepted connection: plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // Reads some bytes; 0 on end or error.
  ssize_t readSome(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : 0;
    }
  }
  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w;
      if (ssl_) {
        int r = SSL_write(ssl_, p, static_cast<int>(n));
        w = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL makes a client that has gone an ordinary error here; without it SIGPIPE
        // would end the test program.
        w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      // A send may take part of the data only; the loop goes on with the rest.
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

// The first header of that name, whatever its case. A missing header and an empty one both give an
// empty text; hasHeader() tells them apart.
std::string HttpRequestRecord::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::string();
}

std::vector<std::string> HttpRequestRecord::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool HttpRequestRecord::hasHeader(const std::string& name) const {
  for (const auto& kv : headers)
    if (iequals(kv.first, name)) return true;
  return false;
}

// Keys were percent-decoded when the request was read and are compared with their case; the first
// match counts.
std::string HttpRequestRecord::queryValue(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::string();
}

HttpRoute HttpRoute::text(std::string body, int status) {
  HttpRoute r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return r;
}

HttpRoute HttpRoute::json(std::string body, int status) {
  HttpRoute r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

HttpRoute HttpRoute::html(std::string body, int status) {
  HttpRoute r = text(std::move(body), status);
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

// The server's state and the code its threads run. A listenFd below 0 means not running; start()
// and stop() test it to do nothing the second time.
struct HttpTestServer::Impl {
  Options options;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  uint16_t boundPort = 0;
  std::unique_ptr<TlsContext> tls;
  std::thread acceptThread;
  // Atomic so that loops can test it without the lock, yet stop() sets it while holding mu:
  // otherwise a thread between its test and its wait on cv could miss the wake-up.
  std::atomic<bool> stopping{false};

  // Guards routes, folders, fallback, log, openFds and workers. It is not held during socket reads
  // and writes, so a slow client does not hold up the others.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests arrived, or stopping
  struct RouteEntry {
    std::string method, path;
    HttpRoute reply;
  };
  std::vector<RouteEntry> routes;
  struct FolderEntry {
    std::string prefix, dir;
    FolderOptions options;
  };
  std::vector<FolderEntry> folders;
  HttpRoute fallback = HttpRoute::text("not found", 404);
  std::vector<HttpRequestRecord> log;
  // Sockets whose threads still run, kept so that stop() can shut them down and wake a thread
  // blocked in a read or write.
  std::set<int> openFds;
  // A thread whose connection has ended stays in the list until stop() joins it.
  std::list<std::thread> workers;

  bool findRoute(const HttpRequestRecord& req, HttpRoute* out) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != "*" && it->method != req.method) continue;
      const std::string& p = it->path;
      bool match = (!p.empty() && p.back() == '*') ? req.path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 : req.path == p;
      if (match) {
        *out = it->reply;
        return true;
      }
    }
    *out = fallback;
    return false;
  }

  // Sleeps up to ms; false when the server is stopping.
  bool pause(int ms) {
    std::unique_lock<std::mutex> lock(mu);
    // Arriving requests notify cv too; the predicate lets the wait go on through those and end
    // early only for stop().
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
  }

  // Body of a connection's thread: the TLS handshake if there is one, then requests until one asks
  // for the end, fails or the server stops.
  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(tls->ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        forget(fd);
        ::close(fd);
        return;
      }
    }
    {
      Conn conn(fd, ssl);
      // Lives as long as the connection: bytes read beyond one request are the start of the next.
      std::string buf;
      while (!stopping && handleOne(conn, buf)) {
      }
      // Must come before conn closes the socket. The system may give the freed number to a new
      // connection at once, and stop() would then find the wrong socket in openFds.
      forget(fd);
    }
  }

  void forget(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    openFds.erase(fd);
  }

  // Reads until buf holds at least n bytes; false at end of stream.
  static bool fill(Conn& conn, std::string& buf, size_t n) {
    char tmp[16384];
    while (buf.size() < n) {
      ssize_t r = conn.readSome(tmp, sizeof tmp);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<size_t>(r));
    }
    return true;
  }

  // Takes one line off the front of buf without its CRLF, reading more when none is complete yet.
  static bool readLine(Conn& conn, std::string& buf, std::string* line) {
    char tmp[16384];
    for (;;) {
      size_t e = buf.find("\r\n");
      if (e != std::string::npos) {
        *line = buf.substr(0, e);
        buf.erase(0, e + 2);
        return true;
      }
      ssize_t r = conn.readSome(tmp, sizeof tmp);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<size_t>(r));
    }
  }

  // Reads one request, records it and answers it. True means the connection stays open for another
  // request; false makes serve() close it.
  bool handleOne(Conn& conn, std::string& buf) {
    char tmp[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = conn.readSome(tmp, sizeof tmp);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<size_t>(r));
    }
    std::string head = buf.substr(0, end);
    // What is left in buf is the start of the body, or of the next request.
    buf.erase(0, end + 4);

    HttpRequestRecord req;
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    std::string version;
    {
      size_t s1 = requestLine.find(' ');
      size_t s2 = requestLine.rfind(' ');
      // The method ends at the first space and the version starts after the last. In "GET /a
      // HTTP/1.1" these are at 3 and 6, so the target is the 2 characters from 4. A line with
      // fewer than two spaces ends the connection without a reply.
      if (s1 == std::string::npos || s2 == s1) return false;
      req.method = requestLine.substr(0, s1);
      req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
      version = requestLine.substr(s2 + 1);
    }
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The blank line was cut off with the head, so the last header has no CRLF of its own and
      // runs to the end.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      pos = e + 2;
    }
    size_t q = req.target.find('?');
    // The path stays percent-encoded: routes and folder prefixes are compared with it as the
    // client sent it, and serveFile() decodes the remainder itself.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = req.target.substr(q + 1);
      size_t i = 0;
      // "a=1&b" gives ("a", "1") and ("b", ""); empty items, as in "a&&b", are skipped. After the
      // last item i is size + 1, which ends the loop.
      while (i <= query.size()) {
        size_t amp = query.find('&', i);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(i, amp - i);
        if (!item.empty()) {
          size_t eq = item.find('=');
          if (eq == std::string::npos)
            req.query.emplace_back(percentDecode(item), std::string());
          else
            req.query.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
        }
        i = amp + 1;
      }
    }

    // Body: chunked or by length.
    if (iequals(req.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string sizeLine;
        if (!readLine(conn, buf, &sizeLine)) return false;
        // strtoul stops at the first character that is no hex digit, so a chunk extension is
        // passed over: "1a;x" is 26 bytes.
        size_t n = std::strtoul(sizeLine.c_str(), nullptr, 16);
        if (n == 0) {
          std::string trailer;
          // The size 0 chunk is followed by optional trailer lines and a blank one. They are read
          // and dropped, or they would be taken for the next request.
          do {
            if (!readLine(conn, buf, &trailer)) return false;
          } while (!trailer.empty());
          break;
        }
        // The 2 are the CRLF behind the chunk's data: "hello" needs 7 bytes in buf, of which 5 go
        // to the body.
        if (!fill(conn, buf, n + 2)) return false;
        req.body.append(buf, 0, n);
        buf.erase(0, n + 2);
      }
    } else if (req.hasHeader("Content-Length")) {
      size_t n = std::strtoul(req.header("Content-Length").c_str(), nullptr, 10);
      if (!fill(conn, buf, n)) return false;
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    bool keepAlive = version == "HTTP/1.1" && !iequals(req.header("Connection"), "close");

    HttpRoute reply;
    const bool routed = findRoute(req, &reply);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded when the body is complete and before the reply, so waitForRequests() also sees
      // requests whose reply is delayed or hangs.
      log.push_back(req);
    }
    cv.notify_all();
    // A route goes before a file of the same path, and a file's folder before the fallback, which
    // is already in `reply`.
    if (!routed) {
      FolderEntry folder;
      if (findFolder(req, &folder)) return serveFile(conn, req, folder, keepAlive);
    }
    // Called on the connection's thread with mu released, so a handler may use the server's own
    // methods. The reply it makes replaces the route's as a whole, delays and drops included.
    if (reply.handler) {
      HttpRoute made = reply.handler(req);
      reply = made;
    }

    // Keeps the connection open without sending a byte until stop() wakes it.
    if (reply.hang) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return stopping.load(); });
      return false;
    }
    if (reply.delayMs > 0 && !pause(reply.delayMs)) return false;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + (reply.reason.empty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
    // A Content-Length among the route's headers goes out as given, even where it does not match
    // the body.
    bool hasLength = false;
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Length")) hasLength = true;
      out += k + ": " + v + "\r\n";
    }
    // These replies end after their headers. The Content-Length of the body that was left out is
    // still sent.
    bool noBody = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
    // Repeats the body until the client goes or the server stops. No length is announced, so the
    // closed connection is the only end the client sees. An empty body is left to the ordinary
    // path, as repeating it would loop without sending anything.
    if (reply.endless && !noBody && !reply.body.empty()) {
      out += "Connection: close\r\n\r\n";
      if (!conn.writeAll(out)) return false;
      while (!stopping.load() && conn.writeAll(reply.body.data(), reply.body.size())) {
      }
      ::shutdown(conn.fd(), SHUT_RDWR);
      return false;
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!conn.writeAll(out)) return false;
    if (noBody) return keepAlive;

    size_t limit = reply.body.size();
    // Cuts the connection inside the body while the headers promise all of it: with 10 bytes and
    // dropAfter 4 the client is told 10 and gets 4. Negative means no drop, 0 drops right after
    // the headers, and a value of the body's size or more changes nothing.
    bool drop = reply.dropAfter >= 0 && static_cast<size_t>(reply.dropAfter) < limit;
    if (drop) limit = static_cast<size_t>(reply.dropAfter);
    // One byte at a time with a pause between two bytes, none after the last: 3 bytes at 100 ms
    // take about 200 ms.
    if (reply.trickleMs > 0) {
      for (size_t i = 0; i < limit; ++i) {
        if (!conn.writeAll(reply.body.data() + i, 1)) return false;
        if (i + 1 < limit && !pause(reply.trickleMs)) return false;
      }
    } else if (!conn.writeAll(reply.body.data(), limit)) {
      return false;
    }
    if (drop) {
      ::shutdown(conn.fd(), SHUT_RDWR);
      return false;
    }
    return keepAlive;
  }

  bool findFolder(const HttpRequestRecord& req, FolderEntry* out) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    std::lock_guard<std::mutex> lock(mu);
    // The folder added last wins where several prefixes match.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      if (req.path.compare(0, it->prefix.size(), it->prefix) == 0) {
        *out = *it;
        return true;
      }
    }
    return false;
  }

  // Parses one "bytes=" range against a file of `size` bytes into [first, last].
  static bool parseRange(const std::string& value, long long size, long long* first, long long* last) {
    const std::string v = trim(value);
    if (v.compare(0, 6, "bytes=") != 0) return false;
    const std::string spec = v.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos) return false;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto digits = [](const std::string& t) {
      // At most 18 digits, which fit a long long, so std::stoll cannot throw on a number out of
      // range.
      return !t.empty() && t.size() < 19 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (a.empty()) {  // the last n bytes
      if (!digits(b) || std::stoll(b) == 0 || size == 0) return false;
      *first = std::max(0LL, size - std::stoll(b));
      *last = size - 1;
      return true;
    }
    if (!digits(a) || (!b.empty() && !digits(b))) return false;
    *first = std::stoll(a);
    *last = b.empty() ? size - 1 : std::min(std::stoll(b), size - 1);
    return *first < size && *first <= *last;
  }

  // Streams one file of a served folder; the return value is keep-alive.
  bool serveFile(Conn& conn, const HttpRequestRecord& req, const FolderEntry& folder, bool keepAlive) {
    // Decoded before the check below, so that "%2e%2e" is seen as "..".
    const std::string rel = percentDecode(req.path.substr(folder.prefix.size()));
    // A zero byte would end the path early in c_str(), and another file than the one checked would
    // be opened.
    bool bad = rel.empty() || rel.find('\0') != std::string::npos;
    for (size_t i = 0; !bad && i <= rel.size();) {
      size_t e = rel.find('/', i);
      if (e == std::string::npos) e = rel.size();
      // Compares whole segments: "a/../b" is refused, while a name such as "..a" is let through.
      if (rel.compare(i, e - i, "..") == 0 && e - i == 2) bad = true;
      i = e + 1;
    }
    int fd = bad ? -1 : ::open((folder.dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // open() also succeeds on a folder; anything but a regular file is answered with 404 like a
    // missing one.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    const std::string conHeader = keepAlive ? "" : "Connection: close\r\n";
    if (fd < 0) {
      const std::string body = "not found";
      return conn.writeAll("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n" + conHeader + "\r\n" + (req.method == "HEAD" ? "" : body)) &&
             keepAlive;
    }
    // Closes the file on every return below.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const long long size = st.st_size;
    long long first = 0, last = size - 1;
    std::string head;
    if (req.hasHeader("Range")) {
      // A Range that parseRange() refuses gets 416 with the file's size, not the whole file.
      if (!parseRange(req.header("Range"), size, &first, &last)) {
        return conn.writeAll("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                             "\r\nContent-Length: 0\r\n" + conHeader + "\r\n") &&
               keepAlive;
      }
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
             "/" + std::to_string(size) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    // Both ends are included, hence the 1. An empty file has last = -1 and so length 0: the
    // headers go out and the loop below does not run.
    const long long length = last - first + 1;
    head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
            std::to_string(length) + "\r\n" + conHeader + "\r\n";
    if (!conn.writeAll(head)) return false;
    if (req.method == "HEAD") return keepAlive;
    const long long rate = folder.options.bytesPerSecond;
    // With a rate, a piece is a twentieth of a second's worth, so the data flows evenly: 200000
    // bytes per second gives pieces of 10000. The lower bound of 1 keeps a rate below 20 from
    // making empty pieces.
    const size_t chunk = rate > 0 ? static_cast<size_t>(std::clamp(rate / 20, 1LL, 65536LL)) : 65536;
    std::vector<char> buf(chunk);
    const auto t0 = std::chrono::steady_clock::now();
    long long sent = 0;
    while (sent < length) {
      const size_t want = static_cast<size_t>(std::min<long long>(length - sent, static_cast<long long>(chunk)));
      const ssize_t n = ::pread(fd, buf.data(), want, first + sent);
      if (n <= 0) return false;  // the file shrank: cut the response
      if (!conn.writeAll(buf.data(), static_cast<size_t>(n))) return false;
      sent += n;
      if (rate > 0 && sent < length) {
        // Reckoned from the start and all bytes sent, so time lost in one write is made up later.
        // At 100000 bytes per second, 50000 bytes are due 500000 microseconds after t0.
        const auto due = t0 + std::chrono::microseconds(sent * 1000000 / rate);
        const auto now = std::chrono::steady_clock::now();
        // The cast to milliseconds rounds down; the 1 added keeps the wait from ending before the
        // due time.
        if (due > now && !pause(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1))
          return false;
      }
    }
    return keepAlive;
  }

  void acceptLoop() {
    for (;;) {
      // poll has no timeout, so the pipe is what lets stop() wake this thread while no client
      // connects.
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (stopping || r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Without TCP_NODELAY the system may gather small writes, and trickled bytes would arrive in
      // lumps.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> lock(mu);
      // Tested under the lock stop() sets it with: either the socket is in openFds before stop()
      // goes through them, or it is closed here. Otherwise its thread could block with nobody to
      // wake it.
      if (stopping) {
        ::close(fd);
        return;
      }
      openFds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options) : d(std::make_unique<Impl>()) { d->options = options; }

HttpTestServer::~HttpTestServer() { stop(); }

// True at once when already running. A failed start leaves listenFd below 0, so it can be tried
// again. Routes, folders and the log outlast a stop and a new start.
bool HttpTestServer::start() {
  if (d->listenFd >= 0) return true;
  if (d->options.tls) {
    d->tls = std::make_unique<TlsContext>();
    if (!d->tls->init()) return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets a fixed port be bound again while old connections of an earlier server on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(d->options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  // With port 0 the system picks a free one; getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  d->boundPort = ntohs(addr.sin_port);
  if (::pipe2(d->wakePipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  // Must be set before the thread starts, as acceptLoop() polls it.
  d->listenFd = fd;
  d->stopping = false;
  d->acceptThread = std::thread([this] { d->acceptLoop(); });
  return true;
}

// The order matters: first the flag and the shutdowns, to wake the connections' threads; then the
// accepting thread is joined, so that no worker can be added; then the workers; and the
// descriptors are closed last, when no thread uses them.
void HttpTestServer::stop() {
  if (d->listenFd < 0) return;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    d->stopping = true;
    for (int fd : d->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  d->cv.notify_all();
  char c = 1;
  (void)!::write(d->wakePipe[1], &c, 1);
  if (d->acceptThread.joinable()) d->acceptThread.join();
  // Joined from a list of its own with mu released: a worker takes mu in forget() before it ends,
  // and joining it under the lock would never finish.
  std::list<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    workers.swap(d->workers);
  }
  for (auto& t : workers) t.join();
  ::close(d->listenFd);
  ::close(d->wakePipe[0]);
  ::close(d->wakePipe[1]);
  d->listenFd = -1;
}

uint16_t HttpTestServer::port() const { return d->boundPort; }

std::string HttpTestServer::baseUrl() const {
  return std::string(d->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(d->boundPort);
}

// Empty without TLS and before start(), which makes a new certificate each time it starts a TLS
// server.
std::string HttpTestServer::certificatePem() const { return d->tls ? d->tls->pem : std::string(); }

// Replaces the route of exactly this method and path and makes it the newest, so it also goes
// before wildcard routes added earlier.
void HttpTestServer::route(const std::string& method, const std::string& path, HttpRoute reply) {
  std::lock_guard<std::mutex> lock(d->mu);
  auto& routes = d->routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(), [&](const Impl::RouteEntry& e) { return e.method == method && e.path == path; }), routes.end());
  routes.push_back({method, path, std::move(reply)});
}

void HttpTestServer::serveFolder(const std::string& prefix, const std::string& dir, FolderOptions options) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->folders.push_back({prefix, dir, options});
}

void HttpTestServer::setFallback(HttpRoute reply) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->fallback = std::move(reply);
}

std::vector<HttpRequestRecord> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(d->mu);
  return d->log;
}

size_t HttpTestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(d->mu);
  return d->log.size();
}

// Counts the whole log, not just requests arriving from now on; call clearRequests() first to wait
// for new ones.
bool HttpTestServer::waitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(d->mu);
  return d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->log.size() >= n; });
}

void HttpTestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(d->mu);
  d->log.clear();
}

// Adds the routes and folders to the server as it reads them, so after a failure those before the
// bad entry remain.
bool loadRoutesJson(HttpTestServer& server, const std::string& text, std::string* error) {
  // Parses without exceptions; broken text gives a discarded value, tested below.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  if (!doc.contains("routes") && !doc.contains("folders")) return fail("no \"routes\" array");
  if (doc.contains("routes") && !doc["routes"].is_array()) return fail("no \"routes\" array");
  for (const auto& r : doc.value("routes", nlohmann::json::array())) {
    if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) return fail("a route needs a \"path\" text");
    HttpRoute route;
    route.status = r.value("status", 200);
    route.reason = r.value("reason", std::string());
    if (r.contains("headers") && r["headers"].is_object())
      for (const auto& [k, v] : r["headers"].items()) route.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    // "json" wins over "body" when both are given. Its Content-Type is added only where the route
    // names no headers at all.
    if (r.contains("json")) {
      route.body = r["json"].dump();
      if (route.headers.empty()) route.headers.emplace_back("Content-Type", "application/json");
    } else {
      route.body = r.value("body", std::string());
    }
    route.delayMs = r.value("delayMs", 0);
    route.trickleMs = r.value("trickleMs", 0);
    route.hang = r.value("hang", false);
    route.dropAfter = r.value("dropAfter", -1L);
    route.endless = r.value("endless", false);
    server.route(r.value("method", std::string("*")), r["path"].get<std::string>(), route);
  }
  if (doc.contains("folders")) {
    if (!doc["folders"].is_array()) return fail("\"folders\" is not an array");
    for (const auto& f : doc["folders"]) {
      if (!f.is_object() || !f.contains("prefix") || !f["prefix"].is_string() || !f.contains("dir") || !f["dir"].is_string())
        return fail("a folder needs \"prefix\" and \"dir\" texts");
      HttpTestServer::FolderOptions options;
      options.bytesPerSecond = f.value("bytesPerSecond", 0LL);
      server.serveFolder(f["prefix"].get<std::string>(), f["dir"].get<std::string>(), options);
    }
  }
  return true;
}

// Call it after start(): before that port() is 0. Appending keeps the entries of other servers.
void trustPlainHttp(const HttpTestServer& server) {
  const std::string file = nr::platform::plainHttpHostsFile();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream out(file, std::ios::app);
  out << "127.0.0.1:" << server.port() << "\n";
}

// Binds to port 0, notes the port the system picked and gives it back without listening. A
// connection to it is refused unless another program takes the port meanwhile. Returns 0 on
// failure.
int unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace nr::test
