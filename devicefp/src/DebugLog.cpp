/*
 * Collects one log line in a string stream and appends it to a file when the LogMessage is
 * destroyed. The constructor writes the prefix and notes its length; the destructor escapes only
 * what follows it, opens the file if none is open yet and hands the whole line to a single write.
 * Writers share the descriptor through an atomic, while one mutex guards the path and the opening.
 */
#include "DebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "nrplatform/OutsideText.h"
#include "nrplatform/Paths.h"

namespace fplog {
namespace {

// Stays -1 until an open succeeds. Once set it is neither replaced nor closed here, so writers
// read it without taking the lock.
std::atomic<int> g_fd{-1};
std::mutex g_openLock;  // first-use path search and open
std::string g_path;
std::atomic<int> g_openCount{0};

// The log holds the device's identity: the user's own file (0600), never
// one a link leads to; a file of an older run loses its wider mode.
int openAppend(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last path component, and O_APPEND places each write at the
  // current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  // Mode 0644 masked with 0700 becomes 0600; when that change fails, the file is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid == ::getuid() && (st.st_mode & 077) != 0 &&
                                                         ::fchmod(fd, st.st_mode & 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  g_openCount.fetch_add(1);
  return fd;
}

// The "logs" folder beside the executable, the user's own (0700).
void makeLogFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  struct stat st {};
  // errno is tested first, before lstat can overwrite it. lstat looks at the entry itself, so a
  // link named "logs" does not count as a folder.
  if (errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

std::string currentDirLogPath() {
  char buffer[4096];
  if (!::getcwd(buffer, sizeof buffer)) return {};
  std::string path(buffer);
  if (path.empty()) return {};
  if (path.back() != '/') path += '/';
  return path + "debug.log";
}

// Milliseconds including time spent suspended: 12 s and 345678901 ns give 12345.
uint64_t ticksSinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

}  // namespace

bool InitLogFile() {
  if (g_fd.load(std::memory_order_acquire) >= 0) return true;
  std::lock_guard<std::mutex> lock(g_openLock);
  // Another thread may have opened the file while this one waited for the lock; without this
  // second look it would be opened twice.
  if (g_fd.load(std::memory_order_relaxed) >= 0) return true;
  if (g_path.empty()) {
    const std::string dir = nr::platform::executableDir();
    if (!dir.empty()) {
      makeLogFolder(dir + "/logs");
      g_path = dir + "/logs/debug.log";
    }
  }
  int fd = g_path.empty() ? -1 : openAppend(g_path);
  if (fd < 0) {
    const std::string fallback = currentDirLogPath();
    if (!fallback.empty()) {
      g_path = fallback;
      fd = openAppend(g_path);
    }
  }
  if (fd < 0) return false;
  g_fd.store(fd, std::memory_order_release);
  return true;
}

std::string LogFilePath() {
  std::lock_guard<std::mutex> lock(g_openLock);
  return g_path;
}

namespace detail {

std::string SeverityName(int32_t severity) {
  switch (severity) {
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case FATAL: return "FATAL";
    default: break;
  }
  if (severity > FATAL) return "UNKNOWN";
  // Severity -2 gives "VERBOSE2". Widening to 64 bits first keeps the negation of the smallest
  // int32 from overflowing.
  return "VERBOSE" + std::to_string(-static_cast<int64_t>(severity));
}

std::string LinePrefix(int32_t severity, const char* file, int32_t line, const std::tm& local, int millis,
                       uint64_t ticks) {
  char when[32];
  // tm_mon counts from 0, hence the +1: 5 March, 14:07:09 and 45 ms gives "0305/140709.045".
  std::snprintf(when, sizeof when, "%02d%02d/%02d%02d%02d.%03d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, millis);
  std::string name = file ? file : "";
  const size_t cut = name.find_last_of("\\/");
  // The separator stays in the name: "src/A.cpp" becomes "/A.cpp".
  if (cut != std::string::npos) name = name.substr(cut);
  std::string out = "[CorvaloSDK:";
  out += when;
  out += ':';
  out += std::to_string(ticks);
  out += ':';
  out += SeverityName(severity);
  out += ':';
  out += name;
  out += '(';
  out += std::to_string(line);
  out += ")] ";
  return out;
}

int OpenCount() { return g_openCount.load(); }

}  // namespace detail

LogMessage::LogMessage(int32_t severity, const char* file, int32_t line)
    : m_severity(severity), m_file(file), m_line(line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  m_stream << detail::LinePrefix(m_severity, m_file, m_line, local, static_cast<int>(now.tv_nsec / 1000000),
                                 ticksSinceBoot());
  m_prefix = static_cast<std::size_t>(m_stream.tellp());
}

LogMessage::~LogMessage() {
  // An exception leaving a destructor would end the program, so a failure while building the text
  // only costs this line.
  try {
    m_stream.flush();
    const std::string whole = m_stream.str();
    // What a line holds may come from a server: one line, bounded.
    const std::size_t prefix = std::min(m_prefix, whole.size());
    const std::string text =
        whole.substr(0, prefix) + nr::platform::escapeOutside(std::string_view(whole).substr(prefix)) + '\n';
    if (!InitLogFile()) return;
    const ssize_t written = ::write(g_fd.load(std::memory_order_acquire), text.data(), text.size());
    (void)written;  // a failed or partial write loses the line
  } catch (...) {
  }
}

}  // namespace fplog
