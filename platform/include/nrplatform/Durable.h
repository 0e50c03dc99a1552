#pragma once
// Writes that survive a power cut, not only a crash.
//
// replaceDurably is the one way a file we own is written into place: a
// temporary file beside it is written, synced, renamed over the name, and
// the folder is synced. After a cut the name holds the old file or the
// whole new one, and once the call returned, the new one.
//
// For many files (a game's), write-back is started as each file is written
// (startWriteBack) and one wait makes them all durable (syncVolume of the
// folder they are in, which also keeps the names the moves made).
//
// Errors are errno values.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nr::platform {

// Writes the content into the open temporary file; 0 or an errno value.
using DurableFill = std::function<int(int fd)>;

struct DurableOptions {
  // Without, the temporary file is moved in only while nothing is at the
  // name (EEXIST when something is).
  bool replace = true;
  // The file gets exactly `mode` (07777), not `mode` less the umask.
  bool exactMode = false;
  // The temporary file's name beside the target from the target's own name
  // and a serial; by default ".<name>.nrtmp.<pid>.<serial>".
  std::function<std::string(std::string_view leaf, unsigned serial)> temporaryName;
  // Called once the temporary file is whole and synced, just before the
  // rename; a non-zero result (an errno value) ends the write there.
  std::function<int()> beforePlace;
};

// The file `leaf` (one name, no "/") of the open folder `folderFd`.
int replaceDurably(int folderFd, std::string_view leaf, unsigned mode, const DurableFill& fill,
                   const DurableOptions& options = {});
int replaceDurably(int folderFd, std::string_view leaf, std::string_view data, unsigned mode,
                   const DurableOptions& options = {});
// The same by path: the folder is the path's parent ("." without one).
int replaceDurably(const std::string& path, const DurableFill& fill, unsigned mode,
                   const DurableOptions& options = {});
int replaceDurably(const std::string& path, std::string_view data, unsigned mode,
                   const DurableOptions& options = {});

// Starts writing the file's dirty pages (of the range, or all) to disk
// without waiting for them.
void startWriteBack(int fd, long long offset = 0, long long length = 0);
// Makes the data of an open file durable (fdatasync).
int syncFileData(int fd);
// Makes the folder's entries durable (fsync of the folder).
int syncFolder(int folderFd);
int syncFolder(const std::string& path);
// Makes everything written on the folder's file system durable, file data
// and names alike, in one wait (syncfs).
int syncVolume(int folderFd);
int syncVolume(const std::string& path);

// The first write-back error the flushes and syncs of one folder
// descriptor saw. The system tells such an error once per open
// descriptor, to whichever call on it comes first: the flush ahead of a
// job and the job's own sync share the descriptor, so what one saw is kept
// here for the other, and a sync that failed is never retried into
// success. Safe from several threads.
class WriteBackError {
 public:
  WriteBackError() = default;
  WriteBackError(const WriteBackError& other) : m_error(other.error()) {}
  WriteBackError& operator=(const WriteBackError& other) {
    m_error.store(other.error());
    return *this;
  }
  // The error kept (0: none seen).
  int error() const { return m_error.load(); }
  // Keeps `error` when none is kept yet; the error kept.
  int keep(int error);

 private:
  std::atomic<int> m_error{0};
};
// syncVolume of the descriptor that fails with what any call on it saw.
int syncVolume(int folderFd, WriteBackError& seen);
// Puts what is written on the folder's file system on disk now, as
// syncVolume does, so that a later sync has less left to wait for. It
// promises nothing (only a sync does) and is not one of the steps below;
// an error it meets is kept for that sync.
void flushVolumeAhead(int folderFd, WriteBackError& seen);

// While it lives, `flush` (a flushVolumeAhead of the folder written into) is
// called again and again on a thread of its own, a pause between, so that
// the sync that makes the writes durable waits for the last of them only
// (and fails with any error a flush met: RootedFolder keeps it).
class FlushAhead {
 public:
  explicit FlushAhead(std::function<void()> flush, std::chrono::milliseconds pause = std::chrono::milliseconds(100));
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;
  // Waits for the flush under way.
  ~FlushAhead();

 private:
  std::mutex m_mutex;
  std::condition_variable m_stopped;
  bool m_stop = false;
  std::thread m_thread;  // last: started once the rest is set
};

// What the calls above did, in order, for tests: the file synced (its name
// in its folder), the rename into place, the folder synced, the volume
// synced.
enum class DurableStep { FileSynced, Placed, FolderSynced, VolumeSynced };
using DurableObserver = std::function<void(DurableStep step, const std::string& name)>;
// Sets (or with an empty function clears) the observer; process-wide.
// With NR_DURABLE_LOG=<file> set, every process also appends each step to
// the file as a line "<file|placed|folder|volume> TAB <path>".
void setDurableObserver(DurableObserver observer);

}  // namespace nr::platform
