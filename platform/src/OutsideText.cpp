#include "nrplatform/OutsideText.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace nr::platform {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Length of the UTF-8 sequence at `i` and its code point; 0 when the byte
// does not start a well-formed sequence.
std::size_t utf8At(std::string_view s, std::size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  uint32_t min = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    *cp = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    *cp = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    *cp = b & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (c & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

// The logged form of the piece at `i`; `*used` receives its length in `s`.
std::string piece(std::string_view s, std::size_t i, std::size_t* used) {
  uint32_t cp = 0;
  const std::size_t n = utf8At(s, i, &cp);
  *used = n ? n : 1;
  if (n == 0) {
    const auto b = static_cast<unsigned char>(s[i]);
    return {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  }
  switch (cp) {
    case '\r': return "\\r";
    case '\n': return "\\n";
    case '\t': return "\\t";
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) return {'\\', 'x', kHex[cp >> 4], kHex[cp & 0xF]};
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
    return {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  return std::string(s.substr(i, n));
}

std::string cutMark(std::size_t size) { return "...(cut, " + std::to_string(size) + " bytes)"; }

}  // namespace

std::string escapeOutside(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t used = 0;
    const std::string next = piece(text, i, &used);
    if (out.size() + next.size() > limit) {
      out += cutMark(text.size());
      return out;
    }
    out += next;
    i += used;
  }
  return out;
}

std::string cutOutside(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back to the start of the sequence the bound falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && limit - end < 3) --end;
  uint32_t cp = 0;
  if (end < limit && utf8At(text, end, &cp) == 0) end = limit;  // no sequence there: cut the bytes
  return std::string(text.substr(0, end)) + cutMark(text.size());
}

}  // namespace nr::platform
