#pragma once
// AB-test result request: POST body and the list of result entries.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"

namespace Nerith::Base::ApiMessage {

struct GetABTestResultMessage {
  std::string app_id;
  std::string app_sign;
  std::string uid;
  std::string scene_id;
  std::string experiment_id;
  // Sent as [{"k": key, "v": value}, ...] in this order.
  std::vector<std::pair<std::string, std::string>> params;

  // One entry of the reply's "data" array.
  struct CustomValue {
    int32_t code = 0;
    int32_t type = 0;
    std::string config_id;
    std::string period_id;
    std::string version;
    nlohmann::json configs;
  };
};

NR_BASE_EXPORT void to_json(nlohmann::json& value, const GetABTestResultMessage& message);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetABTestResultMessage::CustomValue& entry);
// An object with exactly the six members.
NR_BASE_EXPORT void to_json(nlohmann::json& value, const GetABTestResultMessage::CustomValue& entry);

}  // namespace Nerith::Base::ApiMessage
