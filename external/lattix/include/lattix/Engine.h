#pragma once
// The chunk download engine: content-addressed chunks of a game's files,
// fetched over HTTP from a content server, verified, assembled in a staging
// folder and moved into the install folder. Format and codes: README.md.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lattix {

// EndSwitch: only what a download or repair does first, the end of a
// switch a kill cut off (endSwitch).
enum Action { FetchVersion = 1, FetchSize = 2, Download = 3, Repair = 4, DeleteDatabase = 5, EndSwitch = 6 };

enum Code {
  Ok = 0,
  UnknownBranch = 1,   // no manifest for the package, branch and password
  Network = 2,         // the content server cannot be reached or stalls
  TokenRefused = 3,    // HTTP 401
  BadManifest = 4,     // the manifest does not parse or breaks a rule
  BadChunk = 5,        // a chunk or an assembled file fails its check
  BadRequest = 6,      // the request lacks a field or has an unknown action
  WriteError = 7,      // a file or folder cannot be written (full disk)
  ServerError = 8,     // another HTTP error status
  NotAuthentic = 9,    // the manifest is not authenticated (plain HTTP from an untrusted host, a wrong digest)
  // The engine's own state or job file was damaged: set aside, the task
  // worked from the files on disk (a "Success" and its reports carry it).
  DamagedDocument = 10,
  // A file of the user's (named by no installed build's list with its MD5)
  // is where the new build puts a file or a folder: nothing is written.
  UserFileInTheWay = 11,
  Forbidden = 48,      // HTTP 403
};

class CancelToken;

// The download policy of running and later tasks: a bandwidth limit shared
// by every fetch of every task that holds the policy, and the interval of
// their progress reports. Changed at any time from any thread; a change
// reaches the fetches of running tasks at once.
class Policy {
 public:
  // Bytes per second over all fetches; 0 (or less) is unlimited.
  void setBandwidth(int64_t bytesPerSecond);
  int64_t bandwidth() const { return bandwidth_.load(); }
  void setProgressIntervalMs(int ms);
  int progressIntervalMs() const { return progressMs_.load(); }

  // After `bytes` arrived: waits until the limit allows them. Returns early
  // when the task is cancelled or the limit changes (the time owed is then
  // forgotten).
  void throttle(int64_t bytes, const CancelToken& cancel);

 private:
  std::atomic<int64_t> bandwidth_{0};
  std::atomic<int> progressMs_{1000};
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  uint64_t dueGeneration_ = 0;
  std::chrono::steady_clock::time_point due_{};
};

struct Config {
  std::string server;            // base URL of the content server
  int progressIntervalMs = 1000;
  int parallel = 8;              // chunk fetches side by side
  int retries = 3;               // further tries of a chunk
  int lowSpeedTimeS = 30;        // a transfer below 1 byte/s this long is a stall
  int manifestTimeLimitMs = 120000;  // the whole manifest exchange, all tries together
  // When set, its bandwidth limit applies and its progress interval stands
  // in for progressIntervalMs, both read while the task runs.
  std::shared_ptr<Policy> policy;
};

struct Request {
  int action = 0;
  std::string package_id, branch, password, token;
  std::string install_dir, staging_dir, chunk_dir;
  std::string current_version;
  // When set, the manifest is taken over any transport if its SHA-256 is
  // this (lower-case hex), else only as the content host's answer is.
  std::string manifest_sha256;
  // The digest an earlier task of the same job answered (Result::
  // manifest_sha256): the manifest the engine kept of that task is taken
  // instead of asking the server again, when it still holds it for this
  // server, package, branch, password and token; else it is fetched as usual.
  std::string kept_manifest_sha256;
  bool pre_download = false;
  std::vector<std::string> matching_fields;
};

struct DepotProgress {
  std::string field;  // the matching field ("game", "en-us", ...)
  std::string guid;
  std::string status;
  int error_code = 0;
  int64_t chunks_total = 0, chunks_done = 0, files_total = 0, files_done = 0;
};

// A progress report or the final result of one task.
struct Result {
  int action = 0;
  std::string status;  // PreProcessing, Progressing; finally Success, Failed or Cancelled
  int error_code = Ok;
  std::string error_msg;
  std::string build_id, local_version, server_version;
  std::string manifest_sha256;  // of the manifest the task used, once it has one
  std::map<std::string, std::string> local_depots, server_depots;  // matching field -> version
  int64_t compressed_bytes = 0, uncompressed_bytes = 0;             // size query
  int64_t chunks_total = 0, chunks_preprocess = 0, chunks_done = 0;
  int64_t bytes_total = 0, bytes_done = 0, bandwidth = 0;
  std::vector<DepotProgress> depots;
  std::string json() const;  // the report as the engine's JSON text
};

