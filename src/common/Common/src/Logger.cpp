#include "Common/Logger.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <thread>

#include "Common/FileSystem.h"
#include "Common/Version.h"
#include "nrplatform/Paths.h"

namespace fs = std::filesystem;

namespace Nerith::Common {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e %z][%P:%t][%l]:%v";
constexpr std::size_t kMaxFileSize = 20971520;
constexpr std::size_t kMaxFiles = 10;
constexpr std::size_t kQueueSize = 8192;

spdlog::level::level_enum toSpdlog(int level) {
  static const spdlog::level::level_enum kMap[] = {spdlog::level::trace, spdlog::level::debug,
                                                   spdlog::level::info,  spdlog::level::warn,
                                                   spdlog::level::err,   spdlog::level::critical};
  return kMap[level];
}

std::unique_ptr<spdlog::formatter> makeFormatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local, "\r\n");
}

// The log names the device, the account and the install folders: its
// folder is the user's own (0700, with the folders made for it), and so is
// every file of it (0600, a rotated one too; one of an older run loses its
// wider mode when it is opened again).
void makePrivateFolder(const fs::path& dir) {
  nr::platform::makeDirs(dir.string(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

spdlog::file_event_handlers privateFiles() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    // One write per line: the instances of a program share its log file,
    // and a line that the stream's buffer cut in two could take another
    // process's line between its halves. The file is opened for appending,
    // so each write lands whole at the end.
    std::setvbuf(file, nullptr, _IONBF, 0);
    struct stat st {};
    const int fd = ::fileno(file);
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  };
  return handlers;
}

// The process log. Lines are handed to `target` only while `ready` is set;
// a writer announces itself in `inflight` before it looks at `ready`, so
// that ExitLogger, after clearing `ready`, can wait until no writer still
// holds the logger it is about to drop.
class LogHolder {
 public:
  // Never destroyed: lines logged from other static destructors stay harmless.
  static LogHolder& instance() {
    static LogHolder* holder = new LogHolder();
    return *holder;
  }

  void write(int level, spdlog::string_view_t text) {
    if (level < 0 || level > 5) return;
    if (!m_ready.load(std::memory_order_acquire)) return;
    m_inflight.fetch_add(1);
    if (m_ready.load()) {
      if (spdlog::logger* target = m_target.get()) target->log(toSpdlog(level), text);
    }
    m_inflight.fetch_sub(1);
  }

  void initialize(const fs::path& dir, LogLevel level) {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    if (m_ready.load()) return;
    std::shared_ptr<spdlog::logger> main;
    fs::path file;
    try {
      file = dir / fs::path(FileSystem::GetAppFileName()).replace_extension(".log");
      makePrivateFolder(dir);
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kMaxFileSize, kMaxFiles, false,
                                                                          privateFiles());
      spdlog::init_thread_pool(kQueueSize, 1, [] {}, [] {});
      main = std::make_shared<spdlog::async_logger>("Main", std::move(sink), spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
      spdlog::set_default_logger(main);
      main->set_level(toSpdlog(static_cast<int>(level)));
      main->flush_on(toSpdlog(static_cast<int>(level)));
      main->set_formatter(makeFormatter());
    } catch (const std::exception& e) {
      fail(file, e.what());
      return;
    } catch (...) {
      fail(file, "unknown error");
      return;
    }
    m_target = main;
    m_ready.store(true);
    for (int i = 0; i < 6; ++i) main->info("");
    main->info("********************* Application Started *********************");
    std::string system = GetSystemVersion().str();
    std::string app = GetAppVersion().str();
    main->info("[Microsoft Windows Version: {}] [App Version: {}]", system, app);
  }

  void exit() {
    std::lock_guard<std::mutex> lock(m_setupMutex);
    if (!m_ready.load()) return;
    m_ready.store(false);
    while (m_inflight.load() != 0) std::this_thread::yield();
    try {
      if (m_target) m_target->info("********************* Log End *********************");
      spdlog::flush_on(spdlog::level::trace);
      spdlog::drop_all();
      spdlog::shutdown();  // the worker writes every queued line, then stops
    } catch (...) {
    }
    m_target.reset();
    m_fallback.reset();
  }

 private:
  // spdlog's own console logger takes the lines when a set-up fails.
  LogHolder() {
    try {
      m_fallback = spdlog::default_logger();
      if (!m_fallback) return;
      m_fallback->set_level(spdlog::level::info);
      m_fallback->flush_on(spdlog::level::info);
      m_fallback->set_formatter(makeFormatter());
    } catch (...) {
      m_fallback.reset();
    }
  }

  // The program goes on without the file log: the reason once on standard
  // error, the lines to the logger of the process start, if there is one.
  void fail(const fs::path& file, const char* reason) {
    std::fprintf(stderr, "Cannot open the log file %s: %s\n", file.string().c_str(), reason);
    std::fflush(stderr);
    attachFileBeside();
    m_target = m_fallback;
    m_ready.store(true);
  }

  // Once a set-up has failed the fallback also writes to "<executable>.log"
  // beside the executable; a start whose set-up went through leaves no such
  // file behind.
  void attachFileBeside() {
    if (!m_fallback || m_besideAttached) return;
    m_besideAttached = true;
    try {
      fs::path beside = FileSystem::GetAppFullPath();
      beside.replace_extension(".log");
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(beside.string(), false, privateFiles());
      sink->set_formatter(makeFormatter());
      m_fallback->sinks().push_back(std::move(sink));
    } catch (...) {
      // A folder we may not write: go on with the console only.
    }
  }

  std::atomic<bool> m_ready{false};
  std::atomic<int> m_inflight{0};
  std::shared_ptr<spdlog::logger> m_target;    // changed only while no writer can see it
  std::shared_ptr<spdlog::logger> m_fallback;
  bool m_besideAttached = false;  // under m_setupMutex
  std::mutex m_setupMutex;
};

const char* lastComponent(const char* path) {
  const char* s = path;
  for (const char* p = s; *p; ++p)
    if (*p == '/' || *p == '\\') s = p + 1;
  return s;
}

}  // namespace

