/*
 * Keeps a Windows-style registry in one JSON file per hive, shared between threads and processes.
 * Public calls split the key path, then hand a small operation to withHive, which takes the hive's
 * mutex and a file lock, brings the cached tree up to date, runs the operation and saves the tree
 * if it reports a change. A generation number in the lock file, together with the hive file's
 * identity, size and time, tells a process when its cached tree is stale. Names are compared in
 * folded form but stored as first written, and string data is UTF-16LE while the interface speaks
 * UTF-8.
 */
#include "nrplatform/Registry.h"

#include "nrplatform/Durable.h"

#include "MachineRegistry.h"

#include "nrplatform/BoundedJson.h"
#include "nrplatform/Paths.h"
#include "nrplatform/Utf8.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform::registry {
namespace {

// ---- UTF-8 -------------------------------------------------------------

// Decodes one code point; false on a malformed sequence.
bool decodeUtf8(const std::string& s, size_t& i, char32_t& cp) {
  // The cast matters because char may be signed, and a negative value would spoil the mask tests
  // on lead and continuation bytes.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return false;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the string
  // is refused without reading past it.
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point each length may carry. The bytes C0 80 decode to 0, below the 0x80 a
  // two-byte form needs, and are refused as overlong; surrogates and values past 0x10FFFF are
  // refused as well. The index moves on only after these checks.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Length in UTF-16 units; false when `s` is not UTF-8.
bool utf16Length(const std::string& s, size_t& units) {
  units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decodeUtf8(s, i, cp)) return false;
    // A code point from 0x10000 up takes a surrogate pair, so it counts twice towards the name
    // limits.
    units += cp >= 0x10000 ? 2 : 1;
  }
  return true;
}

// Created once and then shared, so folding doesn't depend on the locale the process has set. If it
// cannot be created, fold changes only ASCII letters.
locale_t foldLocale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Upper-cases each character of the basic plane, as Windows compares names.
std::string fold(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = foldLocale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decodeUtf8(s, i, cp)) {
      // A malformed byte is copied as it is, so fold yields a result for any input; refusing bad
      // names is left to the valid...Name functions.
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') cp -= 32;
    } else if (cp < 0x10000 && loc) {
      cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
    }
    appendUtf8(out, cp);
  }
  return out;
}

// An empty name is allowed here, unlike for keys: it is the key's default value, which dumpNode
// prints as "(Default)".
bool validValueName(const std::string& name) {
  size_t units;
  return utf16Length(name, units) && units <= kMaxValueNameLength;
}

// A backslash separates the components of a path, so a key name holding one could not be reached
// again.
bool validKeyName(const std::string& name) {
  size_t units;
  return !name.empty() && name.find('\\') == std::string::npos && utf16Length(name, units) &&
         units <= kMaxKeyNameLength;
}

// Splits a key path; false when a component is not a valid key name.
bool splitPath(const std::string& path, std::vector<std::string>& parts) {
  // Empty components are skipped, so leading, trailing and doubled backslashes don't matter. An
  // empty path gives no parts, which stands for the hive's root.
  parts.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string part = path.substr(start, end - start);
      if (!validKeyName(part)) return false;
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return true;
}

