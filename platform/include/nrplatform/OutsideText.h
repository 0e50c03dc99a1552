#pragma once
// Texts from outside the process (a server's reply, a host's argument, a
// record of ours read back) made fit for a log line or a telemetry field,
// shared by NRCommon's log (Common/LogText.h) and the libraries that log
// without it (the device library's debug log).
//
// escapeOutside: line breaks, tabs and other control characters (C0, DEL,
// C1, U+2028, U+2029) and bytes that are not UTF-8 become \r, \n, \t, \xNN
// or \uNNNN (backslashes stay as they are); a form longer than the bound is
// cut there and followed by "...(cut, <n> bytes)", n being the length of
// the whole text.
// cutOutside: the text as it is up to the bound (never inside a UTF-8
// sequence), followed by the same mark when it was longer.
#include <cstddef>
#include <string>
#include <string_view>

namespace nr::platform {

// Bound of a text from outside, in bytes of its logged form.
inline constexpr std::size_t kOutsideTextLimit = 4096;

std::string escapeOutside(std::string_view text, std::size_t limit = kOutsideTextLimit);
std::string cutOutside(std::string_view text, std::size_t limit = kOutsideTextLimit);

}  // namespace nr::platform
