#pragma once
// The contexts on which messaging connections read and write, each run by a
// thread of its own, so that several connections are read at once. A
// connection is pinned to one context for its whole life, which keeps the
// order of its frames; the manager's I/O thread keeps the bookkeeping and
// the handler calls.
//
// Contexts are made as connections need them: a new one while every
// context has a connection and fewer than the limit run, else the one with
// the fewest connections.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Nerith::Common {

class ConnectionContexts {
 public:
  // Contexts at most: the machine's cores, between 2 and 8.
  static size_t defaultLimit();

  explicit ConnectionContexts(size_t limit = defaultLimit());
  ~ConnectionContexts();
  ConnectionContexts(const ConnectionContexts&) = delete;
  ConnectionContexts& operator=(const ConnectionContexts&) = delete;

  struct Pin {
    boost::asio::io_context* io = nullptr;
    // Counts the connection on its context while held.
    std::shared_ptr<void> hold;
  };
  // A context for one connection; none once stopped or when no thread
  // could be started.
  Pin pin();

  // Stops every context and waits for its thread. Not on one of them.
  void stop();
  // After stop: frees the contexts with what is still queued on them.
  void release();

  size_t running() const;

 private:
  struct Slot {
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::io_context::work> work;
    std::thread thread;
    std::shared_ptr<std::atomic<int>> pinned = std::make_shared<std::atomic<int>>(0);
  };

  const size_t m_limit;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Slot>> m_slots;
  bool m_stopped = false;
};

}  // namespace Nerith::Common
