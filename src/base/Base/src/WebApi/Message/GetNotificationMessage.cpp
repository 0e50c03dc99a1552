/*
 * Builds the notification request and reads the reply into nested records. Reading starts at
 * Response, goes through the list of Notification entries, and from there down into message and
 * red dot details. Each from_json resets its record before reading, so a damaged part falls back
 * to defaults while its neighbours are kept.
 */
#include "Base/WebApi/Message/GetNotificationMessage.h"

#include "WebApi/JsonRead.h"

namespace Nerith::Base::ApiMessage {

namespace {
// Shared by all the readers here, so a log line names the key that failed but not the record it
// belongs to.
const char* const kFunction = "Nerith::Base::ApiMessage::GetNotificationMessage::from_json";
using Msg = GetNotificationMessage;
}  // namespace

void to_json(nlohmann::json& value, const GetNotificationMessage& message) {
  value = {{"launcher_id", message.launcher_id}, {"language", message.language}, {"type", message.type}};
}

// readRecord and readList find these overloads through the namespace of the record type, so they
// must stay in ApiMessage.
void from_json(const nlohmann::json& value, Msg::ContentImage& record) {
  record = Msg::ContentImage();
  if (!value.is_object()) return;
  Details::readText(value, "link", record.link, kFunction);
  Details::readText(value, "url", record.url, kFunction);
}

void from_json(const nlohmann::json& value, Msg::Game& record) {
  record = Msg::Game();
  if (!value.is_object()) return;
  Details::readText(value, "slug", record.slug, kFunction);
  Details::readText(value, "id", record.id, kFunction);
}

void from_json(const nlohmann::json& value, Msg::HeaderIcon& record) {
  record = Msg::HeaderIcon();
  if (!value.is_object()) return;
  Details::readText(value, "hover_url", record.hover_url, kFunction);
  Details::readText(value, "link", record.link, kFunction);
  Details::readText(value, "url", record.url, kFunction);
}

void from_json(const nlohmann::json& value, Msg::RedDotInfo& record) {
  record = Msg::RedDotInfo();
  if (!value.is_object()) return;
  // When "game" is present but not an object, the called from_json still resets it, giving a
  // default Game without a log line.
  Details::readRecord(value, "game", record.game);
}

void from_json(const nlohmann::json& value, Msg::MessageInfo& record) {
  record = Msg::MessageInfo();
  if (!value.is_object()) return;
  Details::readText(value, "content", record.content, kFunction);
  Details::readRecord(value, "content_image", record.content_image);
  Details::readRecord(value, "game", record.game);
  Details::readRecord(value, "header_icon", record.header_icon);
  Details::readText(value, "jump_type", record.jump_type, kFunction);
  Details::readText(value, "jump_url", record.jump_url, kFunction);
  Details::readText(value, "msg_tmpl", record.msg_tmpl, kFunction);
  Details::readText(value, "title", record.title, kFunction);
}

void from_json(const nlohmann::json& value, Msg::Notification& record) {
  record = Msg::Notification();
  if (!value.is_object()) return;
  // The times are taken as text only; a JSON number is refused and the field keeps its default.
  Details::readText(value, "end_time", record.end_time, kFunction);
  Details::readRecord(value, "message_info", record.message_info);
  Details::readText(value, "notification_id", record.notification_id, kFunction);
  Details::readRecord(value, "red_dot_info", record.red_dot_info);
  Details::readText(value, "start_time", record.start_time, kFunction);
  Details::readText(value, "status", record.status, kFunction);
  Details::readText(value, "type", record.type, kFunction);
}

void from_json(const nlohmann::json& value, Msg::Response& record) {
  record = Msg::Response();
  if (!value.is_object()) return;
  // If "notifications" is missing or not an array, the list stays as the reset above left it.
  Details::readList(value, "notifications", record.notifications, kFunction);
}

}  // namespace Nerith::Base::ApiMessage
