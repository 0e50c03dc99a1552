#pragma once
// Inter-process locking of the store engine: a shared/exclusive lock on one
// byte of a file, with nesting counts, and the switchable holder a store
// uses for it.
//
// The lock is an open-file-description lock taken through a private
// duplicate of the descriptor it is built from. It belongs to that
// description alone, so closing or reopening the file elsewhere in the
// process never drops a held lock, and two FileByteLocks built from
// separately opened descriptors conflict like two processes.
#include <sys/types.h>

#include <cstdint>

namespace mapstore {

enum class LockKind { Shared = 0, Exclusive = 1 };

// Not thread-safe: the counts are used under the owning store's ThreadLock.
class FileByteLock {
 public:
  // Locks the byte at `offset` of the file open as `fd` (-1: every operation
  // fails). `fd` itself is not kept.
  explicit FileByteLock(int fd, off_t offset = 0);
  // Closes the private descriptor, which releases a held lock.
  ~FileByteLock();
  FileByteLock(const FileByteLock&) = delete;
  FileByteLock& operator=(const FileByteLock&) = delete;

  // True when the hold was granted; waits while another holder conflicts.
  bool lock(LockKind kind);
  // As lock() without waiting. `retryHint` (if given) is set to whether
  // the refusal came from another holder of the byte.
  bool tryLock(LockKind kind, bool* retryHint = nullptr);
  // True when a hold of that kind was released.
  bool unlock(LockKind kind);

  uint64_t sharedCount() const { return sharedCount_; }
  uint64_t exclusiveCount() const { return exclusiveCount_; }
  int handle() const { return fd_; }
  // How often an exclusive lock was granted only after this object had to
  // give up its shared lock to wait for it. Another process may have
  // written in that window, so a caller that read under the shared lock
  // re-checks the file when this number moved.
  uint64_t upgradeGaps() const { return upgradeGaps_; }

  // Takes the holds (and counts) `old` has, on this object's file, waiting
  // as long as needed; `old` keeps its own until it is destroyed. Used when
  // the locked file was replaced by another one under the same name.
  bool takeOverHolds(const FileByteLock& old);

 private:
  bool tryLockImpl(LockKind kind, bool wait, bool* retryHint);
  bool platformLock(LockKind kind, bool wait, bool unlockSharedFirst, bool* retryHint);
  bool platformUnLock(bool downgradeToShared);

  int fd_ = -1;
  off_t offset_ = 0;
  uint64_t sharedCount_ = 0;
  uint64_t exclusiveCount_ = 0;
  uint64_t upgradeGaps_ = 0;
};

// One lock kind on a FileByteLock (not owned). Disabled (single-process
// stores), lock() and unlock() succeed without touching the file and
// tryLock() reports false.
class InterProcessLock {
 public:
  InterProcessLock(FileByteLock* fileLock, LockKind kind) : fileLock_(fileLock), kind_(kind) {}

  bool lock() { return enabled_ ? (fileLock_ && fileLock_->lock(kind_)) : true; }
  bool tryLock() { return enabled_ && fileLock_ && fileLock_->tryLock(kind_, nullptr); }
  bool unlock() { return enabled_ ? (fileLock_ && fileLock_->unlock(kind_)) : true; }

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  LockKind kind() const { return kind_; }
  FileByteLock* fileLock() const { return fileLock_; }
  void setFileLock(FileByteLock* fileLock) { fileLock_ = fileLock; }

 private:
  FileByteLock* fileLock_;
  LockKind kind_;
  bool enabled_ = true;
};

// Holds an InterProcessLock for a scope. locked() is false when the lock
// was refused; the operation that needed it must then fail. A null pointer
// or a disabled lock counts as locked. Only a granted hold is released.
class ProcessLockGuard {
 public:
  explicit ProcessLockGuard(InterProcessLock* lock) : lock_(lock) {
    locked_ = !lock_ || lock_->lock();
    if (!locked_) lock_ = nullptr;
  }
  ~ProcessLockGuard() { unlock(); }
  bool locked() const { return locked_; }
  void unlock() {
    if (lock_) lock_->unlock();
    lock_ = nullptr;
  }
  ProcessLockGuard(const ProcessLockGuard&) = delete;
  ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;

 private:
  InterProcessLock* lock_;
  bool locked_ = false;
};

}  // namespace mapstore