std::string toHex(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts both letter cases. On failure `out` may hold the bytes decoded so far, so callers must
// go by the result.
bool fromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// ---- The tree ----------------------------------------------------------

struct Node {
  std::string name;
  // Guards this key's own values, its removal and the creation of keys directly below it. Keys
  // that already exist below carry their own flag.
  bool writeProtected = false;
  bool isVolatile = false;
  std::vector<Value> values;                          // first-written order
  // Each index must match the position in `values`, so any change that shifts elements has to
  // rebuild this map.
  std::map<std::string, size_t> valueIndex;           // folded name -> index in values
  std::map<std::string, std::unique_ptr<Node>> keys;  // by folded name

  // The pointer leads into the vector and is good only until a value is added or erased.
  Value* findValue(const std::string& valueName) {
    auto it = valueIndex.find(fold(valueName));
    return it == valueIndex.end() ? nullptr : &values[it->second];
  }
  // The caller must have made sure that the name is absent: emplace keeps an existing entry, so a
  // second value under the same folded name would not be found through the index.
  Value& addValue(Value v) {
    valueIndex.emplace(fold(v.name), values.size());
    values.push_back(std::move(v));
    return values.back();
  }
  // `v` must point into this node's vector, as its position is found by pointer subtraction. The
  // values behind it move down by one, hence the full rebuild of the index.
  void eraseValue(const Value* v) {
    values.erase(values.begin() + (v - values.data()));
    valueIndex.clear();
    for (size_t i = 0; i < values.size(); ++i) valueIndex.emplace(fold(values[i].name), i);
  }
  Node* child(const std::string& keyName) const {
    auto it = keys.find(fold(keyName));
    return it == keys.end() ? nullptr : it->second.get();
  }
};

using ordered_json = nlohmann::ordered_json;

// Flags are written only when set, and fromJson takes an absent flag as false. Values keep their
// order, while keys come out in the order of their folded names.
ordered_json toJson(const Node& n) {
  ordered_json j;
  j["name"] = n.name;
  if (n.writeProtected) j["protected"] = true;
  if (n.isVolatile) j["volatile"] = true;
  ordered_json vals = ordered_json::array();
  for (const Value& v : n.values) {
    ordered_json jv;
    jv["name"] = v.name;
    jv["type"] = v.type;
    jv["data"] = toHex(v.data);
    vals.push_back(std::move(jv));
  }
  j["values"] = std::move(vals);
  ordered_json kids = ordered_json::array();
  for (const auto& kv : n.keys) kids.push_back(toJson(*kv.second));
  j["keys"] = std::move(kids);
  return j;
}

// The reader recurses once per key level, so a hive file is read only up
// to this depth (the root is level 0); keys are never created deeper.
constexpr size_t kMaxKeyDepth = 512;

// Checks each field before using it and stops at the first that doesn't fit. A node may then be
// half filled, so the caller has to discard the tree on false.
bool fromJson(const nlohmann::json& j, Node& n, size_t depth) {
  const bool isRoot = depth == 0;
  if (depth > kMaxKeyDepth || !j.is_object() || !j.contains("name") || !j["name"].is_string()) return false;
  n.name = j["name"].get<std::string>();
  // The root alone has an empty name; a key below it must pass the same test as a name given by a
  // caller.
  if (isRoot ? !n.name.empty() : !validKeyName(n.name)) return false;
  auto flag = [&](const char* key, bool& out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_boolean()) return false;
    out = j[key].get<bool>();
    return true;
  };
  if (!flag("protected", n.writeProtected) || !flag("volatile", n.isVolatile)) return false;
  if (j.contains("values")) {
    const auto& vals = j["values"];
    if (!vals.is_array()) return false;
    for (const auto& jv : vals) {
      if (!jv.is_object() || !jv.contains("name") || !jv["name"].is_string() || !jv.contains("type") ||
          !jv["type"].is_number_unsigned() || !jv.contains("data") || !jv["data"].is_string())
        return false;
      Value v;
      v.name = jv["name"].get<std::string>();
      uint64_t type = jv["type"].get<uint64_t>();
      // The type must fit 32 bits before it is narrowed. Looking the name up folded also refuses
      // two values that differ only in case, which addValue could not index.
      if (!validValueName(v.name) || type > 0xFFFFFFFFu || n.findValue(v.name)) return false;
      v.type = static_cast<uint32_t>(type);
      if (!fromHex(jv["data"].get<std::string>(), v.data)) return false;
      n.addValue(std::move(v));
    }
  }
  if (j.contains("keys")) {
    const auto& kids = j["keys"];
    if (!kids.is_array()) return false;
    for (const auto& jk : kids) {
      auto child = std::make_unique<Node>();
      if (!fromJson(jk, *child, depth + 1)) return false;
      std::string f = fold(child->name);
      // Two sibling keys that fold to one name would collide in the map, so the hive is refused
      // rather than one of them being dropped.
      if (n.keys.count(f)) return false;
      n.keys.emplace(f, std::move(child));
    }
  }
  return true;
}

