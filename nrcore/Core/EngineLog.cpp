/*
 * Filters, formats and delivers the engine's log lines. A call passes the threshold test, is
 * formatted into a string of the exact size and then goes either to the installed sink or to
 * standard output. Threshold and sink are atomics, so they can be changed while other threads log.
 */
#include "Core/EngineLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace mapstore {

namespace {

std::atomic<int> g_threshold{kLogInfo};
std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void setEngineLogThreshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }
int engineLogThreshold() { return g_threshold.load(std::memory_order_relaxed); }
// Release here pairs with acquire in engineLogSink(), so what was prepared before installing a
// sink is visible to the thread that calls it.
void setEngineLogSink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }
LogSink engineLogSink() { return g_sink.load(std::memory_order_acquire); }

const char* engineLogLetter(int level) {
  switch (level) {
    case kLogDebug: return "D";
    case kLogInfo: return "I";
    case kLogWarning: return "W";
    case kLogError: return "E";
    default: return "N";
  }
}

const char* engineLogFileName(const char* path) {
  if (!path) return "";
  if (const char* slash = std::strrchr(path, '/')) return slash + 1;
  if (const char* backslash = std::strrchr(path, '\\')) return backslash + 1;
  return path;
}

void engineLogV(int level, const char* file, const char* function, int line, const char* format,
                va_list args) {
  if (level < engineLogThreshold()) return;

  std::string message;
  if (format) {
    va_list measure;
    // Measuring uses up a va_list, so it works on a copy and leaves `args` for the real
    // formatting.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
      // One extra byte holds the terminator and is trimmed afterwards: "x=12" needs 5, then
      // shrinks to 4.
      message.resize(static_cast<size_t>(length) + 1);
      if (std::vsnprintf(&message[0], message.size(), format, args) < 0) {
        message.clear();
      } else {
        message.resize(static_cast<size_t>(length));
      }
    }
  }

  const char* name = engineLogFileName(file);
  const char* func = function ? function : "";
  if (LogSink sink = engineLogSink()) {
    // The message pointer is valid only during this call; a sink that keeps the text must copy it.
    sink(level, name, line, func, message.c_str());
    return;
  }
  std::printf("kv[%s] %s:%d %s: %s\n", engineLogLetter(level), name, line, func, message.c_str());
  std::fflush(stdout);
}

void engineLog(int level, const char* file, const char* function, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  engineLogV(level, file, function, line, format, args);
  va_end(args);
}

}  // namespace mapstore
