#pragma once
// Texts that come from outside the process (a command line, a URL, a host's
// JSON, a server's reply), made fit for one log line:
//
//   NR_LOG_INFO << "Command line:" << Log::Outside(text);
//
// Line breaks, tabs and other control characters (C0, DEL, C1, U+2028,
// U+2029) and bytes that are not UTF-8 are escaped as \r, \n, \t, \xNN or
// \uNNNN (backslashes stay as they are); a logged form longer than the
// bound is cut there and followed by "...(cut, <n> bytes)", n being the
// length of the whole text.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "Common/CommonExport.h"

namespace Nerith::Common::Log {

// Bound of a text from outside in a log line, in bytes of its logged form.
inline constexpr std::size_t kOutsideTextLimit = 4096;

struct OutsideText {
  std::string_view text;
  std::size_t limit;
};

// The text is referred to, not copied: it must outlive the log statement.
inline OutsideText Outside(std::string_view text, std::size_t limit = kOutsideTextLimit) { return {text, limit}; }
// A null text is empty.
inline OutsideText Outside(const char* text, std::size_t limit = kOutsideTextLimit) {
  return {text ? std::string_view(text) : std::string_view(), limit};
}

// The logged form of a text from outside.
NR_COMMON_EXPORT std::string EscapeOutside(std::string_view text, std::size_t limit = kOutsideTextLimit);
// A text from outside for a field of a record that escapes it itself (a
// telemetry record's JSON): as it is up to the bound, never cut inside a
// UTF-8 sequence, then "...(cut, <n> bytes)".
NR_COMMON_EXPORT std::string CutOutside(std::string_view text, std::size_t limit = kOutsideTextLimit);
NR_COMMON_EXPORT std::ostream& operator<<(std::ostream& out, const OutsideText& text);

}  // namespace Nerith::Common::Log
