#pragma once
// JSON text conversions that never throw. Both are inline, so every library
// that includes this header compiles its own copy.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"

namespace Nerith::Common {

using json = nlohmann::json;

namespace Json {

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
  // and trailing characters are refused).
  static json sparse(const std::string& text) {
    json value;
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
