#pragma once
// One task of the engine from its request to its result: the driver
// (Task.cpp), the engine's folders (TaskFolders.cpp), the fetch of chunks
// (Fetch.cpp), the blobs of a pre-download (Blobs.cpp), the build of files in
// staging (Staging.cpp), the verify of an install (Verify.cpp), the plan of a
// download or repair (Download.cpp) and the switch into place (Switch.cpp).
#include "Common.h"
#include "Digest.h"
#include "Fault.h"
#include "Files.h"
#include "Http.h"
#include "Manifest.h"
#include "Memory.h"
#include "OwnDoc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lattix::detail {

inline std::string blobName(const std::string& id) { return "blobs/" + id; }
inline std::string blobName(const LattixId& id) { return "blobs/" + id.hex(); }

// The record of a folder the engine made (device and inode), and whether a
// folder is still the one a record names.
json identityOf(const EntryInfo& info);
bool sameIdentity(const json& rec, const EntryInfo& info);

// Work run on a thread of its own beside the caller's: wait() ends it and
// throws what it threw; a caller that leaves first waits for it, quietly.
class Beside {
 public:
  explicit Beside(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          try {
            fn();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  std::exception_ptr failure_;  // set before the thread starts
  std::thread thread_;
};

class Task {
 public:
  Task(const Config& c, const Request& r, CancelToken& t, const ProgressFn& p) : cfg(c), req(r), cancel(t), progress(p) {}

  Result run();

 private:
  const Config& cfg;
  const Request& req;
  CancelToken& cancel;
  const ProgressFn& progress;
  Result res;
  OwnDoc state = OwnDoc::state();
  OwnDoc job = OwnDoc::job();
  OwnDoc installedList = OwnDoc::installed();
  bool installedRead = false;  // installedList loaded (or seeded) by this task
  bool stateLoaded = false;  // by a switch resumed
  bool stateDamaged = false;  // the state was set aside: what is installed is read from the files
  bool swept = false;         // the temporary files of killed writes are gone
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
  BigVec<uint8_t> stagedHere;  // by place in the work: staged by this run
  enum : uint8_t { kFromBlob = 0, kStagedGood = 1, kFromInstall = 2, kFetched = 3 };
  BigVec<uint8_t> rangeFrom;     // where each chunk of a file to build comes from
  BigVec<uint32_t> fileOfChunk;  // the file of each chunk of a file to build
  BigVec<uint32_t> nextPlace;    // the next chunk of the same id one fetch writes, kNone after the last
  // By chunk number: the chunk was written into its staged file by this run.
  std::unique_ptr<std::atomic<uint8_t>[]> writtenChunk;
  void markWritten(uint32_t cn) {
    if (writtenChunk) writtenChunk[cn].store(1, std::memory_order_relaxed);
  }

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

  void check();

  int progressIntervalMs() const { return cfg.policy ? cfg.policy->progressIntervalMs() : cfg.progressIntervalMs; }

  void cancelPoint() {
    if (cancel.cancelled()) failWith(Ok, "cancelled");
  }

  // ---- folders ----

  // Sets chunkIn and stagingIn; gives the identities of the engine's
  // folders inside install_dir, relative to it.
  std::vector<std::string> ownFolders();

  // Opens (with `create`, makes) one of the engine's folders: through the
  // install folder when it lies there, so that a link on the way is refused.
  // `made` tells whether this call made it.
  RootedFolder openOwn(const std::string& inside, const std::string& path, bool create, bool* made);

  // Queries read what is there and make nothing.
  void openForReading();

  void openForWriting();

  // Records a folder the engine made, so that it may remove it once empty;
  // without `save`, the caller writes the job before anything goes there.
  void remember(const char* what, const EntryInfo& info, bool save = true);

  // True when the engine made the folder and it is still that folder.
  bool madeByUs(const char* what, const EntryInfo& info) const;

  void openStaging(bool save = true);
  // The name a staging folder inside the install is made under (empty: it
  // lies outside).
  std::string stagingMaking() const;

  // A document of the engine found damaged (set aside by its load): the
  // task goes on from the files on disk, and its reports say so.
  void noteDamaged(const OwnDoc& doc, OwnDoc::Found found);

  // Removes the temporary files of the engine's document writes that a
  // killed process left in chunk_dir (".<document>.nrtmp.<pid>.<n>"), once
  // per task; one whose process still runs is left to it.
  void sweepTemporaries();

  // ---- manifest ----

  // Whether the manifest answer may be taken: over HTTPS from the content
  // server, by the digest the request carries, or from a host the machine
  // lists as trusted over plain HTTP. Decided before anything is fetched.
  void checkAuthentic() const;
  // The content server's answers are authentic by the transport alone.
  bool authenticTransport() const;

  Manifest fetchManifest();
  // The text at `path` of the content server, with the manifest's bounds,
  // retries and time limit.
  LattixText fetchManifestText(const std::string& path);

  // The selected matching fields in request order, each once.
  std::vector<std::string> fields() const;

  std::vector<const Depot*> selected(const Manifest& m);

  void fillVersions(const Manifest& m);

  // Whether the state records this build of the selected depots as installed.
  bool stateIsBuild(const Manifest& m);

  std::string installedMd5(const std::string& p);
  // Whether the state records the file as installed with this MD5.
  bool installedAs(const std::string& p, const LattixId& md5) const;

  void fetchVersion();

  // ---- the game's own files (Owned.cpp) ----

  // The installed builds' list, read once a task: the paths and MD5s of the
  // manifests the game was installed from. None kept (an install of an
  // engine that kept none): the state's records stand in.
  void loadInstalled();

  // Whether the file at `p` in the install folder is the game's: the
  // installed list names it and it has the list's MD5 (`pathSuffices`: the
  // path alone, for a file the new build replaces at the same path), or it
  // already holds the bytes `wanted`. A file named by no list is the user's.
  bool isGameFile(const std::string& p, bool pathSuffices, const LattixId* wanted);

  // With both records lost (no installed list and no state naming files),
  // the files of the version the launcher records ("current_version") are
  // told by their bytes: its manifest, fetched again by that version (or
  // the one offered, when it is that version), lists what they are. A file
  // of those bytes is the game's (isGameFile); any other is the user's.
  // Nothing is learnt when that manifest cannot be had authentically.
  void recoverInstalled(const Manifest& offered);
  std::unordered_map<std::string, LattixId> recoveredFiles;  // path -> MD5 of the version recorded

  // Fails with UserFileInTheWay for the user's file at `p`.
  [[noreturn]] void refuseUserFile(const std::string& p);

  // The installed list after a switch: the files set aside go, the files
  // moved into place (`there`) come in with their MD5 and size.
  // With `build` (a switch of a download or repair that ends whole), the
  // list takes every file of that build too, as listBuild does, in the
  // same write.
  void listSwitched(const json& sw, const BigVec<LattixMove>& moves, const BigVec<uint8_t>& there,
                    const Manifest* build = nullptr);
  bool listedBuild = false;  // the build's files went into the list with the switch

  // The installed list after a download or repair of the build `m` ended
  // whole: every file of its selected depots, as the manifest lists it.
  void listBuild(const Manifest& m);
  // Whether this process wrote the installed list with every file of this
  // build (and it did not change since): listBuild then need not read it.
  bool listedByThisProcess();
  // Every file of the build's selected depots into the list as the
  // manifest lists it; true when that changed the list.
  bool addBuild(const Manifest& m);

  // The blobs no pending build needs: every blob when the pre-download the
  // state records is not newer than the build now installed (`installed`),
  // and the temporaries of killed writes in any case.
  void dropStaleBlobs(const Manifest& installed);

  // ---- blobs (the chunks of a pre-download) ----

  // The blobs this engine wrote, with the build they belong to.
  std::set<std::string> listedBlobs();

  void removeBlob(const std::string& id);

  // Removes the temporary blobs killed writes left ("<id>.tmp"): of listed
  // ids, or any when the engine made the blobs folder.
  void sweepBlobTemporaries();

  // Removes every listed blob not in `keep`, and the blobs folder when the
  // engine made it and it is left empty.
  void dropBlobs(const std::set<std::string>& keep, const std::string& build);

  // A blob of the chunk's size: what the size query counts as at hand.
  bool blobSized(const LattixId& id, int64_t size) const;

  // A blob whose bytes are the chunk's; one of the engine's that is not is removed.
  bool blobValid(const LattixId& id, int64_t size, const std::set<std::string>& listed);

  // Files of the selected depots whose installed copy is not the manifest's:
  // by the state's record, or (`rehash`) by reading each installed file.
  BigVec<const FileEntry*> stale(const Manifest& m, bool rehash, bool useBuilt = false);

  // The check of every installed file of the selected depots, on a pool of
  // threads, each file read once in large blocks. A file this engine built
  // in the download just before (`built`: its identity right after it went
  // into place, with the state's MD5 the manifest's) holds the bytes checked
  // then when its identity is still that one, and is not read again. Files
  // found good count as done in the reports sent at the progress interval
  // ("PreProcessing", as the files to mend are not known yet).
  BigVec<const FileEntry*> verifyInstalled(const Manifest& m, bool useBuilt);

  // Takes the identities of the files the last download built out of the
  // state: they are good for the one repair that follows it, never later.
  // They stay in the records, marked taken: never written again. True when
  // there were any.
  // A "built" text of another form is dropped as well.
  bool takeBuilt();

  // Bytes to download: each missing chunk once. Bytes to write: every file
  // to build whole, beside the installed one until the switch (a
  // pre-download writes each chunk once, into blobs/).
  void fetchSize();

  // The state file, the blobs and what the engine left in its staging
  // folder; each folder of the engine too, when it made it and it is empty.
  // With "pre_download", only the pre-download's blobs and record.
  void deleteDatabase();

  void report(const std::string& status, bool force);

  // ---- staging ----

  // Names in the staging folder that the job lists as the engine's (views
  // of the job's lists).
  BigVec<std::string_view> jobNames();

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
                             bool viewPath = false);

  // Whether the file `name` in staging is the engine's own: a plain file with
  // no other name (a link count of one). One that is not loses the name,
  // which is then made anew; true when the name is free or the file's own.
  bool ownStagedName(std::string_view name);

  // Writes `size` bytes at `offset` of an existing file below `dir`.
  void writeAt(const RootedFolder& dir, std::string_view name, int64_t offset, const char* data, int64_t size);

  // A checked chunk into blobs/, by a temporary file and rename.
  void writeBlob(const LattixId& id, const LattixText& body);

  // Orders the fetches so that side by side fetches write into different
  // files (writers of one file wait on each other): the chunks of a group
  // of `parallel` files of several chunks go in turn, a chunk of each file,
  // group after group, so each file is still completed soon after it began.
  void spreadOverFiles(BigVec<Fetch>& todo);

  // One chunk into `body`, tried again on a network fault or wrong bytes;
  // with `check`, its bytes must have its id, else only its size. False
  // when the task is cancelled.
  bool fetchOne(Http& http, const ChunkRef& c, LattixText& body, bool check);

  // Fetches the chunks, each verified on arrival, with `parallel` threads:
  // into blobs/, or (`intoFiles`) straight into the staged files at their places.
  void fetchChunks(const Manifest& m, const BigVec<Fetch>& todo, bool intoFiles);

  // The staged file of the file's size, for the chunks to be written in. A
  // staged file left by an earlier run keeps its bytes: the ranges found to
  // hold their chunks are not fetched again.
  void stage(const FileEntry& f);

  // Refuses a build before anything is fetched when the disk cannot hold
  // it: `bytes` more are needed in `folder` (the staged files beside the
  // installed ones until the switch, or a pre-download's blobs).
  void checkRoom(const std::string& folder, int64_t bytes, const char* what);
  // After a build that failed or was cancelled: the blocks this run
  // reserved for the chunks no run has written are given back, so that the
  // disk holds no more than what the next run reuses.
  void releaseUnwritten(const BigVec<const FileEntry*>& work);

  // Completes a staged file: chunks fetched by this run were checked on
  // arrival and written in place; good ranges of the installed file (checked
  // when they were found) and chunks at hand in blobs/ (checked here) are
  // written now. A file of several chunks in order is hashed whole on the
  // way (its other ranges read back), so it needs no second read; one that
  // then fails its check is mended range by range.
  void assemble(const FileEntry& f);

  // A staged file that failed its whole check: each range that does not
  // hold its chunk is fetched and written; then the whole check again.
  void mend(const FileEntry& f);

  // A chunk of `f` written into its staged file by the build: counted as
  // done, in the task's and the file's depot's progress.
  void countBuilt(const FileEntry& f, const ChunkRef& c);

  // The check of a built file before it may go into place: every chunk
  // passed its own check on the way in; the file as a whole must have the
  // manifest's MD5 (a file of one chunk, or none, has that chunk's MD5, or
  // the empty one, so it needs no second read).
  void verifyStaged(const FileEntry& f);

  template <class... Containers>
  static void releaseAll(Containers&... c) {
    ((c = std::decay_t<Containers>()), ...);
  }

  // Runs fn(0) ... fn(count - 1) on `threads` threads; the first failure
  // wins and the others stop after their item. With `reportAs`, this thread
  // reports progress with that status at the progress interval meanwhile.
  template <class Fn>
  void onPool(size_t count, int threads, const Fn& fn, bool endOnCancel = true, const char* reportAs = nullptr) {
    std::atomic<size_t> next{0};
    std::mutex fm;
    std::condition_variable ended;
    std::optional<Failure> failure;
    const int n = std::max(1, std::min<int>(threads, static_cast<int>(count)));
    int running = n;
    auto worker = [&] {
      struct Ends {
        std::mutex& fm;
        std::condition_variable& ended;
        int& running;
        ~Ends() {
          std::lock_guard<std::mutex> lock(fm);
          if (--running == 0) ended.notify_all();
        }
      } ends{fm, ended, running};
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
    std::vector<std::thread> pool;
    for (int i = reportAs ? 0 : 1; i < n; ++i) pool.emplace_back(worker);
    if (!reportAs) worker();
    else
      for (std::unique_lock<std::mutex> lock(fm);;) {
        const auto wait = std::chrono::milliseconds(std::clamp(progressIntervalMs() / 4, 5, 250));
        if (ended.wait_for(lock, wait, [&] { return running == 0; })) break;
        lock.unlock();
        report(reportAs, false);
        lock.lock();
      }
    for (auto& t : pool) t.join();
    if (endOnCancel) cancelPoint();
    if (failure) throw *failure;
  }

  // Builds and checks the files side by side, `parallel` at a time; the
  // first failure wins. A file checked as its last chunk arrived is done.
  void buildAll(const BigVec<const FileEntry*>& work);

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
  void arrived(uint32_t file, Http& http);

  // ---- the switch: every built file into place at once ----

  // What is in the way of the new files in the install folder. A file the
  // state lists as installed by an earlier build and the new one does not
  // list goes aside with the switch; so do such files in a folder where a
  // new file goes (the folder is removed once empty). Anything else in the
  // way (a link, the user's file) refuses the update before it starts.
  // What a plan found at a new file's place: the file there, by its inode
  // and the time its status last changed (0, 0: nothing).
  struct PlaceSeen {
    uint64_t ino = 0;
    int64_t changed = 0;
  };
  static PlaceSeen placeSeen(const EntryInfo& info) {
    return {info.inode, info.changedSeconds * 1000000000 + int64_t(info.changedNanoseconds)};
  }
  // `placeKinds`, if given, gets what lay at each new file's place, and
  // `placesSeen` the file there.
  void planConflicts(const BigVec<const FileEntry*>& work, const BigVec<const std::string*>& newPaths,
                     json& clears, json& folders, BigVec<EntryKind>* placeKinds = nullptr,
                     BigVec<PlaceSeen>* placesSeen = nullptr);

  // Undoes the steps of a switch that did not complete, last step first.
  struct Undo {
    enum Kind { Moved, BackedUp, Exchanged, RemovedFolder, MadeFolder } kind;
    std::string_view a, b;  // views of the switch, the job's names or the folders made
  };

  void rollBack(BigVec<Undo>& undo);

  // Runs the switch the job describes: the old files in the way and those
  // to be replaced go aside into staging, the new ones into place. Every
  // step can be run again after a kill (a step done is skipped), so the
  // next run completes it. On a failure (not a kill) the steps done are
  // undone: the installed version is as it was.
  // Before each move the place is looked at again: with `planned` (what
  // the plan found at each move's place) it must hold that file still
  // (nothing, or the same file unchanged), else the switch stops and is undone with
  // the user's bytes kept (UserFileInTheWay); a resumed switch (none
  // planned) takes only a file of the game's there. A staged file whose
  // inode is not the one recorded (a folder copied back in place) counts
  // as not yet moved when it holds the new bytes.
  void runSwitch(const json& sw, const BigVec<LattixMove>& moves, bool undoOnFailure,
                 const BigVec<PlaceSeen>* planned = nullptr);

  // Makes everything written on the game's file system durable (staged
  // files, moves, the folders they changed) before a record names it.
  void makeDurable(const char* what);
  // The folder whose volume the job's writes go to: its flush ahead and its
  // syncs go through this one folder, which keeps their write-back error.
  const RootedFolder& volume() const { return install.isOpen() ? install : staging; }

  // Undoes a switch as its record tells, whatever of it was done (also by a
  // run that was killed): the new files go back into staging, the folders
  // cleared for them are made again and the old files set aside go back
  // into place. Every step is tried; false when one could not be undone.
  bool undoSwitch(const json& sw, const BigVec<LattixMove>& moves);

  // After the switch: the state names the new build and its files (a file
  // whose staged copy went missing before its move is left out, so the next
  // run builds it again), then the old files set aside go.
  // With `staged` (the identity of each staged file before its move, the
  // files built and checked by this run), each one moved is recorded with
  // its identity as it lies in place, for the repair that follows, when
  // that is still the staged file's (its inode, size and modification
  // time): a file changed after its move is read by that repair.
  // With `build`, the installed list takes the build's files with the
  // switch's (listSwitched).
  void finishSwitch(const json& sw, const BigVec<LattixMove>& moves, const BigVec<LattixStamp>* staged = nullptr,
                    const Manifest* build = nullptr);

  // Removes what the job put in the staging folder, then the job file, and
  // the staging folder when the engine made it and it is left empty.
  // `gone`: names known to be moved away just now.
  void cleanUpStaging(const BigVec<std::string_view>* gone = nullptr);

  void removeStagingIfOurs();

  // A switch that a kill interrupted is completed before anything else,
  // also before the server is asked: every file of it was built and checked.
  // One that cannot be completed (a move refused) is undone and given up:
  // the game is the version the state names, and the task fails with the
  // refusal.
  void resumeSwitch();
  // That alone (action EndSwitch): fails while a switch stays recorded.
  void endCutOffSwitch();

  void download(bool repair);

  // Fetches the missing chunks of the pre-download's build into blobs/.
  // The blobs of an earlier build the new one does not use go first; the
  // list of the build's blobs is written before any is fetched.
  void predownload(const Manifest& m, const BigVec<Fetch>& todo, const LattixIdSet& needed);
};

}  // namespace lattix::detail
