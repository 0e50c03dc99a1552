#pragma once
// Work spread over cores, pinned without timing. PinnedCores runs the
// calling thread (and the threads it starts) on the first `n` of the cores
// it may run on, until it goes. ThreadsMet counts the distinct threads that
// pass arrive(); each waits at its first pass until `expected` threads have
// come (or a deadline that only a missing thread reaches), so that no
// thread takes every piece before the others start.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nr::test {

// The cores this thread may run on now.
inline std::vector<int> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

class PinnedCores {
 public:
  explicit PinnedCores(size_t n) {
    CPU_ZERO(&m_before);
    ::sched_getaffinity(0, sizeof(m_before), &m_before);
    const std::vector<int> cores = allowedCores();
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < n && i < cores.size(); ++i) CPU_SET(cores[i], &some);
    m_pinned = ::sched_setaffinity(0, sizeof(some), &some) == 0;
  }
  ~PinnedCores() { ::sched_setaffinity(0, sizeof(m_before), &m_before); }
  PinnedCores(const PinnedCores&) = delete;
  PinnedCores& operator=(const PinnedCores&) = delete;
  bool pinned() const { return m_pinned; }

 private:
  cpu_set_t m_before;
  bool m_pinned = false;
};

class ThreadsMet {
 public:
  explicit ThreadsMet(size_t expected) : m_expected(expected) {}
  void arrive() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_seen.insert(std::this_thread::get_id()).second) return;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_seen.size() >= m_expected; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.size();
  }

 private:
  const size_t m_expected;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::set<std::thread::id> m_seen;
};

}  // namespace nr::test
