#pragma once
// The one parse of JSON text that came from outside (replies, manifests,
// state and record files, texts of the host): a text longer than a size
// bound or nested deeper than a depth bound is refused before the parser
// sees it, so neither the parse nor copying, comparing or dumping the value
// later (each recurses once per level) can run out of memory or stack.
// Header only: every library links it, the outside ones included. Never
// throws but for a failed allocation.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nr::platform {

// Deepest nesting of arrays and objects a text may have to count as JSON.
constexpr int kJsonMaxDepth = 256;
// Longest text taken when the caller gives no bound of its own.
constexpr std::size_t kJsonMaxBytes = std::size_t(32) << 20;

struct JsonBounds {
  std::size_t maxBytes = kJsonMaxBytes;
  int maxDepth = kJsonMaxDepth;
};

enum class JsonRefusal { None, TooLarge, TooDeep, NotJson };

// True when the text opens more than `bound` arrays or objects inside one
// another (brackets inside strings do not count; with `comments`, brackets
// inside // and /* */ comments do not either). A line comment ends at the
// first \n or \r, so the count never skips a bracket the parser reads.
inline bool jsonNestedDeeperThan(std::string_view text, int bound = kJsonMaxDepth, bool comments = false) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
    } else if (comments && c == '/' && i + 1 < text.size()) {
      if (text[i + 1] == '/') {
        const std::size_t end = text.find_first_of("\n\r", i + 2);
        if (end == std::string_view::npos) break;
        i = end;
      } else if (text[i + 1] == '*') {
        const std::size_t end = text.find("*/", i + 2);
        if (end == std::string_view::npos) break;
        i = end + 1;
      }
    }
  }
  return false;
}

// Why the text is refused before it is parsed, None when it is not.
// `comments` when the parse takes comments.
inline JsonRefusal jsonBoundsRefusal(std::string_view text, const JsonBounds& bounds = {}, bool comments = false) {
  if (text.size() > bounds.maxBytes) return JsonRefusal::TooLarge;
  if (jsonNestedDeeperThan(text, bounds.maxDepth, comments)) return JsonRefusal::TooDeep;
  return JsonRefusal::None;
}

// Where nlohmann's parser would stop reading: it takes a NUL byte for the end
// of the text, so the bytes after one would go unread, never refused as
// trailing text. npos when the text has none (a NUL is no JSON anywhere: in
// a string it must be escaped).
inline std::size_t jsonNulAt(std::string_view text) { return text.find('\0'); }

// The text of a refusal by the bounds ("nested deeper than 256 levels").
inline std::string jsonRefusalText(JsonRefusal refusal, const JsonBounds& bounds = {}) {
  switch (refusal) {
    case JsonRefusal::None: return std::string();
    case JsonRefusal::TooLarge: return "longer than " + std::to_string(bounds.maxBytes) + " bytes";
    case JsonRefusal::TooDeep: return "nested deeper than " + std::to_string(bounds.maxDepth) + " levels";
    case JsonRefusal::NotJson: break;
  }
  return "not JSON";
}

// The parsed value, or a discarded value when the text is refused by the
// bounds or is not one JSON value (trailing characters refused; comments
// taken only with `ignoreComments`). `why`, when given, receives the
// refusal; `errorText` the reason in words (the parser's own text for
// what does not parse).
inline nlohmann::json parseJsonBounded(std::string_view text, const JsonBounds& bounds = {},
                                       bool ignoreComments = false, JsonRefusal* why = nullptr,
                                       std::string* errorText = nullptr) {
  JsonRefusal refusal = jsonBoundsRefusal(text, bounds, ignoreComments);
  nlohmann::json value(nlohmann::json::value_t::discarded);
  const std::size_t nul = refusal == JsonRefusal::None ? jsonNulAt(text) : std::string_view::npos;
  if (nul != std::string_view::npos) {
    refusal = JsonRefusal::NotJson;
    if (errorText) *errorText = "not JSON: a NUL byte at offset " + std::to_string(nul);
  } else if (refusal == JsonRefusal::None) {
    try {
      value = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, ignoreComments);
    } catch (const nlohmann::json::exception& e) {
      refusal = JsonRefusal::NotJson;
      if (errorText) *errorText = e.what();
    }
  } else if (errorText) {
    *errorText = jsonRefusalText(refusal, bounds);
  }
  if (why) *why = refusal;
  return value;
}

