// The payload's "vc_redist.x64.exe": installs the Microsoft runtime in the
// emulated machine, that is sets HKLM "...\VC\Runtimes\x64" "Installed" = 1
// (REG_DWORD). Each run appends one line (its arguments) to
// <root>/vc_redist/runs.log; <root>/vc_redist/exit-code, when present, gives
// the exit code (and a non-zero one installs nothing).
#include "nrplatform/Paths.h"
#include "nrplatform/Registry.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace reg = nr::platform::registry;

int main(int argc, char** argv) {
  const std::string base = nr::platform::root();
  if (base.empty()) return 1;
  const std::string folder = nr::platform::ensureRootDir("vc_redist");
  {
    std::ofstream log(folder + "/runs.log", std::ios::app);
    log << "run";
    for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
    log << '\n';
  }
  int code = 0;
  std::ifstream wanted(folder + "/exit-code");
  if (wanted && !(wanted >> code)) code = 0;
  if (code != 0) return code;
  const std::string key = "SOFTWARE\\Wow6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
  if (reg::createKey(reg::Hive::LocalMachine, key) != reg::kOk) return 1603;
  const uint32_t installed = 1;
  if (reg::setValue(reg::Hive::LocalMachine, key, "Installed", reg::kDword, &installed, sizeof installed) != reg::kOk)
    return 1603;
  return 0;
}
