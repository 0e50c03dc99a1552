#include "lattix/Engine.h"
#include "ManifestKeep.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/PathRules.h"
#include "nrplatform/PlainHttpHosts.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/TlsRoots.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

using nlohmann::json;
using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;

namespace lattix {

// ---- small helpers -------------------------------------------------------

static const char* actionName(int action) {
  static const char* const names[] = {"", "fetch_version", "fetch_size", "download", "repair", "delete_database"};
  return action >= 1 && action <= 5 ? names[action] : "";
}

namespace {
// OpenSSL's configuration is read at load, on the main thread, not on the
// first worker that hashes (its error state would outlive OpenSSL's cleanup).
const bool kOpenSslLoaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

std::string toHex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}
}  // namespace

class Digest {
 public:
  explicit Digest(const EVP_MD* md = EVP_md5()) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return toHex(d, n);
  }
  // The first 16 bytes of the digest (all of an MD5).
  std::array<uint8_t, 16> raw16() {
    unsigned char d[EVP_MAX_MD_SIZE] = {0};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), d, out.size());
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string md5Hex(const void* data, size_t size) {
  Digest m;
  m.add(data, size);
  return m.hex();
}

std::string manifestPath(const std::string& package_id, const std::string& branch, const std::string& password) {
  return "manifest/" + package_id + "/" + branch + "/" + md5Hex(password.data(), password.size()) + ".json";
}

namespace {

struct FaultSettings {
  std::string name;
  long pass = 1;
};

const FaultSettings& faultSettings() {
  static const FaultSettings f = [] {
    FaultSettings out;
    if (const char* at = std::getenv("NR_LATTIX_FAULT_AT")) {
      out.name = at;
      const auto colon = out.name.find(':');
      if (colon != std::string::npos) {
        out.pass = std::max(1L, std::atol(out.name.c_str() + colon + 1));
        out.name.resize(colon);
      }
    }
    return out;
  }();
  return f;
}

std::mutex g_hookMu;
FaultHook g_hook;
std::atomic<long> g_faultPasses{0};

void faultPoint(const char* name, CancelToken& cancel) {
  FaultHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    hook = g_hook;
  }
  if (hook) hook(name, cancel);
  const FaultSettings& f = faultSettings();
  if (!f.name.empty() && f.name == name && ++g_faultPasses == f.pass) ::_exit(kFaultExitCode);
}

struct Failure {
  int code;
  std::string msg;
};

[[noreturn]] void failWith(int code, const std::string& msg) { throw Failure{code, msg}; }

bool safeSegment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

// A manifest path: relative, "/"-separated, no empty, "." or ".." part.
bool safeRelPath(const std::string& p) {
  if (!nr::platform::staysInside(p) || p.find('\\') != std::string::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string::npos) e = p.size();
    const std::string part = p.substr(i, e - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = e + 1;
  }
  return true;
}

// Room for large tables and buffers straight from the system (anonymous
// mappings), not from malloc: given back whole when freed, pages never
// written never used, and malloc's own bounds for what it keeps are not
// raised by large blocks freed (raised, they leave the room that worker
// threads freed held in their arenas).
constexpr size_t kLattixMapAtLeast = size_t(64) << 10;
template <class T>
struct LattixBigAlloc {
  using value_type = T;
  LattixBigAlloc() = default;
  template <class U>
  LattixBigAlloc(const LattixBigAlloc<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLattixMapAtLeast) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLattixMapAtLeast) ::operator delete(p);
    else ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const LattixBigAlloc<U>&) const { return true; }
  template <class U>
  bool operator!=(const LattixBigAlloc<U>&) const { return false; }
};
template <class T>
using BigVec = std::vector<T, LattixBigAlloc<T>>;
using LattixText = std::basic_string<char, std::char_traits<char>, LattixBigAlloc<char>>;

