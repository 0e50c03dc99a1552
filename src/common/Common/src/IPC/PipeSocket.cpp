/*
 * Maps Windows-style pipe names to Unix-domain socket files and provides both ends of the
 * connection. pathOf turns a name into a path in a private folder; open connects a client there,
 * retrying while the backlog is full, and then checks the user of the peer. Listener::acquire
 * hands out one shared listening socket per path through a registry of weak pointers guarded by a
 * mutex. The registry does not keep a listener alive: its destructor runs when the last holder
 * lets go and removes the socket file if it is still its own.
 */
#include "IPC/PipeSocket.h"

#include "Common/PipeTransport.h"
#include "nrplatform/Paths.h"
#include "nrplatform/SocketPaths.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Nerith::Common::PipeSocket {
namespace {

constexpr char kPrefix[] = "\\\\.\\pipe\\";
// Leaves out the terminating null: the array has 10 characters, so the prefix length is 9.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

// Zero means that open uses kDefaultTimeoutMs.
std::atomic<uint32_t> g_busyWaitMs{0};
std::mutex g_busyHookMutex;
std::function<void()> g_busyHook;

void busyHook() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook may replace
    // itself without deadlocking.
    std::lock_guard<std::mutex> lock(g_busyHookMutex);
    hook = g_busyHook;
  }
  if (hook) hook();
}

bool safeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '{' || c == '}' || c == '#' || c == '_' ||
         c == '.' || c == '-';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path must leave room for a terminating null: with the 108-byte sun_path of Linux, 107
  // characters fit and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Raw connect; 0 and a non-blocking connected socket in fd, or the errno.
int connectOnce(const std::string& path, int& fd) {
  fd = -1;
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return ENAMETOOLONG;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(s);
    return err;
  }
  fd = s;
  return 0;
}

// Translates connect errors to pipe errors. ECONNREFUSED counts as not found because a socket file
// can outlive its listener, and EAGAIN is what a non-blocking Unix-domain connect gives on a full
// backlog. Other values pass through as plain errno numbers.
int windowsNumber(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
    case ENAMETOOLONG:
      return PipeError::FileNotFound;
    case EACCES:
    case EPERM:
      return PipeError::AccessDenied;
    case EAGAIN:
      return PipeError::PipeBusy;
    default:
      return err;
  }
}

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::weak_ptr<Listener>>& registry() {
  static std::map<std::string, std::weak_ptr<Listener>> r;
  return r;
}

// The private "pipes" folder, made and checked once for each value of the
// run-time directory's variable.
std::string pipesDir() {
  static std::mutex mutex;
  static std::string cachedFor, cachedDir;
  const char* var = std::getenv("XDG_RUNTIME_DIR");
  // The leading "=" tells a variable that is set but empty ("=") from one that is unset ("").
  // Failures are not cached, so a later call tries again.
  const std::string key = var ? std::string("=") + var : std::string();
  std::lock_guard<std::mutex> lock(mutex);
  if (!cachedDir.empty() && key == cachedFor) return cachedDir;
  std::string run = nr::platform::runtimeDir();
  if (run.empty()) return std::string();
  std::string dir = run + "/pipes";
  if (!nr::platform::makeDirs(dir, 0700)) return std::string();
  cachedFor = key;
  cachedDir = dir;
  return dir;
}

[[noreturn]] void fail(int windowsError, const char* what) {
  throw boost::system::system_error(makePipeError(windowsError), what);
}

}  // namespace