// The text's events handed to `sax` (nlohmann's SAX interface) as they are
// read, with no value built: for large texts read into records of the
// caller's own. False when the text is refused by the bounds, does not
// parse (the handler's parse_error is called) or the handler stops.
template <class Sax>
inline bool saxParseJsonBounded(std::string_view text, Sax* sax, const JsonBounds& bounds = {},
                                JsonRefusal* why = nullptr) {
  JsonRefusal refusal = jsonBoundsRefusal(text, bounds);
  bool ok = false;
  if (refusal == JsonRefusal::None && jsonNulAt(text) != std::string_view::npos) {
    refusal = JsonRefusal::NotJson;
  } else if (refusal == JsonRefusal::None) {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), sax);
    if (!ok) refusal = JsonRefusal::NotJson;
  }
  if (why) *why = refusal;
  return ok;
}

// The fields of one JSON object read by type, the one way a stored or an
// outside document is read: a field that is missing gives the caller's
// default; a field of another type gives the default too and marks the
// document damaged (damaged()), which the caller then sets aside or
// refuses. Never throws (nlohmann's value(key, default) throws on a field
// of another type). A value that is no object is damaged as a whole.
template <typename Json = nlohmann::json>
class JsonFieldsOf {
 public:
  explicit JsonFieldsOf(const Json& object) : m_object(object), m_damaged(!object.is_object()) {}

  bool damaged() const { return m_damaged; }
  // The document is damaged for a reason of the caller's.
  void setDamaged() { m_damaged = true; }
  bool has(std::string_view key) const { return field(key) != nullptr; }

  std::string text(std::string_view key, std::string fallback = std::string()) {
    const Json* v = field(key);
    if (!v) return fallback;
    if (!v->is_string()) return mark(std::move(fallback));
    return v->template get<std::string>();
  }
  // True when the field is the text `expected` (a missing field is not).
  bool textIs(std::string_view key, std::string_view expected) {
    const Json* v = field(key);
    if (!v || !v->is_string()) {
      if (v) m_damaged = true;
      return false;
    }
    return v->template get_ref<const std::string&>() == expected;
  }
  bool flag(std::string_view key, bool fallback = false) {
    const Json* v = field(key);
    if (!v) return fallback;
    if (!v->is_boolean()) return mark(fallback);
    return v->template get<bool>();
  }
  // A whole number of no sign up to `max`.
  std::uint64_t count(std::string_view key, std::uint64_t fallback = 0, std::uint64_t max = UINT64_MAX) {
    const Json* v = field(key);
    if (!v) return fallback;
    if (!v->is_number_unsigned() || v->template get<std::uint64_t>() > max) return mark(fallback);
    return v->template get<std::uint64_t>();
  }
  // A whole number from `min` to `max`.
  std::int64_t integer(std::string_view key, std::int64_t fallback = 0, std::int64_t min = INT64_MIN,
                       std::int64_t max = INT64_MAX) {
    const Json* v = field(key);
    if (!v) return fallback;
    if (!v->is_number_integer()) return mark(fallback);
    if (v->is_number_unsigned() && v->template get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return mark(fallback);
    const std::int64_t n = v->template get<std::int64_t>();
    if (n < min || n > max) return mark(fallback);
    return n;
  }
  // The object or array at the key; null when missing or (damaged) of
  // another type.
  const Json* object(std::string_view key) { return typed(key, &Json::is_object); }
  const Json* array(std::string_view key) { return typed(key, &Json::is_array); }
  // The field as it is, of whatever type; null when missing.
  const Json* any(std::string_view key) const { return field(key); }

 private:
  const Json* field(std::string_view key) const {
    if (!m_object.is_object()) return nullptr;
    const auto it = m_object.find(std::string(key));
    return it == m_object.end() ? nullptr : &*it;
  }
  const Json* typed(std::string_view key, bool (Json::*is)() const noexcept) {
    const Json* v = field(key);
    if (v && !(v->*is)()) {
      m_damaged = true;
      return nullptr;
    }
    return v;
  }
  template <typename T>
  T mark(T fallback) {
    m_damaged = true;
    return fallback;
  }

  const Json& m_object;
  bool m_damaged;
};

using JsonFields = JsonFieldsOf<nlohmann::json>;

// True when the text is one JSON value within the bounds.
inline bool acceptJsonBounded(std::string_view text, const JsonBounds& bounds = {}) {
  return jsonBoundsRefusal(text, bounds) == JsonRefusal::None && jsonNulAt(text) == std::string_view::npos &&
         nlohmann::json::accept(text.begin(), text.end());
}

}  // namespace nr::platform