bool isHex(const std::string& s, size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool isHex32(const std::string& s) { return isHex(s, 32); }

// An MD5 as 16 bytes: a chunk's id, a file's check. Written as 32 lowercase
// hex digits, the only form the manifest and the state take.
struct LattixId {
  std::array<uint8_t, 16> b{};
  bool operator==(const LattixId& o) const { return b == o.b; }
  bool operator!=(const LattixId& o) const { return b != o.b; }
  bool operator<(const LattixId& o) const { return b < o.b; }
  std::string hex() const { return toHex(b.data(), 16); }
  // False when `hex` is not 32 lowercase hex digits (then nothing is set).
  bool setHex(std::string_view hex) {
    if (hex.size() != 32) return false;
    std::array<uint8_t, 16> raw{};
    for (size_t i = 0; i < 16; ++i) {
      auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
      const int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      raw[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    b = raw;
    return true;
  }
};
struct LattixIdHash {
  size_t operator()(const LattixId& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.b.data(), sizeof h);
    return h;
  }
};
using LattixIdSet = std::unordered_set<LattixId, LattixIdHash>;

LattixId md5Of(const void* data, size_t size) {
  Digest m;
  m.add(data, size);
  return LattixId{m.raw16()};
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether `path` is `folder` or lies below it, ASCII letters compared
// without case (the game's file system may not tell them apart).
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() < folder.size()) return false;
  if (lowerAscii(path.substr(0, folder.size())) != lowerAscii(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string parentOf(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string errorText(int err) { return RootedFolder::errorText(err); }

// Exactly `size` bytes at `offset` of a regular file below `dir` (no link is
// followed); false when the file is shorter or cannot be read.
bool readRange(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size, LattixText& out) {
  out.clear();
  int fd = -1;
  if (!dir.isOpen() || dir.openFile(name, O_RDONLY, 0, fd) != 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < offset || st.st_size - offset < size) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(size - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  if (done != size) out.clear();
  return done == size;
}

// Whether the range of the file holds the chunk's bytes.
bool rangeHolds(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size, const LattixId& id) {
  LattixText data;
  return readRange(dir, name, offset, size, data) && md5Of(data.data(), data.size()) == id;
}

// Whether a whole file below `dir` can be read and has the MD5 `want`.
bool fileHasMd5(const RootedFolder& dir, std::string_view name, const LattixId& want, CancelToken* cancel = nullptr) {
  int fd = -1;
  if (!dir.isOpen() || dir.openFile(name, O_RDONLY, 0, fd) != 0) return false;
  Digest m;
  BigVec<char> buf(128 << 10);  // small: several threads check files side by side
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    m.add(buf.data(), static_cast<size_t>(n));
    if (cancel && cancel->cancelled()) break;
  }
  ::close(fd);
  return n == 0 && LattixId{m.raw16()} == want;
}

// The identity of a file as it lies on disk: device, inode, size and both
// change times to the nanosecond. Any write, truncation, rename or change of
// mode gives another; "" when the file cannot be opened or is not regular.
struct LattixStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeS = 0, ctimeS = 0;
  int32_t mtimeNs = 0, ctimeNs = 0;
  bool ok = false;
  int64_t changed() const { return ctimeS * 1000000000 + ctimeNs; }
  bool operator==(const LattixStamp& o) const {
    return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && mtimeS == o.mtimeS && ctimeS == o.ctimeS &&
           mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
  }
  // "dev:ino:size:mtime.ns:ctime.ns"; "" when there is none.
  std::string text() const {
    if (!ok) return std::string();
    return std::to_string(dev) + ":" + std::to_string(ino) + ":" + std::to_string(size) + ":" + std::to_string(mtimeS) +
           "." + std::to_string(mtimeNs) + ":" + std::to_string(ctimeS) + "." + std::to_string(ctimeNs);
  }
  // Takes a text in exactly the form text() writes; false for any other.
  bool setText(std::string_view t) {
    LattixStamp s;
    const char* p = t.data();
    const char* end = t.data() + t.size();
    auto num = [&](auto& v, char sep) {
      auto r = std::from_chars(p, end, v);
      if (r.ec != std::errc()) return false;
      p = r.ptr;
      if (sep) {
        if (p == end || *p != sep) return false;
        ++p;
      }
      return true;
    };
    if (!num(s.dev, ':') || !num(s.ino, ':') || !num(s.size, ':') || !num(s.mtimeS, '.') || !num(s.mtimeNs, ':') ||
        !num(s.ctimeS, '.') || !num(s.ctimeNs, 0) || p != end)
      return false;
    s.ok = true;
    if (s.text() != t) return false;  // leading zeros, a plus sign: not this form
    *this = s;
    return true;
  }
};

// Taken without allocating (on worker threads: nothing of theirs outlives them).
LattixStamp rawStampOfFd(int fd) {
  struct stat st {};
  LattixStamp s;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeS = st.st_mtim.tv_sec;
  s.mtimeNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
  s.ctimeS = st.st_ctim.tv_sec;
  s.ctimeNs = static_cast<int32_t>(st.st_ctim.tv_nsec);
  return s;
}

LattixStamp fileStamp(const RootedFolder& dir, std::string_view name) {
  int fd = -1;
  if (!dir.isOpen() || dir.openFile(name, O_RDONLY, 0, fd) != 0) return LattixStamp();
  const LattixStamp out = rawStampOfFd(fd);
  ::close(fd);
  return out;
}

// Waits until the system's coarse clock, which file systems stamp changes
// with, has passed `ns`: a write from now on gives a file another change time
// than one taken before, even within the same clock tick.
void waitPastChangeTime(int64_t ns) {
  for (int i = 0; i < 1000; ++i) {
    timespec coarse {}, fine {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    ::clock_gettime(CLOCK_REALTIME, &fine);
    const int64_t c = int64_t(coarse.tv_sec) * 1000000000 + coarse.tv_nsec;
    const int64_t f = int64_t(fine.tv_sec) * 1000000000 + fine.tv_nsec;
    if (c > ns && f > ns) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Threads for work on the disk and the processor: the cores this process may
// run on, within bounds.
int verifyThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 16);
}

// ---- manifest ------------------------------------------------------------

struct ChunkRef {
  LattixId id;
  int64_t offset = 0, size = 0;
};
// A file's chunks: a range of the manifest's one list of them (`first`
// counts in that list while it is read; `p` is set once it is complete).
struct ChunkSpan {
  const ChunkRef* p = nullptr;
  uint32_t n = 0, first = 0;
  const ChunkRef* begin() const { return p; }
  const ChunkRef* end() const { return p + n; }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const ChunkRef& operator[](size_t i) const { return p[i]; }
};
struct FileEntry {
  std::string path;
  LattixId md5;
  int64_t size = 0;
  ChunkSpan chunks;
};
struct Depot {
  std::string field, guid, version;
  BigVec<FileEntry> files;
};
struct Manifest {
  Manifest() = default;
  Manifest(Manifest&&) = default;
  Manifest& operator=(Manifest&&) = default;
  Manifest(const Manifest&) = delete;  // the files' chunk spans point into `chunks`
  std::string build_id, version;
  std::vector<Depot> depots;
  BigVec<ChunkRef> chunks;
};


// The value types nlohmann's SAX parser asks of a reader.
struct LattixSaxTypes {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;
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
      case DepotList: depot_ = Depot(); depotHave_ = 0; return open(InDepot);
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
    if (fault.empty()) fault = std::string("manifest: ") + e.what();
    return false;
  }

  explicit ManifestReader(const std::vector<std::string>& own) : own_(own) {}

  // After the parse: the rules that need every file.
  void finish() {
    if (!fault.empty()) return;
    BigVec<const std::string*> paths;
    for (const auto& d : m.depots)
      for (const auto& f : d.files) paths.push_back(&f.path);
    std::sort(paths.begin(), paths.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (size_t i = 0; i + 1 < paths.size(); ++i)
      if (*paths[i] == *paths[i + 1]) return void(bad("duplicate path " + *paths[i]));
    // A file and a folder of the same name cannot both be installed: "p/..."
    // sorts right after "p" or after other names that start with "p".
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string prefix = *paths[i] + "/";
      auto it = std::lower_bound(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1, paths.end(), prefix,
                                 [](const std::string* a, const std::string& b) { return *a < b; });
      if (it != paths.end() && (*it)->compare(0, prefix.size(), prefix) == 0)
        return void(bad("path is both file and folder: " + *paths[i]));
    }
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

  const std::vector<std::string>& own_;
  std::vector<State> stack_;
  std::string key_;
  int skip_ = 0;  // depth inside a value that is skipped
  Depot depot_;
  FileEntry file_;
  ChunkRef chunk_;
  int depotHave_ = 0, fileHave_ = 0, chunkHave_ = 0;
  bool md5Ok_ = true, idsOk_ = true;  // the file's md5 and its chunks' ids are 32 lowercase hex digits
  std::set<std::string> fields_;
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
    if (!safeRelPath(fe.path)) return bad("unsafe path " + fe.path);
    for (const auto& o : own_)
      if (isAtOrBelow(fe.path, o)) return bad("path inside the engine's own folder: " + fe.path);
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
    depot_.files.push_back(std::move(fe));
    file_ = FileEntry();
    return true;
  }
};

// `ownFolders`: the engine's folders inside the install folder, relative to
// it; no manifest path may lie there.
Manifest parseManifest(std::string_view text, const std::vector<std::string>& ownFolders) {
  ManifestReader reader(ownFolders);
  nr::platform::JsonRefusal why = nr::platform::JsonRefusal::None;
  const bool parsed = nr::platform::saxParseJsonBounded(text, &reader, {std::size_t(kMaxManifestBytes), kMaxJsonDepth}, &why);
  if (why == nr::platform::JsonRefusal::TooLarge || why == nr::platform::JsonRefusal::TooDeep)
    failWith(BadManifest, "not a lattix manifest");
  if (parsed) reader.finish();
  if (!reader.fault.empty()) failWith(BadManifest, reader.fault);
  if (!parsed) failWith(BadManifest, "not a lattix manifest");
  Manifest& m = reader.m;
  m.chunks.shrink_to_fit();
  for (auto& d : m.depots) {
    d.files.shrink_to_fit();
    for (auto& f : d.files) f.chunks.p = m.chunks.data() + f.chunks.first;
  }
  return std::move(m);
}

// ---- the engine's own files in chunk_dir -----------------------------------

void appendText(LattixText& out, const std::string& s) { out.append(s.data(), s.size()); }

// A text as nlohmann's dump writes it (quoted, escaped): plain printable
// ASCII straight, anything else through nlohmann.
void appendJsonText(LattixText& out, std::string_view s) {
  bool plain = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (!plain) {
    appendText(out, json(std::string(s)).dump());
    return;
  }
  out += '"';
  out.append(s.data(), s.size());
  out += '"';
}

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
  // The record as nlohmann's dump(1) writes it at the depth of a state file.
  void writeTo(LattixText& out) const {
    if (!other.is_null()) {
      json whole = other.value();
      if (hasMd5) whole["md5"] = md5Text();
      if (hasSize) whole["size"] = size;
      if (built.ok && !builtTaken) whole["built"] = built.text();
      const std::string text = whole.dump(1);
      for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
      }
      return;
    }
    bool any = false;
    auto field = [&](const char* k) {
      out += any ? ",\n   \"" : "{\n   \"";
      any = true;
      out += k;
      out += "\": ";
    };
    if (built.ok && !builtTaken) {
      field("built");
      out += '"';
      appendText(out, built.text());
      out += '"';
    }
    if (hasMd5) {
      field("md5");
      out += '"';
      appendText(out, md5Text());
      out += '"';
    }
    if (hasSize) {
      field("size");
      appendText(out, std::to_string(size));
    }
    out += any ? "\n  }" : "{}";
  }
};
// Nodes of one size from blocks of their own (anonymous mappings), kept
// on a free list and given back with the pool: the records of a large state
// do not stay in malloc's heap once the task is over.
class LattixNodePool {
 public:
  explicit LattixNodePool(size_t size) : size_(std::max(size, sizeof(void*))) {}
  LattixNodePool(const LattixNodePool&) = delete;
  LattixNodePool& operator=(const LattixNodePool&) = delete;
  void* get() {
    if (free_) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (blocks_.empty() || used_ + size_ > blocks_.back().size()) {
      blocks_.emplace_back(std::max<size_t>(kBlock, size_));
      used_ = 0;
    }
    void* p = blocks_.back().data() + used_;
    used_ += size_;
    return p;
  }
  void put(void* p) {
    *static_cast<void**>(p) = free_;
    free_ = p;
  }
  size_t nodeSize() const { return size_; }

 private:
  static constexpr size_t kBlock = size_t(256) << 10;
  size_t size_;
  std::vector<BigVec<unsigned char>> blocks_;
  size_t used_ = 0;
  void* free_ = nullptr;
};

// An allocator drawing single nodes from a pool of their size (made on the
// first one); anything else from operator new.
template <class T>
struct LattixNodeAlloc {
  using value_type = T;
  // A container moved or swapped takes its pool along.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;
  std::shared_ptr<std::unique_ptr<LattixNodePool>> pool = std::make_shared<std::unique_ptr<LattixNodePool>>();
  LattixNodeAlloc() = default;
  template <class U>
  LattixNodeAlloc(const LattixNodeAlloc<U>& o) : pool(o.pool) {}
  T* allocate(size_t n) {
    if (n == 1) {
      if (!*pool) *pool = std::make_unique<LattixNodePool>(sizeof(T));
      if ((*pool)->nodeSize() == sizeof(T)) return static_cast<T*>((*pool)->get());
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1 && *pool && (*pool)->nodeSize() == sizeof(T)) (*pool)->put(p);
    else ::operator delete(p);
  }
  template <class U>
  bool operator==(const LattixNodeAlloc<U>& o) const { return pool == o.pool; }
  template <class U>
  bool operator!=(const LattixNodeAlloc<U>& o) const { return pool != o.pool; }
};
using LattixStateFiles = std::map<std::string, LattixStateFile, std::less<std::string>,
                                  LattixNodeAlloc<std::pair<const std::string, LattixStateFile>>>;

// Texts held once, side by side in large blocks: a view of one stays valid
// until the arena is cleared.
class LattixArena {
 public:
  std::string_view add(std::string_view s) {
    if (s.size() > kBlock / 8) {
      big_.emplace_back(s);
      return big_.back();
    }
    if (blocks_.empty() || used_ + s.size() > kBlock) {
      blocks_.emplace_back(kBlock);
      used_ = 0;
    }
    char* at = blocks_.back().data() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return std::string_view(at, s.size());
  }
  void clear() {
    std::vector<BigVec<char>>().swap(blocks_);
    std::deque<std::string>().swap(big_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t(64) << 10;
  std::vector<BigVec<char>> blocks_;  // room of their own: given back when cleared
  std::deque<std::string> big_;
  size_t used_ = 0;
};

// A list of the job ("staged", "backups"): path -> the file's name in the
// staging folder, written as the JSON object it is in the job file.
// A container as nlohmann's dump(1) writes it at `depth`: one item a line,
// indented one more; `each` writes an item, `spill` may take what is written
// so far.
template <class Items, class Each, class Spill>
void writeDumped(LattixText& out, const Items& items, bool object, size_t depth, const Each& each, const Spill& spill) {
  if (items.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ",\n";
    first = false;
    out.append(depth + 1, ' ');
    each(out, item);
    spill(out);
  }
  out += '\n';
  out.append(depth, ' ');
  out += object ? '}' : ']';
}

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
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
  // As nlohmann's dump(1) writes the object at the depth of a job's key;
  // `spill` may take what is written so far.
  template <class Spill>
  void writeTo(LattixText& out, const Spill& spill) const {
    writeDumped(out, items, true, 1, [](LattixText& o, const auto& item) {
      appendJsonText(o, item.first);
      o += ": ";
      appendJsonText(o, item.second);
    }, spill);
  }
};

// One move of a planned switch ("switch.moves": "from" the staged name,
// "to" the path, with the file's "md5" and "size" as in a state record).
struct LattixMove {
  std::string_view from, to;  // views of the job's names and the manifest's paths, or of the job's switch
  std::array<uint8_t, 16> md5{};
  int64_t size = 0;
  const LattixStateFile* odd = nullptr;  // a resumed move's record when it is not just an md5 and a size

  LattixStateFile record() const {
    if (odd) return *odd;
    LattixStateFile r;
    r.md5 = md5;
    r.hasMd5 = r.hasSize = true;
    r.size = size;
    return r;
  }
  int64_t fileSize() const { return odd ? odd->size : size; }

  // As nlohmann's dump(1) writes it in the job's list.
  void writeTo(LattixText& out) const {
    if (odd) {
      const LattixStateFile& rec = *odd;
      json whole = rec.other.is_null() ? json::object() : rec.other.value();
      if (rec.hasMd5) whole["md5"] = rec.md5Text();
      if (rec.hasSize) whole["size"] = rec.size;
      whole["from"] = std::string(from);
      whole["to"] = std::string(to);
      const std::string text = whole.dump(1);
      for (char c : text) {
        out += c;
        if (c == '\n') out += "   ";
      }
      return;
    }
    out += "{\n    \"from\": ";
    appendJsonText(out, from);
    out += ",\n    \"md5\": \"";
    appendText(out, toHex(md5.data(), 16));
    out += "\",\n    \"size\": ";
    appendText(out, std::to_string(size));
    out += ",\n    \"to\": ";
    appendJsonText(out, to);
    out += "\n   }";
  }
};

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

// A JSON document of the engine in chunk_dir ("lattix-state.json", the
// installed state; "lattix-job.json", the job under way). One that cannot be
// read, is too large, too deep or not the engine's is set aside (renamed to
// "<name>.bad") by a writing task, and the task starts without it. The
// state's "files" are held as compact records (`files`), not in `doc`.
// A whole file below `dir` into `data` (as RootedFolder::readFile, into room
// of its own): 0 or the error; EFBIG when longer than maxBytes.
int readWhole(const RootedFolder& dir, std::string_view name, LattixText& data, uint64_t maxBytes) {
  data.clear();
  int fd = -1;
  if (const int err = dir.openFile(name, O_RDONLY, 0, fd)) return err;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (static_cast<uint64_t>(st.st_size) > maxBytes) err = EFBIG;
  else data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (!err) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      data.clear();
      err = EFBIG;
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

struct OwnDoc {
  OwnDoc(const char* n, const char* f, bool compact = false) : name(n), format(f), compactFiles(compact) {}
  const char* name;
  const char* format;
  bool compactFiles = false;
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
    files.clear();
    staged.clear();
    backups.clear();
    stagedPresent = backupsPresent = false;
  }

  void load(RootedFolder& chunk, bool setAside) {
    reset();
    if (!chunk.isOpen()) return;
    LattixText text;
    const int err = readWhole(chunk, name, text, static_cast<uint64_t>(kMaxStateBytes));
    if (err == ENOENT) return;
    LattixStateFiles read;
    LattixDocReader reader(compactFiles ? &read : nullptr);
    const bool ok = err == 0 && nr::platform::saxParseJsonBounded(std::string_view(text.data(), text.size()), &reader,
                                                                   {std::size_t(kMaxStateBytes), kMaxJsonDepth});
    text = LattixText();
    if (ok && reader.root.is_object() && reader.root.value("format", "") == format) {
      doc = std::move(reader.root);
      files = std::move(read);
      if (!compactFiles)
        for (const char* key : {"staged", "backups"})
          if (auto it = doc.find(key); it != doc.end()) {
            names(key).load(*it);
            doc.erase(it);
          }
      return;
    }
    if (setAside && err != ELOOP) chunk.rename(name, std::string(name) + ".bad", true);
  }

  // The text as nlohmann's dump(1) writes it, the parts held as records
  // written straight from them in the places of markers. It goes to `spill`
  // piece by piece, never whole in memory.
  using Spill = std::function<void(LattixText&, bool)>;  // the text so far; true: the last piece
  void writeText(const Spill& spill) {
    doc["format"] = format;
    doc["version"] = 1;
    LattixText out;
    auto some = [&](LattixText& o) {
      if (o.size() >= kSpillAt) spill(o, false);
    };
    std::vector<Splice> parts;
    if (compactFiles) {
      parts.push_back({&doc, "files", [&](LattixText& o) { writeFiles(o, some); }});
    } else {
      if (stagedPresent) parts.push_back({&doc, "staged", [&](LattixText& o) { staged.writeTo(o, some); }});
      if (backupsPresent) parts.push_back({&doc, "backups", [&](LattixText& o) { backups.writeTo(o, some); }});
      auto sw = doc.find("switch");
      if (movesHeld && sw != doc.end() && sw->is_object())
        parts.push_back({&*sw, "moves", [&](LattixText& o) { writeMoves(o, some); }});
    }
    dumpWith(parts, out);
    spill(out, true);
  }
  static constexpr size_t kSpillAt = size_t(256) << 10;
  template <class Some>
  void writeFiles(LattixText& out, const Some& some) const {
    writeDumped(out, files, true, 1, [](LattixText& o, const auto& entry) {
      appendJsonText(o, entry.first);
      o += ": ";
      entry.second.writeTo(o);
    }, some);
  }
  template <class Some>
  void writeMoves(LattixText& out, const Some& some) const {
    writeDumped(out, moves, false, 2, [](LattixText& o, const auto& move) { move.writeTo(o); }, some);
  }
  // One part of the text written from records: parent[key] in the dump.
  struct Splice {
    json* parent;
    const char* key;
    std::function<void(LattixText&)> write;
  };
  // doc.dump(1) with each part's text in the place of parent[key]: markers
  // are put there for the dump and taken out again.
  void dumpWith(std::vector<Splice>& parts, LattixText& out) {
    std::vector<std::string> quoted;
    for (auto& p : parts) {
      const std::string marker = std::string("\x01lattix-") + p.key + "\x01";
      (*p.parent)[p.key] = marker;
      quoted.push_back(json(marker).dump());
    }
    std::string dumped = doc.dump(1);
    for (auto& p : parts) p.parent->erase(p.key);
    std::vector<std::pair<size_t, size_t>> at;  // place in `dumped`, part
    for (size_t i = 0; i < parts.size(); ++i) {
      const size_t pos = dumped.find(quoted[i]);
      if (pos != std::string::npos) at.emplace_back(pos, i);
    }
    std::sort(at.begin(), at.end());
    size_t from = 0;
    for (const auto& [pos, i] : at) {
      out.append(dumped.data() + from, pos - from);
      parts[i].write(out);
      from = pos + quoted[i].size();
    }
    out.append(dumped.data() + from, dumped.size() - from);
  }
  // Through a temporary file that then takes the name at once (as
  // RootedFolder::writeFile does), written as the text is made.
  void save(RootedFolder& chunk) {
    static std::atomic<unsigned> serial{0};
    const EntryKind kind = chunk.kind(name);
    int err = kind == EntryKind::Link ? ELOOP : kind == EntryKind::Folder ? EISDIR : kind == EntryKind::Other ? EINVAL : 0;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; !err && fd < 0 && attempt < 16; ++attempt) {
      tmp = "." + std::string(name) + ".nrtmp." + std::to_string(::getpid()) + ".l" + std::to_string(serial++);
      err = chunk.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644, fd);
      if (err == EEXIST) err = 0;
    }
    if (!err && fd < 0) err = EEXIST;
    if (!err) {
      try {
        writeText([&](LattixText& piece, bool) {
          size_t off = 0;
          while (!err && off < piece.size()) {
            const ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) err = w < 0 ? errno : EIO;
            else off += static_cast<size_t>(w);
          }
          piece.clear();
        });
      } catch (...) {
        ::close(fd);
        chunk.removeFile(tmp);
        throw;
      }
      if (::close(fd) != 0 && !err) err = errno;
      if (!err) err = chunk.rename(tmp, name, true);
      if (err) chunk.removeFile(tmp);
    }
    if (err) failWith(WriteError, "cannot write " + chunk.describe(name) + ": " + errorText(err));
  }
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

json identityOf(const EntryInfo& info) { return {{"dev", info.device}, {"ino", info.inode}}; }

bool sameIdentity(const json& rec, const EntryInfo& info) {
  return rec.is_object() && info.kind == EntryKind::Folder && rec.value("dev", uint64_t(0)) == info.device &&
         rec.value("ino", uint64_t(0)) == info.inode && info.inode != 0;
}

// ---- HTTP ----------------------------------------------------------------

struct Http {
  Http(const Config& c, const Request& r, CancelToken& t) : cfg(c), req(r), cancel(t), h(curl_easy_init()) {}
  ~Http() {
    if (h) curl_easy_cleanup(h);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  const Config& cfg;
  const Request& req;
  CancelToken& cancel;
  CURL* h;  // one handle per thread: its connection is kept between requests

  LattixText* sink = nullptr;
  int64_t limit = 0;       // most bytes an answer may have
  bool oversize = false;   // the answer went past it and was cut off
  bool errorPage = false;  // the answer's status is not 2xx: its body is not wanted

  static size_t onWrite(char* p, size_t s, size_t n, void* u) {
    auto* http = static_cast<Http*>(u);
    // The status comes before the bound: an error page of any size is an
    // error of its status, never an oversized answer.
    long status = 0;
    curl_easy_getinfo(http->h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      http->errorPage = true;
      return 0;  // ends the transfer; the status tells what happened
    }
    if (static_cast<int64_t>(s * n) > http->limit - static_cast<int64_t>(http->sink->size())) {
      http->oversize = true;
      return 0;  // ends the transfer
    }
    // Room for the whole answer at once when its length is told (within
    // the bound): a large one is not copied as it grows.
    if (http->sink->empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(http->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          length <= http->limit && static_cast<uint64_t>(length) > http->sink->capacity())
        http->sink->reserve(static_cast<size_t>(length));
    }
    http->sink->append(p, s * n);
    if (http->cfg.policy) http->cfg.policy->throttle(static_cast<int64_t>(s * n), http->cancel);
    return s * n;
  }
  static int onProgress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CancelToken*>(u)->cancelled() ? 1 : 0;
  }
  static curl_socket_t onOpen(void* u, curlsocktype, curl_sockaddr* a) {
    const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd >= 0) static_cast<CancelToken*>(u)->addSocket(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }
  static int onClose(void* u, curl_socket_t fd) {
    static_cast<CancelToken*>(u)->removeSocket(fd);
    return ::close(fd);
  }

  // GET of one object of at most maxBytes; throws a Failure for what
  // retrying cannot mend (an answer past maxBytes: tooLargeCode).
  // Returns false for a network fault (retry). A time limit above 0 bounds
  // the whole exchange, whatever rate the answer comes at.
  bool get(const std::string& rel, LattixText& body, std::string* why, int64_t maxBytes, int tooLargeCode,
           int64_t* bytes = nullptr, long timeLimitMs = 0) {
    if (!h) failWith(Network, "no HTTP handle");
    body.clear();
    if (tooLargeCode == BadChunk && body.capacity() < static_cast<size_t>(maxBytes)) body.reserve(static_cast<size_t>(maxBytes));
    limit = maxBytes;
    oversize = false;
    errorPage = false;
    const std::string url = cfg.server + "/" + rel;
    curl_slist* headers = nullptr;
    if (!req.token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + req.token).c_str());
    // Which task asks, for the server's logs.
    headers = curl_slist_append(headers, (std::string("X-Lattix-Action: ") + actionName(req.action)).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Http::onWrite);
    sink = &body;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // Small pieces under a limit, so the pauses between them stay short.
    const int64_t bandwidth = cfg.policy ? cfg.policy->bandwidth() : 0;
    const long piece = bandwidth > 0 ? static_cast<long>(std::clamp<int64_t>(bandwidth / 16, 1024, CURL_MAX_WRITE_SIZE))
                                     : 512L << 10;
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, piece);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Http::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Http::onOpen);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &cancel);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Http::onClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &cancel);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(0L, timeLimitMs));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, cfg.lowSpeedTimeS)));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string roots = nr::platform::extraTlsRootsFile();
    if (!roots.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (bytes) *bytes += static_cast<int64_t>(body.size());
    if (cancel.cancelled()) return false;
    if (oversize) failWith(tooLargeCode, "answer larger than " + std::to_string(maxBytes) + " bytes for " + url);
    if (rc != CURLE_OK && !errorPage) {
      if (why) *why = std::string(curl_easy_strerror(rc)) + " (" + url + ")";
      return false;
    }
    if (status == 401) failWith(TokenRefused, "HTTP 401 for " + url);
    if (status == 403) failWith(Forbidden, "HTTP 403 for " + url);
    if (status >= 500) {
      if (why) *why = "HTTP " + std::to_string(status) + " for " + url;
      return false;
    }
    if (status == 404 && rel.rfind("manifest/", 0) == 0) failWith(UnknownBranch, "no such package, branch or password");
    if (status != 200) failWith(ServerError, "HTTP " + std::to_string(status) + " for " + url);
    return true;
  }
};

