#include "nrplatform/Drives.h"

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace nr::platform {

std::string nearestExisting(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  std::error_code ec;
  fs::path p = fs::path(path).lexically_normal();
  while (!p.empty()) {
    if (fs::exists(p, ec)) {
      const fs::path canonical = fs::canonical(p, ec);
      return (ec ? p : canonical).string();
    }
    if (p == p.root_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return "/";
}

std::string driveOf(const std::string& path, dev_t* device) {
  if (device) *device = 0;
  const std::string start = nearestExisting(path);
  if (start.empty()) return start;
  struct stat st {};
  fs::path current = start;
  if (::stat(current.c_str(), &st) != 0) return current.string();
  if (!S_ISDIR(st.st_mode)) current = current.parent_path();
  if (device) *device = st.st_dev;
  while (current != current.root_path()) {
    struct stat up {};
    const fs::path parent = current.parent_path();
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    current = parent;
  }
  return current.string();
}

}  // namespace nr::platform
