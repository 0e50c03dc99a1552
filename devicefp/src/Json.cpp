/*
 * Turns JSON text into a linked tree of nodes and back, and wraps such a tree in an object that
 * owns it. Parsing descends recursively from ParseJson through one cursor, and each failure leaves
 * that cursor where parsing stopped, which becomes the error position. Printing walks the tree and
 * appends to one string. JsonObject copies itself and extracts members by printing and parsing
 * again, so what the printer writes is also what a copy holds.
 */
#include "Json.h"

#include "StringUtils.h"

#include "nrplatform/Utf8.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace fpjson {
namespace {

// Reads from m_pos up to m_end and never moves m_pos backwards past the start of a failed escape.
// Nodes are linked into the tree before they are filled, so after a failure the caller frees
// everything by deleting the root.
class Parser {
 public:
  Parser(const char* text, const char* end) : m_end(end), m_pos(text) {}

  const char* position() const { return m_pos; }

  void skipSpace() {
    while (m_pos < m_end && static_cast<unsigned char>(*m_pos) >= 1 && static_cast<unsigned char>(*m_pos) <= 32)
      ++m_pos;
  }

  // The caller must have skipped white space. Literals are matched by prefix, and whatever follows
  // them is left for the caller to judge. The root is at depth 0 and a container is refused once
  // depth reaches kMaxJsonDepth, so 512 nested brackets parse and the 513th fails; this bounds the
  // recursion here and in the printer.
  bool value(JsonNode* node, int depth) {
    if (m_pos >= m_end) return false;
    if (startsWith("null")) {
      node->type = JsonNull;
      m_pos += 4;
      return true;
    }
    if (startsWith("false")) {
      node->type = JsonFalse;
      m_pos += 5;
      return true;
    }
    if (startsWith("true")) {
      node->type = JsonTrue;
      node->intValue = 1;
      m_pos += 4;
      return true;
    }
    const char c = *m_pos;
    if (c == '"') return string(node->text) && (node->type = JsonString, true);
    if (c == '-' || (c >= '0' && c <= '9')) return number(node);
    if (c == '[' || c == '{') {
      if (depth >= kMaxJsonDepth) return false;
      return c == '[' ? array(node, depth + 1) : object(node, depth + 1);
    }
    return false;
  }

 private:
  bool startsWith(const char* word) const {
    const size_t n = std::strlen(word);
    return static_cast<size_t>(m_end - m_pos) >= n && std::memcmp(m_pos, word, n) == 0;
  }
  bool atDigit() const { return m_pos < m_end && *m_pos >= '0' && *m_pos <= '9'; }

  // Gathers all digits in n as if there were no point and counts the decimals in scale. For
  // "-12.50e2", n is 1250, scale -2 and exponent 2, giving the double -1250. Without a fraction
  // and with exponent 0 the result is an Int, so "1e0" is an Int and "1e2" a Double.
  bool number(JsonNode* node) {
    double n = 0;
    int scale = 0;
    int sign = 1;
    bool fraction = false;
    int exponent = 0, exponentSign = 1;
    if (*m_pos == '-') {
      sign = -1;
      ++m_pos;
    }
    if (m_pos < m_end && *m_pos == '0') ++m_pos;
    if (m_pos < m_end && *m_pos >= '1' && *m_pos <= '9') {
      while (atDigit()) n = n * 10.0 + (*m_pos++ - '0');
    }
    if (m_pos + 1 < m_end && *m_pos == '.' && m_pos[1] >= '0' && m_pos[1] <= '9') {
      ++m_pos;
      fraction = true;
      while (atDigit()) {
        n = n * 10.0 + (*m_pos++ - '0');
        --scale;
      }
    } else if (m_pos < m_end && *m_pos == '.') {
      // A point without a digit after it ends the number before the point. In "[5.]" the array
      // then meets '.' where it needs ',' or ']' and fails.
      return finishInt(node, sign, n);
    }
    if (m_pos < m_end && (*m_pos == 'e' || *m_pos == 'E')) {
      ++m_pos;
      if (m_pos < m_end && *m_pos == '+') {
        ++m_pos;
      } else if (m_pos < m_end && *m_pos == '-') {
        exponentSign = -1;
        ++m_pos;
      }
      while (atDigit()) {
        // Further exponent digits are consumed but not added, which keeps the value at 999999 or
        // less and the int from overflowing; pow then yields infinity or 0.
        if (exponent < 100000) exponent = exponent * 10 + (*m_pos - '0');
        ++m_pos;
      }
    }
    if (!fraction && exponent == 0) return finishInt(node, sign, n);
    // Zero is handled apart because 0 times an infinite power would be NaN, as in "0e999999".
    double v = n == 0 ? 0.0 : sign * n * std::pow(10.0, scale + exponentSign * exponent);
    if (n == 0 && sign < 0) v = -0.0;
    node->type = JsonDouble;
    node->sign = sign;
    node->doubleValue = v;
    node->intValue = clampToInt64(v);
    return true;
  }

