// nr-wusa: stand-in for "wusa", the Windows update installer. It installs
// nothing: it records its arguments and exits with the code configured for
// the package's KB id (platform/README.md, "Stand-in programs").
#include "nrplatform/Programs.h"
#include "nrplatform/StandIns.h"
#include "nrtool/Cli.h"
#include "nrplatform/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plays an installer run without installing: it records the arguments, finds the package and turns
// the Windows code configured for its KB id into an exit status. kbIdOf, configuredCode and
// statusFor form that chain, and wusa adds the checks on the package. selfCheck calls wusa
// directly and maps its results back to Windows codes.
const char* const kUsage =
    "usage: nr-wusa PACKAGE.msu [/quiet] [/norestart]... | --self-check | --help\n"
    "Stands in for \"wusa\": installs nothing, records its arguments and exits with the\n"
    "Windows code <root>/system/wusa-exitcodes gives the package's KB id (3010,\n"
    "installed with a restart due, when unlisted). An exit status holds 8 bits, so a\n"
    "code is passed as its low byte: 3010 as status 194, 2359302 (already installed)\n"
    "as 6, the other codes of 0 to 255 as themselves; any other code cannot be\n"
    "passed (status 1).\n"
    "Without a .msu package: status 87; a package that is no file: status 2.\n";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "KB" and its digits in the package's file name, upper case; empty without.
std::string kbIdOf(const std::string& package) {
  // Takes the text after the last slash or backslash. Without either, npos + 1 wraps to 0 and the
  // whole string is kept.
  const std::string name = lower(package.substr(package.find_last_of("/\\") + 1));
  // Goes on past a "kb" without digits, so "kbfix-KB123.msu" still gives "KB123".
  for (size_t p = name.find("kb"); p != std::string::npos; p = name.find("kb", p + 1)) {
    size_t e = p + 2;
    while (e < name.size() && std::isdigit(static_cast<unsigned char>(name[e]))) ++e;
    // In "windows6.1-kb2921916-x64.msu" p is 11 and e is 20, so seven digits from 13 on are taken.
    if (e > p + 2) return "KB" + name.substr(p + 2, e - p - 2);
  }
  return std::string();
}

// The Windows code for a KB id: <root>/system/wusa-exitcodes, "KB<n> <code>"
// a line; 3010 (installed, reboot required) when not listed.
long long configuredCode(const std::string& kb) {
  for (const auto& line : nr::platform::systemListFile("wusa-exitcodes")) {
    std::istringstream in(line);
    std::string id;
    long long code = 0;
    // The first matching line wins. A line without a readable number is skipped, and an empty id
    // matches nothing, so it ends at the default.
    if (in >> id >> code && !kb.empty() && lower(id) == lower(kb)) return code;
  }
  return 3010;
}

// The exit status carrying a Windows code (see nr::platform::windowsExitCode).
int statusFor(long long code) {
  if (code == 3010) return 194;
  if (code == 2359302) return 6;
  // 194 and 6 are refused as codes of their own, because as statuses they already mean 3010 and
  // 2359302 and would be read back wrongly.
  if (code >= 0 && code <= 255 && code != 194 && code != 6) return int(code);
  return -1;
}

int wusa(const std::vector<std::string>& args) {
  // Recorded before any check, so calls that fail are in the record too.
  nr::platform::recordCall("wusa", args);
  std::string package;
  // If several packages are given the last one counts. The length test passes over a bare ".msu".
  for (const auto& a : args)
    if (a.size() > 4 && lower(a.substr(a.size() - 4)) == ".msu") package = a;
  if (package.empty()) {
    std::fprintf(stderr, "nr-wusa: no .msu package given\n");
    return 87;
  }
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "nr-wusa: no such package: %s\n", package.c_str());
    return 2;
  }
  const long long code = configuredCode(kbIdOf(package));
  const int status = statusFor(code);
  // A configured code such as 1000 ends here, rather than being cut to a low byte that means
  // something else.
  if (status < 0) {
    std::fprintf(stderr, "nr-wusa: exit code %lld cannot be passed as an exit status\n", code);
    return 1;
  }
  return status;
}

bool selfCheck() {
  const std::string dir = nr::platform::ensureRootDir("system");
  const std::string msu = dir + "/Windows6.1-KB2921916-x64.msu";
  std::ofstream(msu) << "msu";
  // No code list exists yet, so this covers the default; the next step writes one and expects the
  // listed code.
  if (nr::platform::windowsExitCode("wusa", wusa({"/quiet", "/norestart", msu})) != 3010) return false;
  std::ofstream(dir + "/wusa-exitcodes") << "KB2921916 2359302\n";
  if (nr::platform::windowsExitCode("wusa", wusa({"/quiet", "/norestart", msu})) != 2359302) return false;
  if (wusa({"/quiet"}) != 87) return false;
  const auto calls = nr::platform::recordedCalls("wusa");
  // Three calls are expected because the one without a package was recorded as well.
  return calls.size() == 3 && calls[0] == std::vector<std::string>{"/quiet", "/norestart", msu};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--self-check") return nr::tool::runSelfCheck("nr-wusa", selfCheck);
  if (args.size() == 1 && args[0] == "--help") return nr::tool::help(kUsage);
  return wusa(args);
}