// The name must not exist yet: emplace would then discard the new node and leave the returned
// pointer dangling. After an insertion the pointer stays good while the map grows, because the
// node is held through a unique_ptr.
Node* makeChild(Node& parent, const std::string& name) {
  auto child = std::make_unique<Node>();
  child->name = name;
  Node* raw = child.get();
  parent.keys.emplace(fold(name), std::move(child));
  return raw;
}

// The keys a fresh machine already has.
std::unique_ptr<Node> defaultTree(Hive hive) {
  auto root = std::make_unique<Node>();
  // Reuses the keys already there, so two paths with a common start share it: the second call
  // finds "Software" and adds only what lies below.
  auto add = [&](const std::vector<std::string>& parts) {
    Node* n = root.get();
    for (const auto& p : parts) {
      Node* c = n->child(p);
      n = c ? c : makeChild(*n, p);
    }
  };
  if (hive == Hive::CurrentUser) {
    add({"Software", "Classes"});
    add({"Software", "Microsoft", "Windows", "CurrentVersion", "Run"});
  } else {
    add({"SOFTWARE", "Classes"});
    add({"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Uninstall"});
  }
  return root;
}

// ---- One hive's process-side state ---------------------------------------

struct Stamp {
  // Raised by each write through writeBack, so it shows a new hive even where size and time stamp
  // look the same. The file fields below also catch a replacement that didn't touch the number.
  uint64_t generation = 0;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const Stamp& o) const {
    return generation == o.generation && exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The mutex orders the threads of this process, and the lock file orders processes. Both are
// needed, since threads sharing one descriptor would not exclude each other through flock.
struct HiveState {
  std::mutex mutex;
  std::string dir;  // the registry folder the lock file below belongs to
  int lockFd = -1;
  // A flock lock belongs to the open file, which a forked child shares with its parent. The
  // recorded process id lets the child notice this and open the lock file for itself.
  pid_t lockPid = 0;
  bool cached = false;
  Stamp stamp;
  std::unique_ptr<Node> tree;
};

// Never destroyed: threads of a library may still read the registry while
// the process's statics are torn down at exit.
HiveState& state(Hive hive) {
  static HiveState* const states = new HiveState[2];
  return states[hive == Hive::CurrentUser ? 0 : 1];
}

std::string registryDir() {
  std::string r = root();
  return r.empty() ? std::string() : r + "/registry";
}

// A file lock held for the scope of one operation.
class FileLock {
 public:
  FileLock(int fd, bool exclusive) : fd_(fd) {
    int rc;
    do {
      // flock waits until the lock is free, and a signal can interrupt that wait; only EINTR is
      // tried again, other errors leave ok() false.
      rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    ok_ = rc == 0;
  }
  ~FileLock() {
    if (ok_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The number is stored with its lowest byte first: 01 02 followed by zeros reads as 0x0201, or
// 513. A new, empty lock file gives a short read and so counts as generation 0.
uint64_t readGeneration(int fd) {
  unsigned char b[8] = {};
  if (::pread(fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 0;
  uint64_t g = 0;
  for (int i = 7; i >= 0; --i) g = g << 8 | b[i];
  return g;
}

// Positioned reads and writes leave the file offset alone, so the number stays at the start of the
// lock file.
bool writeGeneration(int fd, uint64_t g) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(g >> (8 * i));
  return ::pwrite(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
}

Stamp currentStamp(Hive hive, int fd) {
  Stamp s;
  s.generation = readGeneration(fd);
  struct stat st {};
  // A hive file that stat cannot reach leaves `exists` false, and refresh then starts from the
  // default tree.
  if (::stat(hiveFile(hive).c_str(), &st) == 0) {
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

// Opens (or re-opens after a change of root or a fork) the lock file.
long ensureLockFile(Hive hive, HiveState& hs) {
  std::string dir = registryDir();
  if (dir.empty()) return kRegistryIoFailed;
  // The open descriptor is reused only while the folder and the process are the same; otherwise it
  // belongs to another root or to the parent of a fork.
  if (hs.lockFd >= 0 && hs.dir == dir && hs.lockPid == ::getpid()) return kOk;
  if (hs.lockFd >= 0) ::close(hs.lockFd);
  hs.lockFd = -1;
  // The cached tree goes with the old descriptor, as it may have come from another folder's hive.
  hs.cached = false;
  hs.tree.reset();
  if (!makeDirs(dir)) return kRegistryIoFailed;
  int fd = ::open(lockFile(hive).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kRegistryIoFailed;
  hs.lockFd = fd;
  hs.lockPid = ::getpid();
  hs.dir = dir;
  return kOk;
}

// Brings the cached tree up to date with the hive file (lock held).
long refresh(Hive hive, HiveState& hs) {
  // The stamp is taken before the file is read. Should the file be replaced outside the lock
  // meanwhile, the stored stamp is the older one and the next call reads again.
  Stamp now = currentStamp(hive, hs.lockFd);
  if (hs.cached && now == hs.stamp) return kOk;
  // Cleared before loading, so each early return below leaves no tree that a later call could take
  // for current.
  hs.cached = false;
  hs.tree.reset();
  if (!now.exists) {
    // Kept in memory only; the hive file appears when an operation first changes something.
    hs.tree = defaultTree(hive);
  } else {
    FILE* f = std::fopen(hiveFile(hive).c_str(), "rb");
    if (!f) return kRegistryIoFailed;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) return kRegistryIoFailed;
    // Each key level nests its "keys" array and its object; its "values"
    // array, the root and the file add three levels.
    nlohmann::json j = parseJsonBounded(text, JsonBounds{std::size_t(256) << 20, 2 * int(kMaxKeyDepth) + 4});
    // Built aside and moved into the state only when the whole document has passed, so a damaged
    // hive is reported as corrupt and not cached in part.
    auto tree = std::make_unique<Node>();
    JsonFields doc(j);
    const bool ours = doc.textIs("format", "nr-registry") && doc.integer("version") == 1;
    const nlohmann::json* root = doc.object("root");
    if (!ours || doc.damaged() || !root || !fromJson(*root, *tree, 0)) return kRegistryCorrupt;
    hs.tree = std::move(tree);
  }
  hs.stamp = now;
  hs.cached = true;
  return kOk;
}

std::string hiveText(const Node& tree) {
  ordered_json doc;
  doc["format"] = "nr-registry";
  doc["version"] = 1;
  doc["root"] = toJson(tree);
  return doc.dump(1) + "\n";
}

// Test hook: NR_REGISTRY_FAULT_AT=<step> kills the writing process with
// SIGKILL at that step of a write ("temporary-written": the new hive is in
// its temporary file; "generation-moved": the generation was raised too).
void faultPoint(const char* step) {
  // Looked up once per process, so a change to the variable after the first write has no effect.
  static const char* const at = std::getenv("NR_REGISTRY_FAULT_AT");
  if (at && std::strcmp(at, step) == 0) ::kill(::getpid(), SIGKILL);
}

// Removes the temporary hive copies "<hive>.json.tmp.<pid>.<n>" that writers
// made and did not live to rename (exclusive lock held, so no writer is
// between the two steps now). A copy whose process still runs is kept.
void removeDeadWritersCopies(Hive hive) {
  const std::string dir = registryDir();
  const std::string target = hiveFile(hive);
  // For the current user's hive this is "HKCU.json.tmp.", the start of the names that writeBack
  // gives its temporary files.
  const std::string prefix = target.substr(target.find_last_of('/') + 1) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto digits = [](const char* p, const char* end) {
    if (p == end) return false;
    for (; p != end; ++p)
      if (*p < '0' || *p > '9') return false;
    return true;
  };
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* pidText = name + prefix.size();
    const char* dot = std::strchr(pidText, '.');
    // Only names of the exact form digits, dot, digits are considered. At most nine digits of
    // process id, up to 999999999, fit a 32-bit pid_t.
    if (!dot || !digits(pidText, dot) || !digits(dot + 1, name + std::strlen(name)) || dot - pidText > 9) continue;
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means that it
    // is gone; a refusal for lack of rights means that it still runs, so its copy stays.
    const pid_t pid = static_cast<pid_t>(std::atol(pidText));
    // Our own pid: a copy from an earlier process of that number, since this
    // process writes under the lock we hold.
    const bool gone = pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
    if (gone) ::unlinkat(::dirfd(d), name, 0);
  }
  ::closedir(d);
}

// Writes the cached tree back (exclusive lock held).
long writeBack(Hive hive, HiveState& hs) {
  // Done first, while the exclusive lock is held and this write has no temporary file of its own
  // yet.
  removeDeadWritersCopies(hive);
  std::string text = hiveText(*hs.tree);
  std::string target = hiveFile(hive);
  DurableOptions options;
  // "<hive>.json.tmp.<pid>.<n>": removeDeadWritersCopies knows them.
  options.temporaryName = [](std::string_view leaf, unsigned serial) {
    return std::string(leaf) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial);
  };
  // Reports 0 to go on or an errno value when the generation could not be stored.
  options.beforePlace = [&] {
    faultPoint("temporary-written");
    // The generation moves first: a reader that sees it unchanged also sees
    // the old file, whatever the file system's time stamps say.
    if (!writeGeneration(hs.lockFd, readGeneration(hs.lockFd) + 1)) return EIO;
    faultPoint("generation-moved");
    return 0;
  };
  // The tree in memory already holds the change, but the file may not. Dropping it makes the next
  // call load what is really stored.
  if (replaceDurably(target, text, 0600, options) != 0) {
    hs.cached = false;
    hs.tree.reset();
    return kRegistryIoFailed;
  }
  // Taken again after the write, so that this process doesn't mistake its own new file for someone
  // else's and reload it.
  hs.stamp = currentStamp(hive, hs.lockFd);
  return kOk;
}

// Runs `op(tree, changed)` on the up-to-date tree under the hive lock;
// writes the tree back when the op set `changed`.
template <typename Op>
long withHive(Hive hive, bool write, Op&& op) {
  // The order is fixed: mutex, lock file, file lock, refresh, operation, write. The operation may
  // rely on a current tree but must not call back into the same hive, because the mutex is not
  // recursive.
  HiveState& hs = state(hive);
  std::lock_guard<std::mutex> guard(hs.mutex);
  const bool opened = hs.lockFd >= 0 && hs.dir == registryDir() && hs.lockPid == ::getpid();
  auto missing = [](const std::string& path) { return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT; };
  if (!write && !opened && !registryDir().empty() && missing(lockFile(hive)) && missing(hiveFile(hive))) {
    // A hive nobody wrote yet (a writer makes the lock file first): a read
    // sees the default tree and leaves the machine state alone.
    std::unique_ptr<Node> tree = defaultTree(hive);
    // The operation runs on a tree that is thrown away afterwards, so it has to copy out whatever
    // it returns.
    bool changed = false;
    return op(*tree, changed);
  }
  long st = ensureLockFile(hive, hs);
  if (st != kOk) return st;
  // Readers share the file lock across processes, yet refresh may still replace the cached tree
  // under it: the mutex keeps this process's other threads away.
  FileLock lock(hs.lockFd, write);
  if (!lock.ok()) return kRegistryIoFailed;
  st = refresh(hive, hs);
  if (st != kOk) return st;
  bool changed = false;
  st = op(*hs.tree, changed);
  // A failed write replaces the operation's own status, so kOk after a change means that the tree
  // was written back.
  if (write && changed) {
    long wst = writeBack(hive, hs);
    if (wst != kOk) return wst;
  }
  return st;
}

// No parts means the root itself. Matching goes through folded names, so the case of the path
// doesn't matter.
Node* find(Node& root, const std::vector<std::string>& parts) {
  Node* n = &root;
  for (const auto& p : parts) {
    n = n->child(p);
    if (!n) return nullptr;
  }
  return n;
}

// Finds the parent of the last component.
Node* findParent(Node& root, const std::vector<std::string>& parts) {
  // Stops one short of the end: for a path of one part the loop doesn't run and the root is the
  // parent. Writing i + 1 < size also avoids wrapping below zero for an empty list.
  Node* n = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    n = n->child(parts[i]);
    if (!n) return nullptr;
  }
  return n;
}

// Looks through the whole subtree, so that deleteTree can refuse before it has removed anything.
bool anyProtected(const Node& n) {
  if (n.writeProtected) return true;
  for (const auto& kv : n.keys)
    if (anyProtected(*kv.second)) return true;
  return false;
}

const char* typeName(uint32_t type) {
  switch (type) {
    case kNone: return "REG_NONE";
    case kSz: return "REG_SZ";
    case kExpandSz: return "REG_EXPAND_SZ";
    case kBinary: return "REG_BINARY";
    case kDword: return "REG_DWORD";
    case kMultiSz: return "REG_MULTI_SZ";
    case kQword: return "REG_QWORD";
    // Null tells dumpNode to print the number instead, as in "REG_TYPE_99" for type 99.
    default: return nullptr;
  }
}

std::string upperHex(const std::vector<uint8_t>& data) {
  std::string h = toHex(data);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// Splits UTF-16LE data into its NUL-terminated strings; false when malformed.
bool multiStrings(const std::vector<uint8_t>& data, std::vector<std::string>& out) {
  // An empty string ends the list: 61 00 00 00 62 00 00 00 00 00 gives "a" and "b". Text left over
  // without its terminator makes the result false, and dataText then shows the bytes as hex.
  out.clear();
  if (data.size() % 2) return false;
  std::vector<uint8_t> cur;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      if (cur.empty()) break;
      std::string s;
      if (!stringFromData(cur, s)) return false;
      out.push_back(std::move(s));
      cur.clear();
    } else {
      cur.push_back(data[i]);
      cur.push_back(data[i + 1]);
    }
  }
  return cur.empty();
}

// Data that doesn't fit its type, such as a REG_DWORD of three bytes, leaves the switch and is
// printed as hex, so a dump shows it rather than failing.
std::string dataText(const Value& v) {
  char buf[32];
  std::string s;
  switch (v.type) {
    case kSz:
    case kExpandSz:
      if (v.data.size() % 2 == 0 && stringFromData(v.data, s)) return s;
      break;
    case kDword:
      if (v.data.size() == 4) {
        // The lowest byte comes first: 10 00 00 00 prints as "0x10 (16)".
        uint32_t x = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                     uint32_t(v.data[3]) << 24;
        std::snprintf(buf, sizeof buf, "0x%x (%u)", x, x);
        return buf;
      }
      break;
    case kQword:
      if (v.data.size() == 8) {
        uint64_t x = 0;
        for (int i = 7; i >= 0; --i) x = x << 8 | v.data[static_cast<size_t>(i)];
        std::snprintf(buf, sizeof buf, "0x%llx (%llu)", static_cast<unsigned long long>(x),
                      static_cast<unsigned long long>(x));
        return buf;
      }
      break;
    case kMultiSz: {
      std::vector<std::string> list;
      if (multiStrings(v.data, list)) {
        // Puts a visible backslash and zero between the strings, not a NUL character.
        for (size_t i = 0; i < list.size(); ++i) s += (i ? "\\0" : "") + list[i];
        return s;
      }
      break;
    }
    default:
      break;
  }
  return "hex:" + upperHex(v.data);
}

void dumpNode(const Node& n, const std::string& path, std::string& out) {
  out += path;
  if (n.writeProtected) out += "    [write-protected]";
  out += "\n";
  for (const Value& v : n.values) {
    const char* tn = typeName(v.type);
    out += "    " + (v.name.empty() ? std::string("(Default)") : v.name) + "    " +
           (tn ? std::string(tn) : "REG_TYPE_" + std::to_string(v.type)) + "    " + dataText(v) + "\n";
  }
  for (const auto& kv : n.keys) {
    out += "\n";
    dumpNode(*kv.second, path + "\\" + kv.second->name, out);
  }
}

}  // namespace

// Accepts the short and the long name in any letter case; `hive` is left untouched when neither
// matches.
bool parseHive(const std::string& text, Hive& hive) {
  std::string f = fold(text);
  if (f == "HKCU" || f == "HKEY_CURRENT_USER") {
    hive = Hive::CurrentUser;
    return true;
  }
  if (f == "HKLM" || f == "HKEY_LOCAL_MACHINE") {
    hive = Hive::LocalMachine;
    return true;
  }
  return false;
}

const char* hiveName(Hive hive) { return hive == Hive::CurrentUser ? "HKCU" : "HKLM"; }

std::string hiveFile(Hive hive) { return registryDir() + "/" + hiveName(hive) + ".json"; }
std::string lockFile(Hive hive) { return registryDir() + "/" + hiveName(hive) + ".lock"; }

long openKey(Hive hive, const std::string& path, bool forWrite) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, false, [&](Node& root, bool&) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    // Protection matters only to a caller that asks for write access; for reading, the key opens
    // normally.
    return forWrite && n->writeProtected ? kAccessDenied : kOk;
  });
}

long createKey(Hive hive, const std::string& path, bool forWrite, bool* created, bool isVolatile) {
  if (created) *created = false;
  std::vector<std::string> parts;
  // A tree deeper than kMaxKeyDepth would be refused by fromJson when next loaded, so it must not
  // be created in the first place.
  if (!splitPath(path, parts) || parts.size() > kMaxKeyDepth) return kInvalidParameter;
  // Finding an existing key needs only the shared lock.
  long st = withHive(hive, false, [&](Node& root, bool&) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    return forWrite && n->writeProtected ? kAccessDenied : kOk;
  });
  if (st != kNotFound) return st;
  bool isNew = false;
  // The shared lock has been given up by now, and another process may have made the key in
  // between. The walk therefore starts again at the root and creates only what is still absent.
  st = withHive(hive, true, [&](Node& root, bool& changed) {
    Node* n = &root;
    for (const auto& p : parts) {
      Node* c = n->child(p);
      if (!c) {
        // Only the parent of a new key is asked. A protected key higher up doesn't stop the
        // creation as long as the next key on the path exists.
        if (n->writeProtected) return kAccessDenied;
        c = makeChild(*n, p);
        c->isVolatile = isVolatile;
        changed = isNew = true;
      }
      n = c;
    }
    // If someone else created and protected the key between the two locks, nothing new was made
    // here and write access is refused as in the first lookup.
    return forWrite && n->writeProtected && !isNew ? kAccessDenied : kOk;
  });
  if (st == kOk && created) *created = isNew;
  return st;
}