std::string chunkRel(const LattixId& id) {
  const std::string hex = id.hex();
  return "chunks/" + hex.substr(0, 2) + "/" + hex;
}
std::string blobName(const std::string& id) { return "blobs/" + id; }
std::string blobName(const LattixId& id) { return "blobs/" + id.hex(); }

// `dir` relative to `base` when it lies below it ("" otherwise).
std::string relativeBelow(std::string dir, std::string base) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (dir.size() <= base.size() + 1 || dir.compare(0, base.size(), base) != 0 || dir[base.size()] != '/') return std::string();
  const std::string rel = dir.substr(base.size() + 1);
  return RootedFolder::validName(rel) ? rel : std::string();
}

// ---- one task -------------------------------------------------------------

class Task {
 public:
  Task(const Config& c, const Request& r, CancelToken& t, const ProgressFn& p) : cfg(c), req(r), cancel(t), progress(p) {}

  Result run() {
    res.action = req.action;
    try {
      check();
      switch (req.action) {
        case FetchVersion: fetchVersion(); break;
        case FetchSize: fetchSize(); break;
        case Download: download(false); break;
        case Repair: download(true); break;
        case DeleteDatabase: deleteDatabase(); break;
        default: failWith(BadRequest, "unknown action");
      }
      if (cancel.cancelled()) {
        res.status = "Cancelled";
      } else {
        res.status = "Success";
      }
    } catch (const Failure& f) {
      res.status = cancel.cancelled() ? "Cancelled" : "Failed";
      if (!cancel.cancelled()) {
        res.error_code = f.code;
        res.error_msg = f.msg;
      }
    } catch (const std::exception& e) {
      res.status = cancel.cancelled() ? "Cancelled" : "Failed";
      if (!cancel.cancelled()) {
        res.error_code = WriteError;
        res.error_msg = e.what();
      }
    }
    for (auto& d : res.depots)
      if (d.status != "Success") d.status = res.status == "Success" ? "Success" : res.status;
    return res;
  }

 private:
  const Config& cfg;
  const Request& req;
  CancelToken& cancel;
  const ProgressFn& progress;
  Result res;
  OwnDoc state{"lattix-state.json", "lattix-state", true};
  OwnDoc job{"lattix-job.json", "lattix-job"};
  bool stateLoaded = false;  // by a switch resumed
  RootedFolder install, chunk, staging;
  std::string chunkIn, stagingIn;  // chunk_dir and staging_dir relative to install_dir, "" when elsewhere
  std::chrono::steady_clock::time_point lastReport{};
  std::mutex mu;  // guards res while fetch threads run
  // The tables of a download, by file number (fileNo) or by chunk number
  // (chunkNo), both of the manifest `man`.
  const Manifest* man = nullptr;
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<size_t> depotBase;  // file number of each depot's first file
  // A file to build -> its file in staging (the name the job's "staged" list holds).
  BigVec<uint32_t> stagedAt;  // its place in the job's "staged" list
  enum : uint8_t { kFromBlob = 0, kStagedGood = 1, kFromInstall = 2, kFetched = 3 };
  BigVec<uint8_t> rangeFrom;     // where each chunk of a file to build comes from
  BigVec<uint32_t> fileOfChunk;  // the file of each chunk of a file to build
  BigVec<uint32_t> nextPlace;    // the next chunk of the same id one fetch writes, kNone after the last

  void useManifest(const Manifest& m) {
    man = &m;
    depotBase.clear();
    size_t n = 0;
    for (const auto& d : m.depots) {
      depotBase.push_back(n);
      n += d.files.size();
    }
  }
  size_t fileCount() const { return depotBase.empty() ? 0 : depotBase.back() + man->depots.back().files.size(); }
  size_t fileNo(const FileEntry& f) const {
    const std::less<const FileEntry*> before;
    for (size_t i = 0; i < man->depots.size(); ++i) {
      const auto& files = man->depots[i].files;
      if (!files.empty() && !before(&f, files.data()) && before(&f, files.data() + files.size()))
        return depotBase[i] + static_cast<size_t>(&f - files.data());
    }
    failWith(WriteError, "not a file of the manifest: " + f.path);
  }
  uint32_t chunkNo(const ChunkRef& c) const { return static_cast<uint32_t>(&c - man->chunks.data()); }
  std::string_view stagedNameOf(size_t file) const { return job.staged.items[stagedAt[file]].second; }
  std::string_view stagedName(const FileEntry& f) const { return stagedNameOf(fileNo(f)); }

  // One chunk to fetch: its first place in a file being built (then
  // nextPlace; kNone: into blobs/), its depot's entry in res.depots, and
  // whether it is checked with the files it completes, not on arrival.
  struct Fetch {
    uint32_t chunk = 0, place = kNone, depot = 0;
    bool withFile = false;
  };

