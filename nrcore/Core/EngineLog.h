#pragma once
// The store engine's own small log, independent of the process log.
//
// Lines below the threshold are dropped. With a sink installed every line
// goes to it; without one it is printed to standard output as
// "kv[<letter>] <file>:<line> <function>: <message>".
#include <cstdarg>

namespace mapstore {

enum LogLevel : int {
  kLogDebug = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogNone = 4,
};

// (level, file name, line, function name, message).
using LogSink = void (*)(int level, const char* file, int line, const char* function,
                         const char* message);

// Process-wide settings; read without a lock by engineLog().
void setEngineLogThreshold(int level);
int engineLogThreshold();
void setEngineLogSink(LogSink sink);  // nullptr: standard output
LogSink engineLogSink();

// "D", "I", "W", "E"; "N" for 4 and any other value.
const char* engineLogLetter(int level);

// The part of a source path after its last '/', else after its last '\'.
const char* engineLogFileName(const char* path);

// Never fails: a formatting error logs an empty message.
void engineLog(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void engineLogV(int level, const char* file, const char* function, int line, const char* format,
                va_list args) __attribute__((format(printf, 5, 0)));

}  // namespace mapstore

// Logs with the caller's source position and function name.
#define KV_LOG(level, ...) ::mapstore::engineLog((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
// As KV_LOG with an explicit function name (for lambdas and helpers that
// report under their caller's name).
#define KV_LOG_AS(level, function, ...) \
  ::mapstore::engineLog((level), __FILE__, (function), __LINE__, __VA_ARGS__)
