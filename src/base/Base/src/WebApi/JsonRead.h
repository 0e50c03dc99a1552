#pragma once
// Member-by-member reading of reply records: a missing key keeps the
// default silently; a key of the wrong type keeps the default and leaves a
// DEBUG line under the given function name; unknown keys are ignored.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Nerith::Base::Details {

using nlohmann::json;

// Number (integers keep their low 32 bits, a fraction is dropped) or
// true/false; anything else fails with the reason in `reason`.
bool toInt32(const json& value, int32_t& out, std::string& reason);

void logConvertFailure(const char* function, const char* key, const std::string& reason);

void readText(const json& object, const char* key, std::string& out, const char* function);
void readInt32(const json& object, const char* key, int32_t& out, const char* function);
void readFlag(const json& object, const char* key, bool& out, const char* function);
void readValue(const json& object, const char* key, json& out);

// A nested record: its own from_json gives defaults for a non-object.
template <class Record>
void readRecord(const json& object, const char* key, Record& out) {
  const auto it = object.find(key);
  if (it != object.end()) from_json(*it, out);
}

// Only an array is taken; every element gives one entry, an element that is
// not an object an entry of defaults.
template <class Record>
void readList(const json& object, const char* key, std::vector<Record>& out, const char* function) {
  const auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_array()) {
    logConvertFailure(function, key,
                      std::string("[json.exception.type_error.302] type must be array, but is ") + it->type_name());
    return;
  }
  std::vector<Record> list;
  list.reserve(it->size());
  for (const json& element : *it) {
    Record record;
    from_json(element, record);
    list.push_back(std::move(record));
  }
  out = std::move(list);
}

}  // namespace Nerith::Base::Details
