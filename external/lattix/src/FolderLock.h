#pragma once
// One writing task at a time in a chunk folder. A download, a repair and a
// delete hold the folder's lock for their whole run, so that one task's
// state never overwrites what another wrote beside it. The lock is a named
// mutex of the platform (an flock in its run-time folder): threads, copies
// of the engine linked into other libraries and other processes all meet
// it. The queries only read, and take none.
#include "lattix/Engine.h"

#include <memory>
#include <string>

namespace nr::platform {
class NamedMutex;
}

namespace lattix::detail {

// The identity of a chunk folder: its nearest existing folder with its
// links resolved, the rest of the path appended, as Windows compares names.
std::string chunkFolderKey(const std::string& chunkDir);

class FolderLock {
 public:
  FolderLock();
  FolderLock(FolderLock&&) noexcept;
  FolderLock& operator=(FolderLock&&) noexcept;
  ~FolderLock();

  // Waits while another task holds the folder, passing the moment
  // "folder-busy" once. Ends the task when it is cancelled while it waits,
  // or with a write error when the lock cannot be had.
  static FolderLock take(const std::string& chunkDir, CancelToken& cancel);

 private:
  std::unique_ptr<nr::platform::NamedMutex> mutex_;
};

}  // namespace lattix::detail