  static int64_t clampToInt64(double v) {
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^63 as a double, the first value that does not fit. Casting it or
    // anything larger to int64_t is undefined, so both ends are clamped before the cast, which
    // truncates towards zero: -3.7 gives -3.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
  }

  static bool finishInt(JsonNode* node, int sign, double n) {
    node->type = JsonInt;
    node->sign = sign;
    node->doubleValue = sign * n;
    node->intValue = clampToInt64(sign * n);
    return true;
  }

  // Moves the cursor only when all four digits are good, so on failure the caller can still
  // restore the start of the escape.
  bool hex4(unsigned& out) {
    if (m_end - m_pos < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_pos[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    m_pos += 4;
    out = v;
    return true;
  }

  // At the opening quote; a missing closing quote ends the text at the end.
  bool string(std::string& out) {
    ++m_pos;
    out.clear();
    while (m_pos < m_end && *m_pos != '"') {
      const char c = *m_pos;
      if (c != '\\') {
        out += c;
        ++m_pos;
        continue;
      }
      if (m_pos + 1 >= m_end) return false;  // a final backslash
      const char e = m_pos[1];
      m_pos += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const char* escape = m_pos - 2;
          unsigned cp = 0;
          if (!hex4(cp)) {
            // Points the error at the backslash instead of at the digits after it.
            m_pos = escape;
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_end - m_pos >= 2 && m_pos[0] == '\\' && m_pos[1] == 'u') {
              const char* second = m_pos;
              m_pos += 2;
              unsigned low = 0;
              if (!hex4(low)) {
                m_pos = second;
                return false;
              }
              // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600. A high half without a low half after it adds nothing to the text.
              if (low >= 0xDC00 && low <= 0xDFFF) nr::platform::appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            }
          } else if (cp != 0 && !(cp >= 0xDC00 && cp <= 0xDFFF)) {
            nr::platform::appendUtf8(out, cp);
          }
          break;
        }
        default: out += e; break;
      }
    }
    if (m_pos < m_end) ++m_pos;  // closing quote
    return true;
  }

  // Links the child at once, so a parse that fails inside it still leaves it reachable from the
  // root for deletion. `last` spares a walk along the siblings for each new element.
  JsonNode* newChild(JsonNode* parent, JsonNode*& last) {
    JsonNode* child = new (std::nothrow) JsonNode;
    if (!child) return nullptr;
    if (last) {
      last->next = child;
      child->previous = last;
    } else {
      parent->firstChild = child;
    }
    last = child;
    return child;
  }

  // Steps over the opening bracket; true when the closing one follows at once.
  bool openContainer(JsonNode* node, int32_t type, char close) {
    node->type = type;
    ++m_pos;
    skipSpace();
    if (m_pos < m_end && *m_pos == close) {
      ++m_pos;
      return true;
    }
    return false;
  }

  enum class AfterMember { More, Closed, Bad };

  // After a member: a ',' (more follow) or the closing bracket, consumed.
  AfterMember afterMember(char close) {
    skipSpace();
    if (m_pos < m_end && *m_pos == ',') {
      ++m_pos;
      return AfterMember::More;
    }
    if (m_pos < m_end && *m_pos == close) {
      ++m_pos;
      return AfterMember::Closed;
    }
    return AfterMember::Bad;
  }

  // A comma promises another value, so "[1,]" fails when value() meets the ']'.
  bool array(JsonNode* node, int depth) {
    if (openContainer(node, JsonArray, ']')) return true;
    JsonNode* last = nullptr;
    for (;;) {
      JsonNode* child = newChild(node, last);
      if (!child) return false;
      skipSpace();
      if (!value(child, depth)) return false;
      const AfterMember next = afterMember(']');
      if (next != AfterMember::More) return next == AfterMember::Closed;
    }
  }

