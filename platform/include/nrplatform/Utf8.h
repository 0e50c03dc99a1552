#pragma once
// UTF-8 encoding shared by the stand-ins and the libraries beside them.
#include <cstddef>
#include <string>

namespace nr::platform {

// Appends one code point as UTF-8 (one to four bytes).
void appendUtf8(std::string& out, char32_t codePoint);

// Whether the bytes are well-formed UTF-8: no overlong form, surrogate or
// code point past U+10FFFF, and no sequence cut short.
bool isValidUtf8(const char* text, size_t length);

// The text cut to its first `maxChars` characters. A lead byte and the
// continuation bytes it announces make one character, any other byte one of
// its own, so a well-formed sequence is never split.
std::string cutUtf8(const std::string& text, size_t maxChars);

}  // namespace nr::platform
