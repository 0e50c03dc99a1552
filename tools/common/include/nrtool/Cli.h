#pragma once
// Conventions every command-line tool keeps: --help prints the usage on
// standard output with status 0; a usage error prints the reason and the
// usage on standard error with status 64; --self-check runs the tool's main
// path against a temporary machine state and compares the result.
#include <cstdint>
#include <string>

namespace nr::tool {

// Exit status of a usage error.
constexpr int kUsageError = 64;

// "<tool>: <why>" (left out when `why` is empty), then `usage`, on standard
// error; returns kUsageError.
int usageError(const char* tool, const std::string& why, const std::string& usage);

// `usage` on standard output; returns 0.
int help(const std::string& usage);

// "<tool>: <what>" on standard error; returns `status`.
int fail(const char* tool, const std::string& what, int status = 1);

// A whole decimal number in [min, max]; signs other than a leading "-",
// blanks and other bases are refused.
bool parseNumber(const std::string& text, long long min, long long max, long long& out);

// A TCP port, 1..65535.
bool parsePort(const std::string& text, uint16_t& out);

// Why `path` cannot be read as a file: "no such file", "is a folder", the
// system's reason, or empty when it can be opened for reading.
std::string unreadableFile(const std::string& path);

// Runs `check` with NR_PLATFORM_ROOT, HOME, the XDG folders and TMPDIR in
// fresh temporary folders that are removed afterwards (the variables are
// restored), and prints "<tool>: self-check passed" or "... FAILED".
// Returns the exit status for main.
int runSelfCheck(const char* tool, bool (*check)());

}  // namespace nr::tool
