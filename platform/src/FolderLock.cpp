/*
 * Holds an flock lock on a file inside a folder for as long as its descriptor stays open. A
 * descriptor of -1 means no lock is held, and moving a lock hands the descriptor over.
 */
#include "nrplatform/FolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

int lockFd(int fd, int operation) {
  for (;;) {
    // A signal can interrupt a waiting flock, so EINTR starts the call again.
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : m_fd(other.m_fd), m_mode(other.m_mode) { other.m_fd = -1; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    m_fd = other.m_fd;
    m_mode = other.m_mode;
    other.m_fd = -1;
  }
  return *this;
}

FolderLock FolderLock::take(const RootedFolder& folder, std::string_view name, Mode mode, int* error) {
  FolderLock lock;
  int fd = -1;
  int err = folder.openFile(name, O_RDWR | O_CREAT, 0600, fd);
  if (!err) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
  }
  // An exclusive request fails at once if the lock is held elsewhere, while a shared one waits.
  if (!err) err = lockFd(fd, mode == Mode::Exclusive ? LOCK_EX | LOCK_NB : LOCK_SH);
  if (err) {
    if (fd >= 0) ::close(fd);
    if (error) *error = err == EAGAIN ? EWOULDBLOCK : err;
    return lock;
  }
  lock.m_fd = fd;
  lock.m_mode = mode;
  if (error) *error = 0;
  return lock;
}

int FolderLock::share() {
  if (m_fd < 0) return EBADF;
  if (m_mode == Mode::Shared) return 0;
  // The mode changes only after flock succeeds, so a failure leaves it at Exclusive.
  if (const int err = lockFd(m_fd, LOCK_SH)) return err;
  m_mode = Mode::Shared;
  return 0;
}

void FolderLock::release() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace nr::platform
