// nr-testserver: serves routes from a JSON file on 127.0.0.1, printing every
// request as a JSON line, for people trying the system by hand.
//   nr-testserver [--routes routes.json] [--folder PREFIX=DIR]... [--rate BYTES_PER_S] [--port N] [--tls [--cert-out FILE]]
//   nr-testserver --self-check
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using nr::test::HttpTestServer;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
  std::cerr << "usage: nr-testserver [--routes FILE] [--folder PREFIX=DIR]... [--rate BYTES_PER_S] [--port N] [--tls [--cert-out FILE]]"
               " | --self-check\n";
  return 2;
}

int selfCheck() {
  HttpTestServer server;
  if (!server.start()) {
    std::cerr << "nr-testserver: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::string err;
  if (!nr::test::loadRoutesJson(server, R"({"routes":[{"method":"GET","path":"/ping","body":"pong"}]})", &err)) return 1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  bool ok = got.size() >= 4 && got.compare(got.size() - 4, 4, "pong") == 0 && server.requestCount() == 1;
  std::cout << "nr-testserver self-check: " << (ok ? "ok" : "FAILED") << "\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string routesFile;
  std::string certOut;  // where the TLS certificate's PEM text goes
  std::vector<std::pair<std::string, std::string>> folders;
  HttpTestServer::FolderOptions folderOptions;
  HttpTestServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--self-check") return selfCheck();
    if (a == "--tls") options.tls = true;
    else if (a == "--cert-out" && i + 1 < argc) certOut = argv[++i];
    else if (a == "--routes" && i + 1 < argc) routesFile = argv[++i];
    else if (a == "--port" && i + 1 < argc) options.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    else if (a == "--rate" && i + 1 < argc) folderOptions.bytesPerSecond = std::stoll(argv[++i]);
    else if (a == "--folder" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec[0] != '/') return usage();
      folders.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    }
    else return usage();
  }
  if (routesFile.empty() && folders.empty()) return usage();
  HttpTestServer server(options);
  for (const auto& [prefix, dir] : folders) server.serveFolder(prefix, dir, folderOptions);
  std::string err;
  if (!routesFile.empty() && !nr::test::loadRoutesJson(server, nr::test::readFile(routesFile), &err)) {
    std::cerr << "nr-testserver: " << routesFile << ": " << err << "\n";
    return 1;
  }
  if (!server.start()) {
    std::cerr << "nr-testserver: cannot listen\n";
    return 1;
  }
  if (!certOut.empty()) {
    std::ofstream out(certOut, std::ios::trunc);
    out << server.certificatePem();
    if (!out.flush()) {
      std::cerr << "nr-testserver: cannot write " << certOut << "\n";
      return 1;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << "listening " << server.baseUrl() << std::endl;
  size_t shown = 0;
  while (!g_stop) {
    server.waitForRequests(shown + 1, 200);
    auto reqs = server.requests();
    for (; shown < reqs.size(); ++shown) {
      const auto& r = reqs[shown];
      nlohmann::json line = {{"method", r.method}, {"target", r.target}, {"body", r.body}};
      for (const auto& [k, v] : r.headers) line["headers"].push_back({k, v});
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
  }
  server.stop();
  return 0;
}
