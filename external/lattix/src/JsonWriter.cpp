/*
 * Builds JSON text in a buffer and hands it to the sink as it grows. The stack of open containers
 * gives the indent, and the item count of the innermost one the separator. A value starts through
 * place(), which writes both, unless key() has just done so and left afterKey_ set. Keys and
 * closings out of turn fail the write, and finish() must come last, as it hands over the rest.
 */
#include "JsonWriter.h"

#include <charconv>

namespace lattix::detail {
namespace {

// The length of the UTF-8 sequence at `p` (at most `left` bytes), 0 when
// it is not one (overlong forms, surrogates and values past U+10FFFF are
// not), as nlohmann's parser decides.
size_t utf8Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 are left out: they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second bytes shut out what has no valid form: E0 9F BF would be U+07FF, which
  // fits two bytes; ED A0 80 the surrogate U+D800; F4 90 80 80 U+110000.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void JsonWriter::appendString(LattixText& out, std::string_view s) {
  static const char* const hex = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Plain runs are appended in one go: for a"b the quote flushes a, its escape follows, plain
  // moves to 2, and b goes out after the loop.
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = utf8Length(p + i, n - i);
      if (len == 0) failWith(WriteError, "a text that is not UTF-8 cannot be written");
      i += len;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    plain = ++i;
  }
  out.append(s.data() + plain, n - plain);
  out += '"';
}

void JsonWriter::place() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.object) failWith(WriteError, "a value of an object without its key");
  // The count is tested before it goes up, so the first item gets no comma.
  out_ += l.items++ ? ",\n" : "\n";
  out_.append(levels_.size(), ' ');
}

void JsonWriter::key(std::string_view k) {
  if (levels_.empty() || !levels_.back().object || afterKey_) failWith(WriteError, "a key outside an object");
  Level& l = levels_.back();
  out_ += l.items++ ? ",\n" : "\n";
  out_.append(levels_.size(), ' ');
  appendString(out_, k);
  out_ += ": ";
  afterKey_ = true;
}

void JsonWriter::open(char c) {
  place();
  out_ += c;
  levels_.push_back(Level{c == '{'});
}

void JsonWriter::close(char c) {
  if (levels_.empty() || levels_.back().object != (c == '}') || afterKey_) failWith(WriteError, "a container closed out of turn");
  // Taken before the level is dropped; an empty container closes on the same line, as {} or [].
  const size_t items = levels_.back().items;
  levels_.pop_back();
  if (items) {
    out_ += '\n';
    out_.append(levels_.size(), ' ');
  }
  out_ += c;
  // Looked at only after a whole value, so the buffer can pass spillAt_ by the length of one.
  if (out_.size() >= spillAt_) sink_(out_);
}

void JsonWriter::scalarText(std::string_view text) {
  place();
  out_.append(text.data(), text.size());
  if (out_.size() >= spillAt_) sink_(out_);
}

void JsonWriter::string(std::string_view s) {
  place();
  appendString(out_, s);
  if (out_.size() >= spillAt_) sink_(out_);
}

void JsonWriter::integer(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  scalarText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Calls itself for each nested container, so the depth of `v` is the depth of the call stack.
void JsonWriter::value(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      beginObject();
      for (const auto& [k, item] : v.items()) {
        key(k);
        value(item);
      }
      endObject();
      return;
    case json::value_t::array:
      beginArray();
      for (const auto& item : v) value(item);
      endArray();
      return;
    case json::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case json::value_t::number_integer:
      integer(v.get<int64_t>());
      return;
    default:
      // Unsigned and floating numbers, true, false, null: as nlohmann writes them.
      scalarText(v.dump());
  }
}

void JsonWriter::finish() {
  if (!levels_.empty() || afterKey_) failWith(WriteError, "a document left unfinished");
  sink_(out_);
}

}  // namespace lattix::detail