namespace {
// Removes the key at path and all below it, unless refuse(key) holds.
template <typename Refuse>
long removeKey(Hive hive, const std::string& path, Refuse refuse) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  // The root has no parent to be erased from, so an empty path is refused before parts.back() is
  // used.
  if (parts.empty()) return kAccessDenied;
  return withHive(hive, true, [&](Node& root, bool& changed) {
    Node* parent = findParent(root, parts);
    Node* n = parent ? parent->child(parts.back()) : nullptr;
    if (!n) return kNotFound;
    // Asked before the tree is touched, so a refusal leaves `changed` false and nothing is
    // written.
    if (refuse(*n)) return kAccessDenied;
    parent->keys.erase(fold(parts.back()));
    changed = true;
    return kOk;
  });
}
}  // namespace

long deleteKey(Hive hive, const std::string& path) {
  // Removes only a key without subkeys; its values don't hinder it and go with it.
  return removeKey(hive, path, [](const Node& n) { return !n.keys.empty() || n.writeProtected; });
}

long deleteTree(Hive hive, const std::string& path) {
  return removeKey(hive, path, [](const Node& n) { return anyProtected(n); });
}

long setValue(Hive hive, const std::string& path, const std::string& name, uint32_t type, const void* data,
              size_t size) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  if (!validValueName(name)) return kInvalidParameter;
  // A null pointer is accepted only with size 0, which stores an empty value.
  if (size && !data) return kInvalidParameter;
  return withHive(hive, true, [&](Node& root, bool& changed) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    if (n->writeProtected) return kAccessDenied;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    Value* v = n->findValue(name);
    // An existing value keeps its place and the spelling of its name; only type and data are
    // replaced. A new one is added at the end.
    if (!v) v = &n->addValue(Value{name, type, {}});
    v->type = type;
    v->data.assign(p, p + size);
    changed = true;
    return kOk;
  });
}

