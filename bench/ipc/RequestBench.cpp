// One blocking request() round trip to a node served by the pipe transport,
// beside a raw AF_UNIX request/response loop with the same framing (connect,
// one frame out, one frame back, close), same payloads, same run. Each
// benchmark reports the p50 and p99 of its round trips in microseconds.
#include "Common/IPCAddress.h"
#include "Common/IPCSyncNodeImpl.h"
#include "Common/PipeServer.h"
#include "Common/PipeTransport.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace NC = Nerith::Common;
using Clock = std::chrono::steady_clock;

// Listening instances that answer every frame with the same bytes.
class EchoNode : public std::enable_shared_from_this<EchoNode> {
 public:
  // Instances have to be owned by a shared_ptr, because arm() calls shared_from_this().
  EchoNode(boost::asio::io_context& io, std::string name) : m_io(io), m_name(std::move(name)) {}
  // Puts one more server instance up to wait for a client. When a wait completes, the callback
  // arms a successor before it starts the connected one, so the number of waiting instances stays
  // the same.
  void arm() {
    auto server = std::make_shared<NC::PipeServer>(m_io, m_name);
    auto self = shared_from_this();
    // m_live holds a reference to the server while its client is connected, and onDisconnected
    // drops it again. The callbacks capture self, which keeps this node alive as long as they
    // exist.
    server->onConnected = [self](std::shared_ptr<NC::PipeServer> s) { self->m_live.push_back(s); };
    server->onDisconnected = [self](std::shared_ptr<NC::PipeServer> s) {
      self->m_live.erase(std::remove(self->m_live.begin(), self->m_live.end(), s), self->m_live.end());
    };
    server->onMessage = [](std::shared_ptr<NC::PipeServer> s, std::shared_ptr<boost::asio::streambuf> b) {
      s->send(b);
    };
    server->asyncWaitForClient([self, server](const boost::system::error_code& error) {
      self->arm();
      // A failed wait starts nothing, but its replacement has been armed all the same.
      if (!error) server->start();
    });
  }

 private:
  boost::asio::io_context& m_io;
  std::string m_name;
  std::vector<std::shared_ptr<NC::PipeServer>> m_live;
};

bool readAll(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n != 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// Hands header and payload to the kernel in one call without joining them in a buffer, then
// repeats for whatever a partial send left over.
bool writeFrame(int fd, const std::string& payload) {
  unsigned char head[4];
  NC::PipeFrame::encodeLength(uint32_t(payload.size()), head);
  iovec parts[2] = {{head, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  size_t left = 4 + payload.size();
  while (left != 0) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n <= 0) return false;
    left -= size_t(n);
    // Steps over the parts that went out. If 10 of 68 bytes were sent, the header uses up 4, and
    // the remaining 6 move the start of the payload forward, leaving 58.
    size_t skip = size_t(n);
    while (msg.msg_iovlen && skip >= msg.msg_iov->iov_len) {
      skip -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + skip;
      msg.msg_iov->iov_len -= skip;
    }
  }
  return true;
}

// False if the connection ends before or inside a frame. out is resized to the announced length,
// so it can be reused between calls.
bool readFrame(int fd, std::string& out) {
  unsigned char head[4];
  if (!readAll(fd, head, 4)) return false;
  out.resize(NC::PipeFrame::decodeLength(head));
  return readAll(fd, out.data(), out.size());
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

// A raw echo server: one blocking thread, one connection at a time.
class RawEchoServer {
 public:
  // Binds and listens before the thread starts, so clients can connect as soon as the constructor
  // returns. Without the server there is nothing to compare with, hence the abort.
  explicit RawEchoServer(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = addressOf(path);
    ::unlink(path.c_str());
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 64) != 0) std::abort();
    m_thread = std::thread([this] { run(); });
  }
  ~RawEchoServer() {
    // Set before the shutdown, so that when accept4 is woken and fails, run() finds the flag and
    // leaves instead of accepting again.
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }

 private:
  void run() {
    std::string payload;
    while (!m_stop) {
      int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Echoes frames until the client closes; the next client is accepted only after that.
      while (readFrame(c, payload) && writeFrame(c, payload)) {
      }
      ::close(c);
    }
  }
  std::string m_path;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nr-ipc-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("NR_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
    // Keeps io.run() from returning while no work is queued yet.
    guard.emplace(boost::asio::make_work_guard(io));
    thread = std::thread([this] { io.run(); });
    std::promise<void> ready;
    // Arms the instances on the I/O thread, where their callbacks run as well, so m_live needs no
    // lock.
    boost::asio::post(io, [&] {
      auto node = std::make_shared<EchoNode>(io, target.formatPipeName());
      // Five instances wait at the same time, so a new request need not wait for a successor to be
      // armed.
      for (int i = 0; i < 5; ++i) node->arm();
      ready.set_value();
    });
    // Holds the constructor until the instances are armed. It also keeps ready alive, which the
    // posted function uses by reference.
    ready.get_future().wait();
    rawPath = dir + "/raw.sock";
    raw.emplace(rawPath);
  }
  ~Fixture() {
    // The raw server stops first. Then the I/O thread is stopped and joined before the directory
    // with the sockets is removed and the members it uses are destroyed.
    raw.reset();
    guard.reset();
    io.stop();
    thread.join();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  NC::IPCAddress target{9001, NC::IPCAddress::kNoSession};
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;
  std::string rawPath;
  std::optional<RawEchoServer> raw;
};

// Built on the first call, which both benchmarks make before their timed loop, and then shared by
// all runs.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Sorts first, then picks by index: of 200 samples, number 100 is the p50 and number 198 the
  // p99. With a single sample both are index 0.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // Doubled because each payload travels out and back.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

void BM_Request(benchmark::State& state) {
  Fixture& f = fixture();
  NC::IPCSyncNodeImpl node{NC::IPCAddress()};
  const std::string payload(size_t(state.range(0)), 'q');
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = node.request(f.target, payload.data(), int32_t(payload.size()), 5000);
    // The time is taken before the reply is checked, so the check does not count towards the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Compares the length only; the echoed bytes themselves are not looked at.
    if (!reply || reply->size() != payload.size()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  report(state, us);
}

void BM_RawUnixSocket(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string payload(size_t(state.range(0)), 'q');
  const sockaddr_un addr = addressOf(f.rawPath);
  std::string reply;
  std::vector<double> us;
  for (auto _ : state) {
    // The timed part covers socket, connect, both frames and close, so connection setup counts in
    // each sample.
    auto t0 = Clock::now();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && writeFrame(fd, payload) &&
              readFrame(fd, reply);
    ::close(fd);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // On failure the loop is left by hand, and the samples gathered so far still go to report().
    if (!ok || reply.size() != payload.size()) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  report(state, us);
}

// Both benchmarks get the same sizes and minimum time, so their rows can be compared pair by pair.
BENCHMARK(BM_Request)->Arg(64)->Arg(64 * 1024)->MinTime(1.0);
BENCHMARK(BM_RawUnixSocket)->Arg(64)->Arg(64 * 1024)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
