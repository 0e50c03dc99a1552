#pragma once
// The process log. One Logger object is one line: the caller streams text
// into it and the line is written when the object is destroyed, behind the
// prefix "(file:line)[Qualified::function]". Log::InitializeLogger opens the
// process log (an asynchronous, size-rotated file); before it and after
// Log::ExitLogger lines are dropped. Logging never throws.
//
//   NR_LOG(INFO) << "Loaded " << count << " items";
//   NR_LOG_ERROR << "Failed to open " << path;
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "Common/CommonExport.h"

namespace Nerith::Common {

enum class LogLevel : int { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };

namespace LogDetail {
struct LineBuffer;
}

// The bytes of one line, UTF-8. Every standard inserter applies; wide text
// is converted to UTF-8. Movable (a move swaps the text), not copyable.
// The text goes into a buffer taken from a per-thread pool and given back
// when the stream ends; converts to std::ostream& for code that writes to
// an ostream.
class NR_COMMON_EXPORT LogStream {
 public:
  LogStream();
  LogStream(LogStream&& other) noexcept;
  LogStream& operator=(LogStream&& other) noexcept;
  virtual ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Null pointers append nothing.
  LogStream& operator<<(const char* text);
  LogStream& operator<<(char* text);
  LogStream& operator<<(const std::string& text);
  LogStream& operator<<(std::string_view text);
  LogStream& operator<<(char c);
  // wchar_t text holds code points (UTF-32 here); char16_t text is UTF-16.
  LogStream& operator<<(const wchar_t* text);
  LogStream& operator<<(wchar_t* text);
  LogStream& operator<<(const std::wstring& text);
  LogStream& operator<<(wchar_t c);
  LogStream& operator<<(const char16_t* text);
  LogStream& operator<<(char16_t* text);
  LogStream& operator<<(const std::u16string& text);
  LogStream& operator<<(char16_t c);
  // The path's native narrow form.
  LogStream& operator<<(const std::filesystem::path& path);
  // "true" or "false".
  LogStream& operator<<(bool value);
  // The level's tag ("|INFO |" ...); a value outside the enumeration appends nothing.
  LogStream& operator<<(LogLevel level);
  LogStream& operator<<(std::ostream& (*manip)(std::ostream&));
  LogStream& operator<<(std::ios_base& (*manip)(std::ios_base&));
  LogStream& operator<<(std::basic_ios<char>& (*manip)(std::basic_ios<char>&));
  // Everything else goes through the standard inserters.
  template <typename T>
  LogStream& operator<<(const T& value) {
    ostream() << value;
    return *this;
  }

  // The standard stream writing into this line.
  std::ostream& ostream();
  operator std::ostream&() { return ostream(); }

  // Appends exactly n bytes.
  void append(const char* data, std::size_t n);
  // Number of bytes inserted so far.
  std::size_t length() const;
  // Discards the text collected so far.
  void reset();
  std::string toString() const;
  std::string str() const { return toString(); }

 protected:
  const char* data() const;

 private:
  LogDetail::LineBuffer* m_buffer;
};

// One log line. file is normally __FILE__ (only its last component is
// written), function the qualified function name; both are kept by pointer
// and must outlive the line.
class NR_COMMON_EXPORT Logger : public LogStream {
 public:
  Logger();
  explicit Logger(LogLevel level);
  Logger(const char* file, int line, const char* function, LogLevel level);
  // Writes the line unless its level is below the minimum. Never throws.
  ~Logger() override;

  LogStream& Stream() { return *this; }

  // Lines below the minimum level are discarded before anything is built.
  // TRACE until InitializeLogger or setMinLevel changes it.
  static void setMinLevel(LogLevel level);
  static LogLevel minLevel() { return static_cast<LogLevel>(m_minLevel.load(std::memory_order_relaxed)); }
  static bool isEnabled(LogLevel level) {
    return static_cast<int>(level) >= m_minLevel.load(std::memory_order_relaxed);
  }

 private:
  LogLevel m_level;
  const char* m_file;
  const char* m_function;
  int m_line;
  static std::atomic<int> m_minLevel;
};

namespace Log {

// Opens the process log "<dir>/<executable name>.log" (rotated at 20 MiB,
// ten older files) on the first call and writes the start banners; every
// call then sets the minimum level. When the back end cannot be set up the
// reason goes to standard error and the program goes on without the file
// log; log statements stay harmless.
NR_COMMON_EXPORT void InitializeLogger(const std::filesystem::path& dir, LogLevel level);

// Writes the end banner after every queued line and closes the process log.
// Does nothing when the log is not open. Safe against lines logged at the
// same moment on other threads: each is either written or dropped.
NR_COMMON_EXPORT void ExitLogger();

// The qualified name ("Ns::Class::method") inside a compiler's pretty
// function signature; the whole text when it cannot be taken apart.
NR_COMMON_EXPORT std::string QualifiedFunctionName(const char* prettyFunction);

}  // namespace Log

namespace LogDetail {
// Lets the logging macros be a single expression.
struct Voidify {
  void operator&(std::ostream&) {}
  void operator&(LogStream&) {}
};
}  // namespace LogDetail

}  // namespace Nerith::Common

// The qualified name of the enclosing function, worked out once per call site.
// Never destroyed: objects destroyed at exit still log through it.
#define NR_LOG_FUNCTION                                                                     \
  ([](const char* pretty) -> const char* {                                                  \
    static const std::string* name =                                                       \
        new std::string(::Nerith::Common::Log::QualifiedFunctionName(pretty));             \
    return name->c_str();                                                                   \
  }(__PRETTY_FUNCTION__))

// A log line at a LogLevel value; nothing after it is evaluated when the
// level is below the minimum.
#define NR_LOG_AT(level)                                                                     \
  !::Nerith::Common::Logger::isEnabled(level)                                                \
      ? (void)0                                                                              \
      : ::Nerith::Common::LogDetail::Voidify() &                                             \
            ::Nerith::Common::Logger(__FILE__, __LINE__, NR_LOG_FUNCTION, level).Stream()

// NR_LOG(TRACE|DEBUG|INFO|WARN|ERROR|FATAL) << ...
#define NR_LOG(severity) NR_LOG_AT(::Nerith::Common::LogLevel::severity)
#define NR_LOG_TRACE NR_LOG(TRACE)
#define NR_LOG_DEBUG NR_LOG(DEBUG)
#define NR_LOG_INFO NR_LOG(INFO)
#define NR_LOG_WARN NR_LOG(WARN)
#define NR_LOG_ERROR NR_LOG(ERROR)
#define NR_LOG_FATAL NR_LOG(FATAL)
