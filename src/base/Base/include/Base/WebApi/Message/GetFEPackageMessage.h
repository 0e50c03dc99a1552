/*
 * Lets nlohmann::json find the two free functions below by argument-dependent lookup, so that a
 * launcher id becomes the query and the reply becomes typed package fields.
 */
#pragma once
// Front-end package request: query and reply.
#include <string>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"

namespace Nerith::Base::ApiMessage {

struct GetFEPackageMessage {
  std::string launcher_id;

  struct Response {
    std::string url;
    std::string version;
    std::string build_version;
    std::string type;
    bool enable_toast = false;
  };
};

NR_BASE_EXPORT void to_json(nlohmann::json& value, const GetFEPackageMessage& message);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetFEPackageMessage::Response& response);

}  // namespace Nerith::Base::ApiMessage
