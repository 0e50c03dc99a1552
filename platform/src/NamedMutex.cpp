/*
 * Makes a mutex that processes share by name from an flock on a file in the run-time folder. open
 * creates or opens the file; tryLock, lock and lockFor then take the exclusive lock on its
 * descriptor. The lock belongs to that open file, so two NamedMutex objects of one name exclude
 * each other even in one process. Locking again through the same object succeeds at once and is
 * not counted: one unlock frees it.
 */
#include "nrplatform/NamedMutex.h"

#include "nrplatform/ObjectNames.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace nr::platform {

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  const std::string path = objectFilePath("mtx", name, ".lock");
  if (path.empty()) {
    *err = 5;
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *err = windowsErrorFromErrno(errno);
    return nullptr;
  }
  std::unique_ptr<NamedMutex> m(new NamedMutex);
  m->fd_ = fd;
  return m;
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

bool NamedMutex::tryLock(int* err) {
  if (err) *err = 0;
  int r;
  do {
    r = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  // False with err at 0 means that another holder has the lock; lockFor depends on this to tell
  // waiting from failure.
  if (errno != EWOULDBLOCK && err) *err = windowsErrorFromErrno(errno);
  return false;
}

bool NamedMutex::lock(int* err) {
  if (err) *err = 0;
  int r;
  do {
    r = ::flock(fd_, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && err) *err = windowsErrorFromErrno(errno);
  return r == 0;
}

bool NamedMutex::lockFor(unsigned timeoutMs, int* err) {
  // flock has no time-out: retry with a short, growing pause. Only callers
  // that meet a held lock ever get here past the first try.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int e = 0;
    if (tryLock(&e)) {
      if (err) *err = 0;
      return true;
    }
    if (e != 0) {
      if (err) *err = e;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (err) *err = 258;
      return false;
    }
    // The pause doubles from 200 microseconds up to 12.8 ms and is cut to the time left, so one
    // more try follows the last sleep. A zero time-out gives a single try.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

bool NamedMutex::unlock(int* err) {
  if (err) *err = 0;
  if (::flock(fd_, LOCK_UN) == 0) return true;
  if (err) *err = windowsErrorFromErrno(errno);
  return false;
}

}  // namespace nr::platform
