#pragma once
// Stand-in for FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
// FORMAT_MESSAGE_IGNORE_INSERTS): the English system text of the Windows
// error numbers that the stand-ins give, each ending in CR LF as Windows
// writes them. Inserts such as "%1" are kept as they are.
#include <cstdint>
#include <string>

namespace nr::platform {

// The text of a Windows error number; empty when the number is not known.
std::string systemErrorText(uint32_t code);

}  // namespace nr::platform
