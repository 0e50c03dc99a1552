/*
 * Encodes code points as UTF-8, validates UTF-8 text, and shortens text by characters rather than
 * bytes, without splitting a multi-byte sequence.
 */
#include "nrplatform/Utf8.h"

namespace nr::platform {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // The lead byte holds the top four bits and two more bytes hold six each: U+20AC becomes E2 82
    // AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValidUtf8(const char* text, size_t length) {
  const auto* c = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    const unsigned lead = c[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    char32_t point, least;
    if ((lead & 0xE0) == 0xC0) {
      more = 1, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3, point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence needs more + 1 bytes, so a text that ends inside one is refused before its bytes
    // are read.
    if (length - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((c[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (c[i + k] & 0x3F);
    }
    // least rejects overlong forms: C0 80 decodes to 0, below 0x80. UTF-16 surrogates are not
    // characters and are refused too.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::string cutUtf8(const std::string& text, size_t maxChars) {
  size_t chars = 0, expected = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // A continuation byte that no lead byte announced counts as a character of its own.
    if ((b & 0xC0) == 0x80 && expected > 0) {
      --expected;
      continue;
    }
    // Cuts before character maxChars + 1: "aéb" with 2 stops at byte 3 and returns "aé".
    if (chars++ == maxChars) return text.substr(0, i);
    expected = b >= 0xF8 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  }
  return text;
}

}  // namespace nr::platform
