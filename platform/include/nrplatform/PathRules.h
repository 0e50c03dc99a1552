#pragma once
// The rules for names taken from outside (a package list, a manifest, an
// archive, a host's request), read as Windows reads them, on every
// platform. Header only, so that every library of the tree (also the chunk
// engine) uses the same text.
//
// A part of a name is refused (partFault) when Windows would not open it
// as the plain file it names:
// - "" , "." and "..";
// - a device: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 (also COM¹ ² ³ and
//   LPT¹ ² ³), CONIN$, CONOUT$; in any case, also with an extension or
//   blanks after it ("nul.txt", "Com1 .log", "aux.tar.gz");
// - ":" anywhere (a stream: "a.exe:hidden", "x::$DATA");
// - a trailing "." or blank ("readme.txt.", "data ");
// - a control character (below 0x20) or one of < > " | ? * \ /;
// - a short name: up to eight characters ending in "~" and a number, with
//   an extension of up to three ("PROGRA~1", "textur~1.pak"), which may
//   stand for another part's long name;
// - more than 255 UTF-16 units (a character outside the BMP counts two);
// - text that is not UTF-8.
//
// "\" is a separator on every platform: relativeName() turns it into "/"
// before the rule, so a text from outside may use either. A part never
// holds one: a name in the rooted layer's form ("/" only, layerNameFault)
// with a "\" is refused. Names are judged after their "." parts are gone,
// never before ("./C:/x" is the drive "C:").
//
// Identity (nameKey): two names Windows opens as one file have one key:
// every part with its trailing dots and blanks dropped and each UTF-16
// unit upper-cased by the table NTFS compares names by (NtfsUpcase.h; a
// character outside the BMP is its own), "\" read as "/", "." and empty
// parts dropped. NameKeys finds two names of one list that are one file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nrplatform/NtfsUpcase.h"

namespace nr::platform {

// Why a name is refused.
enum class NameFault : std::uint8_t {
  None,
  Empty,       // nothing, or only "." parts
  Absolute,    // "/" or "\" first, or a drive ("C:", "C:x")
  Dot,         // a "." part in the layer's form
  Parent,      // a ".." part
  Device,      // CON, nul.txt, COM1, LPT¹, ...
  Stream,      // ":" in a part
  Trailing,    // a part ending in "." or a blank
  Character,   // a control character, < > " | ? * \ or an empty part
  ShortName,   // NAME~N
  Encoding,    // not UTF-8
  TooLong,     // a part of more than 255 UTF-16 units
};

// The most UTF-16 units a part of a name may have.
constexpr std::size_t kMaxPartUnits = 255;

inline const char* nameFaultText(NameFault fault) {
  switch (fault) {
    case NameFault::None: return "a plain name";
    case NameFault::Empty: return "an empty name";
    case NameFault::Absolute: return "an absolute name or a drive";
    case NameFault::Dot: return "a \".\" part";
    case NameFault::Parent: return "a \"..\" part";
    case NameFault::Device: return "a Windows device name";
    case NameFault::Stream: return "a \":\" (a stream or a drive)";
    case NameFault::Trailing: return "a part ending in a dot or a blank";
    case NameFault::Character: return "a control character, a separator or one of < > \" | ? *";
    case NameFault::ShortName: return "a short name (NAME~N)";
    case NameFault::Encoding: return "text that is not UTF-8";
    case NameFault::TooLong: return "a part longer than 255 UTF-16 units";
  }
  return "a name refused";
}

namespace detail {

inline bool asciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The next code point of UTF-8 `s` at `i` (advanced), or -1 for a byte
// that does not begin a well-formed sequence (overlong forms, surrogates
// and values above U+10FFFF included).
inline long nextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return ++i, long(b0);
  std::size_t extra = 0;
  long cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) extra = 1, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) extra = 2, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) extra = 3, cp = b0 & 0x07, min = 0x10000;
  else return -1;
  if (i + extra >= s.size()) return -1;
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += extra + 1;
  return cp;
}