  void check() {
    // A NUL would cut a folder short where the system reads it.
    for (const std::string* dir : {&req.install_dir, &req.chunk_dir, &req.staging_dir})
      if (dir->find('\0') != std::string::npos) failWith(BadRequest, "a folder holding a NUL");
    if (req.action == DeleteDatabase) {
      if (req.chunk_dir.empty()) failWith(BadRequest, "no chunk_dir");
      return;
    }
    if (cfg.server.empty()) failWith(BadRequest, "the engine has no content server");
    if (!safeSegment(req.package_id) || !safeSegment(req.branch)) failWith(UnknownBranch, "bad package id or branch");
    if (req.install_dir.empty() || req.chunk_dir.empty() || req.staging_dir.empty()) failWith(BadRequest, "missing folders");
    if (!req.manifest_sha256.empty() && !isHex(lowerAscii(req.manifest_sha256), 64))
      failWith(BadRequest, "manifest_sha256 is not a SHA-256 digest");
    if (!req.kept_manifest_sha256.empty() && !isHex(lowerAscii(req.kept_manifest_sha256), 64))
      failWith(BadRequest, "kept_manifest_sha256 is not a SHA-256 digest");
  }

  int progressIntervalMs() const { return cfg.policy ? cfg.policy->progressIntervalMs() : cfg.progressIntervalMs; }

  void cancelPoint() {
    if (cancel.cancelled()) failWith(Ok, "cancelled");
  }

  // ---- folders ----

  // The engine's folders inside install_dir, relative to it.
  std::vector<std::string> ownFolders() {
    chunkIn = relativeBelow(req.chunk_dir, req.install_dir);
    stagingIn = relativeBelow(req.staging_dir, req.install_dir);
    std::vector<std::string> out;
    for (const auto& f : {chunkIn, stagingIn})
      if (!f.empty()) out.push_back(f);
    return out;
  }

  // Opens (with `create`, makes) one of the engine's folders: through the
  // install folder when it lies there, so that a link on the way is refused.
  // `made` tells whether this call made it.
  RootedFolder openOwn(const std::string& inside, const std::string& path, bool create, bool* made) {
    if (made) *made = false;
    int err = 0;
    if (!inside.empty() && install.isOpen()) {
      EntryInfo info;
      err = install.stat(inside, info);
      if (!err && info.kind == EntryKind::None && create) {
        std::vector<std::string> madeList;
        err = install.makeFolders(inside, &madeList);
        if (made) *made = !madeList.empty() && madeList.back() == inside;
      }
      if (!err) {
        RootedFolder f = install.openFolder(inside, &err);
        if (!err) return f;
      }
    } else if (inside.empty()) {
      RootedFolder f = RootedFolder::open(path, &err, false);
      if (err == ENOENT && create) {
        f = RootedFolder::open(path, &err, true);
        if (made) *made = !err;
      }
      if (!err) return f;
    }
    if (err == ENOENT && !create) return RootedFolder();
    if (create) failWith(WriteError, "cannot use the folder " + path + ": " + errorText(err));
    return RootedFolder();
  }

  // Queries read what is there and make nothing.
  void openForReading() {
    ownFolders();
    int err = 0;
    install = RootedFolder::open(req.install_dir, &err, false);
    chunk = openOwn(chunkIn, req.chunk_dir, false, nullptr);
    state.load(chunk, false);
  }

  void openForWriting() {
    ownFolders();
    int err = 0;
    if (!install.isOpen()) install = RootedFolder::open(req.install_dir, &err, true);
    if (err) failWith(WriteError, "cannot use the install folder " + req.install_dir + ": " + errorText(err));
    bool made = false;
    const bool loaded = chunk.isOpen();
    if (!loaded) chunk = openOwn(chunkIn, req.chunk_dir, true, &made);
    if (!loaded) job.load(chunk, true);
    if (!loaded || !stateLoaded) state.load(chunk, true);
    stateLoaded = true;
    if (made) remember("chunk", chunk.identity());
  }

  // Records a folder the engine made, so that it may remove it once empty.
  void remember(const char* what, const EntryInfo& info) {
    job.object("own")[what] = identityOf(info);
    state.object("own")[what] = identityOf(info);
    job.save(chunk);
  }

  // True when the engine made the folder and it is still that folder.
  bool madeByUs(const char* what, const EntryInfo& info) const {
    for (const OwnDoc* d : {&state, &job})
      if (const json* own = d->find("own"); own && own->is_object() && own->contains(what) && sameIdentity((*own)[what], info))
        return true;
    return false;
  }

  void openStaging() {
    if (staging.isOpen()) return;
    bool made = false;
    staging = openOwn(stagingIn, req.staging_dir, true, &made);
    if (made) remember("staging", staging.identity());
  }

  // ---- manifest ----

  // Whether the manifest answer may be taken: over HTTPS from the content
  // server, by the digest the request carries, or from a host the machine
  // lists as trusted over plain HTTP. Decided before anything is fetched.
  void checkAuthentic() const {
    const std::string scheme = lowerAscii(cfg.server.substr(0, cfg.server.find("://")));
    if (scheme == "https" || !req.manifest_sha256.empty()) return;
    if (scheme == "http" && nr::platform::plainHttpHostTrusted(cfg.server)) return;
    failWith(NotAuthentic, "the manifest would come over plain HTTP from " + cfg.server +
                               ", a host not listed in " + nr::platform::plainHttpHostsFile() + ", without a digest");
  }

