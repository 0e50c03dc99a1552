#pragma once
// A writer of JSON text as it is made, in the layout of nlohmann's dump(1)
// (one item a line, one blank of indent a level, keys as given): every text
// it writes is escaped, so no value can change the shape of what is
// written. The text goes to a sink in pieces, never whole in memory.
#include "Common.h"
#include "Memory.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace lattix::detail {

class JsonWriter {
 public:
  // Takes the text written so far (and empties it); called whenever it has
  // grown past `spillAt`, and by finish().
  using Sink = std::function<void(LattixText&)>;
  explicit JsonWriter(Sink sink, size_t spillAt = size_t(256) << 10) : sink_(std::move(sink)), spillAt_(spillAt) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The key of the next value of the object under way.
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  // Any value, walked (objects' keys in their order, which is sorted).
  void value(const json& v);
  // Hands what is left to the sink. Fails when a container is still open.
  void finish();

  // Appends a text, quoted and escaped as nlohmann escapes it; a text that
  // is not UTF-8 fails the write (WriteError): it cannot be written whole.
  static void appendString(LattixText& out, std::string_view s);

 private:
  struct Level {
    bool object;
    size_t items = 0;
  };
  Sink sink_;
  size_t spillAt_;
  LattixText out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;

  // Starts a value: the separator and indent of its place.
  void place();
  void open(char c);
  void close(char c);
  void scalarText(std::string_view text);
};

}  // namespace lattix::detail
