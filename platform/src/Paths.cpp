#include "nrplatform/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string root() {
  std::string r = env("NR_PLATFORM_ROOT");
  if (!r.empty()) return r;
  std::string data = env("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return std::string();
    data = home + "/.local/share";
  }
  return data + "/nr-platform";
}

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ensureRootDir(const std::string& sub) {
  std::string r = root();
  if (r.empty()) return std::string();
  std::string dir = sub.empty() ? r : r + "/" + sub;
  return makeDirs(dir) ? dir : std::string();
}

std::string runtimeDir() {
  std::string base = env("XDG_RUNTIME_DIR");
  std::string dir = base.empty() ? "/tmp/nr-" + std::to_string(::getuid()) : base + "/nr-platform";
  if (!makeDirs(dir)) return std::string();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::string();
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::string();
  return dir;
}

std::string executableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace nr::platform