long queryValue(Hive hive, const std::string& path, const std::string& name, Value& out) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  const long status = withHive(hive, false, [&](Node& root, bool&) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    Value* v = n->findValue(name);
    if (!v) return kNotFound;
    out = *v;
    return kOk;
  });
  // Values Windows fills from the hardware, unless the hive holds its own.
  if (status == kNotFound && hive == Hive::LocalMachine) {
    Value machine;
    if (machineValue(path, name, machine)) {
      out = machine;
      return kOk;
    }
  }
  return status;
}

long deleteValue(Hive hive, const std::string& path, const std::string& name) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, true, [&](Node& root, bool& changed) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    if (n->writeProtected) return kAccessDenied;
    Value* v = n->findValue(name);
    if (!v) return kNotFound;
    // Erasing makes `v` invalid, so it must not be used after this.
    n->eraseValue(v);
    changed = true;
    return kOk;
  });
}

long subKeys(Hive hive, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, false, [&](Node& root, bool&) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    // Cleared only once the key is found, so on failure the caller's list keeps what it held.
    // Names come in folded order but with their stored spelling.
    out.clear();
    for (const auto& kv : n->keys) out.push_back(kv.second->name);
    return kOk;
  });
}

long values(Hive hive, const std::string& path, std::vector<Value>& out) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, false, [&](Node& root, bool&) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    // Copied while the lock is held, because the cached tree may be replaced once withHive
    // returns.
    out = n->values;
    return kOk;
  });
}

