#pragma once
// Runs queued calls on up to `size` worker threads (at most 16), started on
// demand while queued tasks outnumber idle workers. Each worker carries the pool's name as its thread name.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvalo_sdk {

class ThreadPool {
 public:
  static constexpr int kMaxThreads = 16;
  static constexpr const char* kDefaultName = "NerithSDKThreadPoolProc";

  ThreadPool(uint16_t size, const std::string& name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the call and returns its future at once. Throws
  // std::runtime_error("commit on a stopped ThreadPool.") while the pool is
  // being destroyed.
  template <class F, class... Args>
  auto commit(F&& function, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    if (!m_running.load()) throw std::runtime_error("commit on a stopped ThreadPool.");
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::bind(std::forward<F>(function), std::forward<Args>(args)...));
    std::future<Result> future = task->get_future();
    bool wantWorker = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_running.load()) throw std::runtime_error("commit on a stopped ThreadPool.");
      m_tasks.emplace([task]() { (*task)(); });
      wantWorker = static_cast<size_t>(std::max(m_idleCount.load(), 0)) < m_tasks.size();
    }
    if (wantWorker) maybeAddThread();
    m_wakeup.notify_one();
    return future;
  }

  // Stops taking calls, drops the queued ones and waits for the workers
  // (a worker calling it is left to end by itself). Safe to call twice.
  void stop();

  // Workers started so far.
  int threadCount() const;
  bool running() const { return m_running.load(); }
  const std::u16string& description() const { return m_description; }

 private:
  void maybeAddThread();
  void addThread();
  void workerLoop();

  std::vector<std::thread> m_threads;
  std::queue<std::function<void()>> m_tasks;
  std::mutex m_lock;
  std::condition_variable m_wakeup;
  std::atomic<bool> m_running{true};
  std::atomic<int> m_idleCount{0};
  std::atomic<int> m_threadsAllowed{0};
  std::u16string m_description;
  mutable std::mutex m_threadsLock;  // m_threads, changed by commit, read by the destructor
};

}  // namespace corvalo_sdk
