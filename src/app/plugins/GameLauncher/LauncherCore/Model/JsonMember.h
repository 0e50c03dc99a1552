#pragma once
// Reads one member of a JSON object the way every request and table of the
// launcher core is read: a missing key leaves the value as it is; a value of
// another type gives the type's default and a DEBUG line.
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Common/Json.h"
#include "Common/Logger.h"

namespace Nerith::Launcher {

template <typename T>
void ReadJsonMember(const nlohmann::json& object, const char* key, T& member) {
  if (!object.is_object()) return;
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    member = it->template get<T>();
  } catch (const std::exception& e) {
    member = T();
    NR_LOG_DEBUG << "Failed to convert value of [" << key << "] from json to type, error:" << e.what();
  }
}

// Deepest nesting of arrays and objects a text from the host may have.
constexpr int kMaxHostJsonDepth = Nerith::Common::Json::kMaxDepth;

inline bool NestedDeeperThan(std::string_view text, int bound) {
  return Nerith::Common::Json::nestedDeeperThan(text, bound);
}

// JSON text from the host; a text nested too deep counts as not JSON
// (a discarded value), like any other text that does not parse.
inline nlohmann::json ParseHostJson(std::string_view text) {
  return Nerith::Common::Json::parseBounded(text);
}

}  // namespace Nerith::Launcher