  // Repeated keys are all kept as separate members in document order; look-ups through findMember
  // see the first.
  bool object(JsonNode* node, int depth) {
    if (openContainer(node, JsonObjectType, '}')) return true;
    JsonNode* last = nullptr;
    for (;;) {
      JsonNode* child = newChild(node, last);
      if (!child) return false;
      skipSpace();
      if (m_pos >= m_end || *m_pos != '"') return false;
      std::string key;
      if (!string(key)) return false;
      child->key = std::move(key);
      skipSpace();
      if (m_pos >= m_end || *m_pos != ':') return false;
      ++m_pos;
      skipSpace();
      if (!value(child, depth)) return false;
      const AfterMember next = afterMember('}');
      if (next != AfterMember::More) return next == AfterMember::Closed;
    }
  }

  const char* m_end;
  const char* m_pos;
};

// The sign marker, not the value, picks the format: -1 prints as signed, anything else as
// unsigned.
std::string formatInt(const JsonNode& node) {
  char buffer[32];
  const int64_t v = node.intValue;
  if (node.sign == -1) {
    if (v >= INT32_MIN && v <= INT32_MAX) std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(v));
    else std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v));
  } else if (v <= 4294967295LL) {
    std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(v));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v));
  }
  return buffer;
}

// "" for infinities and NaN, which JSON cannot hold.
std::string formatDouble(double d) {
  if (!std::isfinite(d)) return {};
  const double a = std::fabs(d);
  // Within these bounds six decimals are printed, so 0.5 gives "0.500000". Outside them, zero
  // included, the exponent form is used: 2.5e10 gives "2.500000e+10".
  const bool plain = a >= 1e-6 && a <= 1e9;
  // The first call only measures. The string needs one more byte for the terminator snprintf
  // writes, which is cut off again afterwards.
  const int n = std::snprintf(nullptr, 0, plain ? "%f" : "%e", d);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), plain ? "%f" : "%e", d);
  out.resize(static_cast<size_t>(n));
  return out;
}

