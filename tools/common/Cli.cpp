/*
 * Gives the command-line tools their shared text output, argument parsing and self-check run. The
 * three reporting functions return the exit status, so a caller can print and return in one
 * statement. Help text goes to standard output, errors to standard error. parsePort builds on
 * parseNumber. runSelfCheck changes the environment of the whole process while the check runs and
 * puts it back before returning.
 */
#include "nrtool/Cli.h"

#include "nrplatform/StandIns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace nr::tool {

int usageError(const char* tool, const std::string& why, const std::string& usage) {
  if (!why.empty()) std::fprintf(stderr, "%s: %s\n", tool, why.c_str());
  std::fputs(usage.c_str(), stderr);
  if (!usage.empty() && usage.back() != '\n') std::fputc('\n', stderr);
  return kUsageError;
}

int help(const std::string& usage) {
  std::fputs(usage.c_str(), stdout);
  if (!usage.empty() && usage.back() != '\n') std::fputc('\n', stdout);
  return 0;
}

int fail(const char* tool, const std::string& what, int status) {
  std::fprintf(stderr, "%s: %s\n", tool, what.c_str());
  return status;
}

bool parseNumber(const std::string& text, long long min, long long max, long long& out) {
  // strtoll would skip leading blanks and take a "+", so the first character is tested before it
  // runs: " 80" and "+80" stop here.
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  // strtoll sets errno on overflow but never clears it; a value left from an earlier call would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end || v < min || v > max) return false;
  out = v;
  return true;
}

bool parsePort(const std::string& text, uint16_t& out) {
  long long v = 0;
  if (!parseNumber(text, 1, 65535, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

std::string unreadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
  // access also succeeds for a readable folder, so the folder test comes first.
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return std::string();
}

int runSelfCheck(const char* tool, bool (*check)()) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string base = fs::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  std::string dir = base + "/" + tool + "-home.XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::fprintf(stderr, "%s: self-check: no temporary folder\n", tool);
    return 1;
  }
  // A home and temporary folder of its own; the platform root comes below it.
  const std::pair<const char*, const char*> layout[] = {
      {"HOME", "home"},          {"XDG_CONFIG_HOME", "home/.config"},     {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_STATE_HOME", "home/.local/state"}, {"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", "tmp"}};
  // Values are copied, since setenv may overwrite the text getenv points to; nullopt marks a
  // variable that was unset and must be unset again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, rel] : layout) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    const std::string path = dir + "/" + rel;
    fs::create_directories(path, ec);
    ::setenv(name, path.c_str(), 1);
  }
  // The XDG rules want the runtime folder open to its owner alone.
  fs::permissions(dir + "/run", fs::perms::owner_all, fs::perm_options::replace, ec);
  const int status = nr::platform::runSelfCheck(tool, check);
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace nr::tool
