/*
 * Turns a report of strategy id, step and time into its JSON request and reads the reply,
 * resetting the target first so that nothing of an earlier reply survives.
 */
#include "Base/WebApi/Message/UpdaterReportMessage.h"

#include "WebApi/JsonRead.h"

namespace Nerith::Base::ApiMessage {

namespace {
const char* const kFunction = "Nerith::Base::ApiMessage::UpdaterReportMessage::from_json";
}

void to_json(nlohmann::json& value, const UpdaterReportMessage& message) {
  value = {{"strategy_id", message.strategy_id}, {"time", message.time}, {"step", message.step}};
}

void from_json(const nlohmann::json& value, UpdaterReportMessage::Response& response) {
  response = UpdaterReportMessage::Response();
  // Any other JSON leaves the defaults just set.
  if (!value.is_object()) return;
  Details::readInt32(value, "retcode", response.retcode, kFunction);
  Details::readText(value, "message", response.message, kFunction);
}

}  // namespace Nerith::Base::ApiMessage