std::string pathOf(const std::string& pipeName, std::string* why) {
  std::string dummy;
  if (!why) why = &dummy;
  why->clear();
  if (pipeName.size() <= kPrefixLength) {
    *why = "not a pipe name: " + pipeName;
    return std::string();
  }
  for (size_t i = 0; i < kPrefixLength; ++i)
    if (lower(pipeName[i]) != lower(kPrefix[i])) {
      *why = "not a pipe name: " + pipeName;
      return std::string();
    }
  std::string rest;
  rest.reserve(pipeName.size() - kPrefixLength);
  bool safe = true;
  for (size_t i = kPrefixLength; i < pipeName.size(); ++i) {
    // Folding ASCII letters first makes names that differ just in case share one path:
    // \\.\pipe\Foo and \\.\pipe\FOO both end in "foo". The hash below is taken from the folded
    // name too.
    char c = lower(pipeName[i]);
    safe = safe && safeChar(c);
    rest.push_back(c);
  }
  // These pass the character test but would name the folder itself or its parent, so they are
  // hashed.
  if (rest == "." || rest == "..") safe = false;

  std::string dir = pipesDir();
  if (dir.empty()) {
    *why = "the private pipe folder cannot be made: " + nr::platform::runtimeDirProblem();
    return std::string();
  }

  // The name itself while it fits, else a short hash of it; a deep folder
  // is reached through a descriptor of it.
  if (safe && dir.size() + 1 + rest.size() <= nr::platform::kSocketPathLimit) return dir + "/" + rest;
  // Forty hex digits keep 160 bits of the digest, so the file name is always 42 characters
  // including "h-", whatever the length of the pipe name.
  QByteArray digest = QCryptographicHash::hash(QByteArray(rest.data(), static_cast<int>(rest.size())),
                                               QCryptographicHash::Sha256)
                          .toHex()
                          .left(40);
  std::string reason;
  std::string path = nr::platform::socketAddressPath(dir, "h-" + digest.toStdString(), &reason);
  if (path.empty()) *why = "the pipe path is longer than the system allows: " + reason;
  return path;
}

