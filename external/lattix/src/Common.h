#pragma once
// What every part of the engine shares: the failure that ends a task, the
// actions' names and the names taken from the libraries it builds on.
#include "lattix/Engine.h"
#include "nrplatform/RootedFolder.h"

#include <nlohmann/json.hpp>

#include <string>

namespace lattix::detail {

using nlohmann::json;
using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;

// Ends a task with its code and words (thrown; the task driver catches it).
struct Failure {
  int code;
  std::string msg;
};

[[noreturn]] inline void failWith(int code, const std::string& msg) { throw Failure{code, msg}; }

// The value types nlohmann's SAX parser asks of a reader.
struct LattixSaxTypes {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;
};

// The name of an action as requests and server logs give it; "" for none.
inline const char* actionName(int action) {
  static const char* const names[] = {"", "fetch_version", "fetch_size", "download", "repair", "delete_database",
                                      "end_switch"};
  return action >= 1 && action <= 6 ? names[action] : "";
}

}  // namespace lattix::detail
