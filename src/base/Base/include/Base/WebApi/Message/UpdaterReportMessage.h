#pragma once
// Updater step report: POST body and reply.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"

namespace Nerith::Base::ApiMessage {

struct UpdaterReportMessage {
  int32_t strategy_id = 0;
  uint64_t time = 0;  // whole seconds since 1970-01-01 00:00 UTC
  int32_t step = 0;

  // Members of the envelope's "data" object.
  struct Response {
    int32_t retcode = 0;
    std::string message;
  };
};

NR_BASE_EXPORT void to_json(nlohmann::json& value, const UpdaterReportMessage& message);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, UpdaterReportMessage::Response& response);

}  // namespace Nerith::Base::ApiMessage
