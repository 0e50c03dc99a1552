#pragma once
// In-process locking of the store engine: a recursive lock and a one-time
// initialisation helper.
#include <atomic>
#include <functional>
#include <mutex>

namespace mapstore {

// Recursive: the owning thread may lock again and must unlock as often.
class ThreadLock {
 public:
  ThreadLock() = default;
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

  // Kept for the engine's set-up sequence; the lock is usable from
  // construction on, so this always succeeds.
  bool initialize() { return true; }
  void lock() { mutex_.lock(); }
  bool tryLock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  // Runs `callback` exactly once per token across threads; a caller that
  // finds it running waits until it has finished. Token states: 0 not run,
  // 1 running, 2 done; any other value is logged and nothing runs.
  static void ThreadOnce(std::atomic<int>* token, const std::function<void()>& callback);

 private:
  std::recursive_mutex mutex_;
};

// Holds a ThreadLock for a scope; a null pointer makes it do nothing.
class ThreadLockGuard {
 public:
  explicit ThreadLockGuard(ThreadLock* lock) : lock_(lock) {
    if (lock_) lock_->lock();
  }
  ~ThreadLockGuard() { unlock(); }
  void unlock() {
    if (lock_) lock_->unlock();
    lock_ = nullptr;
  }
  ThreadLockGuard(const ThreadLockGuard&) = delete;
  ThreadLockGuard& operator=(const ThreadLockGuard&) = delete;

 private:
  ThreadLock* lock_;
};

}  // namespace mapstore
