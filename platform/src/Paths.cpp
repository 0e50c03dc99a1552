/*
 * Works out the folders the platform keeps its files in, from environment variables with
 * fallbacks, and creates them on demand. The machine state lives under one root folder, while the
 * per-user runtime folder is checked for owner and mode before it is handed out. Throughout, an
 * empty string means that there is no usable folder, so callers must test for it before appending
 * a name.
 */
#include "nrplatform/Paths.h"

#include "nrplatform/OwnedPath.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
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

// NR_PLATFORM_ROOT wins and is taken as it stands; otherwise XDG_DATA_HOME or HOME supplies the
// base, so HOME=/home/u gives /home/u/.local/share/nr-platform.
std::string root() {
  std::string r = env("NR_PLATFORM_ROOT");
  if (r.empty()) {
    std::string data = env("XDG_DATA_HOME");
    if (data.empty()) {
      std::string home = env("HOME");
      if (home.empty()) return std::string();
      data = home + "/.local/share";
    }
    r = data + "/nr-platform";
  }
  // An administrator's run keeps its machine state where no one but root
  // writes, or has none.
  if (!administratorMayUse(r)) return std::string();
  return r;
}

// Creates one level per turn: "/a/b" makes "/a", then "/a/b". EEXIST is no failure, but it is also
// what a plain file gives, so the stat at the end decides.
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

namespace {

// The user's home: $HOME when absolute, else the account's.
std::string homeDir() {
  std::string home = env("HOME");
  if (!home.empty() && home[0] == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return std::string();
}

// The folder and, when it cannot serve, why.
std::string runtimeDirOrProblem(std::string* why) {
  std::string base = env("XDG_RUNTIME_DIR");
  std::string dir;
  if (!base.empty() && base[0] == '/') {
    dir = base + "/nr-platform";
  } else {
    // No session folder: one below the user's own home, where no other
    // user can make it first (never the shared /tmp).
    const std::string home = homeDir();
    if (home.empty()) {
      *why = "no XDG_RUNTIME_DIR and no home folder";
      return std::string();
    }
    dir = home + "/.cache/nr-platform/run";
  }
  if (!makeDirs(dir)) {
    *why = dir + ": " + std::strerror(errno ? errno : ENOENT);
    return std::string();
  }
  struct stat st {};
  // makeDirs accepts a link to a folder because stat follows it; lstat here refuses one as the
  // last component.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = dir + ": not a folder";
    return std::string();
  }
  if (st.st_uid != ::getuid()) {
    *why = dir + ": owned by user " + std::to_string(st.st_uid) + ", not by this user (" + std::to_string(::getuid()) + ")";
    return std::string();
  }
  // 0755 & 077 leaves 055, so the mode is tightened; a folder already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    *why = dir + ": its mode cannot be made 0700: " + std::strerror(errno);
    return std::string();
  }
  return dir;
}

}  // namespace

std::string runtimeDir() {
  std::string why;
  return runtimeDirOrProblem(&why);
}

// Runs the same steps as runtimeDir, including making the folder, and returns the reason only when
// they fail.
std::string runtimeDirProblem() {
  std::string why;
  return runtimeDirOrProblem(&why).empty() ? why : std::string();
}

std::string executableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink writes no terminating NUL, so the length it returned bounds the string.
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace nr::platform
