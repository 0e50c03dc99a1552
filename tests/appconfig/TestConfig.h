#pragma once
// The application configuration loaded from a file, the way start-up does.
#include <filesystem>

#include "Base/AppConfigManager.h"

namespace appconf {

struct TestConfig : Nerith::Base::AppConfigManager {
  using AppConfigManager::initialize;
  static bool load(const std::filesystem::path& file) { return initialize(file); }
};

}  // namespace appconf