// The UTF-8 bytes of a code point in `out`; their number.
inline int encodeUtf8(std::uint32_t cp, char out[4]) {
  if (cp < 0x80) return out[0] = char(cp), 1;
  const int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  out[0] = char((n == 2 ? 0xC0 : n == 3 ? 0xE0 : 0xF0) | (cp >> (6 * (n - 1))));
  for (int k = 1; k < n; ++k) out[k] = char(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3F));
  return n;
}

inline void appendUtf8(std::string& out, std::uint32_t cp) {
  char bytes[4];
  out.append(bytes, std::size_t(encodeUtf8(cp, bytes)));
}

// A device name: the part before its first "." with trailing blanks gone.
inline bool deviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (asciiEqualNoCase(base, device)) return true;
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!asciiEqualNoCase(stem, "COM") && !asciiEqualNoCase(stem, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // ¹ ² ³ in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The 8.3 form of a generated short name: a base of up to eight bytes
// ending in "~" and a number, an extension of up to three.
inline bool shortName(std::string_view part) {
  const std::size_t dot = part.find('.');
  const std::string_view base = part.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view ext = part.substr(dot + 1);
    if (ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
  }
  if (base.size() < 2 || base.size() > 8) return false;
  const std::size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 >= base.size() || base[tilde + 1] == '0') return false;
  for (std::size_t i = tilde + 1; i < base.size(); ++i)
    if (base[i] < '0' || base[i] > '9') return false;
  return true;
}

// The unit NTFS compares a BMP character by; a character outside the BMP
// is its own (its two surrogates are no case of anything).
inline std::uint32_t ntfsUpcase(std::uint32_t cp) {
  if (cp >= 0x10000) return cp;
  std::size_t lo = 0, hi = kNtfsUpcaseCount;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kNtfsUpcase[mid][0] < cp) lo = mid + 1;
    else hi = mid;
  }
  return (lo < kNtfsUpcaseCount && kNtfsUpcase[lo][0] == cp) ? kNtfsUpcase[lo][1] : cp;
}

// A code point of the identity: the NTFS upper case, with A-Z then written
// a-z (no other character has them as its upper case, so two characters
// still agree exactly when NTFS makes them one).
inline std::uint32_t foldCodePoint(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const std::uint32_t up = ntfsUpcase(cp);
  return (up >= 'A' && up <= 'Z') ? up + ('a' - 'A') : up;
}

}  // namespace detail

// The fault of one part (no "/" in it), None when Windows opens it as the
// plain file it names.
inline NameFault partFault(std::string_view part) {
  if (part.empty()) return NameFault::Empty;
  if (part == ".") return NameFault::Dot;
  if (part == "..") return NameFault::Parent;
  bool colon = false;
  std::size_t units = 0;
  for (std::size_t i = 0; i < part.size();) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    if (c >= 0x80) {
      const long cp = detail::nextCodePoint(part, i);
      if (cp < 0) return NameFault::Encoding;
      units += cp >= 0x10000 ? 2 : 1;
      continue;
    }
    ++i;
    ++units;
    if (c < 0x20) return NameFault::Character;
    switch (c) {
      case '<': case '>': case '"': case '|': case '?': case '*': case '\\': case '/':
        return NameFault::Character;
      case ':':
        colon = true;
        break;
      default:
        break;
    }
  }
  if (colon) return NameFault::Stream;
  if (part.back() == '.' || part.back() == ' ') return NameFault::Trailing;
  if (units > kMaxPartUnits) return NameFault::TooLong;
  if (detail::deviceName(part)) return NameFault::Device;
  if (detail::shortName(part)) return NameFault::ShortName;
  return NameFault::None;
}

inline bool plainPart(std::string_view part) { return partFault(part) == NameFault::None; }

// A character that changes how the text around it is shown without being
// seen itself: U+200B-U+200F (zero widths, marks of direction),
// U+202A-U+202E (embeddings and overrides), U+2060-U+2069 (joiners,
// isolates), U+FEFF. A name shown to the user (a shortcut) holds none.
inline bool formatCharacter(std::uint32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) ||
         cp == 0xFEFF;
}

