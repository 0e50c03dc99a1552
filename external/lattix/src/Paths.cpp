#include "Paths.h"

#include "nrplatform/PathRules.h"
#include "nrplatform/RootedFolder.h"

#include <algorithm>
#include <cctype>

namespace lattix::detail {

bool safeSegment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool safeRelPath(const std::string& p) {
  if (!nr::platform::staysInside(p) || p.find('\\') != std::string::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string::npos) e = p.size();
    const std::string part = p.substr(i, e - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = e + 1;
  }
  return true;
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() < folder.size()) return false;
  if (lowerAscii(path.substr(0, folder.size())) != lowerAscii(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string parentOf(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string relativeBelow(std::string dir, std::string base) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (dir.size() <= base.size() + 1 || dir.compare(0, base.size(), base) != 0 || dir[base.size()] != '/') return std::string();
  const std::string rel = dir.substr(base.size() + 1);
  return nr::platform::RootedFolder::validName(rel) ? rel : std::string();
}

}  // namespace lattix::detail
