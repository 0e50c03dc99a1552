#include "Manifest.h"

#include "Paths.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/PathRules.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

namespace lattix::detail {
namespace {

using nr::platform::nameKey;

std::uint64_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The identities of a manifest's names, held small: a hash of each file's
// identity with where the file is, and each folder's text once. Two names
// of one identity written alike are one name twice; written otherwise they
// are twins (one file on Windows).
class Identities {
 public:
  // A file's path and its identity; `depot` and `index` find it later.
  // Its folders are taken at once: a fault names the twins found.
  bool add(std::string_view path, std::string_view key, uint32_t depot, uint32_t index, std::string& fault) {
    files_.push_back({keyHash(key), depot, index});
    std::size_t t = path.rfind('/'), k = key.rfind('/');
    if (t == std::string_view::npos || path.substr(0, t) == lastFolder_) return true;
    lastFolder_.assign(path.substr(0, t));
    // Deepest first: a folder already held holds its own folders too.
    for (;;) {
      const std::string_view text = path.substr(0, t), folderKey = key.substr(0, k);
      const std::uint64_t h = keyHash(folderKey);
      for (auto [it, end] = folders_.equal_range(h); it != end; ++it) {
        if (it->second == text) return true;
        if (nameKey(it->second) == folderKey) {
          fault = "two names of one folder: " + shownName(it->second) + " and " + shownName(text);
          return false;
        }
      }
      folders_.emplace(h, std::string(text));
      if (t == 0 || (t = path.rfind('/', t - 1)) == std::string_view::npos) return true;
      k = key.rfind('/', k - 1);
    }
  }

  // After every file: a name twice, two names of one file, a file where a
  // folder is.
  bool check(const Manifest& m, std::string& fault) {
    const auto pathOf = [&](const File& f) -> const std::string& { return m.depots[f.depot].files[f.index].path; };
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.hash < b.hash; });
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string& a = pathOf(files_[i]);
      for (std::size_t j = i + 1; j < files_.size() && files_[j].hash == files_[i].hash; ++j) {
        const std::string& b = pathOf(files_[j]);
        if (a == b) return fault = "duplicate path " + shownName(a), false;
        if (nameKey(a) == nameKey(b)) return fault = "two names of one file: " + shownName(a) + " and " + shownName(b), false;
      }
      for (auto [it, end] = folders_.equal_range(files_[i].hash); it != end; ++it)
        if (it->second == a || nameKey(it->second) == nameKey(a))
          return fault = "path is both file and folder: " + shownName(a) +
                         (it->second == a ? std::string() : " (the folder " + shownName(it->second) + ")"),
                 false;
    }
    return true;
  }

 private:
  struct File {
    std::uint64_t hash;
    uint32_t depot, index;
  };
  BigVec<File> files_;
  std::unordered_multimap<std::uint64_t, std::string> folders_;
  std::string lastFolder_;
};

// Reads a manifest as the parser goes (nlohmann's SAX events), straight
// into the records: no JSON value of the whole text is built, so reading
// one takes little more memory than its records. Keys it does not know are
// skipped; the first fault found is kept and ends the parse.
class ManifestReader : public LattixSaxTypes {
 public:

  Manifest m;
  std::string fault;  // empty while the text is good
  bool formatOk = false, versionOk = false, haveBuild = false, haveVersion = false, haveDepots = false;

  // ---- SAX events ----
  bool null() { return scalar(Value{}); }
  bool boolean(bool) { return scalar(Value{}); }
  bool number_integer(number_integer_t v) { return scalar(Value{Value::Int, v}); }
  bool number_unsigned(number_unsigned_t v) {
    Value x{Value::Int, 0};
    if (v > static_cast<uint64_t>(INT64_MAX)) x.kind = Value::TooLarge;
    else x.i = static_cast<int64_t>(v);
    return scalar(x);
  }
  bool number_float(number_float_t v, const string_t&) {
    Value x{Value::Float, 0};
    x.f = v;
    return scalar(x);
  }
  bool string(string_t& v) {
    Value x{Value::Text, 0};
    x.text = &v;
    return scalar(x);
  }
  bool binary(binary_t&) { return scalar(Value{}); }
  bool key(string_t& k) {
    key_.assign(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (skip_) return ++skip_, true;
    switch (where()) {
      case Top: return open(InTop);
      case DepotList: depot_ = Depot(); depot_.files.reserve(filesAtMost_); depotHave_ = 0; return open(InDepot);
      case FileList: file_ = FileEntry(); fileHave_ = 0; md5Ok_ = idsOk_ = true; file_.chunks.first = uint32_t(m.chunks.size()); return open(InFile);
      case ChunkList: chunk_ = ChunkRef(); chunkHave_ = 0; return open(InChunk);
      case InTop:
      case InDepot:
      case InFile:
      case InChunk:
        if (known()) return bad("\"" + key_ + "\" is not an object");
        skip_ = 1;
        return true;
    }
    return true;
  }
  bool end_object() {
    if (skip_) return --skip_, true;
    const State s = where();
    stack_.pop_back();
    switch (s) {
      case InTop: return endTop();
      case InDepot: return endDepot();
      case InFile: return endFile();
      case InChunk: return endChunk();
      default: return true;
    }
  }
  bool start_array(std::size_t) {
    if (skip_) return ++skip_, true;
    const State s = where();
    if (s == InTop && key_ == "depots") {
      if (haveDepots) return bad("\"depots\" twice");
      haveDepots = true;
      return open(DepotList);
    }
    if (s == InDepot && key_ == "files") {
      if (depotHave_ & kFiles) return bad("\"files\" twice");
      depotHave_ |= kFiles;
      return open(FileList);
    }
    if (s == InFile && key_ == "chunks") {
      if (fileHave_ & kChunks) return bad("\"chunks\" twice");
      fileHave_ |= kChunks;
      return open(ChunkList);
    }
    if (s == Top || s == DepotList || s == FileList || s == ChunkList || known())
      return bad(s == Top ? "not an object" : "an array where none belongs");
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_) return --skip_, true;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (fault.empty()) fault = "manifest: " + shownName(e.what());
    return false;
  }

