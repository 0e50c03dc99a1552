#include "ThreadPool.h"

#include <pthread.h>

#include "StringUtils.h"

namespace corvalo_sdk {
namespace {

// Thread names hold 15 bytes; cut at a character boundary.
std::string threadName(const std::u16string& description) {
  std::string name = ToMultiByteString(description);
  if (name.size() > 15) {
    size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

}  // namespace

ThreadPool::ThreadPool(uint16_t size, const std::string& name)
    : m_description(ToWideString(std::string(kDefaultName))) {
  if (!name.empty()) m_description = ToWideString(name);
  if (size >= 1) m_threadsAllowed = size;
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  std::queue<std::function<void()>> dropped;
  {
    // Taking the lock orders the flag against a worker about to wait.
    std::lock_guard<std::mutex> lock(m_lock);
    m_running = false;
    dropped.swap(m_tasks);
  }
  m_wakeup.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    threads.swap(m_threads);
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

int ThreadPool::threadCount() const {
  std::lock_guard<std::mutex> lock(m_threadsLock);
  return static_cast<int>(m_threads.size());
}

void ThreadPool::maybeAddThread() {
  if (threadCount() >= kMaxThreads || m_threadsAllowed.load() < 1) return;
  if (m_threadsAllowed.fetch_sub(1) - 1 >= 0) addThread();
}

void ThreadPool::addThread() {
  std::lock_guard<std::mutex> lock(m_threadsLock);
  // A stopped pool starts no worker its stop could miss.
  if (!m_running.load() || m_threads.size() >= static_cast<size_t>(kMaxThreads)) return;
  // Counted before it starts, so the count never dips below the truth.
  ++m_idleCount;
  try {
    m_threads.emplace_back(&ThreadPool::workerLoop, this);
  } catch (...) {
    --m_idleCount;
    throw;
  }
}

void ThreadPool::workerLoop() {
  const std::string name = threadName(m_description);
  if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
  while (m_running.load()) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_wakeup.wait(lock, [this] { return !m_running.load() || !m_tasks.empty(); });
      if (!m_running.load() && m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop();
      --m_idleCount;  // under the lock, so commit sees idle workers and queue alike
    }
    task();
    ++m_idleCount;
  }
}

}  // namespace corvalo_sdk
