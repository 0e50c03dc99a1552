/*
 * Builds the JSON for an A/B test query and converts single result entries in both directions.
 * Reading goes member by member through the JsonRead helpers, so one bad member does not spoil the
 * rest of the entry.
 */
#include "Base/WebApi/Message/GetABTestResultMessage.h"

#include "WebApi/JsonRead.h"

namespace Nerith::Base::ApiMessage {

namespace {
const char* const kFunction = "Nerith::Base::ApiMessage::GetABTestResultMessage::from_json";
}

void to_json(nlohmann::json& value, const GetABTestResultMessage& message) {
  // Starts as an array so that no parameters are sent as [] and not null. A pair a, b becomes
  // {"k": a, "v": b}.
  nlohmann::json params = nlohmann::json::array();
  for (const auto& [k, v] : message.params) params.push_back({{"k", k}, {"v", v}});
  value = {{"app_id", message.app_id},     {"app_sign", message.app_sign},
           {"uid", message.uid},           {"scene_id", message.scene_id},
           {"experiment_id", message.experiment_id}, {"params", std::move(params)}};
}

void from_json(const nlohmann::json& value, GetABTestResultMessage::CustomValue& entry) {
  // Resetting first keeps old values out when an entry is reused or the input is not an object.
  entry = GetABTestResultMessage::CustomValue();
  if (!value.is_object()) return;
  Details::readInt32(value, "code", entry.code, kFunction);
  Details::readInt32(value, "type", entry.type, kFunction);
  Details::readText(value, "config_id", entry.config_id, kFunction);
  Details::readText(value, "period_id", entry.period_id, kFunction);
  Details::readText(value, "version", entry.version, kFunction);
  Details::readValue(value, "configs", entry.configs);
}

void to_json(nlohmann::json& value, const GetABTestResultMessage::CustomValue& entry) {
  value = nlohmann::json::object();
  value["code"] = entry.code;
  value["type"] = entry.type;
  value["config_id"] = entry.config_id;
  value["period_id"] = entry.period_id;
  value["version"] = entry.version;
  value["configs"] = entry.configs;
}

}  // namespace Nerith::Base::ApiMessage
