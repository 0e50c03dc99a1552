#include "ABTest/ABTestConfigItem.h"

#include <nlohmann/json.hpp>

#include "Common/Logger.h"

namespace Nerith::Launcher {

namespace {

template <typename T>
void readMember(const nlohmann::json& object, const char* key, T& member) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    member = it->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    member = T();
    NR_LOG_DEBUG << "Failed to convert value of [" << key << "] from json to type, error:" << e.what();
  }
}

}  // namespace

void from_json(const nlohmann::json& value, ABTestConfigItem& item) {
  item = ABTestConfigItem();
  if (!value.is_object()) return;
  readMember(value, "AppId", item.AppId);
  readMember(value, "AppKey", item.AppKey);
  readMember(value, "SceneId", item.SceneId);
  readMember(value, "ExperimentId", item.ExperimentId);
  readMember(value, "DeviceId", item.DeviceId);
  readMember(value, "CustomParam", item.CustomParam);
}

void to_json(nlohmann::json& value, const ABTestConfigItem& item) {
  value = nlohmann::json{{"AppId", item.AppId},           {"AppKey", item.AppKey},     {"SceneId", item.SceneId},
                         {"ExperimentId", item.ExperimentId}, {"DeviceId", item.DeviceId}, {"CustomParam", item.CustomParam}};
}

}  // namespace Nerith::Launcher
