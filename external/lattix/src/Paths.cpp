/*
 * Checks, compares and rewrites names as text, with no state kept between calls. keyBelow turns
 * both paths into identities first, keyAtOrBelow expects identities, and relativeBelow compares
 * the bytes as given. A matching prefix alone is not enough for them: it has to end at a "/", so
 * "/g/game2" is not below "/g/game". isEngineName takes apart the names that staging builds from
 * engineNameBase, a serial and a suffix.
 */
#include "Paths.h"

#include "Digest.h"
#include "lattix/Engine.h"

#include "nrplatform/PathRules.h"
#include "nrplatform/RootedFolder.h"

#include <algorithm>
#include <cctype>

namespace lattix::detail {

bool safeSegment(const std::string& s) {
  // The dot is an allowed character below, so the names for the folder itself and its parent are
  // refused here.
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool safeRelPath(std::string_view p) { return nr::platform::layerNameFault(p) == nr::platform::NameFault::None; }

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool keyAtOrBelow(std::string_view key, std::string_view folder) {
  // An empty folder holds nothing, not everything. For "chunk", the key "chunk/a" passes by its
  // "/" at index 5, while "chunks" has an "s" there and fails.
  if (folder.empty() || key.size() < folder.size() || key.compare(0, folder.size(), folder) != 0) return false;
  return key.size() == folder.size() || key[folder.size()] == '/';
}

std::string keyBelow(std::string_view dir, std::string_view base) {
  const std::string d = nr::platform::nameKey(dir), b = nr::platform::nameKey(base);
  if (b.empty() || d.size() <= b.size() + 1 || d.compare(0, b.size(), b) != 0) return std::string();
  if (b.back() == '/') return d.substr(b.size());
  return d[b.size()] == '/' ? d.substr(b.size() + 1) : std::string();
}

std::string shownName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  static const char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t next = i;
    const bool plain = c >= 0x80 ? nr::platform::detail::nextCodePoint(name, next) >= 0 : (c >= 0x20 && c != 0x7F);
    if (!plain) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Only the one bad byte is passed over, so valid text right after it is still shown. A byte
      // 0x1B comes out as \x1B.
      ++i;
      continue;
    }
    if (c < 0x80) ++next;
    out.append(name.data() + i, next - i);
    i = next;
  }
  return out;
}

std::string_view parentView(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string parentOf(std::string_view rel) { return std::string(parentView(rel)); }

std::string relativeBelow(std::string dir, std::string base) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (dir.size() <= base.size() + 1 || dir.compare(0, base.size(), base) != 0 || dir[base.size()] != '/') return std::string();
  const std::string rel = dir.substr(base.size() + 1);
  // An empty result thus also means a remainder that the rooted layer does not take as a name.
  return nr::platform::RootedFolder::validName(rel) ? rel : std::string();
}

std::string engineNameBase(std::string_view path) { return md5Hex(path.data(), path.size()); }

bool isEngineName(std::string_view path, std::string_view name, std::string_view suffix) {
  const std::string base = engineNameBase(path);
  // The length test comes first: it keeps base and suffix from overlapping and the length of
  // serial below from wrapping. With 32 digits of MD5 and ".part", a name of 40 characters leaves
  // 3 for the serial, such as "-12".
  if (name.size() < base.size() + suffix.size() || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string_view serial = name.substr(base.size(), name.size() - base.size() - suffix.size());
  if (serial.empty()) return true;
  // "-<n>", n from 1 without leading zeros.
  if (serial.size() < 2 || serial[0] != '-' || serial[1] == '0') return false;
  return std::all_of(serial.begin() + 1, serial.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace lattix::detail
