/*
 * Converts between UTF-8 and UTF-16, repairs broken UTF-8, and formats, splits and generates short
 * texts. ToWideString and ToValidUtf8 share decodeUtf8, which moves their index forward by at
 * least one byte per call, so their loops end on bad input too. The conversions and the splitter
 * stop at the first zero byte or unit, while ToValidUtf8 works by length. The functions keep no
 * text between calls.
 */
#include "StringUtils.h"

#include "nrplatform/Utf8.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace corvalo_sdk {
namespace {

bool isUtf8CodePage(unsigned codePage) { return codePage == kCodePageUtf8 || codePage == 0; }

// One code point from UTF-8 at text[i], advancing i; an invalid or cut
// sequence yields U+FFFD and consumes only its leading byte (or the valid
// prefix), as the Windows converter does.
char32_t decodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  // These bounds apply to the second byte only; later bytes use 0x80 to 0xBF. A raised lo after E0
  // or F0 refuses overlong forms, and the lowered hi after F4 refuses values above U+10FFFF. The
  // leads C0, C1 and F5 to FF match no branch and are replaced singly.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (size_t k = 1; k < len; ++k, ++j) {
    if (j >= n) {
      i = j;
      return 0xFFFD;
    }
    const unsigned char b = s[j];
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // The offending byte is left for the next call, since it may start a character of its own: E2
    // 82 41 gives U+FFFD and then "A".
    if (b < min || b > max) {
      i = j;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

std::mutex g_splitLock;

}  // namespace

std::u16string ToWideString(const char* text, unsigned codePage) {
  if (!text || !*text || !isUtf8CodePage(codePage)) return {};
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  std::u16string out;
  // Enough for the whole result, as no sequence yields more UTF-16 units than it has bytes.
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const char32_t cp = decodeUtf8(s, n, i);
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00. ToMultiByteString reverses this sum.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::u16string ToWideString(const std::string& text, unsigned codePage) { return ToWideString(text.c_str(), codePage); }

std::string ToMultiByteString(const std::u16string& text, unsigned codePage) {
  if (!isUtf8CodePage(codePage)) return {};
  std::string out;
  const size_t n = text.size();
  for (size_t i = 0; i < n && text[i] != 0; ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    nr::platform::appendUtf8(out, cp);
  }
  return out;
}

std::string ToValidUtf8(const std::string& text) {
  if (nr::platform::isValidUtf8(text.data(), text.size())) return text;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n;) nr::platform::appendUtf8(out, decodeUtf8(s, n, i));
  return out;
}

std::string FormatString(const char* format, ...) {
  if (!format) return {};
  char small[129] = {};
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // Writes at most 128 characters and a zero, but returns the full length needed. This pass uses
  // up args, so a second pass has to read from the copy.
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed <= 0) {
    va_end(again);
    return {};
  }
  if (needed <= 128) {
    va_end(again);
    return std::string(small, std::strlen(small));
  }
  // One byte more than needed, for the terminating zero that vsnprintf writes; the resize below
  // takes it off again.
  std::string big(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), format, again);
  va_end(again);
  big.resize(std::strlen(big.c_str()));
  return big;
}

void SplitString(const std::string& text, const std::string& delimiters, std::vector<std::string>& pieces) {
  if (text.empty() || delimiters.empty()) return;
  pieces.clear();
  // The tokenizer stops at a zero byte, as it does for the zero-terminated
  // texts it walks.
  const std::string work(text.c_str());
  const std::string delims(delimiters.c_str());
  std::lock_guard<std::mutex> lock(g_splitLock);
  // Skipping whole runs of delimiters means no empty pieces: "a,,b;" split at ",;" gives "a" and
  // "b".
  size_t pos = work.find_first_not_of(delims);
  while (pos != std::string::npos) {
    const size_t end = work.find_first_of(delims, pos);
    pieces.push_back(work.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = work.find_first_not_of(delims, end);
  }
}

void SplitString(const char* text, const char* delimiters, std::vector<std::string>& pieces) {
  SplitString(std::string(text ? text : ""), std::string(delimiters ? delimiters : ""), pieces);
}

std::string RandomString(size_t length, int base) {
  if (length == 0 || (base != 10 && base != 16)) return {};
  std::random_device device;
  std::mt19937 generator(device());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t draw = generator();
    // 4294967290 is the largest multiple of 10 within 32 bits. The six draws from there up would
    // make the digits 0 to 5 slightly more likely, so they are drawn again. Base 16 divides the
    // range evenly and needs no such step.
    if (base == 10) {
      while (draw >= 4294967290u) draw = generator();
    }
    out += digits[draw % static_cast<uint32_t>(base)];
  }
  return out;
}

}  // namespace corvalo_sdk
