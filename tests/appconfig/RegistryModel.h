#pragma once
// The configuration model the registry tests open their application key with.
#include <string>

#include "Base/AppConfigManager.h"

namespace appconf {

inline Nerith::Base::AppConfigManager::Model registryModel(const std::string& clientEnv, bool standalone = false) {
  Nerith::Base::AppConfigManager::Model m;
  m.App.Company = "C";
  m.App.Product = "P";
  m.App.Channel = "1";
  m.App.SubChannel = "1";
  m.App.ClientEnv = clientEnv;
  m.App.Standalone = standalone;
  m.App.LauncherId = "7";
  if (standalone) m.App.PrimaryGame = "g";
  return m;
}

}  // namespace appconf
