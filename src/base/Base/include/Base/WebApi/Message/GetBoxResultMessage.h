#pragma once
// Remote switch request: query and reply.
#include <string>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"

namespace Nerith::Base::ApiMessage {

struct GetBoxResultMessage {
  // The launcher's name at the remote-switch service.
  std::string launcher = "morrow-kestin";

  struct Response {
    nlohmann::json vals;  // switch names to values, handed on unchanged
  };
};

NR_BASE_EXPORT void to_json(nlohmann::json& value, const GetBoxResultMessage& message);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetBoxResultMessage::Response& response);

}  // namespace Nerith::Base::ApiMessage
