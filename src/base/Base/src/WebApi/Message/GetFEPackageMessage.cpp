/*
 * Writes the launcher id as a request object and reads the package details from the reply, member
 * by member.
 */
#include "Base/WebApi/Message/GetFEPackageMessage.h"

#include "WebApi/JsonRead.h"

namespace Nerith::Base::ApiMessage {

namespace {
const char* const kFunction = "Nerith::Base::ApiMessage::GetFEPackageMessage::from_json";
}

void to_json(nlohmann::json& value, const GetFEPackageMessage& message) {
  value = {{"launcher_id", message.launcher_id}};
}

void from_json(const nlohmann::json& value, GetFEPackageMessage::Response& response) {
  // Clears a reused response first, so a missing or mistyped member ends up with its default and
  // not a value from an earlier reply.
  response = GetFEPackageMessage::Response();
  if (!value.is_object()) return;
  Details::readText(value, "url", response.url, kFunction);
  Details::readText(value, "version", response.version, kFunction);
  Details::readText(value, "build_version", response.build_version, kFunction);
  Details::readText(value, "type", response.type, kFunction);
  Details::readFlag(value, "enable_toast", response.enable_toast, kFunction);
}

}  // namespace Nerith::Base::ApiMessage
