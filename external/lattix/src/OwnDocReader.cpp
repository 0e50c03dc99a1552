#include "OwnDoc.h"

#include "Fault.h"
#include "Paths.h"
#include "StateKeep.h"
#include "nrplatform/BoundedJson.h"

#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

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
  bool string(string_t& v) {
    // A record's texts are read in place (the parser keeps its room for the next).
    if (skip_ == 0 && fileDepth_ == 2 && !inNested()) {
      rec_.takeText(key_, v);
      return true;
    }
    return value(json(std::move(v)));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_.assign(k);  // a copy: the parser's room serves the next text
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // 0: not in "files"; 1: in it (keys are paths); 2: in one record (its
  // values that are objects or lists are built on the stack, in `nested_`).
  int fileDepth_ = 0;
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
      // The records come in path order (as the engine writes them): each
      // goes at the end without a search; a path given twice keeps its last.
      files_->emplace_hint(files_->end(), path_, LattixStateFile())->second = std::move(rec_);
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

// The checks of a document's fields: each field the engine reads has its
// type (and, for names and paths, its form); unknown keys are kept as read.
bool isText(const json& v) { return v.is_string(); }
bool isCount(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}
// Absent, or present with the check's type.
template <class Check>
bool optional(const json& obj, const char* key, const Check& check) {
  auto it = obj.find(key);
  return it == obj.end() || check(*it);
}
template <class Check>
bool objectOf(const json& v, const Check& check) {
  if (!v.is_object()) return false;
  for (const auto& item : v) if (!check(item)) return false;
  return true;
}
template <class Check>
bool arrayOf(const json& v, const Check& check) {
  if (!v.is_array()) return false;
  for (const auto& item : v) if (!check(item)) return false;
  return true;
}
bool isTextMap(const json& v) { return objectOf(v, isText); }
bool isRelPath(const json& v) { return v.is_string() && safeRelPath(v.get_ref<const std::string&>()); }
// A name in the staging folder: one part.
bool isStagedName(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return RootedFolder::validName(s) && s.find('/') == std::string::npos;
}
// A list of the job: each name the engine's own for its path.
bool isNameList(const json& v, std::string_view suffix) {
  if (!v.is_object()) return false;
  for (const auto& [path, name] : v.items())
    if (!name.is_string() || !isEngineName(path, name.get_ref<const std::string&>(), suffix)) return false;
  return true;
}
bool isIdentity(const json& v) { return v.is_object() && optional(v, "dev", isCount) && optional(v, "ino", isCount); }
bool isOwn(const json& v) {
  return v.is_object() && optional(v, "chunk", isIdentity) && optional(v, "staging", isIdentity) &&
         optional(v, "blobs", isIdentity);
}
bool isVersionOne(const json& v) { return v.is_number() && v == 1; }
// A job of version 2 names its staged files' inodes in its switch.
bool isJobVersion(const json& v) { return v.is_number() && (v == 1 || v == 2); }

bool isMove(const json& v) {
  if (!v.is_object()) return false;
  auto md5 = v.find("md5");
  LattixId id;
  return v.contains("from") && isStagedName(v["from"]) && v.contains("to") && isRelPath(v["to"]) &&
         isEngineName(v["to"].get_ref<const std::string&>(), v["from"].get_ref<const std::string&>(), ".part") &&
         optional(v, "ino", isCount) &&
         v.contains("size") &&
         isCount(v["size"]) && !(v["size"].is_number_unsigned() && v["size"].get<uint64_t>() > uint64_t(INT64_MAX)) &&
         md5 != v.end() && md5->is_string() && id.setHex(md5->get_ref<const std::string&>());
}
bool isSwitch(const json& v) {
  if (!v.is_object()) return false;
  for (const char* key : {"game_version", "build_id", "branch", "package_id"})
    if (!v.contains(key) || !v[key].is_string()) return false;
  return v.contains("depots") && isTextMap(v["depots"]) && v.contains("clears") && arrayOf(v["clears"], isRelPath) &&
         v.contains("folders") && arrayOf(v["folders"], isRelPath) && v.contains("moves") && arrayOf(v["moves"], isMove);
}

bool wellFormedState(const json& d) {
  for (const char* key : {"package_id", "branch", "build_id", "game_version"})
    if (!optional(d, key, isText)) return false;
  if (d.contains("files")) return false;  // records that are not an object of records
  return optional(d, "depots", isTextMap) && optional(d, "own", isOwn) &&
         optional(d, "predownload",
                  [](const json& p) {
                    return p.is_object() && optional(p, "branch", isText) && optional(p, "build_id", isText) &&
                           optional(p, "game_version", isText) && optional(p, "depots", isTextMap);
                  }) &&
         optional(d, "blobs", [](const json& b) {
           return b.is_object() && optional(b, "build", isText) && optional(b, "version", isText) &&
                  optional(b, "ids", [](const json& ids) {
                    return arrayOf(ids, [](const json& id) { return id.is_string() && isHex32(id.get<std::string>()); });
                  });
         });
}

bool wellFormedJob(const json& d) {
  return optional(d, "staged", [](const json& v) { return isNameList(v, ".part"); }) &&
         optional(d, "backups", [](const json& v) { return isNameList(v, ".old"); }) && optional(d, "own", isOwn) &&
         optional(d, "switch", isSwitch);
}

}  // namespace

bool OwnDoc::parse(std::string_view text) {
  reset();
  LattixStateFiles read;
  LattixDocReader reader(compactFiles ? &read : nullptr);
  if (!nr::platform::saxParseJsonBounded(text, &reader, {std::size_t(kMaxStateBytes), kMaxJsonDepth})) return false;
  const json& d = reader.root;
  if (!d.is_object() || !d.contains("format") || d["format"] != format || !optional(d, "version", compactFiles ? isVersionOne : isJobVersion) ||
      !(compactFiles ? wellFormedState(d) : wellFormedJob(d)))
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

OwnDoc::Found OwnDoc::load(RootedFolder& chunk, bool setAside) {
  reset();
  if (!chunk.isOpen()) return Found::None;
  // The state: the one this process kept while the file is still the one
  // it wrote or read, else the file read and kept (when it did not change
  // while it was read, nor in the clock tick before: a change from then on
  // gives it another identity).
  const EntryInfo folder = keepForm ? chunk.identity() : EntryInfo();
  const int64_t readFrom = coarseNow();
  int fd = -1;
  int err = chunk.openFile(name, O_RDONLY, 0, fd);
  if (err == ENOENT) {
    if (keepForm) forgetState(folder);
    return Found::None;
  }
  LattixStamp before;
  if (!err && keepForm) {
    before = rawStampOfFd(fd);
    if (keptState(folder, before, this)) {
      ::close(fd);
      return Found::Taken;
    }
    faultPoint("state-read");
  }
  LattixText text;
  if (!err) {
    err = readWholeFd(fd, text, static_cast<uint64_t>(kMaxStateBytes));
    const LattixStamp after = keepForm ? rawStampOfFd(fd) : LattixStamp();
    ::close(fd);
    if (err == 0 && parse(std::string_view(text.data(), text.size()))) {
      if (keepForm && before.ok && before == after && before.changed() < readFrom) {
        LattixText().swap(text);  // not held beside the kept form being made
        keepState(folder, before, *this);
      }
      return Found::Taken;
    }
  }
  reset();
  if (keepForm) forgetState(folder);
  if (setAside && err != ELOOP) chunk.rename(name, std::string(name) + ".bad", true);
  return Found::Damaged;
}

}  // namespace lattix::detail