  // Room for as many files and chunks as a text of `bytes` can hold, taken
  // once: the lists never grow by a copy beside themselves, and the room no
  // entry fills is never touched (Memory.h: mapped, not used).
  ManifestReader(const std::vector<std::string>& own, size_t bytes)
      : own_(own), filesAtMost_(bytes / kLeastFileText + 1) {
    m.chunks.reserve(bytes / kLeastChunkText + 1);
  }

  // After the parse: the rules that need every file.
  void finish() {
    if (!fault.empty()) return;
    std::string why;
    if (!names_.check(m, why)) bad(why);
  }

 private:
  enum State { Top, InTop, DepotList, InDepot, FileList, InFile, ChunkList, InChunk };
  struct Value {
    enum Kind { Other, Int, Float, Text, TooLarge } kind = Other;
    int64_t i = 0;
    double f = 0;
    string_t* text = nullptr;
  };
  static constexpr int kA = 1, kB = 2, kC = 4, kFiles = 8, kChunks = 16;
  // The shortest text of a file entry and of a chunk entry.
  static constexpr size_t kLeastFileText = sizeof(R"({"path":"a","size":0,"md5":"","chunks":[]})") - 1 + 32;
  static constexpr size_t kLeastChunkText = sizeof(R"({"id":"","offset":0,"size":1})") - 1 + 32;

  const std::vector<std::string>& own_;
  size_t filesAtMost_;
  std::vector<State> stack_;
  std::string key_;
  int skip_ = 0;  // depth inside a value that is skipped
  Depot depot_;
  FileEntry file_;
  ChunkRef chunk_;
  int depotHave_ = 0, fileHave_ = 0, chunkHave_ = 0;
  bool md5Ok_ = true, idsOk_ = true;  // the file's md5 and its chunks' ids are 32 lowercase hex digits
  std::set<std::string> fields_;
  Identities names_;
  int64_t total_ = 0;  // every file's size together: no sum later can overflow