std::atomic<int> Logger::m_minLevel{static_cast<int>(LogLevel::TRACE)};

Logger::Logger() : Logger(LogLevel::TRACE) {}

Logger::Logger(LogLevel level) : m_level(level), m_file(""), m_function(""), m_line(0) {}

Logger::Logger(const char* file, int line, const char* function, LogLevel level)
    : m_level(level), m_file(file ? file : ""), m_function(function ? function : ""), m_line(line) {}

Logger::~Logger() {
  if (static_cast<int>(m_level) < m_minLevel.load(std::memory_order_relaxed)) return;
  try {
    if (!*m_file && !*m_function) {
      LogHolder::instance().write(static_cast<int>(m_level), spdlog::string_view_t(data(), length()));
      return;
    }
    fmt::memory_buffer line;
    if (*m_file) {
      line.push_back('(');
      const char* name = lastComponent(m_file);
      line.append(name, name + std::strlen(name));
      line.push_back(':');
      fmt::format_int number(m_line);
      line.append(number.data(), number.data() + number.size());
      line.push_back(')');
    }
    if (*m_function) {
      line.push_back('[');
      line.append(m_function, m_function + std::strlen(m_function));
      line.push_back(']');
    }
    line.append(data(), data() + length());
    LogHolder::instance().write(static_cast<int>(m_level), spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // A log line never ends the process.
  }
}

void Logger::setMinLevel(LogLevel level) { m_minLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

namespace Log {

void InitializeLogger(const fs::path& dir, LogLevel level) {
  LogHolder::instance().initialize(dir, level);
  Logger::setMinLevel(level);
}

void ExitLogger() { LogHolder::instance().exit(); }

std::string QualifiedFunctionName(const char* prettyFunction) {
  if (!prettyFunction) return std::string();
  std::string s = prettyFunction;
  // Template arguments of the signature: "... [with T = int]" (gcc),
  // "... [T = int]" (clang).
  if (!s.empty() && s.back() == ']') {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ']') ++depth;
      else if (s[i] == '[' && --depth == 0) {
        if (i > 0 && s[i - 1] == ' ' && s.find(" = ", i) != std::string::npos) s.erase(i - 1);
        break;
      }
    }
  }
  // Qualifiers after the parameter list.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return std::string(prettyFunction);
  // A lambda names itself after its enclosing function: "ns::f()::<lambda(int)>".
  if (s.find_first_not_of(' ', close + 1) != std::string::npos && s.back() == '>') return s;
  // The parameter list: from its closing parenthesis back to the matching one.
  int depth = 0;
  size_t open = std::string::npos;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    else if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos || open == 0) return std::string(prettyFunction);
  size_t end = open;
  // Operators carry symbols that would confuse the scan ("operator<", "operator()").
  size_t op = s.rfind("operator", end);
  size_t scanFrom = end;
  if (op != std::string::npos && (op == 0 || s[op - 1] == ':' || s[op - 1] == ' ')) {
    bool isOperatorName = true;
    for (size_t k = op + 8; k < end; ++k) {
      char c = s[k];
      if (c == '(' || c == ')') {
        // Only "operator()" itself may hold parentheses.
        if (!(s.compare(op + 8, 2, "()") == 0 && (k == op + 8 || k == op + 9))) isOperatorName = false;
      }
    }
    if (isOperatorName) scanFrom = op;
  }
  depth = 0;
  size_t start = 0;
  for (size_t i = scanFrom; i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')' || c == ']') ++depth;
    else if ((c == '<' || c == '(' || c == '[') && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return s.substr(start, end - start);
}

}  // namespace Log

}  // namespace Nerith::Common
