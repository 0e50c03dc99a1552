/*
 * Converts text between UTF-8, UTF-16 and wide strings, and compares strings without regard to
 * ASCII case. The conversions work one code point at a time, with one helper that writes UTF-8 and
 * one that reads it. Malformed input does not stop a conversion; the bad part comes out as U+FFFD.
 */
#include "Common/StringHelper.h"

namespace Nerith::Common::StringHelper {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Picks the shortest form by range. U+20AC takes three bytes: E0 | 2 = E2, 80 | 02 = 82 and 80 |
// 2C = AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || isSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes one code point at text[i] and advances i. A malformed sequence
// yields U+FFFD and skips its maximal invalid subpart (at least one byte).
char32_t decodeUtf8(const std::string& text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i++);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the replacement.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return kReplacement;
    unsigned char b = byte(i);
    // The offending byte is not consumed and is decoded afresh by the next call: E2 41 gives
    // U+FFFD and then "A".
    if (b < lo || b > hi) return kReplacement;
    // The narrowed range holds for the first continuation byte only.
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

}  // namespace

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600. A surrogate without its partner skips
      // this step and is replaced in appendUtf8.
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = decodeUtf8(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Each wchar_t counts as a whole code point; surrogates are not paired, so each one becomes
  // U+FFFD.
  for (wchar_t w : text) appendUtf8(out, static_cast<char32_t>(w));
  return out;
}

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out += static_cast<wchar_t>(decodeUtf8(text, i));
  return out;
}

bool StringCompareIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z only, so the locale has no influence and other bytes must match exactly.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace Nerith::Common::StringHelper
