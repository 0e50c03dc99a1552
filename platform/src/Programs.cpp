/*
 * Turns a Windows program name into the path of an executable on this system, and a process's exit
 * status back into the code a Windows caller expects. Lookup goes from the root's bin folder to a
 * fixed table, and the first executable hit wins.
 */
#include "nrplatform/Programs.h"

#include "nrplatform/OwnedPath.h"
#include "nrplatform/Paths.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nr::platform {
namespace {

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string stemOf(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size must exceed four, so a name that is just ".exe" keeps its text; "7Z.EXE" becomes
  // "7z".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// Candidates for a stem: our stand-ins beside the executable first.
std::vector<std::string> candidates(const std::string& stem) {
  const std::string exeDir = executableDir();
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"7z", {"/usr/bin/7z", "/usr/bin/7zz", "/usr/bin/7za"}},
      {"7za", {"/usr/bin/7za", "/usr/bin/7z", "/usr/bin/7zz"}},
      {"7zz", {"/usr/bin/7zz", "/usr/bin/7z"}},
      {"shutdown", {"@/nr-shutdown"}},
      {"wusa", {"@/nr-wusa"}},
      {"wmic", {"@/nr-wmic"}},
      {"tasklist", {"@/nr-tasklist"}},
      {"taskkill", {"@/nr-taskkill"}},
      {"hpatchz", {"@/hpatchz"}},
      {"vc_redist.x64", {"@/vc_redist.x64"}},
      {"launcher", {"@/launcher"}},
      {"qlt", {"@/QLT"}},
      {"nrupdater", {"@/NRUpdater"}},
  };
  std::vector<std::string> out;
  for (const auto& [key, paths] : table) {
    if (key != stem) continue;
    // A leading '@' stands for the running executable's folder, while other entries are absolute
    // paths. Their order in the table is the order of preference.
    for (const auto& p : paths) out.push_back(p[0] == '@' ? exeDir + p.substr(1) : p);
  }
  return out;
}

}  // namespace

std::string resolveProgram(const std::string& name) {
  if (name.empty()) return std::string();
  if (name[0] == '/') return executable(name) ? name : std::string();
  // Only absolute paths and bare names are resolved; a relative path with either kind of slash
  // gives the empty string.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return std::string();
  const std::string stem = stemOf(name);
  const std::string r = root();
  // An administrator's run starts only a fake that no one but root wrote.
  if (!r.empty() && executable(r + "/bin/" + stem) && administratorMayUse(r + "/bin/" + stem))
    return r + "/bin/" + stem;
  for (const auto& c : candidates(stem))
    if (executable(c)) return c;
  return std::string();
}

int windowsExitCode(const std::string& name, int status) {
  const std::string stem = stemOf(name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1));
  if (stem == "wusa" || stem == "nr-wusa") {
    // An exit status keeps only the low eight bits: 3010 is 11 * 256 + 194, and 2359302 is
    // 0x240006, whose last byte is 6.
    if (status == 194) return 3010;
    if (status == 6) return 2359302;
  }
  return status;
}

}  // namespace nr::platform
