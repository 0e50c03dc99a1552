#pragma once
// The lock of a folder's owners: an flock of a lock file below a rooted
// folder, held by an open file (so a process that dies lets go of it).
// Every owner that works in the folder holds it shared; one that must be
// alone there (to clear what dead owners left) takes it exclusively and
// never waits for it. Locks of two objects exclude each other also in one
// process. The lock file stays.
//
// Errors are errno values (EWOULDBLOCK: another holds the lock).
#include <string_view>

#include "nrplatform/RootedFolder.h"

namespace nr::platform {

class FolderLock {
 public:
  enum class Mode { Shared, Exclusive };

  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of the file `name` below `folder` (made, mode 0600, when
  // missing; a link or anything but a file there is refused). Exclusive
  // does not wait: EWOULDBLOCK while another holds the lock. Shared waits
  // while one holds it exclusively.
  static FolderLock take(const RootedFolder& folder, std::string_view name, Mode mode, int* error = nullptr);

  bool isHeld() const { return m_fd >= 0; }
  Mode mode() const { return m_mode; }
  // From exclusive to shared (waits as a shared take does).
  int share();
  // Lets go of the lock.
  void release();

 private:
  int m_fd = -1;
  Mode m_mode = Mode::Shared;
};

}  // namespace nr::platform
