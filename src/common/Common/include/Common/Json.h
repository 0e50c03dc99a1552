#pragma once
// JSON text conversions that never throw, over the one bounded parse of
// nrplatform/BoundedJson.h. All are inline, so every library that includes
// this header compiles its own copy.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "nrplatform/BoundedJson.h"

namespace Nerith::Common {

using json = nlohmann::json;

namespace Json {

// Deepest nesting of arrays and objects a text may have to count as JSON:
// copying, comparing and dumping a value recurse once per level.
constexpr int kMaxDepth = nr::platform::kJsonMaxDepth;
// Longest text taken when the caller gives no bound of its own.
constexpr std::size_t kMaxBytes = nr::platform::kJsonMaxBytes;

// True when the text opens more than `bound` arrays or objects inside one
// another (brackets inside strings do not count).
inline bool nestedDeeperThan(std::string_view text, int bound = kMaxDepth) {
  return nr::platform::jsonNestedDeeperThan(text, bound);
}

// The parsed value, or a discarded value when the text is not JSON, is
// longer than `maxBytes` or is nested deeper than kMaxDepth. Never throws.
inline json parseBounded(std::string_view text, bool ignoreComments = false, std::size_t maxBytes = kMaxBytes) {
  return nr::platform::parseJsonBounded(text, nr::platform::JsonBounds{maxBytes, kMaxDepth}, ignoreComments);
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
  // and trailing characters are refused), is longer than kMaxBytes or is
  // nested deeper than kMaxDepth.
  static json sparse(const std::string& text) {
    std::string why;
    json value = nr::platform::parseJsonBounded(text, {}, false, nullptr, &why);
    if (!value.is_discarded()) return value;
    Logger(__FILE__, __LINE__, "Nerith::Common::Json::Safe::sparse", LogLevel::ERROR).Stream()
        << "Failed to parse json:" << why;
    return json();
  }

 private:
  const json& m_value;
};

}  // namespace Json
}  // namespace Nerith::Common
