#pragma once
// The engine's own documents in chunk_dir: "lattix-state.json" (what is
// installed) and "lattix-job.json" (the job under way), with the compact
// records they hold (the state's files, the job's staged and set-aside
// names, the moves of a planned switch).
#include "Common.h"
#include "Files.h"
#include "JsonWriter.h"
#include "Memory.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lattix::detail {

// One installed file of the state ("files.<path>": "md5", "size", and
// "built", the identity a download recorded). An MD5 of 32 lowercase hex
// digits (as the engine writes it) is held as 16 bytes, an integer size and
// a text "built" as such; anything else a record holds is kept as read in
// `other`, so the record is written back as it was.
// A JSON value held only when there is one: a pointer's room otherwise.
class LattixSide {
 public:
  LattixSide() = default;
  LattixSide(const LattixSide& o) : p_(o.p_ ? std::make_unique<json>(*o.p_) : nullptr) {}
  LattixSide& operator=(const LattixSide& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<json>(*o.p_) : nullptr;
    return *this;
  }
  LattixSide(LattixSide&&) = default;
  LattixSide& operator=(LattixSide&&) = default;
  bool is_null() const { return !p_; }
  bool is_object() const { return p_ && p_->is_object(); }
  const json& value() const { return *p_; }
  json& object() {
    if (!p_) p_ = std::make_unique<json>(json::object());
    return *p_;
  }

 private:
  std::unique_ptr<json> p_;
};

struct LattixStateFile {
  std::array<uint8_t, 16> md5{};
  bool hasMd5 = false, hasSize = false;
  bool builtTaken = false;  // taken out by the repair under way: held, never written
  int64_t size = 0;
  LattixStamp built;        // "built" (ok: there is one)
  LattixSide other;         // null, or an object of the record's other keys

  // False when `hex` is not in the engine's form (then nothing is set).
  bool setMd5(const std::string& hex) {
    LattixId id;
    if (!id.setHex(hex)) return false;
    md5 = id.b;
    hasMd5 = true;
    return true;
  }
  // The "md5" text; empty when the record has none that is text.
  std::string md5Text() const {
    if (!hasMd5) {
      if (other.is_object())
        if (auto it = other.value().find("md5"); it != other.value().end() && it->is_string()) return it->get<std::string>();
      return std::string();
    }
    static const char* digits = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < 16; ++i) {
      out[2 * i] = digits[md5[i] >> 4];
      out[2 * i + 1] = digits[md5[i] & 15];
    }
    return out;
  }
  // Takes one key of a record as read.
  void take(const std::string& key, json v) {
    if (key == "md5" && v.is_string() && setMd5(v.get_ref<const std::string&>())) {
      if (other.is_object()) other.object().erase("md5");
      return;
    }
    if (key == "size" && v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
      size = v.get<int64_t>();
      hasSize = true;
      if (other.is_object()) other.object().erase("size");
      return;
    }
    if (key == "built" && v.is_string() && built.setText(v.get_ref<const std::string&>())) {
      builtTaken = false;
      if (other.is_object()) other.object().erase("built");
      return;
    }
    if (key == "md5") hasMd5 = false;
    else if (key == "size") hasSize = false;
    else if (key == "built") built = LattixStamp();
    other.object()[key] = std::move(v);
  }
  // Takes one key of a record whose value is a text (as take does).
  void takeText(const std::string& key, std::string& v) {
    if (key == "md5" && setMd5(v)) {
      if (other.is_object()) other.object().erase("md5");
      return;
    }
    if (key == "built" && built.setText(v)) {
      builtTaken = false;
      if (other.is_object()) other.object().erase("built");
      return;
    }
    take(key, json(std::move(v)));
  }
  // The record as it is written in the state.
  void writeTo(JsonWriter& w) const;
};

using LattixStateFiles = std::map<std::string, LattixStateFile, std::less<std::string>,
                                  LattixNodeAlloc<std::pair<const std::string, LattixStateFile>>>;

