#include "nrplatform/Durable.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nr::platform {
namespace {

std::mutex& observerMutex() {
  static std::mutex m;
  return m;
}

// The observer in a type of this file's own: a shared_ptr's control block of
// a bare std::function would be a type of namespace std only, which gcc
// exports from every shared library that links this one.
struct Observer {
  DurableObserver call;
};

std::shared_ptr<Observer>& observerSlot() {
  static std::shared_ptr<Observer> slot;
  return slot;
}

std::atomic<bool> g_observed{false};

// The path a descriptor is open on, for the observer.
std::string pathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const char* stepWord(DurableStep step) {
  switch (step) {
    case DurableStep::FileSynced: return "file";
    case DurableStep::Placed: return "placed";
    case DurableStep::FolderSynced: return "folder";
    case DurableStep::VolumeSynced: return "volume";
  }
  return "?";
}

void observe(DurableStep step, int folderFd, std::string_view leaf) {
  const char* log = std::getenv("NR_DURABLE_LOG");
  const bool logged = log && *log;
  if (!logged && !g_observed.load(std::memory_order_acquire)) return;
  std::string name = pathOf(folderFd);
  if (!leaf.empty()) name += "/" + std::string(leaf);
  if (logged) {
    // One line a step, appended whole, from any process.
    const std::string line = std::string(stepWord(step)) + "\t" + name + "\n";
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::write(fd, line.data(), line.size()) < 0) {
        // A test's log only.
      }
      ::close(fd);
    }
  }
  std::shared_ptr<Observer> o;
  {
    std::lock_guard<std::mutex> lock(observerMutex());
    o = observerSlot();
  }
  if (o && o->call) o->call(step, name);
}

// A folder that cannot be synced (some file systems refuse fsync of a
// folder) is taken as synced.
int folderSyncResult(int rc) {
  if (rc == 0) return 0;
  return errno == EINVAL || errno == ENOTSUP || errno == EROFS ? 0 : errno;
}

int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    off += static_cast<size_t>(w);
  }
  return 0;
}

int moveIn(int folderFd, const std::string& tmp, std::string_view leaf, bool replace) {
  const std::string to(leaf);
  if (replace) return ::renameat(folderFd, tmp.c_str(), folderFd, to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(folderFd, tmp.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails as well when
  // the name is taken.
  if (::linkat(folderFd, tmp.c_str(), folderFd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folderFd, tmp.c_str(), 0);
  return 0;
}

int openParentOf(const std::string& path, int& fd, std::string& leaf) {
  const size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

}  // namespace

int replaceDurably(int folderFd, std::string_view leaf, unsigned mode, const DurableFill& fill,
                   const DurableOptions& options) {
  static std::atomic<unsigned> serial{0};
  if (leaf.empty() || leaf.find('/') != std::string_view::npos || leaf == "." || leaf == "..") return EINVAL;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // A crashed process of the same pid may have left a file of this name.
    const unsigned n = serial++;
    tmp = options.temporaryName ? options.temporaryName(leaf, n)
                                : "." + std::string(leaf) + ".nrtmp." + std::to_string(::getpid()) + "." + std::to_string(n);
    fd = ::openat(folderFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno;
  int err = 0;
  try {
    err = fill ? fill(fd) : 0;
  } catch (...) {
    ::close(fd);
    ::unlinkat(folderFd, tmp.c_str(), 0);
    throw;
  }
  if (!err && options.exactMode && ::fchmod(fd, mode & 07777) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) observe(DurableStep::FileSynced, folderFd, tmp);
  if (!err && options.beforePlace) err = options.beforePlace();
  if (!err) err = moveIn(folderFd, tmp, leaf, options.replace);
  if (err) {
    ::unlinkat(folderFd, tmp.c_str(), 0);
    return err;
  }
  observe(DurableStep::Placed, folderFd, leaf);
  return syncFolder(folderFd);
}

int replaceDurably(int folderFd, std::string_view leaf, std::string_view data, unsigned mode,
                   const DurableOptions& options) {
  return replaceDurably(folderFd, leaf, mode, [data](int fd) { return writeAll(fd, data); }, options);
}

int replaceDurably(const std::string& path, const DurableFill& fill, unsigned mode, const DurableOptions& options) {
  int dir = -1;
  std::string leaf;
  if (const int err = openParentOf(path, dir, leaf)) return err;
  const int err = replaceDurably(dir, leaf, mode, fill, options);
  ::close(dir);
  return err;
}

int replaceDurably(const std::string& path, std::string_view data, unsigned mode, const DurableOptions& options) {
  return replaceDurably(path, [data](int fd) { return writeAll(fd, data); }, mode, options);
}

void startWriteBack(int fd, long long offset, long long length) {
  // Advice only: a file system that cannot gets its pages written at the sync.
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int syncFileData(int fd) {
  if (::fdatasync(fd) != 0) return errno;
  observe(DurableStep::FileSynced, fd, {});
  return 0;
}

int syncFolder(int folderFd) {
  const int err = folderSyncResult(::fsync(folderFd));
  if (!err) observe(DurableStep::FolderSynced, folderFd, {});
  return err;
}

int syncFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = syncFolder(fd);
  ::close(fd);
  return err;
}

int syncVolume(int folderFd) {
  if (::syncfs(folderFd) != 0) return errno;
  observe(DurableStep::VolumeSynced, folderFd, {});
  return 0;
}

int syncVolume(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = syncVolume(fd);
  ::close(fd);
  return err;
}

int WriteBackError::keep(int error) {
  int none = 0;
  if (error) m_error.compare_exchange_strong(none, error);
  return m_error.load();
}

int syncVolume(int folderFd, WriteBackError& seen) {
  // Once a write-back failed, no later sync makes those writes durable.
  if (const int kept = seen.error()) return kept;
  return seen.keep(syncVolume(folderFd));
}

// The system call itself, not the library's syncfs: a flush ahead promises
// nothing, and whoever watches the library's syncs for the steps that make
// writes durable (a recorder of them) does not take it for one. What it
// meets is kept for the job's own sync all the same.
void flushVolumeAhead(int folderFd, WriteBackError& seen) {
  if (::syscall(SYS_syncfs, folderFd) != 0) seen.keep(errno);
}

FlushAhead::FlushAhead(std::function<void()> flush, std::chrono::milliseconds pause)
    : m_thread([this, flush = std::move(flush), pause] {
        // Named, so that a look at the process (or a test's fault) tells it.
        ::pthread_setname_np(::pthread_self(), "nr-flush-ahead");
        // At least once, however soon it is stopped.
        std::unique_lock<std::mutex> lock(m_mutex);
        do {
          lock.unlock();
          flush();
          lock.lock();
          m_stopped.wait_for(lock, pause, [this] { return m_stop; });
        } while (!m_stop);
      }) {}

FlushAhead::~FlushAhead() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_stopped.notify_all();
  m_thread.join();
}

void setDurableObserver(DurableObserver observer) {
  std::lock_guard<std::mutex> lock(observerMutex());
  observerSlot() = observer ? std::make_shared<Observer>(Observer{std::move(observer)}) : nullptr;
  g_observed.store(static_cast<bool>(observerSlot()), std::memory_order_release);
}

}  // namespace nr::platform