void printString(const std::string& text, std::string& out) {
  out += '"';
  for (const char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
    // would count as control characters below.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Formatting breaks lines in objects only: {"a":1} becomes '{', a new line, a tab, the key, ':', a
// tab, 1, a new line and '}'. Arrays stay on one line. A double that is not finite, such as one
// parsed from "1e999", prints as null.
void printValue(const JsonNode& node, int depth, bool formatted, std::string& out) {
  switch (node.type) {
    case JsonFalse: out += "false"; return;
    case JsonTrue: out += "true"; return;
    case JsonInt: out += formatInt(node); return;
    case JsonDouble: {
      const std::string d = formatDouble(node.doubleValue);
      out += d.empty() ? "null" : d;
      return;
    }
    case JsonString: printString(node.text, out); return;
    case JsonArray: {
      out += '[';
      for (const JsonNode* c = node.firstChild; c; c = c->next) {
        printValue(*c, depth + 1, formatted, out);
        if (c->next) out += formatted ? ", " : ",";
      }
      out += ']';
      return;
    }
    case JsonObjectType: {
      const int inner = depth + 1;
      out += '{';
      if (formatted) out += '\n';
      for (const JsonNode* c = node.firstChild; c; c = c->next) {
        if (formatted) out.append(static_cast<size_t>(inner), '\t');
        printString(c->key.value_or(std::string()), out);
        out += ':';
        if (formatted) out += '\t';
        printValue(*c, inner, formatted, out);
        if (c->next) out += ',';
        if (formatted) out += '\n';
      }
      if (formatted) out.append(static_cast<size_t>(depth), '\t');
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

// Loops over siblings and recurses only into children, so the stack use follows the nesting and
// not the length of a list.
void DeleteJson(JsonNode* node) {
  while (node) {
    JsonNode* next = node->next;
    DeleteJson(node->firstChild);
    delete node;
    node = next;
  }
}

// The error position points into the caller's text and is valid only as long as that text. Running
// out of memory for a string is caught here and treated like bad syntax, with the partial tree
// freed.
JsonNode* ParseJson(const char* text, const char** errorPosition) {
  if (errorPosition) *errorPosition = text;
  if (!text) return nullptr;
  JsonNode* root = new (std::nothrow) JsonNode;
  if (!root) return nullptr;
  Parser parser(text, text + std::strlen(text));
  parser.skipSpace();
  bool ok = false;
  try {
    ok = parser.value(root, 0);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    DeleteJson(root);
    if (errorPosition) *errorPosition = parser.position();
    return nullptr;
  }
  return root;
}

std::optional<std::string> PrintJson(const JsonNode* node, bool formatted) {
  if (!node) return std::nullopt;
  try {
    std::string out;
    printValue(*node, 0, formatted, out);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

int CompareKeys(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : 1;
  for (;; ++a, ++b) {
    const int ca = std::tolower(static_cast<unsigned char>(*a));
    const int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

JsonObject::JsonObject(const JsonObject& other) { *this = other; }

// Copies by way of text, so doubles arrive with the digits formatDouble prints: 0.1234567 becomes
// 0.123457. Without a tree to copy, this object ends up empty. The error message is not copied.
JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this == &other) return *this;
  const std::optional<std::string> text = PrintJson(other.m_root, false);
  if (text) Parse(*text);
  else Clear();
  return *this;
}

JsonObject::~JsonObject() { Clear(); }

// The old tree goes first, so a failed parse leaves the object empty, and `text` must not point
// into this object's own tree. The error fields are not reset on success: LastError() means
// something only after a call that failed.
bool JsonObject::Parse(const char* text) {
  Clear();
  const char* stop = text;
  m_root = ParseJson(text, &stop);
  if (m_root) return true;
  m_errorOffset = text && stop ? static_cast<size_t>(stop - text) : 0;
  m_error = "json parse error at ";
  if (stop) m_error += stop;
  return false;
}

void JsonObject::Clear() {
  DeleteJson(m_root);
  m_root = nullptr;
}

std::string JsonObject::ToString() const {
  if (!m_root) return {};
  return PrintJson(m_root, false).value_or(std::string());
}

const JsonNode* JsonObject::findMember(const std::string& key) const {
  if (!m_root || m_root->type != JsonObjectType) return nullptr;
  for (const JsonNode* c = m_root->firstChild; c; c = c->next) {
    if (CompareKeys(c->key ? c->key->c_str() : nullptr, key.c_str()) == 0) return c;
  }
  return nullptr;
}

std::string JsonObject::MemberText(const std::string& key) const {
  const JsonNode* member = findMember(key);
  if (!member) return {};
  switch (member->type) {
    case JsonString: return member->text;
    case JsonInt: return formatInt(*member);
    case JsonDouble: return formatDouble(member->doubleValue);
    case JsonTrue: return "true";
    case JsonFalse: return "false";
    default: return {};
  }
}

// `out` must be another object than this one, since clearing it would free the member just found.
// It is left empty when the member is missing.
bool JsonObject::Get(const std::string& key, JsonObject& out) const {
  const JsonNode* member = findMember(key);
  out.Clear();
  if (!member) return false;
  // Print the value alone: a copy without its siblings and key.
  JsonNode copy = *member;
  copy.next = copy.previous = nullptr;
  copy.key.reset();
  const std::optional<std::string> text = PrintJson(&copy, false);
  copy.firstChild = nullptr;  // still owned by the member
  if (!text) return false;
  return out.Parse(*text);
}

// Takes over `node`: on each return it is either linked into the tree or deleted, so callers must
// not touch it afterwards. The first member added to an empty object creates the root.
bool JsonObject::addNode(const std::string& key, JsonNode* node) {
  if (!m_root) {
    m_root = new (std::nothrow) JsonNode;
    if (!m_root) {
      m_error = "json tree is empty";
      delete node;
      return false;
    }
    m_root->type = JsonObjectType;
  }
  if (m_root->type != JsonObjectType) {
    m_error = "not a json object";
    delete node;
    return false;
  }
  // What the library builds goes out: keys and texts are made well-formed.
  const std::string validKey = corvalo_sdk::ToValidUtf8(key);
  // Checked on the repaired key, so that two keys that become equal by the repair are caught too.
  // Case is ignored: "Name" is refused once "name" is there.
  if (findMember(validKey)) {
    m_error = "duplicate key";
    delete node;
    return false;
  }
  node->key = validKey;
  JsonNode* last = m_root->firstChild;
  while (last && last->next) last = last->next;
  if (last) {
    last->next = node;
    node->previous = last;
  } else {
    m_root->firstChild = node;
  }
  return true;
}

bool JsonObject::Add(const std::string& key, const std::string& text) {
  JsonNode* node = new (std::nothrow) JsonNode;
  if (!node) return false;
  node->type = JsonString;
  node->text = corvalo_sdk::ToValidUtf8(text);
  return addNode(key, node);
}

bool JsonObject::Add(const std::string& key, int32_t value) {
  JsonNode* node = new (std::nothrow) JsonNode;
  if (!node) return false;
  node->type = JsonInt;
  node->intValue = value;
  node->doubleValue = value;
  // Marks the value as signed. With sign 1, formatInt would print -1 through "%u" as 4294967295.
  node->sign = -1;
  return addNode(key, node);
}

}  // namespace fpjson
