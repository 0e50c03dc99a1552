// nr-testserver: serves routes from a JSON file and the files of folders on
// 127.0.0.1, printing every request as a JSON line, for people trying the
// system by hand.
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"
#include "nrtool/QtCli.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using nr::test::HttpTestServer;

namespace {

// Runs an HttpTestServer set up from the command line and prints its traffic until a signal ends
// it. main turns the options into a Setup and the server's Options, configure loads the folders
// and routes, and the server is started only after that. The loop at the end prints the requests
// not shown yet and shares one flag with the signal handler. The self-check uses the same
// configure, but fetches its own files through a plain socket.
const char* const kTool = "nr-testserver";

// A flag of this type may be written from a signal handler. The handler does nothing else; the
// loop in main sees the flag and does the stopping.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// What the command line asks to serve.
struct Setup {
  // Empty when there is no routes file; configure then loads the folders alone.
  std::string routesFile;
  std::vector<std::pair<std::string, std::string>> folders;  // URL prefix, folder
  // One set of options for all folders, so --rate applies to each of them.
  HttpTestServer::FolderOptions folderOptions;
};

// Loads the routes and folders into `server`; false with the reason when a
// file or folder cannot be used.
bool configure(HttpTestServer& server, const Setup& setup, std::string& error) {
  // The error_code form does not throw, so a path that cannot be examined is also reported as no
  // such folder. Folders ahead of a bad one are already registered by then; both callers give up
  // on the server after a failure.
  for (const auto& [prefix, dir] : setup.folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      error = dir + ": no such folder";
      return false;
    }
    server.serveFolder(prefix, dir, setup.folderOptions);
  }
  if (setup.routesFile.empty()) return true;
  const std::string why = nr::tool::unreadableFile(setup.routesFile);
  std::string err;
  // The file is read only if unreadableFile had no objection, so the reason comes either from why
  // or from the loader's err.
  if (!why.empty() || !nr::test::loadRoutesJson(server, nr::test::readFile(setup.routesFile), &err)) {
    error = setup.routesFile + ": " + (why.empty() ? err : why);
    return false;
  }
  return true;
}

// The whole response to one request on 127.0.0.1:port.
std::string fetch(uint16_t port, const std::string& request) {
  // Reads until the server closes the connection, which is why the requests of the self-check send
  // "Connection: close". After a failed connect or send the result is empty.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string got;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// The size test has to come first: for a shorter s the subtraction would wrap around.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A routes file and a folder from the temporary state, served and fetched.
bool selfCheck() {
  const std::string root = std::getenv("NR_PLATFORM_ROOT");
  std::filesystem::create_directories(root + "/pkg");
  // The unnamed streams are destroyed at the end of their statements, which closes both files
  // before configure and the server read them.
  std::ofstream(root + "/routes.json") << R"({"routes":[{"method":"GET","path":"/ping","body":"pong"}]})";
  std::ofstream(root + "/pkg/data.bin", std::ios::binary) << "0123456789";
  Setup setup;
  setup.routesFile = root + "/routes.json";
  setup.folders.emplace_back("/pkg/", root + "/pkg");
  HttpTestServer server;
  std::string error;
  if (!configure(server, setup, error) || !server.start()) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.empty() ? "cannot listen on 127.0.0.1" : error.c_str());
    return false;
  }
  const std::string ping = fetch(server.port(), "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
  // Both ends of a byte range count, so 2-5 of "0123456789" is the four bytes "2345", answered
  // with status 206.
  const std::string part =
      fetch(server.port(), "GET /pkg/data.bin HTTP/1.1\r\nRange: bytes=2-5\r\nConnection: close\r\n\r\n");
  // Matching the blank line together with the body shows that the body is exactly this text, with
  // nothing in front of it.
  const bool ok = ping.rfind("HTTP/1.1 200", 0) == 0 && endsWith(ping, "\r\n\r\npong") &&
                  part.rfind("HTTP/1.1 206", 0) == 0 && endsWith(part, "\r\n\r\n2345") &&
                  server.requestCount() == 2;
  server.stop();
  // Now the failing path: a missing routes file must make configure return false with the reason
  // at the end of error.
  setup.routesFile = root + "/missing.json";
  HttpTestServer unused;
  return ok && !configure(unused, setup, error) && endsWith(error, ": no such file");
}

}  // namespace