// Cancels a running task: sets the flag and shuts its open sockets down, so
// a transfer that waits on a stalled server ends at once.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(); }
  void addSocket(int fd);
  void removeSocket(int fd);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::set<int> sockets_;
};

using ProgressFn = std::function<void(const Result&)>;

// Largest chunk a manifest may name, and largest manifest answer taken.
constexpr int64_t kMaxChunkSize = int64_t(256) << 20;
constexpr int64_t kMaxManifestBytes = int64_t(64) << 20;
// Largest state file read, and the deepest nesting a JSON text may have.
constexpr int64_t kMaxStateBytes = int64_t(64) << 20;
constexpr int kMaxJsonDepth = 256;

// Named moments of a download where tests place a kill or a cancel:
//   "chunk-done"  a fetched chunk is written and counted
//   "chunk-write" half of a chunk's bytes are written (staged file or blob)
//   "chunk-built" the build has copied a chunk at hand (a range of the
//                 installed file, a blob) into a new file and counted it
//   "verify-read" a repair has read an installed file whole, before it
//                 counts it
//   "file-move"   every file is built and checked: before each move into
//                 place (the switch), also of a switch resumed
//   "doc-write"   the state or the job is written to its temporary file,
//                 before it takes the document's name
//   "folder-busy" a download, repair or delete finds another one at work in
//                 its chunk folder, once, before it waits for that one's end
// With NR_LATTIX_FAULT_AT=<name>[:N] set, the N-th pass (default 1) of that
// moment ends the process at once with _exit(kFaultExitCode), as a kill
// would. A hook set by setFaultHook is called at every pass instead.
constexpr int kFaultExitCode = 86;
using FaultHook = std::function<void(const char* name, CancelToken& cancel)>;
void setFaultHook(FaultHook hook);

// For tests: called on a repair's checking thread before each installed
// file it checks, with the file's path and size (it may wait; an empty
// function: none).
using VerifyHook = std::function<void(const std::string& path, int64_t size)>;
void setVerifyHook(VerifyHook hook);

// A failing disk for tests: every write of the named moment fails with
// `err` (an errno value: ENOSPC as a full disk, EROFS, EACCES) until the
// fault is set again (err 0 ends it):
//   "stage-size"  a new staged file is given its size
//   "chunk-write" a chunk's bytes are written (staged file or blob)
//   "file-move"   a file of the switch is moved into place
//   "file-swap"   a new file swaps places with the installed one (EINVAL:
//                 a file system that cannot swap)
//   "clean-up"    a file the switch set aside is removed
void setWriteFault(const char* moment, int err);

// Runs one task on the calling thread to its end. A download, repair or
// delete waits while another one works in the same chunk folder (in any
// thread or process); a cancel ends the wait.
Result run(const Config& config, const Request& request, CancelToken& cancel, const ProgressFn& progress);
// Completes, or undoes, the switch a kill cut off in the request's folders
// (install, staging and chunk folder), as a download or repair does before
// it asks the server, and nothing more: no server is asked. "Success" when
// no switch is under way afterwards (also when there was none).
Result endSwitch(const Request& request, CancelToken& cancel);

// Builds a content tree from a folder: out/manifest/<package>/<branch>/<md5 of password>.json,
// the same manifest kept by its version (manifestOfVersionPath) and out/chunks/<id[0:2]>/<id>. `depots` maps a matching field to a folder prefix inside
// `source` ("" takes every file no other depot takes; "game" gets that by default).
struct BuildOptions {
  std::string source, out, package_id, branch, password, version, build_id;
  std::map<std::string, std::string> depots;
  int64_t chunk_size = 1 << 20;
};
bool buildContentTree(const BuildOptions& options, std::string* error);

std::string md5Hex(const void* data, size_t size);
std::string manifestPath(const std::string& package_id, const std::string& branch, const std::string& password);
// The manifest of one version of the branch, kept on the server beside the
// latest one: "" for a version that is not one plain name.
std::string manifestOfVersionPath(const std::string& package_id, const std::string& branch,
                                  const std::string& password, const std::string& version);

}  // namespace lattix
