#include "OwnDoc.h"

#include "nrplatform/BoundedJson.h"

#include <cerrno>

namespace lattix::detail {
namespace {

// Reads an engine document as the parser goes into a JSON value, except the
// state's "files", which go straight into compact records (a record that is
// not an object is dropped, as the readers skip it).
class LattixDocReader : public LattixSaxTypes {
 public:

  explicit LattixDocReader(LattixStateFiles* files) : files_(files) {}
  json root;

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(number_integer_t v) { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
  bool string(string_t& v) { return value(json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // 0: not in "files"; 1: in it (keys are paths); 2: in one record (its
  // values that are objects or lists are built on the stack, in `nested_`).
  int fileDepth_ = 0;
  bool recIsObject_ = false;
  int skip_ = 0;  // depth below a record that is not an object
  std::string path_;
  LattixStateFile rec_;
  json nestedRoot_;
  std::string nestedKey_;
  size_t nestedBase_ = 0;  // stack size when the nested value began
  std::vector<json*> stack_;
  std::string key_;
  LattixStateFiles* files_;

  bool inNested() const { return fileDepth_ == 2 && stack_.size() > nestedBase_; }

  bool value(json v) {
    if (skip_ > 0 || fileDepth_ == 1) return true;  // a record that is not an object: dropped
    if (fileDepth_ == 2 && !inNested()) {
      rec_.take(key_, std::move(v));
      return true;
    }
    place(std::move(v));
    return true;
  }
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(json v) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (fileDepth_ == 1) {
      if (!v.is_object()) {
        skip_ = 1;
        return true;
      }
      fileDepth_ = 2;
      path_ = key_;
      rec_ = LattixStateFile{};
      nestedBase_ = stack_.size();
      return true;
    }
    if (fileDepth_ == 2 && !inNested()) {
      nestedKey_ = key_;
      nestedRoot_ = std::move(v);
      stack_.push_back(&nestedRoot_);
      return true;
    }
    if (fileDepth_ == 0 && files_ && stack_.size() == 1 && stack_.back()->is_object() && key_ == "files" && v.is_object()) {
      fileDepth_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (fileDepth_ == 2) {
      if (inNested()) {
        stack_.pop_back();
        if (!inNested()) rec_.take(nestedKey_, std::move(nestedRoot_));
        return true;
      }
      (*files_)[path_] = std::move(rec_);
      fileDepth_ = 1;
      return true;
    }
    if (fileDepth_ == 1) {
      fileDepth_ = 0;
      return true;
    }
    if (stack_.empty()) return false;
    stack_.pop_back();
    return true;
  }
};

}  // namespace

bool OwnDoc::parse(std::string_view text) {
  reset();
  LattixStateFiles read;
  LattixDocReader reader(compactFiles ? &read : nullptr);
  if (!nr::platform::saxParseJsonBounded(text, &reader, {std::size_t(kMaxStateBytes), kMaxJsonDepth}) ||
      !reader.root.is_object() || reader.root.value("format", "") != format)
    return false;
  doc = std::move(reader.root);
  files = std::move(read);
  if (!compactFiles)
    for (const char* key : {"staged", "backups"})
      if (auto it = doc.find(key); it != doc.end()) {
        names(key).load(*it);
        doc.erase(it);
      }
  return true;
}

void OwnDoc::load(RootedFolder& chunk, bool setAside) {
  reset();
  if (!chunk.isOpen()) return;
  LattixText text;
  const int err = readWhole(chunk, name, text, static_cast<uint64_t>(kMaxStateBytes));
  if (err == ENOENT) return;
  if (err == 0 && parse(std::string_view(text.data(), text.size()))) return;
  reset();
  if (setAside && err != ELOOP) chunk.rename(name, std::string(name) + ".bad", true);
}

}  // namespace lattix::detail
