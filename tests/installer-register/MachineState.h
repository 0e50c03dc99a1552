#pragma once
// The machine state an installation changes: both registry hives and the
// saved driver profiles.
#include "nrplatform/DriverSettings.h"
#include "nrplatform/Registry.h"

#include <string>
#include <vector>

inline std::string registryDump() {
  namespace reg = nr::platform::registry;
  std::string hkcu, hklm;
  reg::dump(reg::Hive::CurrentUser, "", hkcu);
  reg::dump(reg::Hive::LocalMachine, "", hklm);
  return hkcu + "\n" + hklm;
}

inline std::vector<std::string> profileNames() {
  std::vector<nr::platform::drs::Profile> profiles;
  nr::platform::drs::readDatabase(profiles);
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.name);
  return out;
}