long setWriteProtected(Hive hive, const std::string& path, bool protect) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, true, [&](Node& root, bool& changed) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    // Setting the state that the key already has leaves `changed` false and spares a rewrite of
    // the hive file.
    changed = n->writeProtected != protect;
    n->writeProtected = protect;
    return kOk;
  });
}

long isWriteProtected(Hive hive, const std::string& path, bool& out) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, false, [&](Node& root, bool&) {
    Node* n = find(root, parts);
    if (!n) return kNotFound;
    out = n->writeProtected;
    return kOk;
  });
}

long dump(Hive hive, const std::string& path, std::string& out) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return kNotFound;
  return withHive(hive, false, [&](Node& root, bool&) {
    Node* n = &root;
    std::string full = hiveName(hive);
    for (const auto& p : parts) {
      n = n->child(p);
      if (!n) return kNotFound;
      // Built from the stored names, so the dump shows the keys' own spelling and not that of the
      // caller's path.
      full += "\\" + n->name;
    }
    out.clear();
    dumpNode(*n, full, out);
    return kOk;
  });
}

// Ends with a NUL unit even for an empty string, which becomes the two bytes 00 00.
std::vector<uint8_t> stringData(const std::string& utf8) {
  std::vector<uint8_t> out;
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    if (!decodeUtf8(utf8, i, cp)) {
      // Each byte that cannot be decoded turns into one replacement character, and stepping over
      // it keeps the loop moving.
      cp = 0xFFFD;
      ++i;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  unit(0);
  return out;
}

bool stringFromData(const std::vector<uint8_t>& data, std::string& utf8) {
  // An odd number of bytes cannot be UTF-16. `utf8` is assigned only at the end, so it stays
  // untouched here.
  if (data.size() % 2) return false;
  std::string out;
  size_t n = data.size() / 2;
  auto at = [&](size_t k) { return static_cast<char32_t>(data[2 * k] | data[2 * k + 1] << 8); };
  for (size_t k = 0; k < n; ++k) {
    char32_t u = at(k);
    // Reading stops at the first NUL, so data with or without a terminator gives the same text and
    // anything behind the NUL is ignored.
    if (u == 0) break;
    // A high surrogate counts only with a low one right after it: D83D DE00 becomes 0x10000 +
    // 0xF400 + 0x200, or U+1F600. A surrogate on its own becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && at(k + 1) >= 0xDC00 && at(k + 1) <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (at(k + 1) - 0xDC00);
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    appendUtf8(out, u);
  }
  utf8 = std::move(out);
  return true;
}

std::string statusText(long status) {
  switch (status) {
    case kOk: return "the operation completed successfully";
    case kNotFound: return "not found";
    case kAccessDenied: return "access denied";
    case kInvalidData: return "invalid data";
    case kInvalidParameter: return "invalid name";
    case kMoreData: return "more data is available";
    case kRegistryCorrupt: return "the hive file is corrupt";
    case kRegistryIoFailed: return "the hive file cannot be read or written";
    case kKeyDeleted: return "the key was deleted";
    // A status without a text of its own still shows its number, as in "error 5000" for an
    // unlisted 5000.
    default: return "error " + std::to_string(status);
  }
}

}  // namespace nr::platform::registry
