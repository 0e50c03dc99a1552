/*
 * Logs program calls below the root folder and reads them back, reads plain list files, and runs a
 * check against a throwaway root. recordCall appends one line of escaped, tab-separated arguments
 * to a .calls file; recordedCalls splits such lines into arguments again, so escape and
 * splitRecord must change together.
 */
#include "nrplatform/StandIns.h"

#include "nrplatform/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace nr::platform {
namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // Tabs separate arguments and line breaks end records, so both are escaped; the backslash is
      // doubled so that a backslash followed by a t in an argument is not read back as a tab.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> splitRecord(const std::string& line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      out.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      // Other escaped characters stand for themselves, which turns a doubled backslash back into
      // one.
      out.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out.back() += c;
    }
  }
  if (out.size() == 1 && out[0].empty()) out.clear();  // a call without arguments
  return out;
}

}  // namespace

bool recordCall(const std::string& program, const std::vector<std::string>& args) {
  const std::string dir = ensureRootDir("system");
  if (dir.empty()) return false;
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) line += (i ? "\t" : "") + escape(args[i]);
  line += "\n";
  int fd = ::open((dir + "/" + program + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  // One write on an append descriptor under the lock keeps a record whole when several processes
  // log at once; a short write counts as failure.
  bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  return ok;
}

std::vector<std::vector<std::string>> recordedCalls(const std::string& program) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(root() + "/system/" + program + ".calls");
  std::string line;
  while (std::getline(in, line)) out.push_back(splitRecord(line));
  return out;
}

std::vector<std::string> systemListFile(const std::string& name) {
  std::vector<std::string> out;
  std::ifstream in(root() + "/system/" + name);
  std::string line;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(" \t\r");
    // Blank lines and lines whose first visible character is # are skipped.
    if (b == std::string::npos || line[b] == '#') continue;
    const size_t e = line.find_last_not_of(" \t\r");
    out.push_back(line.substr(b, e - b + 1));
  }
  return out;
}

int runSelfCheck(const char* program, bool (*check)()) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string base = fs::temp_directory_path(ec).string();
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/" + program + "-check.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "%s: self-check: no temporary folder\n", program);
    return 1;
  }
  const char* old = std::getenv("NR_PLATFORM_ROOT");
  // Copied because the pointer from getenv may not survive the setenv below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("NR_PLATFORM_ROOT", tmpl.c_str(), 1);
  const bool ok = check();
  if (saved)
    ::setenv("NR_PLATFORM_ROOT", saved->c_str(), 1);
  else
    ::unsetenv("NR_PLATFORM_ROOT");
  fs::remove_all(tmpl, ec);
  std::fprintf(ok ? stdout : stderr, "%s: self-check %s\n", program, ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace nr::platform
