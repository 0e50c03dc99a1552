#pragma once
// The library's small JSON layer: a tree of JsonNode records with a parser
// and a printer, and the wrapper fpjson::JsonObject the rest of the library
// works with. Integers stay apart from doubles and keep a sign marker.
#include <cstdint>
#include <optional>
#include <string>

namespace fpjson {

enum JsonNodeType : int32_t {
  JsonFalse = 0,
  JsonTrue = 1,
  JsonNull = 2,
  JsonInt = 3,
  JsonDouble = 4,
  JsonString = 5,
  JsonArray = 6,
  JsonObjectType = 7,
};

// One value. Members of an object and elements of an array are linked in
// document order; a node owns its children, text and key.
struct JsonNode {
  JsonNode* next = nullptr;
  JsonNode* previous = nullptr;
  JsonNode* firstChild = nullptr;
  int32_t type = JsonNull;
  std::string text;     // of a String
  int64_t intValue = 0;  // of an Int; the truncated value of a Double; 1 for True
  double doubleValue = 0;
  int32_t sign = 1;     // -1 for a number written with "-" or added as signed
  std::optional<std::string> key;
};

// Deletes the node and its following siblings, with all their children.
void DeleteJson(JsonNode* node);

// Deepest nesting of arrays and objects the parser accepts.
constexpr int kMaxJsonDepth = 512;

// Parses the first value of the text (what follows it is ignored). On
// failure returns null and sets errorPosition to where parsing stopped.
JsonNode* ParseJson(const char* text, const char** errorPosition);
// Prints the tree, compact or formatted with tabs; nothing when a piece
// cannot be allocated.
std::optional<std::string> PrintJson(const JsonNode* node, bool formatted);
// 0 when the keys are equal ignoring ASCII case; an absent key only equals
// an absent key.
int CompareKeys(const char* a, const char* b);

class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(const JsonObject& other);
  JsonObject& operator=(const JsonObject& other);
  virtual ~JsonObject();

  bool Parse(const char* text);
  bool Parse(const std::string& text) { return Parse(text.c_str()); }
  void Clear();
  // Compact text of the tree; "" without one.
  std::string ToString() const;
  // A member's value as text: strings as they are, numbers and booleans
  // printed; "" for null, arrays, objects and missing members.
  std::string MemberText(const std::string& key) const;
  // Copies a member's value into `out`.
  bool Get(const std::string& key, JsonObject& out) const;
  // Appends a member. Key and text are stored as well-formed UTF-8 (bad
  // bytes become U+FFFD), whatever the caller passed.
  bool Add(const std::string& key, const std::string& text);
  bool Add(const std::string& key, const char* text) { return Add(key, std::string(text ? text : "")); }
  bool Add(const std::string& key, int32_t value);

  const std::string& LastError() const { return m_error; }
  const JsonNode* Root() const { return m_root; }

 private:
  const JsonNode* findMember(const std::string& key) const;
  bool addNode(const std::string& key, JsonNode* node);

  JsonNode* m_root = nullptr;
  std::string m_error;
  size_t m_errorOffset = 0;
};

}  // namespace fpjson