int main(int argc, char** argv) {
  // A TLS reply to a client that has gone writes to a closed socket: the
  // write fails, the server goes on.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Serves HTTP routes from a JSON file and the files of folders (with Range) on 127.0.0.1,\n"
      "printing each request it receives as a JSON line, until SIGINT or SIGTERM.");
  nr::tool::addHelp(parser);
  const QCommandLineOption routes("routes", "JSON file of routes (see tests/support HttpTestServer.h).", "FILE");
  const QCommandLineOption folder("folder", "Serve the files of DIR below the URL PREFIX (repeatable).",
                                  "PREFIX=DIR");
  const QCommandLineOption rate("rate", "Body rate of each folder response (0: no limit).", "BYTES_PER_S");
  const QCommandLineOption port("port", "Port to listen on, 1 to 65535 (default: a free one).", "N");
  const QCommandLineOption tls("tls", "Serve HTTPS with a self-signed certificate.");
  const QCommandLineOption certOut("cert-out", "With --tls: write the certificate's PEM text to FILE.", "FILE");
  const QCommandLineOption check("self-check", "Serve a routes file and a folder from a temporary state and fetch them.");
  parser.addOptions({routes, folder, rate, port, tls, certOut, check});
  // A value here means that the run is already over, and it is the exit status; otherwise the
  // parsed options are ready for use.
  if (const auto done = nr::tool::parse(parser, app.arguments(), kTool)) return *done;
  const std::string usage = nr::tool::usageText(parser, kTool);
  auto usageError = [&](const std::string& why) { return nr::tool::usageError(kTool, why, usage); };
  if (!parser.positionalArguments().isEmpty())
    return usageError("unexpected argument '" + parser.positionalArguments()[0].toStdString() + "'");
  if (parser.isSet(check)) {
    if (parser.optionNames().size() != 1) return usageError("--self-check takes no other argument");
    return nr::tool::runSelfCheck(kTool, selfCheck);
  }

  Setup setup;
  HttpTestServer::Options options;
  options.tls = parser.isSet(tls);
  setup.routesFile = parser.value(routes).toStdString();
  // Without --port, options.port keeps its initial value, and the message for a failed start names
  // a port only if it is not 0.
  if (parser.isSet(port) && !nr::tool::parsePort(parser.value(port).toStdString(), options.port))
    return usageError("--port: expected a port from 1 to 65535, got '" + parser.value(port).toStdString() + "'");
  if (parser.isSet(rate)) {
    long long n = 0;
    // 0 is accepted, as it stands for no limit; the upper bound is 1125899906842624 bytes per
    // second.
    if (!nr::tool::parseNumber(parser.value(rate).toStdString(), 0, 1LL << 50, n))
      return usageError("--rate: expected a number of bytes per second, got '" + parser.value(rate).toStdString() + "'");
    setup.folderOptions.bytesPerSecond = n;
  }
  for (const QString& spec : parser.values(folder)) {
    // Splits at the first "=", so the folder may contain more of them: "/a=b=c" gives prefix "/a"
    // and folder "b=c". A missing "=" gives -1 and is caught by eq <= 0.
    const int eq = spec.indexOf('=');
    if (eq <= 0 || !spec.startsWith('/') || eq + 1 == spec.size())
      return usageError("--folder: expected /PREFIX=DIR, got '" + spec.toStdString() + "'");
    setup.folders.emplace_back(spec.left(eq).toStdString(), spec.mid(eq + 1).toStdString());
  }
  if (parser.isSet(certOut) && !options.tls) return usageError("--cert-out needs --tls");
  if (setup.routesFile.empty() && setup.folders.empty()) return usageError("give --routes or --folder");

  HttpTestServer server(options);
  std::string error;
  // Loading comes before start, so even the first client finds the routes and folders in place.
  if (!configure(server, setup, error)) return nr::tool::fail(kTool, error);
  if (!server.start()) return nr::tool::fail(kTool, "cannot listen on 127.0.0.1" +
                                                        (options.port ? ":" + std::to_string(options.port) : ""));
  // Written before the "listening" line, so whoever waits for that line finds the certificate
  // complete. The flush brings out a write error while it can still be reported.
  const std::string certFile = parser.value(certOut).toStdString();
  if (!certFile.empty()) {
    std::ofstream out(certFile, std::ios::trunc);
    out << server.certificatePem();
    if (!out.flush()) return nr::tool::fail(kTool, "cannot write " + certFile);
  }
  // Until here both signals have their default action and end the process at once; from now on
  // they let the loop finish and the server stop.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << "listening " << server.baseUrl() << std::endl;
  // Counts the requests already printed and so is also the index of the next one. Several that
  // arrive together are printed in order in one pass.
  size_t shown = 0;
  while (!g_stop) {
    server.waitForRequests(shown + 1, 200);
    auto reqs = server.requests();
    for (; shown < reqs.size(); ++shown) {
      const auto& r = reqs[shown];
      nlohmann::json line = {{"method", r.method}, {"target", r.target}, {"body", r.body}};
      // Each header becomes a [name, value] pair in a list, in the order r.headers gives them. The
      // first push_back turns the new null entry into an array, so a request without headers has
      // no "headers" key.
      for (const auto& [k, v] : r.headers) line["headers"].push_back({k, v});
      // A body may hold bytes that are not UTF-8, on which dump throws by default; replace puts
      // U+FFFD in their place. The -1 keeps the object on one line, and endl flushes it at once
      // for a reader on a pipe.
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
  }
  server.stop();
  return 0;
}
