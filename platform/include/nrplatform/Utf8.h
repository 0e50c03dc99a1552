#pragma once
// UTF-8 encoding shared by the stand-ins and the libraries beside them.
#include <string>

namespace nr::platform {

// Appends one code point as UTF-8 (one to four bytes).
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace nr::platform