  // The manifest: the copy kept of an earlier task of the job when the
  // request names it (and it is still held), else the server's answer.
  Manifest fetchManifest() {
    checkAuthentic();
    const std::string path = manifestPath(req.package_id, req.branch, req.password);
    const std::string key = manifestKeepKey(cfg.server, path, req.token);
    const std::string wanted = lowerAscii(!req.manifest_sha256.empty() ? req.manifest_sha256 : req.kept_manifest_sha256);
    LattixText body;
    if (!wanted.empty() && keptManifest(key, wanted, [&](size_t n) {
          body.resize(n);
          return body.data();
        })) {
      Manifest m = parseManifest(body, ownFolders());
      res.build_id = m.build_id;
      res.server_version = m.version;
      res.manifest_sha256 = wanted;
      return m;
    }
    Http http{cfg, req, cancel};
    std::string why;
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(std::max(1, cfg.manifestTimeLimitMs));
    const auto deadline = Clock::now() + limit;
    for (int attempt = 0;; ++attempt) {
      // Rounded up: the transfer's own limit ends at the deadline, not before.
      const long left = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() + std::chrono::microseconds(999)).count());
      if (left > 0 && http.get(path, body, &why, kMaxManifestBytes, BadManifest, nullptr, left))
        break;
      cancelPoint();
      if (Clock::now() >= deadline)
        failWith(Network, "the manifest did not arrive within " + std::to_string(limit.count()) + " ms (" + why + ")");
      if (attempt >= cfg.retries) failWith(Network, why);
    }
    const std::string digest = sha256Hex(body);
    if (!req.manifest_sha256.empty() && digest != lowerAscii(req.manifest_sha256))
      failWith(NotAuthentic, "the manifest does not match its digest");
    Manifest m = parseManifest(body, ownFolders());
    keepManifest(key, digest, body);
    res.build_id = m.build_id;
    res.server_version = m.version;
    res.manifest_sha256 = digest;
    return m;
  }

  // The selected matching fields in request order, each once.
  std::vector<std::string> fields() const {
    std::vector<std::string> f;
    for (const auto& field : req.matching_fields)
      if (std::find(f.begin(), f.end(), field) == f.end()) f.push_back(field);
    if (f.empty()) f.push_back("game");
    return f;
  }

  std::vector<const Depot*> selected(const Manifest& m) {
    std::vector<const Depot*> out;
    for (const auto& f : fields())
      for (const auto& d : m.depots)
        if (d.field == f) out.push_back(&d);
    return out;
  }

  void fillVersions(const Manifest& m) {
    const json& local = req.pre_download ? state.object("predownload") : state.doc;
    res.local_version = local.value("game_version", std::string());
    if (res.local_version.empty() && !req.pre_download) res.local_version = req.current_version;
    if (local.contains("depots") && local["depots"].is_object())
      for (const auto& [k, v] : local["depots"].items())
        if (v.is_string()) res.local_depots[k] = v.get<std::string>();
    for (const Depot* d : selected(m)) res.server_depots[d->field] = d->version;
  }

  // Whether the state records this build of the selected depots as installed.
  bool stateIsBuild(const Manifest& m) {
    if (state.doc.value("game_version", std::string()) != m.version || state.doc.value("build_id", std::string()) != m.build_id ||
        state.doc.value("branch", std::string()) != req.branch || state.doc.value("package_id", std::string()) != req.package_id)
      return false;
    const json& depots = state.object("depots");
    for (const Depot* d : selected(m)) {
      auto it = depots.find(d->field);
      if (it == depots.end() || !it->is_string() || it->get<std::string>() != d->version) return false;
    }
    return true;
  }

  std::string installedMd5(const std::string& p) {
    auto it = state.files.find(p);
    return it != state.files.end() ? it->second.md5Text() : std::string();
  }
  // Whether the state records the file as installed with this MD5.
  bool installedAs(const std::string& p, const LattixId& md5) const {
    auto it = state.files.find(p);
    return it != state.files.end() && it->second.hasMd5 && it->second.md5 == md5.b;
  }

  void fetchVersion() {
    const Manifest m = fetchManifest();
    openForReading();
    fillVersions(m);
  }

  // ---- blobs (the chunks of a pre-download) ----

  // The blobs this engine wrote, with the build they belong to.
  std::set<std::string> listedBlobs() {
    std::set<std::string> out;
    const json& b = state.object("blobs");
    if (b.contains("ids") && b["ids"].is_array())
      for (const auto& id : b["ids"])
        if (id.is_string() && isHex32(id.get<std::string>())) out.insert(id.get<std::string>());
    return out;
  }

  void removeBlob(const std::string& id) {
    chunk.removeFile(blobName(id));
    chunk.removeFile(blobName(id) + ".tmp");
  }

  // Removes every listed blob not in `keep`, and the blobs folder when the
  // engine made it and it is left empty.
  void dropBlobs(const std::set<std::string>& keep, const std::string& build) {
    if (!chunk.isOpen()) return;
    std::vector<std::string> kept;
    for (const auto& id : listedBlobs()) {
      if (keep.count(id)) kept.push_back(id);
      else removeBlob(id);
    }
    json& b = state.object("blobs");
    b["build"] = build;
    b["ids"] = kept;
    if (kept.empty()) {
      EntryInfo info;
      if (chunk.stat("blobs", info) == 0 && madeByUs("blobs", info)) chunk.removeEmptyFolder("blobs");
      state.doc.erase("blobs");
    }
  }

  // A blob of the chunk's size: what the size query counts as at hand.
  bool blobSized(const LattixId& id, int64_t size) const {
    EntryInfo info;
    return chunk.isOpen() && chunk.stat(blobName(id), info) == 0 && info.kind == EntryKind::File &&
           info.size == static_cast<uint64_t>(size);
  }

  // A blob whose bytes are the chunk's; one of the engine's that is not is removed.
  bool blobValid(const LattixId& id, int64_t size, const std::set<std::string>& listed) {
    if (!chunk.isOpen() || chunk.kind(blobName(id)) != EntryKind::File) return false;
    if (blobSized(id, size) && rangeHolds(chunk, blobName(id), 0, size, id)) return true;
    if (const std::string hex = id.hex(); listed.count(hex)) removeBlob(hex);
    return false;
  }

  // Files of the selected depots whose installed copy is not the manifest's:
  // by the state's record, or (`rehash`) by reading each installed file.
  BigVec<const FileEntry*> stale(const Manifest& m, bool rehash,
                                      bool useBuilt = false) {
    if (rehash && !req.pre_download) return verifyInstalled(m, useBuilt);
    BigVec<const FileEntry*> out;
    for (const Depot* d : selected(m)) {
      for (const auto& f : d->files) {
        cancelPoint();
        EntryInfo info;
        const bool present = install.isOpen() && install.stat(f.path, info) == 0 && info.kind == EntryKind::File &&
                             info.size == static_cast<uint64_t>(f.size);
        const bool good = req.pre_download ? installedAs(f.path, f.md5) : present && installedAs(f.path, f.md5);
        if (!good) out.push_back(&f);
      }
    }
    return out;
  }

  // The check of every installed file of the selected depots, on a pool of
  // threads, each file read once in large blocks. A file this engine built
  // in the download just before (`built`: its identity right after it went
  // into place, with the state's MD5 the manifest's) holds the bytes checked
  // then when its identity is still that one, and is not read again. Files
  // found good count as done in the reports sent at the progress interval
  // ("PreProcessing", as the files to mend are not known yet).
  BigVec<const FileEntry*> verifyInstalled(const Manifest& m,
                                                bool useBuilt) {
    BigVec<const FileEntry*> all;
    for (const Depot* d : selected(m))
      for (const auto& f : d->files) all.push_back(&f);
    BigVec<char> good(all.size(), 0);
    // Largest first, so that no thread is left with a large file at the end.
    BigVec<uint32_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return all[a]->size > all[b]->size; });
    std::atomic<size_t> next{0};
    std::mutex vm;
    std::condition_variable wake;
    size_t finished = 0;
    std::optional<Failure> failure;
    constexpr size_t kBlock = size_t(1) << 20;
    const LattixStateFiles& files = state.files;  // read, never changed, by the pool
    auto check = [&](const FileEntry& f, char* buf) -> bool {
      int fd = -1;
      if (!install.isOpen() || install.openFile(f.path, O_RDONLY, 0, fd) != 0) return false;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.size) {
        ::close(fd);
        return false;
      }
      if (useBuilt) {
        auto rec = files.find(f.path);
        if (rec != files.end() && rec->second.builtTaken && rec->second.hasMd5 && rec->second.md5 == f.md5.b &&
            rawStampOfFd(fd) == rec->second.built) {
          ::close(fd);
          return true;
        }
      }
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      Digest md;
      int64_t total = 0;
      ssize_t n;
      while ((n = ::read(fd, buf, kBlock)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || cancel.cancelled()) break;
        md.add(buf, static_cast<size_t>(n));
        total += n;
      }
      ::close(fd);
      faultPoint("verify-read", cancel);
      return n == 0 && total == f.size && LattixId{md.raw16()} == f.md5;
    };
    auto worker = [&] {
      BigVec<char> buf(kBlock);
      for (;;) {
        const size_t at = next++;
        if (at >= all.size() || cancel.cancelled()) break;
        const size_t i = order[at];
        try {
          good[i] = check(*all[i], buf.data()) ? 1 : 0;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(vm);
          if (!failure) failure = Failure{WriteError, e.what()};
        }
        if (good[i]) {
          std::lock_guard<std::mutex> lock(mu);
          res.chunks_done += static_cast<int64_t>(all[i]->chunks.size());
          res.bytes_done += all[i]->size;
        }
        std::lock_guard<std::mutex> lock(vm);
        if (++finished == all.size() || failure) wake.notify_all();
      }
      std::lock_guard<std::mutex> lock(vm);
      wake.notify_all();
    };
    const int threads = std::max(1, std::min<int>(verifyThreads(), static_cast<int>(all.size())));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads && !all.empty(); ++i) pool.emplace_back(worker);
    for (;;) {
      std::unique_lock<std::mutex> lock(vm);
      wake.wait_for(lock, std::chrono::milliseconds(std::clamp(progressIntervalMs() / 4, 5, 250)));
      const bool over = finished >= all.size() || failure || cancel.cancelled();
      lock.unlock();
      if (over) break;
      report("PreProcessing", false);
    }
    for (auto& t : pool) t.join();
    cancelPoint();
    if (failure) throw *failure;
    BigVec<const FileEntry*> out;
    for (size_t i = 0; i < all.size(); ++i)
      if (!good[i]) out.push_back(all[i]);
    return out;
  }

  // Takes the identities of the files the last download built out of the
  // state: they are good for the one repair that follows it, never later.
  // They stay in the records, marked taken: never written again. True when
  // there were any.
  // A "built" text of another form is dropped as well.
  bool takeBuilt() {
    bool any = false;
    for (auto& [path, rec] : state.files) {
      if (rec.built.ok && !rec.builtTaken) {
        rec.builtTaken = true;
        any = true;
      }
      if (rec.other.is_object())
        if (auto it = rec.other.value().find("built");
            it != rec.other.value().end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          rec.other.object().erase("built");
          any = true;
        }
    }
    return any;
  }

  // Bytes to download: each missing chunk once. Bytes to write: every file
  // to build whole, beside the installed one until the switch (a
  // pre-download writes each chunk once, into blobs/).
  void fetchSize() {
    const Manifest m = fetchManifest();
    openForReading();
    LattixIdSet seen;
    for (const FileEntry* f : stale(m, false)) {
      if (!req.pre_download) res.uncompressed_bytes += f->size;
      for (const auto& c : f->chunks)
        if (seen.insert(c.id).second && !blobSized(c.id, c.size)) {
          res.compressed_bytes += c.size;
          if (req.pre_download) res.uncompressed_bytes += c.size;
        }
    }
  }

  // The state file, the blobs and what the engine left in its staging
  // folder; each folder of the engine too, when it made it and it is empty.
  // With "pre_download", only the pre-download's blobs and record.
  void deleteDatabase() {
    ownFolders();
    int err = 0;
    install = RootedFolder::open(req.install_dir, &err, false);
    chunk = openOwn(chunkIn, req.chunk_dir, false, nullptr);
    if (!chunk.isOpen()) {
      EntryInfo info;
      if (!chunkIn.empty() && install.isOpen() && install.stat(chunkIn, info) == 0 && info.kind == EntryKind::Link)
        failWith(WriteError, "the chunk folder is a link: " + req.chunk_dir);
      return;  // nothing of ours there
    }
    state.load(chunk, true);
    job.load(chunk, true);
    if (req.pre_download) {
      if (!state.find("blobs") && !state.find("predownload")) return;
      dropBlobs({}, std::string());
      state.doc.erase("predownload");
      state.save(chunk);
      return;
    }
    dropBlobs({}, std::string());
    staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
    if (staging.isOpen()) {
      for (const auto& name : jobNames()) staging.removeFile(name);
      removeStagingIfOurs();
    }
    for (OwnDoc* d : {&job, &state}) {
      const int e = chunk.removeFile(d->name);
      if (e && e != ENOENT) failWith(WriteError, "cannot delete " + chunk.describe(d->name) + ": " + errorText(e));
    }
    if (!chunkIn.empty()) {
      EntryInfo info;
      if (install.stat(chunkIn, info) == 0 && madeByUs("chunk", info)) install.removeEmptyFolder(chunkIn);
    }
  }

  void report(const std::string& status, bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport < std::chrono::milliseconds(progressIntervalMs())) return;
    lastReport = now;
    Result snap;
    {
      std::lock_guard<std::mutex> lock(mu);
      res.status = status;
      snap = res;
    }
    if (progress) progress(snap);
  }

  // ---- staging ----

  // Names in the staging folder that the job lists as the engine's (views
  // of the job's lists).
  BigVec<std::string_view> jobNames() {
    BigVec<std::string_view> out;
    for (const char* key : {"staged", "backups"})
      for (const auto& [path, name] : job.names(key).items)
        if (RootedFolder::validName(name) && name.find('/') == std::string_view::npos) out.push_back(name);
    return out;
  }

  // Names a claim may not take: hashes of the names, so that one in doubt
  // is passed over, never one in use taken.
  // Open addressing in one table, so that the claims of a large job leave
  // no small blocks behind.
  struct LattixTaken {
    BigVec<uint64_t> slots;  // 0: free
    size_t used = 0;
    static uint64_t key(std::string_view name) { return std::hash<std::string_view>()(name) | 1; }
    bool count(std::string_view name) const {
      if (slots.empty()) return false;
      const uint64_t k = key(name);
      for (size_t i = k & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
        if (slots[i] == k) return true;
        if (slots[i] == 0) return false;
      }
    }
    void insert(std::string_view name) {
      if ((used + 1) * 2 > slots.size()) {
        BigVec<uint64_t> old(std::max<size_t>(64, slots.size() * 2), 0);
        old.swap(slots);
        used = 0;
        for (uint64_t k : old)
          if (k) put(k);
      }
      put(key(name));
    }

   private:
    void put(uint64_t k) {
      for (size_t i = k & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
        if (slots[i] == k) return;
        if (slots[i] == 0) {
          slots[i] = k;
          ++used;
          return;
        }
      }
    }
  };

  // A free name in the staging folder for `path` with `suffix`: the job's
  // own when it lists one, else one that nothing occupies. The list is
  // sorted again by the caller once its claims are made.
  std::string_view claimName(const char* key, const std::string& path, const char* suffix, const LattixTaken& taken,
                             bool viewPath = false) {
    LattixNames& list = job.names(key);
    std::string_view* have = list.find(path);
    if (have && RootedFolder::validName(*have) && have->find('/') == std::string_view::npos) {
      const EntryKind k = staging.kind(*have);
      if (k == EntryKind::None || k == EntryKind::File) return *have;
    }
    const std::string base = md5Hex(path.data(), path.size());
    for (int n = 0;; ++n) {
      const std::string name = base + (n ? "-" + std::to_string(n) : std::string()) + suffix;
      if (!taken.count(name) && staging.kind(name) == EntryKind::None) {
        if (have) return *have = list.arena.add(name);
        return list.add(path, name, viewPath);
      }
    }
  }

  // Writes `size` bytes at `offset` of an existing file below `dir`.
  void writeAt(const RootedFolder& dir, std::string_view name, int64_t offset, const char* data, int64_t size) {
    int fd = -1;
    if (const int err = dir.openFile(name, O_WRONLY, 0, fd))
      failWith(WriteError, "cannot write " + dir.describe(name) + ": " + errorText(err));
    int64_t done = 0;
    bool half = false;
    while (done < size) {
      if (!half && done >= size / 2) {
        half = true;
        faultPoint("chunk-write", cancel);
      }
      const int64_t upTo = half ? size : size / 2;
      if (upTo == done) continue;
      const ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(upTo - done), offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        ::close(fd);
        failWith(WriteError, "cannot write " + dir.describe(name) + ": " + std::strerror(err));
      }
      done += n;
    }
    if (::close(fd) != 0) failWith(WriteError, "cannot write " + dir.describe(name) + ": " + std::strerror(errno));
  }

  // A checked chunk into blobs/, by a temporary file and rename.
  void writeBlob(const LattixId& id, const LattixText& body) {
    const std::string blob = blobName(id), tmp = blob + ".tmp";
    int fd = -1;
    if (const int err = chunk.openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644, fd))
      failWith(WriteError, "cannot write " + chunk.describe(tmp) + ": " + errorText(err));
    if (::close(fd) != 0) failWith(WriteError, "cannot write " + chunk.describe(tmp));
    writeAt(chunk, tmp, 0, body.data(), static_cast<int64_t>(body.size()));
    if (const int err = chunk.rename(tmp, blob, true))
      failWith(WriteError, "cannot rename " + chunk.describe(tmp) + ": " + errorText(err));
  }

  // Orders the fetches so that side by side fetches write into different
  // files (writers of one file wait on each other): the chunks of a group
  // of `parallel` files of several chunks go in turn, a chunk of each file,
  // group after group, so each file is still completed soon after it began.
  void spreadOverFiles(BigVec<Fetch>& todo) {
    const size_t width = static_cast<size_t>(std::max(1, cfg.parallel));
    BigVec<Fetch> out;
    out.reserve(todo.size());
    std::vector<BigVec<Fetch>> group;
    uint32_t last = kNone;
    auto flush = [&] {
      for (size_t k = 0;; ++k) {
        bool any = false;
        for (auto& run : group)
          if (k < run.size()) {
            out.push_back(run[k]);
            any = true;
          }
        if (!any) break;
      }
      group.clear();
    };
    for (const Fetch& f : todo) {
      // The file of its first place; a chunk with none is a group of its own.
      const uint32_t file = f.place != kNone ? fileOfChunk[f.place] : kNone;
      if (group.empty() || file != last || file == kNone) {
        if (group.size() == width) flush();
        group.emplace_back();
        last = file;
      }
      group.back().push_back(f);
    }
    flush();
    todo = std::move(out);
  }

  // One chunk into `body`, tried again on a network fault or wrong bytes;
  // with `check`, its bytes must have its id, else only its size. False
  // when the task is cancelled.
  bool fetchOne(Http& http, const ChunkRef& c, LattixText& body, bool check) {
    std::string why;
    for (int attempt = 0; attempt <= cfg.retries && !cancel.cancelled(); ++attempt) {
      int64_t bytes = 0;
      if (!http.get(chunkRel(c.id), body, &why, c.size, BadChunk, &bytes)) continue;
      if (static_cast<int64_t>(body.size()) == c.size && (!check || md5Of(body.data(), body.size()) == c.id)) return true;
      why = "chunk " + c.id.hex() + " fails its check";
    }
    if (cancel.cancelled()) return false;
    failWith(why.rfind("chunk ", 0) == 0 ? BadChunk : Network, why);
  }

  // Fetches the chunks, each verified on arrival, with `parallel` threads:
  // into blobs/, or (`intoFiles`) straight into the staged files at their places.
  void fetchChunks(const Manifest& m, const BigVec<Fetch>& todo, bool intoFiles) {
    if (todo.empty()) return;
    std::mutex qmu;
    std::condition_variable done;
    size_t next = 0, finished = 0;
    std::optional<Failure> failure;
    auto worker = [&] {
      Http http{cfg, req, cancel};
      LattixText body;  // kept: its room serves the next chunk
      for (;;) {
        Fetch fe;
        {
          std::lock_guard<std::mutex> lock(qmu);
          if (next >= todo.size() || failure || cancel.cancelled()) break;
          fe = todo[next++];
        }
        const ChunkRef& c = m.chunks[fe.chunk];
        try {
          // A chunk that goes only into files checked whole as they are
          // completed is checked there, with the file: each byte is hashed once.
          if (!fetchOne(http, c, body, !(intoFiles && fe.withFile))) break;
          if (intoFiles) {
            for (uint32_t p = fe.place; p != kNone; p = nextPlace[p]) {
              const uint32_t file = fileOfChunk[p];
              writeAt(staging, stagedNameOf(file), m.chunks[p].offset, body.data(), c.size);
              arrived(file, http);
            }
          } else {
            writeBlob(c.id, body);
          }
          {
            std::lock_guard<std::mutex> lock(mu);
            ++res.chunks_done;
            res.bytes_done += c.size;
            if (fe.depot < res.depots.size()) ++res.depots[fe.depot].chunks_done;
          }
          faultPoint("chunk-done", cancel);
        } catch (const Failure& f) {
          std::lock_guard<std::mutex> lock(qmu);
          if (!failure) failure = f;  // the other fetches stop after their chunk
        }
        std::lock_guard<std::mutex> lock(qmu);
        ++finished;
        done.notify_all();
      }
      std::lock_guard<std::mutex> lock(qmu);
      done.notify_all();
    };
    const int n = std::max(1, std::min<int>(cfg.parallel, static_cast<int>(todo.size())));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(worker);
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      std::unique_lock<std::mutex> lock(qmu);
      // Short enough to follow a new progress interval of the policy.
      done.wait_for(lock, std::chrono::milliseconds(std::clamp(progressIntervalMs() / 4, 5, 250)));
      const bool over = finished >= todo.size() || failure || cancel.cancelled();
      lock.unlock();
      {
        std::lock_guard<std::mutex> l(mu);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        res.bandwidth = secs > 0 ? static_cast<int64_t>(res.bytes_done / secs) : 0;
      }
      if (over) break;
      report("Progressing", false);
    }
    for (auto& t : threads) t.join();
    cancelPoint();
    if (failure) throw *failure;
  }

  // The staged file of the file's size, for the chunks to be written in. A
  // staged file left by an earlier run keeps its bytes: the ranges found to
  // hold their chunks are not fetched again.
  void stage(const FileEntry& f) {
    const std::string_view name = stagedName(f);
    EntryInfo info;
    const bool kept = staging.stat(name, info) == 0 && info.kind == EntryKind::File &&
                      info.size == static_cast<uint64_t>(f.size);
    int fd = -1;
    if (const int err = staging.openFile(name, O_WRONLY | O_CREAT | (kept ? 0 : O_TRUNC), 0644, fd))
      failWith(WriteError, "cannot write " + staging.describe(name) + ": " + errorText(err));
    // A new file gets its size from its last byte; the chunks fill the rest.
    const char zero = 0;
    const bool sized = kept || f.size == 0 || ::pwrite(fd, &zero, 1, static_cast<off_t>(f.size - 1)) == 1;
    if (::close(fd) != 0 || !sized) failWith(WriteError, "cannot write " + staging.describe(name));
  }

  // Completes a staged file: chunks fetched by this run were checked on
  // arrival and written in place; good ranges of the installed file (checked
  // when they were found) and chunks at hand in blobs/ (checked here) are
  // written now.
  void assemble(const FileEntry& f) {
    cancelPoint();
    const std::string_view name = stagedName(f);
    for (const auto& c : f.chunks) {
      const uint8_t from = rangeFrom[chunkNo(c)];
      if (from == kStagedGood || from == kFetched) continue;  // checked in place when the run began, or on arrival
      const bool fromInstall = from == kFromInstall;
      LattixText data;
      if (fromInstall) readRange(install, f.path, c.offset, c.size, data);
      else readRange(chunk, blobName(c.id), 0, c.size, data);
      if (static_cast<int64_t>(data.size()) != c.size || md5Of(data.data(), data.size()) != c.id)
        failWith(BadChunk, "chunk " + c.id.hex() + " of " + f.path + " fails its check");
      writeAt(staging, name, c.offset, data.data(), c.size);
    }
  }

  // The check of a built file before it may go into place: every chunk
  // passed its own check on the way in; the file as a whole must have the
  // manifest's MD5 (a file of one chunk, or none, has that chunk's MD5, or
  // the empty one, so it needs no second read).
  void verifyStaged(const FileEntry& f) {
    static const LattixId kEmptyMd5 = md5Of("", 0);
    bool good;
    if (f.chunks.empty()) good = f.md5 == kEmptyMd5;
    else if (f.chunks.size() == 1) good = f.chunks[0].id == f.md5;
    else good = fileHasMd5(staging, stagedName(f), f.md5, &cancel);
    cancelPoint();
    if (!good) failWith(BadChunk, "assembled " + f.path + " fails its check");
  }

  template <class... Containers>
  static void releaseAll(Containers&... c) {
    ((c = std::decay_t<Containers>()), ...);
  }

  // Runs fn(0) ... fn(count - 1) on `threads` threads; the first failure
  // wins and the others stop after their item.
  template <class Fn>
  void onPool(size_t count, int threads, const Fn& fn, bool endOnCancel = true) {
    std::atomic<size_t> next{0};
    std::mutex fm;
    std::optional<Failure> failure;
    auto worker = [&] {
      for (;;) {
        const size_t i = next++;
        if (i >= count) break;
        {
          std::lock_guard<std::mutex> lock(fm);
          if (failure) break;
        }
        try {
          fn(i);
        } catch (const Failure& f) {
          std::lock_guard<std::mutex> lock(fm);
          if (!failure) failure = f;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(fm);
          if (!failure) failure = Failure{WriteError, e.what()};
        }
      }
    };
    const int n = std::max(1, std::min<int>(threads, static_cast<int>(count)));
    std::vector<std::thread> pool;
    for (int i = 1; i < n; ++i) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    if (endOnCancel) cancelPoint();
    if (failure) throw *failure;
  }

  // Builds and checks the files side by side, `parallel` at a time; the
  // first failure wins. A file checked as its last chunk arrived is done.
  void buildAll(const BigVec<const FileEntry*>& work) {
    onPool(work.size(), cfg.parallel, [&](size_t i) {
      if (checkedOnArrival(*work[i])) return;
      assemble(*work[i]);
      verifyStaged(*work[i]);
    });
  }

  // Files of several chunks that all come from this run's fetches: each is
  // checked whole by the fetch that writes its last chunk, while the other
  // fetches go on.
  struct ArrivalCheck {
    const FileEntry* file = nullptr;
    std::atomic<int64_t> left{0};
    std::atomic<bool> done{false};
  };
  std::unique_ptr<ArrivalCheck[]> arrivals;
  std::unordered_map<uint32_t, size_t> arrivalOf;  // file number -> its entry in `arrivals`

  bool checkedOnArrival(const FileEntry& f) const {
    auto it = arrivalOf.find(static_cast<uint32_t>(fileNo(f)));
    return it != arrivalOf.end() && arrivals[it->second].done.load();
  }

  // After a fetched chunk is written into the staged file `name`: once the
  // last one is in, the file is checked whole. A file that fails has each
  // range checked against its chunk's id; a range that fails is fetched
  // again (checked on arrival) and the file checked once more.
  void arrived(uint32_t file, Http& http) {
    auto it = arrivalOf.find(file);
    if (it == arrivalOf.end()) return;
    ArrivalCheck& a = arrivals[it->second];
    if (--a.left != 0) return;
    const FileEntry& f = *a.file;
    const std::string_view name = stagedNameOf(file);
    if (!fileHasMd5(staging, name, f.md5, &cancel)) {
      cancelPoint();
      LattixText body;  // not the caller's: it still holds the chunk it writes
      for (const auto& c : f.chunks) {
        if (rangeHolds(staging, name, c.offset, c.size, c.id)) continue;
        if (!fetchOne(http, c, body, true)) cancelPoint();
        writeAt(staging, name, c.offset, body.data(), c.size);
      }
      verifyStaged(f);
    }
    a.done = true;
  }

  // ---- the switch: every built file into place at once ----

  // What is in the way of the new files in the install folder. A file the
  // state lists as installed by an earlier build and the new one does not
  // list goes aside with the switch; so do such files in a folder where a
  // new file goes (the folder is removed once empty). Anything else in the
  // way (a link, the user's file) refuses the update before it starts.
  void planConflicts(const BigVec<const FileEntry*>& work, const BigVec<const std::string*>& newPaths,
                     json& clears, json& folders) {
    std::set<std::string> seen;
    auto isNew = [&](const std::string& p) {
      return std::binary_search(newPaths.begin(), newPaths.end(), &p,
                                [](const std::string* a, const std::string* b) { return *a < *b; });
    };
    auto ours = [&](const std::string& p) { return !installedMd5(p).empty() && !isNew(p); };
    auto clearFile = [&](const std::string& p) {
      if (seen.insert(p).second) clears.push_back(p);
    };
    // Every file and folder below `dir` must be the old build's.
    std::function<void(const std::string&)> clearFolder = [&](const std::string& dir) {
      std::vector<nr::platform::FolderEntry> entries;
      if (const int err = install.list(dir, entries))
        failWith(WriteError, "cannot read " + install.describe(dir) + ": " + errorText(err));
      for (const auto& e : entries) {
        const std::string p = dir + "/" + e.name;
        if (e.kind == EntryKind::File && ours(p)) clearFile(p);
        else if (e.kind == EntryKind::Folder) clearFolder(p);
        else failWith(WriteError, "target is a link or a folder holding other files: " + install.describe(dir));
      }
      if (seen.insert(dir + "/").second) folders.push_back(dir);
    };
    for (const FileEntry* f : work) {
      for (size_t slash = f->path.find('/'); slash != std::string::npos; slash = f->path.find('/', slash + 1)) {
        const std::string q = f->path.substr(0, slash);
        EntryInfo info;
        if (const int err = install.stat(q, info))
          failWith(WriteError, "cannot use " + install.describe(q) + ": " + errorText(err));
        if (info.kind == EntryKind::None) break;
        if (info.kind == EntryKind::Folder) continue;
        if (info.kind == EntryKind::File && ours(q)) {
          clearFile(q);
          break;
        }
        failWith(WriteError, "not a folder: " + install.describe(q));
      }
      EntryInfo info;
      if (const int err = install.stat(f->path, info))
        if (err != ENOTDIR) failWith(WriteError, "cannot use " + install.describe(f->path) + ": " + errorText(err));
      if (info.kind == EntryKind::Folder) clearFolder(f->path);
      else if (info.kind == EntryKind::Link || info.kind == EntryKind::Other)
        failWith(WriteError, "target is a link or a folder: " + install.describe(f->path));
    }
    // Deepest folders first.
    std::vector<std::string> list = folders.get<std::vector<std::string>>();
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    folders = list;
  }

  // Undoes the steps of a switch that did not complete, last step first.
  struct Undo {
    enum Kind { Moved, BackedUp, RemovedFolder, MadeFolder } kind;
    std::string_view a, b;  // views of the switch, the job's names or the folders made
  };

  void rollBack(BigVec<Undo>& undo) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      switch (it->kind) {
        case Undo::Moved: install.renameTo(it->a, staging, it->b, false); break;       // new file back to staging
        case Undo::BackedUp: staging.renameTo(it->b, install, it->a, false); break;    // old file back into place
        case Undo::RemovedFolder: install.makeFolder(it->a); break;
        case Undo::MadeFolder: install.removeEmptyFolder(it->a); break;
      }
    }
  }

  // Runs the switch the job describes: the old files in the way and those
  // to be replaced go aside into staging, the new ones into place. Every
  // step can be run again after a kill (a step done is skipped), so the
  // next run completes it. On a failure (not a kill) the steps done are
  // undone: the installed version is as it was.
  void runSwitch(const json& sw, const BigVec<LattixMove>& moves, bool undoOnFailure) {
    BigVec<Undo> undo;
    undo.reserve(moves.size());
    std::deque<std::string> madeFolders;    // what the Undo of a folder made views
    std::unordered_set<std::string> ready;  // folders made or found by this switch
    try {
      auto backup = [&](std::string_view path, std::string_view name) {
        if (install.kind(path) != EntryKind::File) return;
        if (const int err = install.renameTo(path, staging, name, true))
          failWith(WriteError, "cannot move " + install.describe(path) + " aside: " + errorText(err));
        undo.push_back({Undo::BackedUp, path, name});
      };
      const LattixNames& backups = job.names("backups");
      for (const auto& p : sw.at("clears")) {
        const std::string& path = p.get_ref<const std::string&>();
        if (const std::string_view* name = backups.find(path)) backup(path, *name);
      }
      for (const auto& p : sw.at("folders")) {
        const std::string& dir = p.get_ref<const std::string&>();
        if (install.kind(dir) != EntryKind::Folder) continue;
        if (const int err = install.removeEmptyFolder(dir))
          failWith(WriteError, "cannot clear the way at " + install.describe(dir) + ": " + errorText(err));
        undo.push_back({Undo::RemovedFolder, dir, std::string_view()});
      }
      // One move after another: renames across folders take the file
      // system's rename lock, side by side they only wait on each other.
      for (const LattixMove& mv : moves) {
        const std::string_view from = mv.from;
        const std::string_view to = mv.to;
        if (staging.kind(from) != EntryKind::File) continue;  // moved by an earlier run
        faultPoint("file-move", cancel);
        if (const std::string_view* name = backups.find(to)) backup(to, *name);
        if (const std::string dir = parentOf(to); !dir.empty() && ready.insert(dir).second) {
          std::vector<std::string> made;
          const int err = install.makeFolders(dir, &made);
          for (auto& d : made) {
            madeFolders.push_back(std::move(d));
            undo.push_back({Undo::MadeFolder, madeFolders.back(), std::string_view()});
          }
          if (err) failWith(WriteError, "cannot make " + install.describe(dir) + ": " + errorText(err));
        }
        if (const int err = staging.renameTo(from, install, to, true))
          failWith(WriteError, "cannot move " + std::string(to) + " into place: " + errorText(err));
        undo.push_back({Undo::Moved, to, from});
      }
    } catch (const Failure&) {
      if (undoOnFailure) {
        rollBack(undo);
        job.dropSwitch();
        job.save(chunk);
      }
      throw;
    }
  }

  // After the switch: the state names the new build and its files (a file
  // whose staged copy went missing before its move is left out, so the next
  // run builds it again), then the old files set aside go.
  // With `stamp` (the files were built and checked by this run), each one
  // moved is recorded with its identity as it lies in place, for the repair
  // that follows.
  void finishSwitch(const json& sw, const BigVec<LattixMove>& moves, bool stamp = false) {
    LattixStateFiles& files = state.files;
    for (const auto& p : sw.at("clears")) files.erase(p.get<std::string>());
    // The records are made here; the pool only writes into them (nothing
    // of the pool's own outlives it).
    BigVec<LattixStateFile*> recs(moves.size());
    for (size_t i = 0; i < moves.size(); ++i) recs[i] = &(files[std::string(moves[i].to)] = moves[i].record());
    BigVec<uint8_t> there(moves.size(), 0);
    onPool(moves.size(), verifyThreads(), [&](size_t i) {
      const std::string_view to = moves[i].to;
      EntryInfo info;
      there[i] = install.stat(to, info) == 0 && info.kind == EntryKind::File &&
                 info.size == static_cast<uint64_t>(moves[i].fileSize());
      if (there[i] && stamp) recs[i]->built = fileStamp(install, to);
    });
    int64_t lastChange = 0;
    BigVec<std::string_view> moved;  // staged names now in place (views of `moves`)
    for (size_t i = 0; i < moves.size(); ++i) {
      const LattixMove& mv = moves[i];
      if (there[i]) {
        if (stamp) moved.push_back(mv.from);
        if (recs[i]->built.ok) lastChange = std::max(lastChange, recs[i]->built.changed());
      } else {
        files.erase(std::string(mv.to));
      }
    }
    releaseAll(recs, there);
    // The moves are done with (`moved` views the job's names): a planned
    // switch's go before the state is written.
    if (&moves == &job.moves) job.moves = BigVec<LattixMove>();
    if (lastChange) waitPastChangeTime(lastChange);
    std::sort(moved.begin(), moved.end());
    for (const char* key : {"game_version", "build_id", "branch", "package_id"}) state.doc[key] = sw.at(key);
    for (const auto& [k, v] : sw.at("depots").items()) state.object("depots")[k] = v;
    if (const json* own = job.find("own"))
      for (const auto& [k, v] : own->items()) state.object("own")[k] = v;
    state.save(chunk);
    job.dropSwitch();
    job.save(chunk);
    cleanUpStaging(&moved);
  }

  // Removes what the job put in the staging folder, then the job file, and
  // the staging folder when the engine made it and it is left empty.
  // `gone`: names known to be moved away just now.
  void cleanUpStaging(const BigVec<std::string_view>* gone = nullptr) {
    if (!staging.isOpen()) staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
    if (staging.isOpen())
      for (const auto& name : jobNames())
        if (!gone || !std::binary_search(gone->begin(), gone->end(), name)) staging.removeFile(name);
    removeStagingIfOurs();
    chunk.removeFile(job.name);
    job.reset();
  }

  void removeStagingIfOurs() {
    EntryInfo info = staging.identity();
    if (!staging.isOpen() || !madeByUs("staging", info)) return;
    staging = RootedFolder();
    if (!stagingIn.empty()) install.removeEmptyFolder(stagingIn);
  }

  // A switch that a kill interrupted is completed before anything else,
  // also before the server is asked: every file of it was built and checked.
  void resumeSwitch() {
    ownFolders();
    int err = 0;
    install = RootedFolder::open(req.install_dir, &err, false);
    if (!install.isOpen()) return;
    chunk = openOwn(chunkIn, req.chunk_dir, false, nullptr);
    if (!chunk.isOpen()) return;
    job.load(chunk, true);
    const json* sw = job.find("switch");
    // Without a switch to complete, the state is read after the manifest
    // (the two are not in memory as text and records at once).
    if (!sw || !sw->is_object()) return;
    state.load(chunk, true);
    stateLoaded = true;
    try {
      staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
      BigVec<LattixMove> moves;
      std::deque<LattixStateFile> odd;  // what the moves' `odd` point at
      for (const auto& mv : sw->at("moves")) {
        LattixMove m;
        m.from = mv.at("from").get_ref<const std::string&>();  // views of the job's switch
        m.to = mv.at("to").get_ref<const std::string&>();
        LattixStateFile rec;
        rec.size = mv.at("size").get<int64_t>();
        rec.take("size", mv.at("size"));
        if (mv.contains("md5")) rec.take("md5", mv.at("md5"));
        if (rec.other.is_null() && rec.hasMd5 && rec.hasSize) {
          m.md5 = rec.md5;
          m.size = rec.size;
        } else {
          odd.push_back(std::move(rec));
          m.odd = &odd.back();
        }
        moves.push_back(m);
      }
      if (staging.isOpen()) runSwitch(*sw, moves, false);
      finishSwitch(*sw, moves);
    } catch (const json::exception&) {
      job.dropSwitch();  // not a switch of this engine: the files on disk decide
    }
  }

  void download(bool repair) {
    if (repair && req.pre_download) failWith(BadRequest, "repair of a pre-download");
    if (!req.pre_download) resumeSwitch();
    const Manifest m = fetchManifest();  // refused or damaged: nothing more is written
    openForWriting();
    fillVersions(m);
    useManifest(m);
    res.depots.clear();
    for (const Depot* d : selected(m)) {
      DepotProgress dp;
      dp.field = d->field;
      dp.guid = d->guid;
      dp.status = "PreProcessing";
      dp.files_total = static_cast<int64_t>(d->files.size());
      res.depots.push_back(dp);
    }
    // Every chunk of the selected depots; the verify of a repair counts
    // those of the files it finds good as it goes.
    {
      size_t i = 0;
      for (const Depot* d : selected(m)) {
        for (const auto& f : d->files) {
          res.depots[i].chunks_total += static_cast<int64_t>(f.chunks.size());
          res.chunks_total += static_cast<int64_t>(f.chunks.size());
          res.bytes_total += f.size;
        }
        ++i;
      }
    }
    bool useBuilt = false;
    if (!req.pre_download) {
      if (takeBuilt()) state.save(chunk);  // good once, whatever this task's end
      useBuilt = repair;
    }
    report("PreProcessing", true);

    const BigVec<const FileEntry*> work = stale(m, repair, useBuilt);
    {
      std::lock_guard<std::mutex> lock(mu);
      res.chunks_done = 0;  // counted again below, at least as far
      res.bytes_done = 0;
    }
    // The selected depots' paths, sorted (views of the manifest's): made
    // for each plan of conflicts, not held while the chunks are fetched.
    auto sortedNewPaths = [&] {
      BigVec<const std::string*> paths;
      for (const Depot* d : selected(m))
        for (const auto& f : d->files) paths.push_back(&f.path);
      std::sort(paths.begin(), paths.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      return paths;
    };
    json clears = json::array(), folders = json::array();
    if (!req.pre_download) planConflicts(work, sortedNewPaths(), clears, folders);  // refused before anything is fetched
    // The job's staged list views the manifest's paths: it is not used past
    // this download.
    struct ForgetViews {
      OwnDoc& job;
      ~ForgetViews() { job.staged.clear(); }
    } forgetViews{job};
    stagedAt.assign(fileCount(), kNone);
    if (!work.empty() && !req.pre_download) {
      openStaging();
      LattixTaken taken;
      for (const FileEntry* f : work) taken.insert(claimName("staged", f->path, ".part", taken, true));
      LattixNames& staged = job.names("staged");
      staged.sort();
      for (const FileEntry* f : work) {
        const size_t at = staged.indexOf(f->path);
        if (at >= staged.items.size()) failWith(WriteError, "no staged name for " + f->path);
        stagedAt[fileNo(*f)] = static_cast<uint32_t>(at);
      }
      job.save(chunk);
    }
   const std::set<std::string> listed = listedBlobs();
    // Chunk counts: every chunk of the selected files; those of good files
    // and those already at hand count as pre-processed.
    // What an earlier run left of each file to build (bit 1: a staged file
    // of its size, bit 2: an installed file), looked up side by side; bit 4:
    // the file is to be built. By file number.
    BigVec<uint8_t> found(fileCount(), 0);
    {
      BigVec<uint8_t> bits(work.size(), 0);
      if (!req.pre_download)
        onPool(work.size(), verifyThreads(), [&](size_t i) {
          const FileEntry& f = *work[i];
          EntryInfo si, ii;
          if (staging.stat(stagedName(f), si) == 0 && si.kind == EntryKind::File &&
              si.size == static_cast<uint64_t>(f.size))
            bits[i] |= 1;
          if (install.stat(f.path, ii) == 0 && ii.kind == EntryKind::File) bits[i] |= 2;
        });
      for (size_t i = 0; i < work.size(); ++i) found[fileNo(*work[i])] = uint8_t(bits[i] | 4);
    }
    // Where each chunk of a file to build comes from (by chunk number): a
    // staged range that holds it, a good range of the installed file, a
    // blob, or this run's fetch of its id.
    rangeFrom.assign(m.chunks.size(), kFromBlob);
    fileOfChunk.assign(m.chunks.size(), kNone);
    BigVec<uint32_t> cand;     // chunks no file at hand holds, in the order met
    BigVec<bool> missing(m.chunks.size(), false);  // ... and no blob either
    BigVec<uint32_t> depotOfChunk;  // entry in res.depots, by place in `cand`
    LattixIdSet needed;             // a pre-download's ids of the files to build
    size_t di = 0;
    for (const Depot* d : selected(m)) {
      DepotProgress& dp = res.depots[di];
      for (const auto& f : d->files) {
        const size_t fn = fileNo(f);
        if (!found[fn]) {
          dp.chunks_done += static_cast<int64_t>(f.chunks.size());
          ++dp.files_done;
          res.chunks_preprocess += static_cast<int64_t>(f.chunks.size());
          res.bytes_done += f.size;
          continue;
        }
        // What an earlier run left: a staged file of the right size, and an
        // installed one (a damaged file, or the old build's). Each range
        // counts only when it holds its chunk.
        const std::string_view staged = req.pre_download ? std::string_view() : stagedName(f);
        const uint8_t there = found[fn];
        const bool stagedThere = there & 1, installedThere = there & 2;
        for (const auto& c : f.chunks) {
          cancelPoint();
          const uint32_t cn = chunkNo(c);
          fileOfChunk[cn] = static_cast<uint32_t>(fn);
          if (req.pre_download) needed.insert(c.id);
          bool have = false;
          if (stagedThere && rangeHolds(staging, staged, c.offset, c.size, c.id)) {
            rangeFrom[cn] = kStagedGood;
            have = true;
          }
          if (!have && installedThere && rangeHolds(install, f.path, c.offset, c.size, c.id)) {
            rangeFrom[cn] = kFromInstall;
            have = true;
          }
          if (!have) {
            cand.push_back(cn);
            depotOfChunk.push_back(static_cast<uint32_t>(di));
            have = blobValid(c.id, c.size, listed);
            missing[cn] = !have;
          }
          if (have) {
            ++dp.chunks_done;
            ++res.chunks_preprocess;
            res.bytes_done += c.size;
          }
        }
      }
      ++di;
    }
    // Each missing id is fetched once, by its first chunk met that is
    // missing; the fetch writes it at every place of the id in the files to
    // build that no file at hand holds. The same missing chunk again counts
    // as pre-processed (counted once fetched).
    BigVec<Fetch> todo;
    nextPlace.assign(req.pre_download ? 0 : m.chunks.size(), kNone);
    {
      BigVec<uint32_t> order(cand.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return m.chunks[cand[a]].id < m.chunks[cand[b]].id; });
      BigVec<std::pair<uint32_t, Fetch>> met;  // by the place of its first missing chunk in `cand`
      for (size_t i = 0; i < order.size();) {
        size_t j = i;
        const LattixId& id = m.chunks[cand[order[i]]].id;
        while (j < order.size() && m.chunks[cand[order[j]]].id == id) ++j;
        size_t head = j;
        for (size_t k = i; k < j; ++k)
          if (missing[cand[order[k]]]) {
            if (head == j) head = k;
            else {
              ++res.depots[depotOfChunk[order[k]]].chunks_done;
              ++res.chunks_preprocess;
            }
          }
        if (head != j) {
          Fetch fe;
          fe.chunk = cand[order[head]];
          fe.depot = depotOfChunk[order[head]];
          if (!req.pre_download) {
            fe.place = cand[order[i]];
            for (size_t k = i; k < j; ++k) {
              rangeFrom[cand[order[k]]] = kFetched;
              if (k + 1 < j) nextPlace[cand[order[k]]] = cand[order[k + 1]];
            }
          }
          met.emplace_back(order[head], fe);
        }
        i = j;
      }
      std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      todo.reserve(met.size());
      for (const auto& e : met) todo.push_back(e.second);
    }
    releaseAll(cand, missing, depotOfChunk, found);
    res.chunks_done = res.chunks_preprocess;
    for (auto& dp : res.depots) dp.status = "Progressing";
    report("Progressing", true);
   
    if (req.pre_download) {
      predownload(m, todo, needed);
      return;
    }
    // Fetched chunks go straight into the files being built, at every
    // place they take there: each byte is checked once and written once.
    BigVec<const FileEntry*> wholeByFetch;
    for (const FileEntry* f : work) {
      size_t placed = 0;
      for (const auto& c : f->chunks) placed += rangeFrom[chunkNo(c)] == kFetched;
      if (f->chunks.size() > 1 && placed == f->chunks.size()) wholeByFetch.push_back(f);
    }
    arrivals.reset(new ArrivalCheck[wholeByFetch.size()]);
    arrivalOf.clear();
    for (size_t i = 0; i < wholeByFetch.size(); ++i) {
      arrivals[i].file = wholeByFetch[i];
      arrivals[i].left = static_cast<int64_t>(wholeByFetch[i]->chunks.size());
      arrivalOf[static_cast<uint32_t>(fileNo(*wholeByFetch[i]))] = i;
    }
    for (Fetch& fe : todo) {
      bool all = true;
      for (uint32_t p = fe.place; p != kNone && all; p = nextPlace[p]) all = arrivalOf.count(fileOfChunk[p]) > 0;
      fe.withFile = all;
    }
    onPool(work.size(), verifyThreads(), [&](size_t i) { stage(*work[i]); });
    spreadOverFiles(todo);
    fetchChunks(m, todo, true);
    buildAll(work);
    // What the fetch and the build needed goes before the switch is planned.
    releaseAll(todo, rangeFrom, fileOfChunk, nextPlace, arrivalOf);
    arrivals.reset();

    // Nothing to build, no job under way and the state already names this
    // build (a repair of an intact install): nothing to switch or record.
    if (work.empty() && stateIsBuild(m) && !job.find("own") && !job.find("switch") && job.names("staged").empty() &&
        job.names("backups").empty()) {
      for (auto& dp : res.depots) dp.files_done = dp.files_total;
      cleanUpStaging();
    } else {
      // Every file is built and checked: the switch is written down, then run.
      json sw = {{"game_version", m.version}, {"build_id", m.build_id}, {"branch", req.branch},
                 {"package_id", req.package_id}, {"depots", json::object()}};
      for (const Depot* d : selected(m)) sw["depots"][d->field] = d->version;
      clears = json::array();
      folders = json::array();
      planConflicts(work, sortedNewPaths(), clears, folders);
      sw["clears"] = clears;
      sw["folders"] = folders;
      LattixTaken taken;
      for (const std::string_view name : jobNames()) taken.insert(name);
      for (const auto& p : clears) taken.insert(claimName("backups", p.get<std::string>(), ".old", taken));
      job.moves = BigVec<LattixMove>();
      job.moves.reserve(work.size());
      for (const FileEntry* f : work) {
        LattixMove mv;
        mv.from = stagedName(*f);
        mv.to = f->path;
        mv.md5 = f->md5.b;
        mv.size = f->size;
        job.moves.push_back(std::move(mv));
        if (install.kind(f->path) == EntryKind::File) taken.insert(claimName("backups", f->path, ".old", taken));
      }
      job.names("backups").sort();
      job.doc["switch"] = std::move(sw);
      job.movesHeld = true;
      releaseAll(taken, clears, folders);  // the job holds the plan now
      job.save(chunk);
     const json& planned = job.doc["switch"];
      runSwitch(planned, job.moves, true);
      for (auto& dp : res.depots) dp.files_done = dp.files_total;
      finishSwitch(planned, job.moves, !repair);
    }
    // The blobs of a pre-download of this build are used up.
    bool changed = false;
    if (state.object("blobs").value("build", "") == m.build_id) {
      dropBlobs({}, m.build_id);
      changed = true;
    }
    if (state.object("predownload").value("build_id", "") == m.build_id) {
      state.doc.erase("predownload");
      changed = true;
    }
    if (changed) state.save(chunk);
    res.local_version = m.version;
    res.local_depots.clear();
    for (const auto& [k, v] : state.object("depots").items())
      if (v.is_string()) res.local_depots[k] = v.get<std::string>();
    res.chunks_done = res.chunks_total;
    for (auto& dp : res.depots) dp.status = "Success";
  }

  // Fetches the missing chunks of the pre-download's build into blobs/.
  // The blobs of an earlier build the new one does not use go first; the
  // list of the build's blobs is written before any is fetched.
  void predownload(const Manifest& m, const BigVec<Fetch>& todo, const LattixIdSet& needed) {
    std::set<std::string> keep;
    for (const auto& id : listedBlobs())
      if (LattixId x; x.setHex(id) && needed.count(x)) keep.insert(id);
    dropBlobs(keep, m.build_id);
    if (!todo.empty()) {
      EntryInfo info;
      if (const int err = chunk.stat("blobs", info)) failWith(WriteError, "cannot use " + chunk.describe("blobs") + ": " + errorText(err));
      if (info.kind == EntryKind::None) {
        if (const int err = chunk.makeFolder("blobs")) failWith(WriteError, "cannot make " + chunk.describe("blobs") + ": " + errorText(err));
        chunk.stat("blobs", info);
        state.object("own")["blobs"] = identityOf(info);
      }
      json& b = state.object("blobs");
      b["build"] = m.build_id;
      std::set<std::string> ids = keep;
      for (const auto& f : todo) ids.insert(m.chunks[f.chunk].id.hex());
      b["ids"] = ids;
      state.save(chunk);
    }
    fetchChunks(m, todo, false);
    json& pre = state.object("predownload");
    pre["branch"] = req.branch;
    pre["build_id"] = m.build_id;
    pre["game_version"] = m.version;
    pre["depots"] = json::object();
    for (const Depot* d : selected(m)) pre["depots"][d->field] = d->version;
    res.local_version = m.version;
    res.local_depots.clear();
    for (const Depot* d : selected(m)) res.local_depots[d->field] = d->version;
    state.save(chunk);
    // A job file that holds only the record of the folders made goes.
    if (!job.find("switch") && job.names("staged").empty() && job.names("backups").empty()) chunk.removeFile(job.name);
  }
};

}  // namespace

