#pragma once
// JSON text conversions that never throw. Both are inline, so every library
// that includes this header compiles its own copy.
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"

namespace Nerith::Common {

using json = nlohmann::json;

namespace Json {

// Deepest nesting of arrays and objects a text may have to count as JSON:
// copying, comparing and dumping a value recurse once per level.
constexpr int kMaxDepth = 256;

// True when the text opens more than `bound` arrays or objects inside one
// another (brackets inside strings do not count).
inline bool nestedDeeperThan(std::string_view text, int bound = kMaxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > bound) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The parsed value, or a discarded value when the text is not JSON or is
// nested deeper than kMaxDepth. Never throws.
inline json parseBounded(std::string_view text, bool ignoreComments = false) {
  if (nestedDeeperThan(text)) return json(json::value_t::discarded);
  return json::parse(text.begin(), text.end(), nullptr, false, ignoreComments);
}

// Wraps one value for the length of a call: Json::Safe(value).sdump().
// Keeps a reference only; never copies or changes the value.
class Safe {
 public:
  explicit Safe(const json& value) : m_value(value) {}

  // Compact text (no whitespace, UTF-8 kept as is, keys in byte order), or
  // "" when the value holds a string that is not valid UTF-8.
  std::string sdump() const {
    try {
      return m_value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
      Logger(__FILE__, __LINE__, "Nerith::Common::Json::Safe::sdump", LogLevel::ERROR).Stream()
          << "Failed to dump json:" << e.what();
    }
    return std::string();
  }

  // The parsed value, or null when the text is not one JSON value (comments
  // and trailing characters are refused) or is nested deeper than kMaxDepth.
  static json sparse(const std::string& text) {
    json value;
    if (nestedDeeperThan(text)) {
      Logger(__FILE__, __LINE__, "Nerith::Common::Json::Safe::sparse", LogLevel::ERROR).Stream()
          << "Failed to parse json:nested deeper than " << kMaxDepth << " levels";
      return value;
    }
    try {
      value = json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
      Logger(__FILE__, __LINE__, "Nerith::Common::Json::Safe::sparse", LogLevel::ERROR).Stream()
          << "Failed to parse json:" << e.what();
      value = json();
    }
    return value;
  }

 private:
  const json& m_value;
};

}  // namespace Json
}  // namespace Nerith::Common
