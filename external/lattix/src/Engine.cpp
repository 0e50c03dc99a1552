#include "lattix/Engine.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/PathRules.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;
using nlohmann::json;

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
}  // namespace

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(digits[d[i] >> 4]);
      out.push_back(digits[d[i] & 15]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string md5Hex(const void* data, size_t size) {
  Md5 m;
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

bool isHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void writeFileAtomic(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      const int error = errno;
      std::error_code ec;
      fs::remove(tmp, ec);
      failWith(WriteError, "cannot write " + tmp.string() + ": " + std::strerror(error ? error : ENOSPC));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) failWith(WriteError, "cannot rename " + tmp.string() + ": " + std::strerror(errno));
}

void makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);  // another thread may make it at the same time
  if (!fs::is_directory(p, ec)) failWith(WriteError, "cannot make folder " + p.string());
}

bool readWhole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = static_cast<size_t>(in.tellg());
  out.resize(size);
  in.seekg(0);
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(size)));
}

// Exactly `size` bytes at `offset` of a regular file (links are not
// followed); false when the file is shorter or cannot be read.
bool readRange(const fs::path& p, int64_t offset, int64_t size, std::string& out) {
  out.clear();
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < offset || st.st_size - offset < size) {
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
bool rangeHolds(const fs::path& p, int64_t offset, int64_t size, const std::string& id) {
  std::string data;
  return readRange(p, offset, size, data) && md5Hex(data.data(), data.size()) == id;
}

// MD5 of a whole file; "" when it cannot be read.
std::string fileMd5(const fs::path& p, CancelToken* cancel = nullptr) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string();
  Md5 m;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    m.add(buf.data(), static_cast<size_t>(n));
    if (cancel && cancel->cancelled()) break;
  }
  ::close(fd);
  return n < 0 ? std::string() : m.hex();
}

// ---- manifest ------------------------------------------------------------

struct ChunkRef {
  std::string id;
  int64_t offset = 0, size = 0;
};
struct FileEntry {
  std::string path, md5;
  int64_t size = 0;
  std::vector<ChunkRef> chunks;
};
struct Depot {
  std::string field, guid, version;
  std::vector<FileEntry> files;
};
struct Manifest {
  std::string build_id, version;
  std::vector<Depot> depots;
};

// A size of the manifest: a whole number from 0 to the largest int64.
int64_t readSize(const json& v, const std::string& what) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) failWith(BadManifest, "size out of range in " + what);
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (!v.is_number_integer()) failWith(BadManifest, "size is not a whole number in " + what);
  return v.get<int64_t>();
}

Manifest parseManifest(const std::string& text) {
  json doc = nr::platform::parseJsonBounded(text, {std::size_t(kMaxManifestBytes), nr::platform::kJsonMaxDepth});
  if (doc.is_discarded() || !doc.is_object() || doc.value("format", "") != "lattix-manifest" || doc.value("version", 0) != 1)
    failWith(BadManifest, "not a lattix manifest");
  try {
    Manifest m;
    m.build_id = doc.at("build_id").get<std::string>();
    m.version = doc.at("game_version").get<std::string>();
    std::set<std::string> fields, paths;
    int64_t total = 0;  // every file's size together: no sum later can overflow
    for (const auto& d : doc.at("depots")) {
      Depot depot;
      depot.field = d.at("matching_field").get<std::string>();
      depot.guid = d.at("depot_guid").get<std::string>();
      depot.version = d.at("version").get<std::string>();
      if (depot.field.empty() || !fields.insert(depot.field).second) failWith(BadManifest, "duplicate depot " + depot.field);
      for (const auto& f : d.at("files")) {
        FileEntry fe;
        fe.path = f.at("path").get<std::string>();
        fe.size = readSize(f.at("size"), fe.path);
        fe.md5 = f.at("md5").get<std::string>();
        if (!safeRelPath(fe.path)) failWith(BadManifest, "unsafe path " + fe.path);
        if (!paths.insert(fe.path).second) failWith(BadManifest, "duplicate path " + fe.path);
        if (!isHex32(fe.md5) || fe.size < 0) failWith(BadManifest, "bad file entry " + fe.path);
        if (__builtin_add_overflow(total, fe.size, &total)) failWith(BadManifest, "sizes out of range at " + fe.path);
        int64_t at = 0;
        for (const auto& c : f.at("chunks")) {
          ChunkRef cr;
          cr.id = c.at("id").get<std::string>();
          cr.offset = readSize(c.at("offset"), fe.path);
          cr.size = readSize(c.at("size"), fe.path);
          // at <= fe.size throughout, so neither side can overflow.
          if (!isHex32(cr.id) || cr.offset != at || cr.size <= 0 || cr.size > kMaxChunkSize || cr.size > fe.size - at)
            failWith(BadManifest, "bad chunk list of " + fe.path);
          at += cr.size;
          fe.chunks.push_back(cr);
        }
        if (at != fe.size) failWith(BadManifest, "chunks do not cover " + fe.path);
        depot.files.push_back(std::move(fe));
      }
      m.depots.push_back(std::move(depot));
    }
    // A file and a folder of the same name cannot both be installed.
    for (const auto& p : paths)
      if (paths.lower_bound(p + "/") != paths.end() && paths.lower_bound(p + "/")->compare(0, p.size() + 1, p + "/") == 0)
        failWith(BadManifest, "path is both file and folder: " + p);
    return m;
  } catch (const json::exception& e) {
    failWith(BadManifest, std::string("manifest: ") + e.what());
  }
}

