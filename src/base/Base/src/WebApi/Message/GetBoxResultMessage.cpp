/*
 * Writes the launcher field as a request object and reads "vals" from the reply as raw JSON,
 * leaving its type for the caller to check.
 */
#include "Base/WebApi/Message/GetBoxResultMessage.h"

#include "WebApi/JsonRead.h"

namespace Nerith::Base::ApiMessage {

void to_json(nlohmann::json& value, const GetBoxResultMessage& message) {
  value = {{"launcher", message.launcher}};
}

void from_json(const nlohmann::json& value, GetBoxResultMessage::Response& response) {
  response = GetBoxResultMessage::Response();
  if (!value.is_object()) return;
  Details::readValue(value, "vals", response.vals);
}

}  // namespace Nerith::Base::ApiMessage
