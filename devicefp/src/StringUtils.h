#pragma once
// Text helpers of the fingerprint library. Texts are UTF-8 byte strings;
// UTF-16 appears only where a Windows-shaped interface wants it.
#include <cstddef>
#include <string>
#include <vector>

namespace corvalo_sdk {

// The code page the library always passes.
constexpr unsigned kCodePageUtf8 = 65001;

// Converts a zero-terminated text in the code page (UTF-8: 65001, or 0, the
// system code page, which is UTF-8 here) to UTF-16. Invalid sequences become
// U+FFFD. Null, empty or another code page gives "".
std::u16string ToWideString(const char* text, unsigned codePage = kCodePageUtf8);
std::u16string ToWideString(const std::string& text, unsigned codePage = kCodePageUtf8);

// UTF-16 (up to its first zero unit) to the code page; lone surrogates
// become U+FFFD.
std::string ToMultiByteString(const std::u16string& text, unsigned codePage = kCodePageUtf8);

// The bytes as well-formed UTF-8: each invalid or cut sequence becomes
// U+FFFD as ToWideString replaces it; zero bytes are kept.
std::string ToValidUtf8(const std::string& text);

// printf-style formatting into a new text; "" for empty output or a
// formatting error.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the pieces with the maximal runs of text that hold no character
// of the delimiter set. An empty text or delimiter set leaves them as they are.
void SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& pieces);
void SplitString(const char* text, const char* delimiters, std::vector<std::string>& pieces);

// `length` random digits in base 10 or 16 (lower-case); another base gives "".
std::string RandomString(size_t length, int base);

}  // namespace corvalo_sdk