// True when UTF-8 `text` holds a format character (formatCharacter).
inline bool holdsFormatCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    const long cp = detail::nextCodePoint(text, i);
    if (cp < 0) {
      i = at + 1;
      continue;
    }
    if (formatCharacter(std::uint32_t(cp))) return true;
  }
  return false;
}

// The fault of a name in the rooted layer's form: parts separated by "/",
// none of them empty or ".", nothing absolute.
inline NameFault layerNameFault(std::string_view name) {
  if (name.empty()) return NameFault::Empty;
  if (name.front() == '/') return NameFault::Absolute;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return NameFault::Character;
    if (const NameFault fault = partFault(part); fault != NameFault::None) return fault;
    if (end == std::string_view::npos) return NameFault::None;
    start = end + 1;
  }
}

// A relative name from outside in the layer's form: "\" read as "/",
// empty and "." parts dropped (a trailing separator too), then every part
// judged. "" (and the fault) when it names nothing plain below a folder.
inline std::string relativeName(std::string_view text, NameFault* fault = nullptr) {
  const auto refuse = [&](NameFault f) {
    if (fault) *fault = f;
    return std::string();
  };
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return refuse(NameFault::Absolute);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A drive comes first once "." parts are gone: "C:", "./C:/x", "c:x".
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
      return refuse(NameFault::Absolute);
    if (const NameFault f = partFault(part); f != NameFault::None) return refuse(f);
    if (!first) out += '/';
    out.append(part.data(), part.size());
    first = false;
  }
  if (out.empty()) return refuse(NameFault::Empty);
  if (fault) *fault = NameFault::None;
  return out;
}

// UTF-8 text as NTFS compares it: each character by its NTFS upper case
// (A-Z written a-z); bytes that are not UTF-8 kept.
inline std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : char(c);
      ++i;
      continue;
    }
    const std::size_t at = i;
    const long cp = detail::nextCodePoint(text, i);
    if (cp < 0) {
      out += text[at];
      i = at + 1;
      continue;
    }
    detail::appendUtf8(out, detail::foldCodePoint(std::uint32_t(cp)));
  }
  return out;
}

// The identity of a name or path: equal for two names Windows opens as
// one file. "\" is read as "/", empty and "." parts are dropped, every
// other part loses its trailing dots and blanks and is compared as NTFS
// compares it (foldCase); a leading separator stays (an absolute path
// keeps its root).
inline std::string nameKey(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) out += '/';
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      std::string_view trimmed = part;
      while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
      if (!trimmed.empty()) part = trimmed;
    }
    if (!first) out += '/';
    out += foldCase(part);
    first = false;
  }
  return out;
}

// True when `inner` is `outer` or below it, by identity.
inline bool sameOrBelow(std::string_view outer, std::string_view inner) {
  const std::string o = nameKey(outer), i = nameKey(inner);
  if (i.size() < o.size() || i.compare(0, o.size(), o) != 0) return false;
  return i.size() == o.size() || o.empty() || o.back() == '/' || i[o.size()] == '/';
}

// The names of one list by identity. A name that is one file (or in one
// folder) with an earlier name written another way is its twin: "readme.txt"
// and "README.TXT", "data/maps/a" and "data/Maps/b". The same text twice is
// no twin.
class NameKeys {
 public:
  // Adds a name in the layer's form and the folders it lies in. False, with
  // the earlier name in `twin`, when it or one of its folders has a twin.
  bool add(std::string_view name, std::string* twin = nullptr) {
    for (std::size_t end = name.find('/');; end = name.find('/', end + 1)) {
      const std::string_view prefix = name.substr(0, end);
      auto [it, made] = m_names.try_emplace(nameKey(prefix), prefix);
      if (!made && it->second != prefix) {
        if (twin) *twin = it->second;
        return false;
      }
      if (end == std::string_view::npos) return true;
    }
  }
  std::size_t size() const { return m_names.size(); }

 private:
  std::unordered_map<std::string, std::string> m_names;  // key -> first text
};

