/*
 * Reads single members of a JSON object into C++ fields and keeps conversion exceptions from
 * reaching the caller. Each reader looks up its key and converts the value; the typed ones hand a
 * failure to logConvertFailure and leave the output as it was, so callers set defaults beforehand.
 */
#include "WebApi/JsonRead.h"

#include <cmath>
#include <exception>

#include "Common/Logger.h"

namespace Nerith::Base::Details {

namespace {
// Keeps the low half of the bits: 4294967297 gives 1 and 4294967295 gives -1.
int32_t low32(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }
}  // namespace

bool toInt32(const json& value, int32_t& out, std::string& reason) {
  switch (value.type()) {
    case json::value_t::number_integer:
      out = low32(static_cast<uint64_t>(value.get<int64_t>()));
      return true;
    case json::value_t::number_unsigned:
      out = low32(value.get<uint64_t>());
      return true;
    case json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // Beyond the 64-bit range a cast would be undefined.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        reason = "number out of range";
        return false;
      }
      out = low32(static_cast<uint64_t>(static_cast<int64_t>(d)));
      return true;
    }
    case json::value_t::boolean:
      out = value.get<bool>() ? 1 : 0;
      return true;
    default:
      break;
  }
  // Strings, null, arrays and objects get here; the library throws for them, and its message
  // becomes the reason.
  try {
    out = value.get<int32_t>();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  return false;
}

void logConvertFailure(const char* function, const char* key, const std::string& reason) {
  // Leaves before any text is built when DEBUG lines are off.
  if (!Common::Logger::isEnabled(Common::LogLevel::DEBUG)) return;
  Common::Logger(__FILE__, __LINE__, function, Common::LogLevel::DEBUG).Stream()
      << "Failed to convert value of [" << key << "] from json to type, error:" << reason;
}

void readText(const json& object, const char* key, std::string& out, const char* function) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    out = it->get<std::string>();
  } catch (const std::exception& e) {
    logConvertFailure(function, key, e.what());
  }
}

void readInt32(const json& object, const char* key, int32_t& out, const char* function) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  std::string reason;
  int32_t value = 0;
  if (toInt32(*it, value, reason))
    out = value;
  else
    logConvertFailure(function, key, reason);
}

void readFlag(const json& object, const char* key, bool& out, const char* function) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  try {
    out = it->get<bool>();
  } catch (const std::exception& e) {
    logConvertFailure(function, key, e.what());
  }
}

// Copies the value whatever its type, so there is no failure to log.
void readValue(const json& object, const char* key, json& out) {
  const auto it = object.find(key);
  if (it != object.end()) out = *it;
}

}  // namespace Nerith::Base::Details