// ---- local state in chunk_dir ----------------------------------------------

struct State {
  json doc = json::object();
  fs::path path;
  void load(const fs::path& chunkDir) {
    path = chunkDir / "lattix-state.json";
    std::string text;
    if (readWhole(path, text)) {
      json d = nr::platform::parseJsonBounded(text, {std::size_t(kMaxManifestBytes), nr::platform::kJsonMaxDepth});
      if (d.is_object() && d.value("format", "") == "lattix-state") doc = d;
    }
    if (!doc.contains("files") || !doc["files"].is_object()) doc["files"] = json::object();
    if (!doc.contains("depots") || !doc["depots"].is_object()) doc["depots"] = json::object();
  }
  void save() {
    doc["format"] = "lattix-state";
    doc["version"] = 1;
    writeFileAtomic(path, doc.dump(1));
  }
  std::string installedMd5(const std::string& p) const {
    auto it = doc["files"].find(p);
    return it != doc["files"].end() && it->is_object() ? it->value("md5", "") : std::string();
  }
};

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

  std::string* sink = nullptr;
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
  // Returns false for a network fault (retry).
  bool get(const std::string& rel, std::string& body, std::string* why, int64_t maxBytes, int tooLargeCode,
           int64_t* bytes = nullptr) {
    if (!h) failWith(Network, "no HTTP handle");
    body.clear();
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
    const int64_t limit = cfg.policy ? cfg.policy->bandwidth() : 0;
    const long piece = limit > 0 ? static_cast<long>(std::clamp<int64_t>(limit / 16, 1024, CURL_MAX_WRITE_SIZE))
                                 : static_cast<long>(CURL_MAX_WRITE_SIZE);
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
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1, cfg.lowSpeedTimeS)));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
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