// A list of the job ("staged", "backups"): path -> the file's name in the
// staging folder, written as the JSON object it is in the job file.
struct LattixNames {
  BigVec<std::pair<std::string_view, std::string_view>> items;  // views of `arena`
  size_t sortedCount = 0;  // items[0, sortedCount) are sorted by path
  LattixArena arena;

  bool empty() const { return items.empty(); }
  void clear() {
    BigVec<std::pair<std::string_view, std::string_view>>().swap(items);
    sortedCount = 0;
    arena.clear();
  }
  // The name listed for `path` among the sorted items; null when none.
  std::string_view* find(std::string_view path) {
    auto end = items.begin() + static_cast<std::ptrdiff_t>(sortedCount);
    auto it = std::lower_bound(items.begin(), end, path, [](const auto& e, std::string_view p) { return e.first < p; });
    return it != end && it->first == path ? &it->second : nullptr;
  }
  const std::string_view* find(std::string_view path) const { return const_cast<LattixNames*>(this)->find(path); }
  // With `viewPath`, the path is not copied: it must outlive the list's use.
  std::string_view add(std::string_view path, std::string_view name, bool viewPath = false) {
    items.emplace_back(viewPath ? path : arena.add(path), arena.add(name));
    return items.back().second;
  }
  // The place of `path` among the sorted items; items.size() when none.
  size_t indexOf(std::string_view path) const {
    auto end = items.begin() + static_cast<std::ptrdiff_t>(sortedCount);
    auto it = std::lower_bound(items.begin(), end, path, [](const auto& e, std::string_view p) { return e.first < p; });
    return it != end && it->first == path ? static_cast<size_t>(it - items.begin()) : items.size();
  }
  // Sorts what was added, so that it is found and written in order.
  void sort() {
    stableSort(items, [](const auto& a, const auto& b) { return a.first < b.first; });
    // A path listed twice keeps its last name.
    size_t out = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
      items[out++] = items[i];
    }
    items.resize(out);
    sortedCount = items.size();
  }
  // Takes a list read from the job (entries whose name is not a text are
  // not the engine's: left out).
  void load(const json& v) {
    clear();
    if (!v.is_object()) return;
    for (const auto& [path, name] : v.items())
      if (name.is_string()) add(path, name.get_ref<const std::string&>());
    sort();
  }
  size_t textSize() const {
    size_t n = 8;
    for (const auto& [path, name] : items) n += path.size() + name.size() + 16;
    return n;
  }
  void writeTo(JsonWriter& w) const {
    w.beginObject();
    for (const auto& [path, name] : items) {
      w.key(path);
      w.string(name);
    }
    w.endObject();
  }
};

// One move of a planned switch ("switch.moves": "from" the staged name,
// "to" the path, with the file's "md5" and "size" as in a state record, and
// "ino", the inode of the staged file: where it lies tells whether the move
// is done, also when the installed file it replaced took its staged name).
struct LattixMove {
  std::string_view from, to;  // views of the job's names and the manifest's paths, or of the job's switch
  std::array<uint8_t, 16> md5{};
  int64_t size = 0;
  uint64_t ino = 0;  // 0: not recorded (a job of an older engine)

  LattixStateFile record() const {
    LattixStateFile r;
    r.md5 = md5;
    r.hasMd5 = r.hasSize = true;
    r.size = size;
    return r;
  }
  void writeTo(JsonWriter& w) const {
    w.beginObject();
    w.key("from");
    w.string(from);
    if (ino) {
      w.key("ino");
      w.value(json(ino));
    }
    w.key("md5");
    w.string(toHex(md5.data(), 16));
    w.key("size");
    w.integer(size);
    w.key("to");
    w.string(to);
    w.endObject();
  }
};

