#pragma once
// The library's own debug log: one line per LogMessage, appended to
// "logs/debug.log" beside the executable (or "debug.log" in the current
// folder when that cannot be opened). The file is the user's own (0600,
// its folder 0700); a message is escaped to one line and bounded to 4 KiB
// (nrplatform/OutsideText.h), whatever a server's reply put in it.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

namespace fplog {

enum Severity : int32_t { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

class LogMessage {
 public:
  LogMessage(int32_t severity, const char* file, int32_t line);
  virtual ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostringstream& stream() { return m_stream; }

 private:
  int32_t m_severity;
  std::ostringstream m_stream;
  std::size_t m_prefix = 0;  // bytes of the line before its message
  const char* m_file;
  int32_t m_line;
};

// Opens the log file on first use; true when a file is open afterwards.
bool InitLogFile();

// The path of the file the log writes to, once known ("" before).
std::string LogFilePath();

namespace detail {
// "INFO", "WARNING", "ERROR", "FATAL", "UNKNOWN" or "VERBOSE<n>".
std::string SeverityName(int32_t severity);
// Everything of a line before its message.
std::string LinePrefix(int32_t severity, const char* file, int32_t line, const std::tm& local, int millis,
                       uint64_t ticks);
// How many times the file was opened by this process.
int OpenCount();
}  // namespace detail

}  // namespace fplog

#define FPLOG(severity) ::fplog::LogMessage(::fplog::severity, __FILE__, __LINE__).stream()
