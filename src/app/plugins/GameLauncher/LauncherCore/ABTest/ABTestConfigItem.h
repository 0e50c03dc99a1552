#pragma once
// One AB test of a game: who runs it at the AB-test service, which scene
// and experiment, for which user, with which extra parameters.
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "LauncherExport.h"

namespace Nerith::Launcher {

struct NR_LAUNCHER_EXPORT ABTestConfigItem {
  std::string AppId;
  std::string AppKey;  // signing key at the AB-test service: never logged
  std::string SceneId;
  std::string ExperimentId;
  std::string DeviceId;  // empty: the device manager's id
  std::unordered_map<std::string, std::string> CustomParam;
};

// Lenient: a missing key keeps the field empty, a value of the wrong type
// too (with a DEBUG line). Writing emits all six keys.
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& value, ABTestConfigItem& item);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& value, const ABTestConfigItem& item);

}  // namespace Nerith::Launcher
