// nr-nvdrs: prints the display driver's stored profiles (see platform/README.md).
#include "nrplatform/DriverSettings.h"
#include "nrplatform/Paths.h"
#include "nrplatform/StandIns.h"
#include "nrtool/Cli.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace nv = nr::platform;

namespace {

// Reads the stored driver profiles into a vector and prints them as text, or checks that path on a
// state it builds itself. Both commands go through dumpText(), so the self-check compares the same
// text a user sees, and a change of layout there needs the same change in selfCheck(). Messages
// about failures go to stderr, which keeps stdout to the dump alone.
const char* const kUsage =
    "usage: nr-nvdrs dump | --self-check | --help\n"
    "  dump            the saved profiles with their applications and settings\n"
    "  --self-check    save a profile in a temporary machine state and dump it\n"
    "Exit status: 0 done, 1 the database cannot be read, 64 bad usage.\n";

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Puts a blank line between profiles but none before the first or after the last; an empty list
// gives an empty string.
std::string dumpText(const std::vector<nv::drs::Profile>& profiles) {
  std::ostringstream out;
  bool first = true;
  for (const auto& p : profiles) {
    if (!first) out << "\n";
    first = false;
    out << "Profile \"" << p.name << "\"" << (p.global ? "    [global]" : "") << (p.predefined ? "    [predefined]" : "")
        << "    gpuSupport " << hex8(p.gpuSupport) << "\n";
    for (const auto& a : p.applications)
      out << "    Application \"" << a.appName << "\"    friendly \"" << a.userFriendlyName << "\"    launcher \""
          << a.launcher << "\"\n";
    for (const auto& s : p.settings) {
      out << "    Setting " << hex8(s.id) << "    ";
      // Only the string type is told apart; a setting of another type is shown by its dword, in
      // hex and decimal, so 5 prints as 0x00000005 (5).
      if (s.type == nv::NVDRS_WSTRING_TYPE) out << "WSTRING    \"" << s.text << "\"\n";
      else out << "DWORD    " << hex8(s.dword) << " (" << s.dword << ")\n";
    }
  }
  return out.str();
}

int dump() {
  std::vector<nv::drs::Profile> profiles;
  nv::NvAPI_Status st = nv::drs::readDatabase(profiles);
  if (st != nv::NVAPI_OK) {
    std::cerr << "nr-nvdrs: the settings database cannot be read (" << st << ")\n";
    return 1;
  }
  std::cout << dumpText(profiles);
  return 0;
}

bool selfCheck() {
  // A driver, one profile saved through a session, read back.
  if (nv::NvAPI_Initialize() != nv::NVAPI_NO_DRIVER) return false;
  // The folder must exist first, since an ofstream creates the file but not its parents.
  nv::makeDirs(nv::root() + "/nvidia");
  std::ofstream(nv::root() + "/nvidia/driver") << "name 10 Check\n";
  nv::NvDRSSessionHandle s = nullptr;
  nv::NvDRSProfileHandle p = nullptr;
  static nv::NVDRS_PROFILE info{};
  info.version = nv::NVDRS_PROFILE_VER;
  info.profileName[0] = u'C';
  static nv::NVDRS_SETTING setting{};
  setting.version = nv::NVDRS_SETTING_VER;
  setting.settingId = 0x10;
  setting.u32CurrentValue = 5;
  // A call that succeeds returns 0, so the first failure ends the chain. Saving comes before the
  // session is destroyed, because readDatabase() below takes no session and sees what was saved.
  if (nv::NvAPI_Initialize() || nv::NvAPI_DRS_CreateSession(&s) || nv::NvAPI_DRS_LoadSettings(s) ||
      nv::NvAPI_DRS_CreateProfile(s, &info, &p) || nv::NvAPI_DRS_SetSetting(s, p, &setting) ||
      nv::NvAPI_DRS_SaveSettings(s) || nv::NvAPI_DRS_DestroySession(s))
    return false;
  std::vector<nv::drs::Profile> profiles;
  if (nv::drs::readDatabase(profiles) != nv::NVAPI_OK) return false;
  return dumpText(profiles) ==
         "Profile \"Base Profile\"    [global]    [predefined]    gpuSupport 0x00000007\n\n"
         "Profile \"C\"    gpuSupport 0x00000000\n"
         "    Setting 0x00000010    DWORD    0x00000005 (5)\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Each command must stand alone, so "dump" with a further word ends as a usage error.
  if (args.size() == 1 && args[0] == "--self-check") return nr::tool::runSelfCheck("nr-nvdrs", selfCheck);
  if (args.size() == 1 && args[0] == "--help") return nr::tool::help(kUsage);
  if (args.size() == 1 && args[0] == "dump") return dump();
  return nr::tool::usageError("nr-nvdrs", args.empty() ? "no command" : "unknown command line", kUsage);
}