// ---- public --------------------------------------------------------------

void Policy::setBandwidth(int64_t bytesPerSecond) {
  bandwidth_.store(std::max<int64_t>(0, bytesPerSecond));
  generation_.fetch_add(1);
}

void Policy::setProgressIntervalMs(int ms) { progressMs_.store(std::max(10, ms)); }

void Policy::throttle(int64_t bytes, const CancelToken& cancel) {
  using Clock = std::chrono::steady_clock;
  const uint64_t generation = generation_.load();
  const int64_t rate = bandwidth_.load();
  if (rate <= 0 || bytes <= 0) return;
  Clock::time_point wakeAt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    // A new limit starts from now; time not used does not pile up credit.
    if (dueGeneration_ != generation || due_ < now) {
      due_ = now;
      dueGeneration_ = generation;
    }
    due_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate)));
    wakeAt = due_;
  }
  for (auto now = Clock::now(); now < wakeAt; now = Clock::now()) {
    if (cancel.cancelled() || generation_.load() != generation) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(wakeAt - now, std::chrono::milliseconds(20)));
  }
}

void setFaultHook(FaultHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  g_hook = std::move(hook);
}

void CancelToken::cancel() {
  flag_.store(true);
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void CancelToken::addSocket(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.insert(fd);
  if (flag_.load()) ::shutdown(fd, SHUT_RDWR);
}

void CancelToken::removeSocket(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.erase(fd);
}

std::string Result::json() const {
  nlohmann::json j;
  j["completed"] = status == "Success" || status == "Failed" || status == "Cancelled";
  j["action"] = actionName(action);
  j["status"] = status;
  j["error_msg"] = error_msg;
  j["error_code"] = error_code;
  j["build_id"] = build_id;
  j["local_version"] = local_version;
  j["server_version"] = server_version;
  j["manifest_sha256"] = manifest_sha256;
  j["current_successful_chunk_num"] = chunks_done;
  j["total_to_preprocess_chunk_num"] = chunks_preprocess;
  j["total_to_process_chunk_num"] = chunks_total - chunks_preprocess;
  j["total_chunk_num"] = chunks_total;
  j["bandwidth_byte"] = bandwidth;
  j["current_download_byte"] = bytes_done;
  j["total_download_byte"] = action == FetchSize ? compressed_bytes : bytes_total;
  j["total_uncompressed_byte"] = uncompressed_bytes;
  j["local_depot_versions"] = local_depots;
  j["server_depot_versions"] = server_depots;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : depots) {
    list.push_back({{"depot_guid", d.guid},
                    {"matching_field", d.field},
                    {"status", d.status},
                    {"error_code", d.error_code},
                    {"chunk_info", {{"total", d.chunks_total}, {"done", d.chunks_done}}},
                    {"file_info", {{"total", d.files_total}, {"done", d.files_done}}}});
  }
  j["depot_list"] = list;
  j["depot_manifest_list"] = list;
  return j.dump();
}

Result run(const Config& config, const Request& request, CancelToken& cancel, const ProgressFn& progress) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curlReady;
  Task task(config, request, cancel, progress);
  return task.run();
}

}  // namespace lattix
