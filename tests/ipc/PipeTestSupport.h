#pragma once
// Pieces the messaging tests share: an I/O thread, a pool of listening
// pipe instances with scripted replies, and raw socket helpers.
#include "Common/PipeClient.h"
#include "Common/PipeServer.h"
#include "Common/PipeTransport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nr::test::ipc {

namespace NC = Nerith::Common;

inline std::string text(const boost::asio::streambuf& b) {
  return std::string(static_cast<const char*>(b.data().data()), b.size());
}

inline std::shared_ptr<boost::asio::streambuf> buffer(const std::string& s) {
  auto b = std::make_shared<boost::asio::streambuf>();
  b->sputn(s.data(), static_cast<std::streamsize>(s.size()));
  return b;
}

// An io_context run by one thread for the lifetime of the object.
class IoThread {
 public:
  IoThread() : m_guard(boost::asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~IoThread() {
    m_guard.reset();
    m_io.stop();
    m_thread.join();
  }
  boost::asio::io_context& io() { return m_io; }

  // Runs f on the I/O thread and waits for it.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(m_io, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
  std::thread m_thread;
};

// What a pool saw, guarded for readers on other threads.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  int disconnected = 0;
  int refused = 0;
  std::vector<std::string> messages;

  template <class Pred>
  bool waitFor(Pred pred, int ms = 30000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

// Listening instances of one pipe name; each accepted instance is replaced
// by a fresh one. Replies come from `reply` (none when it gives nullopt).
class ServerPool : public std::enable_shared_from_this<ServerPool> {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string&)>;

  ServerPool(boost::asio::io_context& io, std::string name, Reply reply)
      : m_io(io), m_name(std::move(name)), m_reply(std::move(reply)) {}

  // Call on the I/O thread.
  void listen(int instances) {
    for (int i = 0; i < instances; ++i) arm();
  }

  Record record;
  std::map<uint64_t, std::shared_ptr<NC::PipeServer>> live;  // I/O thread only
  // Set before listen: payloads come as vectors (onPayload); every other one
  // is kept, with a copy of what it held when it arrived, the rest go back
  // for reuse (under record.mutex).
  bool takeVectors = false;
  std::vector<std::pair<NC::PipeServer::Payload, std::string>> kept;

 private:
  void arm() {
    auto server = std::make_shared<NC::PipeServer>(m_io, m_name);
    std::weak_ptr<ServerPool> weak = shared_from_this();
    server->onConnected = [weak](std::shared_ptr<NC::PipeServer> s) {
      if (auto self = weak.lock()) {
        self->live[s->id()] = s;
        self->bump([](Record& r) { ++r.connected; });
      }
    };
    server->onDisconnected = [weak](std::shared_ptr<NC::PipeServer> s) {
      if (auto self = weak.lock()) {
        self->live.erase(s->id());
        self->bump([](Record& r) { ++r.disconnected; });
      }
    };
    server->onMessage = [weak](std::shared_ptr<NC::PipeServer> s, std::shared_ptr<boost::asio::streambuf> b) {
      if (auto self = weak.lock()) self->received(s, text(*b));
    };
    if (takeVectors) {
      server->onPayload = [weak](std::shared_ptr<NC::PipeServer> s, NC::PipeServer::Payload p) {
        auto self = weak.lock();
        if (!self) return;
        std::string payload(p->begin(), p->end());
        {
          std::lock_guard<std::mutex> lock(self->record.mutex);
          if (self->record.messages.size() % 2 == 0) self->kept.emplace_back(p, payload);
        }
        self->received(s, payload);
      };
    }
    server->asyncWaitForClient([weak, server](const boost::system::error_code& error) {
      auto self = weak.lock();
      if (!self) return;
      self->arm();
      if (error) {
        if (error.value() == NC::PipeError::AccessDenied) self->bump([](Record& r) { ++r.refused; });
        return;
      }
      server->start();
    });
  }

  void received(const std::shared_ptr<NC::PipeServer>& s, const std::string& payload) {
    bump([&](Record& r) { r.messages.push_back(payload); });
    if (m_reply) {
      if (auto answer = m_reply(payload)) s->send(buffer(*answer));
    }
  }

  template <class F>
  void bump(F f) {
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      f(record);
    }
    record.changed.notify_all();
  }

  boost::asio::io_context& m_io;
  std::string m_name;
  Reply m_reply;
};

// A raw connected socket to a pipe's socket path; -1 on failure.
inline int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw listening socket at a path; -1 on failure.
inline int rawListen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; fewer when the peer closes first.
inline std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return out;
}

inline std::string frame(const std::string& payload) {
  unsigned char head[4];
  NC::PipeFrame::encodeLength(static_cast<uint32_t>(payload.size()), head);
  return std::string(reinterpret_cast<char*>(head), 4) + payload;
}

// A "VmRSS" or "VmHWM" figure of this process, in bytes.
inline uint64_t memoryFigure(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

// Starts the peak ("VmHWM") afresh from the present size.
inline void resetMemoryPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nr::test::ipc
