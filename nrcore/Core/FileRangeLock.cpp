#include "Core/FileRangeLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Core/EngineLog.h"

namespace mapstore {

namespace {

// One open-file-description lock request on a single byte.
bool setByteLock(int fd, off_t offset, short type, bool wait) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = 1;
  request.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool heldByOther(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace

FileByteLock::FileByteLock(int fd, off_t offset) : offset_(offset) {
  if (fd >= 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

FileByteLock::~FileByteLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileByteLock::lock(LockKind kind) { return tryLockImpl(kind, true, nullptr); }

bool FileByteLock::tryLock(LockKind kind, bool* retryHint) {
  if (retryHint) *retryHint = false;
  return tryLockImpl(kind, false, retryHint);
}

bool FileByteLock::tryLockImpl(LockKind kind, bool wait, bool* retryHint) {
  if (fd_ < 0) return false;
  if (kind == LockKind::Shared) {
    // A shared hold never disturbs a hold this object already has.
    if (sharedCount_ > 0 || exclusiveCount_ > 0) {
      ++sharedCount_;
      return true;
    }
  } else if (exclusiveCount_ > 0) {
    ++exclusiveCount_;
    return true;
  }
  const bool upgrade = kind == LockKind::Exclusive && sharedCount_ > 0;
  if (!platformLock(kind, wait, upgrade, retryHint)) return false;
  if (kind == LockKind::Shared) {
    ++sharedCount_;
  } else {
    ++exclusiveCount_;
  }
  return true;
}

bool FileByteLock::unlock(LockKind kind) {
  if (fd_ < 0) return false;
  bool downgrade = false;
  if (kind == LockKind::Shared) {
    if (sharedCount_ == 0) return false;
    if (sharedCount_ > 1 || exclusiveCount_ > 0) {
      --sharedCount_;
      return true;
    }
  } else {
    if (exclusiveCount_ == 0) return false;
    if (exclusiveCount_ > 1) {
      --exclusiveCount_;
      return true;
    }
    downgrade = sharedCount_ > 0;
  }
  if (!platformUnLock(downgrade)) return false;
  if (kind == LockKind::Shared) {
    --sharedCount_;
  } else {
    --exclusiveCount_;
  }
  return true;
}

bool FileByteLock::takeOverHolds(const FileByteLock& old) {
  upgradeGaps_ = old.upgradeGaps_;
  if (old.exclusiveCount_ > 0 && !lock(LockKind::Exclusive)) return false;
  if (old.exclusiveCount_ == 0 && old.sharedCount_ > 0 && !lock(LockKind::Shared)) return false;
  // The first hold reached the file; the others are counts.
  if (old.exclusiveCount_ > 0) {
    exclusiveCount_ = old.exclusiveCount_;
    sharedCount_ = old.sharedCount_;
  } else {
    sharedCount_ = old.sharedCount_;
  }
  return true;
}

bool FileByteLock::platformLock(LockKind kind, bool wait, bool unlockSharedFirst, bool* retryHint) {
  const short type = kind == LockKind::Exclusive ? F_WRLCK : F_RDLCK;
  bool gaveUpShared = false;
  if (unlockSharedFirst) {
    // Converting in place keeps the shared lock until the exclusive one is
    // granted, but waiting that way deadlocks two processes that upgrade at
    // once; so only the non-waiting conversion is tried in place.
    if (setByteLock(fd_, offset_, F_WRLCK, false)) return true;
    const int error = errno;
    if (!wait || !heldByOther(error)) {
      if (retryHint) *retryHint = heldByOther(error);
      if (wait) KV_LOG(kLogError, "fail to lock fd=%d, error:%d", fd_, error);
      return false;  // the shared lock is still held
    }
    if (!setByteLock(fd_, offset_, F_UNLCK, false)) {
      KV_LOG(kLogError, "fail to try unlock first fd=%d, error:%d", fd_, errno);
    }
    gaveUpShared = true;
  }
  if (setByteLock(fd_, offset_, type, wait)) {
    if (gaveUpShared) ++upgradeGaps_;
    return true;
  }
  const int error = errno;
  if (retryHint) *retryHint = heldByOther(error);
  if (wait) KV_LOG(kLogError, "fail to lock fd=%d, error:%d", fd_, error);
  if (gaveUpShared && !setByteLock(fd_, offset_, F_RDLCK, true)) {
    KV_LOG(kLogError, "fail to recover shared-lock fd=%d, error:%d", fd_, errno);
  }
  return false;
}

bool FileByteLock::platformUnLock(bool downgradeToShared) {
  if (downgradeToShared) {
    // Turning the exclusive lock into a shared one is atomic and never waits.
    if (setByteLock(fd_, offset_, F_RDLCK, false)) return true;
    KV_LOG(kLogError, "fail to roll back to shared-lock, error:%d", errno);
    return false;
  }
  if (setByteLock(fd_, offset_, F_UNLCK, false)) return true;
  KV_LOG(kLogError, "fail to unlock fd=%d, error:%d", fd_, errno);
  return false;
}

}  // namespace mapstore