std::string chunkRel(const std::string& id) { return "chunks/" + id.substr(0, 2) + "/" + id; }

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
  State state;
  std::chrono::steady_clock::time_point lastReport{};
  std::mutex mu;  // guards res and fetched while fetch threads run
  std::unordered_set<std::string> fetched;  // blobs checked by this run
  std::unordered_set<std::string> stagedGood;  // path@offset: staged ranges that hold their chunk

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
  }

  int progressIntervalMs() const { return cfg.policy ? cfg.policy->progressIntervalMs() : cfg.progressIntervalMs; }

  void cancelPoint() {
    if (cancel.cancelled()) failWith(Ok, "cancelled");
  }

  // The selected matching fields in request order, each once.
  std::vector<std::string> fields() const {
    std::vector<std::string> f;
    for (const auto& field : req.matching_fields)
      if (std::find(f.begin(), f.end(), field) == f.end()) f.push_back(field);
    if (f.empty()) f.push_back("game");
    return f;
  }

  Manifest fetchManifest() {
    Http http{cfg, req, cancel};
    std::string body, why;
    for (int attempt = 0;; ++attempt) {
      if (http.get(manifestPath(req.package_id, req.branch, req.password), body, &why, kMaxManifestBytes, BadManifest))
        break;
      cancelPoint();
      if (attempt >= cfg.retries) failWith(Network, why);
    }
    Manifest m = parseManifest(body);
    res.build_id = m.build_id;
    res.server_version = m.version;
    return m;
  }

  std::vector<const Depot*> selected(const Manifest& m) {
    std::vector<const Depot*> out;
    for (const auto& f : fields())
      for (const auto& d : m.depots)
        if (d.field == f) out.push_back(&d);
    return out;
  }

  json& predownloadDoc() {
    if (!state.doc.contains("predownload") || !state.doc["predownload"].is_object()) state.doc["predownload"] = json::object();
    return state.doc["predownload"];
  }

  void fillVersions(const Manifest& m) {
    const json& local = req.pre_download ? predownloadDoc() : state.doc;
    res.local_version = local.value("game_version", std::string());
    if (res.local_version.empty() && !req.pre_download) res.local_version = req.current_version;
    if (local.contains("depots") && local["depots"].is_object())
      for (const auto& [k, v] : local["depots"].items())
        if (v.is_string()) res.local_depots[k] = v.get<std::string>();
    for (const Depot* d : selected(m)) res.server_depots[d->field] = d->version;
  }

  void fetchVersion() {
    state.load(req.chunk_dir);
    fillVersions(fetchManifest());
  }

  fs::path blobPath(const std::string& id) const { return fs::path(req.chunk_dir) / "blobs" / id; }

  // A blob of the chunk's size: what the size query counts as at hand.
  bool blobSized(const std::string& id, int64_t size) const {
    std::error_code ec;
    return fs::file_size(blobPath(id), ec) == static_cast<uintmax_t>(size) && !ec;
  }

  // A blob whose bytes are the chunk's; one that is not is removed.
  bool blobValid(const std::string& id, int64_t size) const {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(blobPath(id), ec))) return false;
    if (rangeHolds(blobPath(id), 0, size, id) && blobSized(id, size)) return true;
    fs::remove(blobPath(id), ec);
    return false;
  }

  // Files of the selected depots whose installed copy is not the manifest's.
  std::vector<const FileEntry*> stale(const Manifest& m, bool rehash) {
    std::vector<const FileEntry*> out;
    int64_t filesTotal = 0;
    for (const Depot* d : selected(m)) filesTotal += static_cast<int64_t>(d->files.size());
    for (const Depot* d : selected(m)) {
      for (const auto& f : d->files) {
        cancelPoint();
        const fs::path target = fs::path(req.install_dir) / f.path;
        std::error_code ec;
        const bool present = fs::is_regular_file(fs::symlink_status(target, ec)) &&
                             fs::file_size(target, ec) == static_cast<uintmax_t>(f.size);
        bool good;
        if (req.pre_download)
          good = state.installedMd5(f.path) == f.md5;
        else if (rehash)
          good = present && fileMd5(target, &cancel) == f.md5;
        else
          good = present && state.installedMd5(f.path) == f.md5;
        if (!good) out.push_back(&f);
      }
    }
    (void)filesTotal;
    return out;
  }

  void fetchSize() {
    state.load(req.chunk_dir);
    const Manifest m = fetchManifest();
    std::unordered_set<std::string> seen;
    for (const FileEntry* f : stale(m, false))
      for (const auto& c : f->chunks)
        if (seen.insert(c.id).second && !blobSized(c.id, c.size)) {
          res.compressed_bytes += c.size;
          res.uncompressed_bytes += c.size;
        }
  }

  void deleteDatabase() {
    std::error_code ec;
    fs::remove(fs::path(req.chunk_dir) / "lattix-state.json", ec);
    fs::remove_all(fs::path(req.chunk_dir) / "blobs", ec);
    if (ec) failWith(WriteError, "cannot delete the chunk database: " + ec.message());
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

  // Where a chunk's bytes go in the files being built: staged file, offset.
  using Placements = std::unordered_map<std::string, std::vector<std::pair<fs::path, int64_t>>>;

  // Writes `size` bytes at `offset` of an existing staged file.
  void writeAt(const fs::path& file, int64_t offset, const char* data, int64_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) failWith(WriteError, "cannot write " + file.string() + ": " + std::strerror(errno));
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
        failWith(WriteError, "cannot write " + file.string() + ": " + std::strerror(err));
      }
      done += n;
    }
    if (::close(fd) != 0) failWith(WriteError, "cannot write " + file.string() + ": " + std::strerror(errno));
  }

  // A checked chunk into blobs/, by a temporary file and rename.
  void writeBlob(const std::string& id, const std::string& body) {
    const fs::path blob = blobPath(id);
    const fs::path tmp = blob.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 || ::close(fd) != 0) failWith(WriteError, "cannot write " + tmp.string());
    writeAt(tmp, 0, body.data(), static_cast<int64_t>(body.size()));
    if (::rename(tmp.c_str(), blob.c_str()) != 0) failWith(WriteError, "cannot rename " + tmp.string() + ": " + std::strerror(errno));
  }

  // Fetches the chunks, each verified on arrival, with `parallel` threads:
  // into blobs/, or, given placements, straight into the staged files.
  void fetchChunks(const std::vector<ChunkRef>& todo, std::unordered_map<std::string, DepotProgress*>& depotOf,
                   const Placements* placements = nullptr) {
    if (todo.empty()) return;
    if (!placements) makeDirs(fs::path(req.chunk_dir) / "blobs");
    std::mutex qmu;
    std::condition_variable done;
    size_t next = 0, finished = 0;
    std::optional<Failure> failure;
    auto worker = [&] {
      Http http{cfg, req, cancel};
      for (;;) {
        ChunkRef c;
        {
          std::lock_guard<std::mutex> lock(qmu);
          if (next >= todo.size() || failure || cancel.cancelled()) break;
          c = todo[next++];
        }
        try {
          std::string body, why;
          bool ok = false;
          for (int attempt = 0; attempt <= cfg.retries && !cancel.cancelled(); ++attempt) {
            int64_t bytes = 0;
            if (!http.get(chunkRel(c.id), body, &why, c.size, BadChunk, &bytes)) continue;
            if (static_cast<int64_t>(body.size()) == c.size && md5Hex(body.data(), body.size()) == c.id) {
              ok = true;
              break;
            }
            why = "chunk " + c.id + " fails its check";
          }
          if (cancel.cancelled()) break;
          if (!ok) failWith(why.rfind("chunk ", 0) == 0 ? BadChunk : Network, why);
          if (placements) {
            if (auto it = placements->find(c.id); it != placements->end())
              for (const auto& [file, offset] : it->second) writeAt(file, offset, body.data(), c.size);
          } else {
            writeBlob(c.id, body);
          }
          {
            std::lock_guard<std::mutex> lock(mu);
            fetched.insert(c.id);
            ++res.chunks_done;
            res.bytes_done += c.size;
            if (auto it = depotOf.find(c.id); it != depotOf.end()) ++it->second->chunks_done;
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

  // Refuses a target whose folders inside install_dir are links.
  fs::path safeTarget(const std::string& rel) {
    fs::path cur = req.install_dir;
    makeDirs(cur);
    const fs::path relPath(rel);
    for (auto it = relPath.begin(); it != relPath.end(); ++it) {
      auto nextIt = it;
      ++nextIt;
      cur /= *it;
      std::error_code ec;
      const auto st = fs::symlink_status(cur, ec);
      if (nextIt == relPath.end()) {
        if (fs::is_symlink(st) || (fs::exists(st) && fs::is_directory(st)))
          failWith(WriteError, "target is a link or a folder: " + cur.string());
        break;
      }
      if (fs::is_symlink(st)) failWith(WriteError, "folder is a link: " + cur.string());
      if (!fs::exists(st)) makeDirs(cur);
      else if (!fs::is_directory(st)) failWith(WriteError, "not a folder: " + cur.string());
    }
    return cur;
  }

  fs::path stagedPath(const FileEntry& f) const { return fs::path(req.staging_dir) / f.path; }

  // The staged file of the file's size, for the chunks to be written in. A
  // staged file left by an earlier run keeps its bytes: the ranges found to
  // hold their chunks are not fetched again.
  void stage(const FileEntry& f) {
    const fs::path staged = stagedPath(f);
    makeDirs(staged.parent_path());
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) failWith(WriteError, "cannot write " + staged.string());
    const bool sized = ::ftruncate(fd, static_cast<off_t>(f.size)) == 0;
    if (::close(fd) != 0 || !sized) failWith(WriteError, "cannot write " + staged.string());
  }

  // Completes a staged file: chunks fetched by this run were checked on
  // arrival and written in place; good ranges of the installed file (checked
  // when they were found) and chunks at hand in blobs/ (checked here) are
  // written now. Every byte of the file has then passed its chunk's check,
  // and the chunks cover the file, so the file is moved into place.
  void assemble(const FileEntry& f, const std::unordered_map<std::string, fs::path>& reuse) {
    cancelPoint();
    // A file of one chunk (or none) has that chunk's MD5 (or the empty one).
    static const std::string kEmptyMd5 = md5Hex("", 0);
    if ((f.chunks.empty() && f.md5 != kEmptyMd5) || (f.chunks.size() == 1 && f.chunks[0].id != f.md5))
      failWith(BadChunk, "assembled " + f.path + " fails its check");
    const fs::path staged = stagedPath(f);
    for (const auto& c : f.chunks) {
      const std::string key = f.path + "@" + std::to_string(c.offset);
      if (stagedGood.count(key)) continue;  // checked in place when the run began
      auto r = reuse.find(key);
      if (r == reuse.end() && fetched.count(c.id)) continue;
      std::string data;
      bool checked = false;
      if (r != reuse.end()) {
        checked = readRange(r->second, c.offset, c.size, data);
      } else {
        readRange(blobPath(c.id), 0, c.size, data);
      }
      if (!checked && (static_cast<int64_t>(data.size()) != c.size || md5Hex(data.data(), data.size()) != c.id))
        failWith(BadChunk, "chunk " + c.id + " of " + f.path + " fails its check");
      writeAt(staged, c.offset, data.data(), c.size);
    }
    faultPoint("file-move", cancel);
    const fs::path target = safeTarget(f.path);
    if (::rename(staged.c_str(), target.c_str()) != 0)
      failWith(WriteError, "cannot move " + f.path + " into place: " + std::strerror(errno));
    std::lock_guard<std::mutex> lock(mu);
    state.doc["files"][f.path] = {{"md5", f.md5}, {"size", f.size}};
  }

  // Builds the files side by side, `parallel` at a time; the first failure wins.
  void assembleAll(const std::vector<const FileEntry*>& work, const std::unordered_map<std::string, fs::path>& reuse) {
    std::atomic<size_t> next{0};
    std::mutex fm;
    std::optional<Failure> failure;
    auto worker = [&] {
      for (;;) {
        const size_t i = next++;
        if (i >= work.size()) break;
        {
          std::lock_guard<std::mutex> lock(fm);
          if (failure) break;
        }
        try {
          assemble(*work[i], reuse);
        } catch (const Failure& f) {
          std::lock_guard<std::mutex> lock(fm);
          if (!failure) failure = f;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(fm);
          if (!failure) failure = Failure{WriteError, e.what()};
        }
      }
    };
    const int n = std::max(1, std::min<int>(cfg.parallel, static_cast<int>(work.size())));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    cancelPoint();
    if (failure) throw *failure;
  }

  void download(bool repair) {
    state.load(req.chunk_dir);
    makeDirs(req.chunk_dir);
    const Manifest m = fetchManifest();
    fillVersions(m);
    std::unordered_map<std::string, DepotProgress*> depotOf;
    res.depots.clear();
    for (const Depot* d : selected(m)) {
      DepotProgress dp;
      dp.field = d->field;
      dp.guid = d->guid;
      dp.status = "PreProcessing";
      dp.files_total = static_cast<int64_t>(d->files.size());
      res.depots.push_back(dp);
    }
    report("PreProcessing", true);
    if (repair && req.pre_download) failWith(BadRequest, "repair of a pre-download");

    const std::vector<const FileEntry*> work = stale(m, repair);
    std::unordered_set<const FileEntry*> workSet(work.begin(), work.end());
    // Chunk counts: every chunk of the selected files; those of good files
    // and those already at hand count as pre-processed.
    std::unordered_map<std::string, fs::path> reuse;  // path@offset -> installed file with good bytes
    std::vector<ChunkRef> todo;
    std::unordered_set<std::string> queued;
    size_t di = 0;
    for (const Depot* d : selected(m)) {
      DepotProgress& dp = res.depots[di++];
      for (const auto& f : d->files) {
        dp.chunks_total += static_cast<int64_t>(f.chunks.size());
        res.chunks_total += static_cast<int64_t>(f.chunks.size());
        res.bytes_total += f.size;
        if (!workSet.count(&f)) {
          dp.chunks_done += static_cast<int64_t>(f.chunks.size());
          ++dp.files_done;
          res.chunks_preprocess += static_cast<int64_t>(f.chunks.size());
          res.bytes_done += f.size;
          continue;
        }
        const fs::path installed = fs::path(req.install_dir) / f.path;
        // What an earlier run left: a staged file of the right size, and an
        // installed one (a damaged file, or one moved into place before the
        // state was written). Each range counts only when it holds its chunk.
        std::error_code ec;
        const bool stagedThere = !req.pre_download && fs::is_regular_file(fs::symlink_status(stagedPath(f), ec)) &&
                                 fs::file_size(stagedPath(f), ec) == static_cast<uintmax_t>(f.size);
        const bool installedThere = !req.pre_download && fs::is_regular_file(fs::symlink_status(installed, ec));
        for (const auto& c : f.chunks) {
          cancelPoint();
          const std::string key = f.path + "@" + std::to_string(c.offset);
          bool have = false;
          if (stagedThere && rangeHolds(stagedPath(f), c.offset, c.size, c.id)) {
            stagedGood.insert(key);
            have = true;
          }
          if (!have && installedThere && rangeHolds(installed, c.offset, c.size, c.id)) {
            reuse[key] = installed;
            have = true;
          }
          if (!have) have = blobValid(c.id, c.size);
          if (have) {
            ++dp.chunks_done;
            ++res.chunks_preprocess;
            res.bytes_done += c.size;
          } else if (queued.insert(c.id).second) {
            todo.push_back(c);
            depotOf[c.id] = &dp;
          } else {
            ++dp.chunks_done;  // the same chunk again: counted once fetched
            ++res.chunks_preprocess;
          }
        }
      }
    }
    res.chunks_done = res.chunks_preprocess;
    for (auto& dp : res.depots) dp.status = "Progressing";
    report("Progressing", true);
    if (req.pre_download) {
      fetchChunks(todo, depotOf);
    } else {
      // Fetched chunks go straight into the files being built, at every
      // place they take there: each byte is checked once and written once.
      Placements placements;
      for (const FileEntry* f : work) {
        cancelPoint();
        stage(*f);
        for (const auto& c : f->chunks)
          if (queued.count(c.id) && !reuse.count(f->path + "@" + std::to_string(c.offset)) &&
              !stagedGood.count(f->path + "@" + std::to_string(c.offset)))
            placements[c.id].emplace_back(stagedPath(*f), c.offset);
      }
      fetchChunks(todo, depotOf, &placements);
    }

    if (req.pre_download) {
      json& pre = predownloadDoc();
      pre["branch"] = req.branch;
      pre["build_id"] = m.build_id;
      pre["game_version"] = m.version;
      for (const Depot* d : selected(m)) pre["depots"][d->field] = d->version;
      res.local_version = m.version;
      res.local_depots.clear();
      for (const Depot* d : selected(m)) res.local_depots[d->field] = d->version;
      state.save();
      return;
    }
    // Complete the files in staging, then move them into place.
    assembleAll(work, reuse);
    for (auto& dp : res.depots) dp.files_done = dp.files_total;
    state.doc["game_version"] = m.version;
    state.doc["build_id"] = m.build_id;
    state.doc["branch"] = req.branch;
    state.doc["package_id"] = req.package_id;
    for (const Depot* d : selected(m)) state.doc["depots"][d->field] = d->version;
    if (state.doc.contains("predownload") && state.doc["predownload"].value("build_id", "") == m.build_id)
      state.doc.erase("predownload");
    state.save();
    res.local_version = m.version;
    res.local_depots.clear();
    for (const auto& [k, v] : state.doc["depots"].items())
      if (v.is_string()) res.local_depots[k] = v.get<std::string>();
    std::error_code ec;
    for (const FileEntry* f : work)
      for (const auto& c : f->chunks) fs::remove(blobPath(c.id), ec);
    fs::remove_all(req.staging_dir, ec);
    res.chunks_done = res.chunks_total;
    for (auto& dp : res.depots) dp.status = "Success";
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