// A JSON document of the engine in chunk_dir ("lattix-state.json", the
// installed state; "lattix-job.json", the job under way). One that cannot be
// read, is too large, too deep, not the engine's or has a field of another
// type is damaged: set aside (renamed to "<name>.bad") by a writing task,
// which starts without it. The state's "files" are held as compact records
// (`files`), not in `doc`; so are the job's lists and planned moves.
struct OwnDoc {
  OwnDoc(const char* n, const char* f, bool compact = false, bool keep = false)
      : name(n), format(f), compactFiles(compact), keepForm(keep) {}
  static OwnDoc state() { return OwnDoc("lattix-state.json", "lattix-state", true, true); }
  static OwnDoc job() { return OwnDoc("lattix-job.json", "lattix-job"); }
  // The files the installed builds' manifests put in place ("files": path ->
  // "md5", "size"), apart from the state so that a state lost or set aside
  // does not lose which files are the game's.
  static OwnDoc installed() { return OwnDoc("lattix-installed.json", "lattix-installed", true); }
  const char* name;
  const char* format;
  bool compactFiles = false;
  bool keepForm = false;  // kept for the tasks that follow (StateKeep.h): the state only
  json doc = json::object();
  LattixStateFiles files;
  // The moves of the job's "switch" when it was planned by this run (held
  // here, not in `doc`); `movesHeld` says so.
  BigVec<LattixMove> moves;
  bool movesHeld = false;
  // The job's "staged" and "backups" (held here, not in `doc`; written when
  // present: read, or asked for by names()).
  LattixNames staged, backups;
  bool stagedPresent = false, backupsPresent = false;

  LattixNames& names(const char* key) {
    const bool isStaged = std::strcmp(key, "staged") == 0;
    (isStaged ? stagedPresent : backupsPresent) = true;
    return isStaged ? staged : backups;
  }

  void dropSwitch() {
    doc.erase("switch");
    moves = BigVec<LattixMove>();
    movesHeld = false;
  }
  void reset() {
    dropSwitch();
    doc = json::object();
    files = LattixStateFiles();  // its pool of nodes goes too (a clear keeps it)
    staged.clear();
    backups.clear();
    stagedPresent = backupsPresent = false;
  }

  // How a document was found in chunk_dir.
  enum class Found { None, Taken, Damaged };
  // Reads the document from chunk_dir (none there: empty). One that cannot
  // be read, or is not well formed (a field of the wrong type), is damaged:
  // the document is empty, and with `setAside` the file is renamed to
  // "<name>.bad".
  Found load(RootedFolder& chunk, bool setAside);
  // Takes a document's text; false (and the document empty) when it is not
  // a well-formed one of the engine's of this format.
  bool parse(std::string_view text);

  // The version the document is written with: 2 for a job whose switch
  // names the staged files' inodes ("ino"), which an engine that reads only
  // version 1 must not resume by names alone; 1 otherwise.
  int version() const {
    if (compactFiles) return 1;
    if (movesHeld) {
      for (const LattixMove& mv : moves)
        if (mv.ino) return 2;
      return 1;
    }
    const json* sw = find("switch");
    if (!sw || !sw->is_object()) return 1;
    auto mvs = sw->find("moves");
    if (mvs == sw->end() || !mvs->is_array()) return 1;
    for (const auto& mv : *mvs)
      if (mv.is_object() && mv.contains("ino")) return 2;
    return 1;
  }

  // The text of the document, the parts held as records written from them,
  // to `sink` in pieces as it is made, never whole in memory.
  void writeText(const JsonWriter::Sink& sink);
  static constexpr size_t kSpillAt = size_t(256) << 10;
  // Through a temporary file (".<name>.nrtmp.<pid>.l<n>") that then takes
  // the name at once, written as the text is made.
  // A state written is kept for the tasks that follow (StateKeep.h).
  void save(RootedFolder& chunk);
  LattixStamp lastWritten;  // the identity of the file the last save wrote, before it took the name
  void keepWritten(RootedFolder& chunk, const LattixStamp& written);
  json& object(const char* key) {
    if (!doc.contains(key) || !doc[key].is_object()) doc[key] = json::object();
    return doc[key];
  }
  json& array(const char* key) {
    if (!doc.contains(key) || !doc[key].is_array()) doc[key] = json::array();
    return doc[key];
  }
  const json* find(const char* key) const {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  }
};

}  // namespace lattix::detail