void growSendBuffer(int fd) {
  const int bytes = kSendBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool peerIsOwnUser(int fd, uid_t* peerUid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // peerUid is written just when the credentials were read; on failure the caller's value is
  // untouched and the peer counts as foreign.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (peerUid) *peerUid = cred.uid;
  return cred.uid == ::geteuid();
}

int open(const std::string& pipeName, int& error) {
  error = 0;
  std::string path = pathOf(pipeName, nullptr);
  if (path.empty()) {
    error = PipeError::FileNotFound;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const uint32_t waitMs = g_busyWaitMs.load();
  // A steady clock keeps changes of the system time from stretching or cutting the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs ? waitMs : kDefaultTimeoutMs);
  auto pause = std::chrono::microseconds(500);
  int fd = -1;
  for (;;) {
    int err = connectOnce(path, fd);
    if (err == 0) break;
    // The deadline is tested after an attempt, so at least one connect is made. EAGAIN at the
    // deadline becomes PipeBusy, while other errors end the loop at once.
    if (err != EAGAIN || Clock::now() >= deadline) {
      error = windowsNumber(err);
      return -1;
    }
    // Every instance busy: wait for room in the backlog.
    busyHook();
    std::this_thread::sleep_for(pause);
    // Pauses run 0.5, 1, 2, 4 and 8 ms, then stay at 10 ms.
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  if (!peerIsOwnUser(fd)) {
    ::close(fd);
    error = PipeError::AccessDenied;
    return -1;
  }
  return fd;
}

std::shared_ptr<Listener> Listener::acquire(boost::asio::io_context& io, const std::string& pipeName) {
  std::string why;
  std::string path = pathOf(pipeName, &why);
  if (path.empty()) fail(PipeError::FileNotFound, why.c_str());
  // Held across lookup, bind and registration, so two threads asking for the same name cannot both
  // try to bind it.
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& r = registry();
  auto it = r.find(path);
  if (it != r.end()) {
    if (auto live = it->second.lock()) {
      // The shared acceptor belongs to one I/O context, so instances of a name in this process
      // must use that same context while the listener lives.
      if (&live->m_io != &io) fail(PipeError::AccessDenied, "pipe served on another I/O context");
      return live;
    }
    // Ours, on its way out: its file goes now, before the new bind.
    ::unlink(path.c_str());
    r.erase(it);
  }
  std::shared_ptr<Listener> listener(new Listener(io, path));
  listener->bind();
  r[path] = listener;
  // Set last: if bind throws, the destructor runs while this function still holds the registry
  // mutex, and the false flag makes it return without locking that mutex again.
  listener->m_registered = true;
  return listener;
}

Listener::Listener(boost::asio::io_context& io, std::string path)
    : m_io(io), m_path(std::move(path)), m_acceptor(io) {}

void Listener::bind() {
  using boost::asio::local::stream_protocol;
  static std::atomic<unsigned> serial{0};
  boost::system::error_code ec;
  // The folder may have gone since it was first made.
  const std::string dir = m_path.substr(0, m_path.rfind('/'));
  nr::platform::makeDirs(dir, 0700);
  // Bound and listening under a name of its own first, then linked to the
  // pipe's name: a peer that finds the name can connect at once.
  const std::string temp = dir + "/.b-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  ::unlink(temp.c_str());
  m_acceptor.open(stream_protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "socket");
  m_acceptor.bind(stream_protocol::endpoint(temp), ec);
  if (ec) {
    m_acceptor.close();
    throw boost::system::system_error(ec, "bind");
  }
  ::chmod(temp.c_str(), 0600);
  m_acceptor.listen(SOMAXCONN, ec);
  for (int attempt = 0; !ec; ++attempt) {
    // link fails with EEXIST instead of replacing an existing file, so a name already served is
    // not taken over silently.
    if (::link(temp.c_str(), m_path.c_str()) == 0) break;
    const int linkError = errno;
    // At most three links are tried: an EEXIST on attempts 0 and 1 leads to a probe and another
    // round, on attempt 2 it becomes the error. Any other link error ends the loop immediately.
    if (linkError != EEXIST || attempt >= 2) {
      ec = boost::system::error_code(linkError, boost::system::system_category());
      break;
    }
    // Someone's file: a live listener answers, a stale one refuses.
    int probe = -1;
    int err = connectOnce(m_path, probe);
    if (probe >= 0) ::close(probe);
    // A full backlog also proves that a listener is alive, so EAGAIN counts as served, just like a
    // successful connect.
    if (err == 0 || err == EAGAIN) {
      ::unlink(temp.c_str());
      m_acceptor.close();
      fail(PipeError::AccessDenied, "pipe served by another process");
    }
    if (err == ECONNREFUSED) ::unlink(m_path.c_str());
  }
  ::unlink(temp.c_str());
  if (ec) {
    m_acceptor.close();
    throw boost::system::system_error(ec, "listen");
  }
  struct stat st {};
  // Device and inode identify the file made here, so the destructor can tell it from a later one
  // under the same name. If stat fails, m_ino stays 0 and the destructor leaves the file alone.
  if (::stat(m_path.c_str(), &st) == 0) {
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  }
}

Listener::~Listener() {
  boost::system::error_code ec;
  if (!m_registered) {
    m_acceptor.close(ec);
    return;
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  m_acceptor.close(ec);
  // An expired entry is this listener; a live one replaced it and owns the file.
  auto& r = registry();
  auto it = r.find(m_path);
  // Covers acquire having met the expired entry first: it has then removed the old file and erased
  // or replaced the entry, so nothing is left to do here.
  if (it == r.end() || !it->second.expired()) return;
  r.erase(it);
  struct stat st {};
  if (m_ino != 0 && ::stat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
    ::unlink(m_path.c_str());
}

}  // namespace Nerith::Common::PipeSocket

namespace Nerith::Common {
std::string pipeSocketPath(const std::string& pipeName) { return PipeSocket::pathOf(pipeName, nullptr); }

// Zero restores the default wait; a call to open already in progress keeps the value it read at
// its start.
void setPipeBusyWaitMsForTest(uint32_t ms) { PipeSocket::g_busyWaitMs.store(ms); }

// An empty function removes the hook.
void setPipeBusyHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(PipeSocket::g_busyHookMutex);
  PipeSocket::g_busyHook = std::move(hook);
}
}  // namespace Nerith::Common
