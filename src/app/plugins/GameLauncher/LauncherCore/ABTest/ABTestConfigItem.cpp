/*
 * Hooks nlohmann::json up to the AB test struct: both functions are found by argument-dependent
 * lookup when a json value is converted to or from an item.
 */
#include "ABTest/ABTestConfigItem.h"

#include <nlohmann/json.hpp>

#include "Model/JsonMember.h"

namespace Nerith::Launcher {


void from_json(const nlohmann::json& value, ABTestConfigItem& item) {
  // Reset first, so a reused item keeps no old values when a key is missing or the value is no
  // object.
  item = ABTestConfigItem();
  if (!value.is_object()) return;
  ReadJsonMember(value, "AppId", item.AppId);
  ReadJsonMember(value, "AppKey", item.AppKey);
  ReadJsonMember(value, "SceneId", item.SceneId);
  ReadJsonMember(value, "ExperimentId", item.ExperimentId);
  ReadJsonMember(value, "DeviceId", item.DeviceId);
  ReadJsonMember(value, "CustomParam", item.CustomParam);
}

void to_json(nlohmann::json& value, const ABTestConfigItem& item) {
  value = nlohmann::json{{"AppId", item.AppId},           {"AppKey", item.AppKey},     {"SceneId", item.SceneId},
                         {"ExperimentId", item.ExperimentId}, {"DeviceId", item.DeviceId}, {"CustomParam", item.CustomParam}};
}

}  // namespace Nerith::Launcher