  State where() const { return stack_.empty() ? Top : stack_.back(); }
  bool open(State s) {
    stack_.push_back(s);
    return true;
  }
  bool bad(const std::string& why) {
    if (fault.empty()) fault = why;
    return false;
  }
  // Whether the current key is one this reader takes at this level.
  bool known() const {
    switch (where()) {
      case InTop: return key_ == "format" || key_ == "version" || key_ == "build_id" || key_ == "game_version" || key_ == "depots";
      case InDepot: return key_ == "matching_field" || key_ == "depot_guid" || key_ == "version" || key_ == "files";
      case InFile: return key_ == "path" || key_ == "size" || key_ == "md5" || key_ == "chunks";
      case InChunk: return key_ == "id" || key_ == "offset" || key_ == "size";
      default: return false;
    }
  }
  bool text(const Value& v, std::string& out) {
    if (v.kind != Value::Text) return bad("\"" + key_ + "\" is not a text");
    out.assign(*v.text);  // a copy has the text's size, the parser's buffer more
    return true;
  }
  bool digest(const Value& v, LattixId& out, bool& ok) {
    if (v.kind != Value::Text) return bad("\"" + key_ + "\" is not a text");
    ok = out.setHex(*v.text) && ok;
    return true;
  }
  bool size(const Value& v, int64_t& out, const std::string& what) {
    if (v.kind == Value::TooLarge) return bad("size out of range in " + what);
    if (v.kind != Value::Int) return bad("size is not a whole number in " + what);
    out = v.i;
    return true;
  }
  bool scalar(const Value& v) {
    if (skip_) return true;
    switch (where()) {
      case Top: return bad("not an object");
      case InTop:
        if (key_ == "format") formatOk = v.kind == Value::Text && *v.text == "lattix-manifest";
        else if (key_ == "version") versionOk = (v.kind == Value::Int && v.i == 1) || (v.kind == Value::Float && v.f == 1.0);
        else if (key_ == "build_id") return haveBuild = true, text(v, m.build_id);
        else if (key_ == "game_version") return haveVersion = true, text(v, m.version);
        else if (key_ == "depots") return bad("\"depots\" is not a list");
        return true;
      case InDepot:
        if (key_ == "matching_field") return depotHave_ |= kA, text(v, depot_.field);
        if (key_ == "depot_guid") return depotHave_ |= kB, text(v, depot_.guid);
        if (key_ == "version") return depotHave_ |= kC, text(v, depot_.version);
        if (key_ == "files") return bad("\"files\" is not a list");
        return true;
      case InFile:
        if (key_ == "path") return fileHave_ |= kA, text(v, file_.path);
        if (key_ == "size") return fileHave_ |= kB, size(v, file_.size, file_.path);
        if (key_ == "md5") return fileHave_ |= kC, md5Ok_ = true, digest(v, file_.md5, md5Ok_);
        if (key_ == "chunks") return bad("\"chunks\" is not a list");
        return true;
      case InChunk:
        if (key_ == "id") return chunkHave_ |= kA, digest(v, chunk_.id, idsOk_);
        if (key_ == "offset") return chunkHave_ |= kB, size(v, chunk_.offset, file_.path);
        if (key_ == "size") return chunkHave_ |= kC, size(v, chunk_.size, file_.path);
        return true;
      default:
        return bad("a value where none belongs");
    }
  }
  bool endTop() {
    if (!formatOk || !versionOk) return bad("not a lattix manifest");
    if (!haveBuild || !haveVersion || !haveDepots) return bad("manifest: a key is missing");
    return true;
  }
  bool endDepot() {
    if (depotHave_ != (kA | kB | kC | kFiles)) return bad("manifest: a key of a depot is missing");
    if (depot_.field.empty() || !fields_.insert(depot_.field).second) return bad("duplicate depot " + depot_.field);
    m.depots.push_back(std::move(depot_));
    depot_ = Depot();
    return true;
  }
  bool endChunk() {
    if (chunkHave_ != (kA | kB | kC)) return bad("manifest: a key of a chunk is missing");
    if (m.chunks.size() >= UINT32_MAX) return bad("too many chunks");
    m.chunks.push_back(chunk_);
    ++file_.chunks.n;
    return true;
  }
  bool endFile() {
    FileEntry& fe = file_;
    if (fileHave_ != (kA | kB | kC | kChunks)) return bad("manifest: a key of a file is missing");
    // "\" separates as "/" does and "." parts go before the rule judges.
    nr::platform::NameFault why = nr::platform::NameFault::None;
    std::string name = nr::platform::relativeName(fe.path, &why);
    if (name.empty()) return bad("unsafe path " + shownName(fe.path) + ": " + nr::platform::nameFaultText(why));
    if (name != fe.path) fe.path = std::move(name);
    const std::string key = nameKey(fe.path);
    for (const auto& o : own_)
      if (keyAtOrBelow(key, o)) return bad("path inside the engine's own folder: " + shownName(fe.path));
    if (!md5Ok_ || fe.size < 0) return bad("bad file entry " + fe.path);
    if (__builtin_add_overflow(total_, fe.size, &total_)) return bad("sizes out of range at " + fe.path);
    if (!idsOk_) return bad("bad chunk list of " + fe.path);
    int64_t at = 0;
    for (size_t i = fe.chunks.first; i < m.chunks.size(); ++i) {
      const ChunkRef& cr = m.chunks[i];
      // at <= fe.size throughout, so neither side can overflow.
      if (cr.offset != at || cr.size <= 0 || cr.size > kMaxChunkSize || cr.size > fe.size - at)
        return bad("bad chunk list of " + fe.path);
      at += cr.size;
    }
    if (at != fe.size) return bad("chunks do not cover " + fe.path);
    if (depot_.files.size() >= UINT32_MAX) return bad("too many files");
    if (!names_.add(fe.path, key, uint32_t(m.depots.size()), uint32_t(depot_.files.size()), fault)) return false;
    depot_.files.push_back(std::move(fe));
    file_ = FileEntry();
    return true;
  }
};

}  // namespace

Manifest parseManifest(std::string_view text, const std::vector<std::string>& ownFolders) {
  ManifestReader reader(ownFolders, text.size());
  nr::platform::JsonRefusal why = nr::platform::JsonRefusal::None;
  const bool parsed = nr::platform::saxParseJsonBounded(text, &reader, {std::size_t(kMaxManifestBytes), kMaxJsonDepth}, &why);
  if (why == nr::platform::JsonRefusal::TooLarge || why == nr::platform::JsonRefusal::TooDeep)
    failWith(BadManifest, "not a lattix manifest");
  if (parsed) reader.finish();
  if (!reader.fault.empty()) failWith(BadManifest, reader.fault);
  if (!parsed) failWith(BadManifest, "not a lattix manifest");
  Manifest& m = reader.m;
  for (auto& d : m.depots)
    for (auto& f : d.files) f.chunks.p = m.chunks.data() + f.chunks.first;
  return std::move(m);
}

}  // namespace lattix::detail
