#pragma once
// The one rule for a relative path taken from outside (a package list, a
// manifest, a configuration): it stays inside the folder it is joined to.
// Header only, so that every library of the tree (also the chunk engine)
// uses the same text.
#include <cstddef>
#include <string_view>

namespace nr::platform {

// True when `relative` is not empty, not absolute ("/" or "\" first, or a
// drive "X:"), holds no NUL and no ".." part between separators ("/" or
// "\"). Works on UTF-8 and UTF-16 text alike.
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
