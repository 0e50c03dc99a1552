/*
 * Models the notification call as a tree of plain structs: a Response holds Notification records,
 * which hold a MessageInfo and a RedDotInfo, which in turn hold the smaller records. Each reply
 * record has a from_json of its own, so a conversion of an outer record can rely on those of its
 * members. The outermost struct only travels out and therefore has only a to_json.
 */
#pragma once
// Notification request: query and reply records.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"

namespace Nerith::Base::ApiMessage {

struct GetNotificationMessage {
  std::string launcher_id;
  std::string language;
  std::string type;

  struct ContentImage {
    std::string link;
    std::string url;
  };
  // Used by both RedDotInfo and MessageInfo, so it must be declared ahead of them; the two copies
  // within one notification are independent.
  struct Game {
    std::string slug;
    std::string id;
  };
  struct HeaderIcon {
    std::string hover_url;
    std::string link;
    std::string url;
  };
  struct RedDotInfo {
    Game game;
  };
  struct MessageInfo {
    std::string content;
    ContentImage content_image;
    Game game;
    HeaderIcon header_icon;
    std::string jump_type;
    std::string jump_url;
    std::string msg_tmpl;
    std::string title;
  };
  // Times are texts as the server sends them.
  struct Notification {
    std::string end_time;
    MessageInfo message_info;
    std::string notification_id;
    RedDotInfo red_dot_info;
    std::string start_time;
    std::string status;
    std::string type;
  };
  struct Response {
    std::vector<Notification> notifications;
  };
};

NR_BASE_EXPORT void to_json(nlohmann::json& value, const GetNotificationMessage& message);
// These stay at namespace scope: for a nested struct, argument-dependent lookup searches the
// namespace around the outer class.
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::ContentImage& record);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::Game& record);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::HeaderIcon& record);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::RedDotInfo& record);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::MessageInfo& record);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::Notification& record);
NR_BASE_EXPORT void from_json(const nlohmann::json& value, GetNotificationMessage::Response& record);

}  // namespace Nerith::Base::ApiMessage