namespace detail {

// The identity's hash (FNV-1a, 64 bits) of every folder of `name` and of
// the name itself, in one pass: take(hash, length of the prefix).
template <typename Take>
void prefixKeyHashes(std::string_view name, Take take) {
  std::uint64_t h = 14695981039346656037ull;
  const auto add = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  char folded[4];
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c == '/') take(h, i);
      add((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    const std::size_t at = i;
    const long cp = nextCodePoint(name, i);
    if (cp < 0) {
      add(c);
      i = at + 1;
      continue;
    }
    const int n = encodeUtf8(foldCodePoint(std::uint32_t(cp)), folded);
    for (int k = 0; k < n; ++k) add(static_cast<unsigned char>(folded[k]));
  }
  take(h, name.size());
}

}  // namespace detail

// The same test as NameKeys for a whole list at once, holding 16 bytes a
// part (for lists of many names): the first pair of names in the layer's
// form that are one file, or lie in one folder, written two ways, as
// `earlier` and `later` (the name at the lower place in `names` first),
// their indexes in `names`. False when there is none. Names must not have
// trailing dots or blanks (the rule refuses them).
template <typename Names>
bool firstTwin(const Names& names, std::size_t* earlier = nullptr, std::size_t* later = nullptr) {
  struct Part {
    std::uint64_t hash;
    std::uint32_t name;
    std::uint32_t length;
  };
  std::vector<Part> parts;
  parts.reserve(names.size() * 2);
  for (std::size_t n = 0; n < names.size(); ++n)
    detail::prefixKeyHashes(std::string_view(names[n]), [&](std::uint64_t hash, std::size_t length) {
      parts.push_back({hash, std::uint32_t(n), std::uint32_t(length)});
    });
  const auto text = [&](const Part& p) { return std::string_view(names[p.name]).substr(0, p.length); };
  // By hash, then text, then place: one run for each text of a hash, its
  // first place first.
  std::sort(parts.begin(), parts.end(), [&](const Part& a, const Part& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const int order = text(a).compare(text(b));
    return order != 0 ? order < 0 : a.name < b.name;
  });
  bool found = false;
  std::size_t bestEarlier = 0, bestLater = 0;
  std::vector<std::size_t> firsts;  // the first part of each text of one hash
  for (std::size_t i = 0; i < parts.size();) {
    std::size_t j = i;
    firsts.clear();
    for (; j < parts.size() && parts[j].hash == parts[i].hash; ++j)
      if (j == i || text(parts[j]) != text(parts[j - 1])) firsts.push_back(j);
    // Two texts of one hash: one file when their keys agree (else a
    // collision of the hash).
    for (std::size_t a = 0; a < firsts.size(); ++a)
      for (std::size_t b = a + 1; b < firsts.size(); ++b) {
        const Part& x = parts[firsts[a]];
        const Part& y = parts[firsts[b]];
        if (nameKey(text(x)) != nameKey(text(y))) continue;
        const std::size_t lo = std::min(x.name, y.name), hi = std::max(x.name, y.name);
        if (!found || hi < bestLater) found = true, bestEarlier = lo, bestLater = hi;
      }
    i = j;
  }
  if (found) {
    if (earlier) *earlier = bestEarlier;
    if (later) *later = bestLater;
  }
  return found;
}

// True when `relative` is not empty, not absolute ("/" or "\" first, or a
// drive "X:"), holds no NUL and no ".." part between separators ("/" or
// "\"). Works on UTF-8 and UTF-16 text alike. Only that a path stays in
// its folder: relativeName() is the whole rule.
template <typename Char>
bool staysInside(const Char* text, std::size_t size) {
  if (size == 0 || text[0] == Char('/') || text[0] == Char('\\')) return false;
  if (size >= 2 && text[1] == Char(':')) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && text[i] == Char(0)) return false;
    if (i < size && text[i] != Char('/') && text[i] != Char('\\')) continue;
    if (i - start == 2 && text[start] == Char('.') && text[start + 1] == Char('.')) return false;
    start = i + 1;
  }
  return true;
}

inline bool staysInside(std::string_view relative) { return staysInside(relative.data(), relative.size()); }

}  // namespace nr::platform
