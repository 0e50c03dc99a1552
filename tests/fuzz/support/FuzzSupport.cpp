/*
 * Keeps the table of fuzz targets and gives them a private scratch folder and small file helpers.
 * Targets enter the table during static initialisation, and a program looks one up by name
 * afterwards. setUpProcess makes the folder, points the environment into it and limits file sizes,
 * so it has to run before code that reads those variables. The folder's path is fixed on first
 * use, and freshFolder and the cleanup at exit both build on it.
 */
#include "FuzzTarget.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace nr::fuzz {
namespace {

// A static inside a function is built on first use, so targets can register from other files'
// static initialisers, whose order is not fixed.
std::map<std::string, TargetFn>& registry() {
  static std::map<std::string, TargetFn> targets;
  return targets;
}

void removeScratch() {
  std::error_code ec;
  fs::remove_all(scratch(), ec);
}

}  // namespace

// The result lets a static bool's initialiser make the call. A name registered twice keeps the
// later function.
bool registerTarget(const char* name, TargetFn fn) {
  registry()[name] = fn;
  return true;
}

TargetFn findTarget(const std::string& name) {
  const auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : registry()) names.push_back(name);
  return names;
}

void checkFailed(const char* file, int line, const char* expr, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n  %s\n", file, line, expr, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& scratch() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place.
    std::string path = std::string(base && *base ? base : "/tmp") + "/nrfuzz-XXXXXX";
    if (!::mkdtemp(path.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return path;
  }();
  return dir;
}

void setUpProcess() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string& dir = scratch();
  // Registered after scratch() has built its string: exit undoes things in reverse order, so
  // removeScratch still finds the string alive.
  std::atexit(removeScratch);
  const std::pair<const char*, const char*> layout[] = {
      {"NR_PLATFORM_ROOT", "platform"}, {"HOME", "home"}, {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_STATE_HOME", "home/.local/state"}, {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "tmp"}};
  for (const auto& [var, rel] : layout) {
    const std::string path = dir + "/" + rel;
    std::error_code ec;
    fs::create_directories(path, ec);
    ::setenv(var, path.c_str(), 1);
  }
  ::chmod((dir + "/run").c_str(), 0700);
  ::unsetenv("NR_MESSAGEBOX_LOG");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A reader that grows a file past any size its input can ask for ends
  // here (SIGXFSZ, which libFuzzer reports as a crash), not with a full disk.
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit is lowered, and a limit already below the cap stays.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kLargestFileWritten) {
    limit.rlim_cur = kLargestFileWritten;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
}

std::string freshFolder(const std::string& name) {
  const std::string path = scratch() + "/in/" + name;
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path, ec);
  return path;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out.flush());
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat measures a symbolic link itself, not the file it points to.
long long fileSize(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The parts are views into `data`, valid only as long as it is. With count 3, a text of "a", a
// mark and "b" gives "a", "b" and an empty part.
std::vector<std::string_view> splitParts(const uint8_t* data, size_t size, size_t count) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const size_t mark = all.find(kPartMark);
    if (mark == std::string_view::npos) break;
    parts.push_back(all.substr(0, mark));
    all.remove_prefix(mark + kPartMark.size());
  }
  parts.push_back(all);
  parts.resize(count);
  return parts;
}

}  // namespace nr::fuzz
