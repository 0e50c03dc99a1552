/*
 * Takes the lock of a chunk folder for a task. The folder's path becomes a key, a named mutex is
 * opened under it, and the mutex is tried until it is had, the task is cancelled or an error
 * comes. The object returned owns the mutex, so the lock lasts until that object, or the one it is
 * moved into, goes.
 */
#include "FolderLock.h"

#include "Common.h"
#include "Fault.h"
#include "nrplatform/NamedMutex.h"
#include "nrplatform/PathRules.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace lattix::detail {

std::string chunkFolderKey(const std::string& chunkDir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(chunkDir, ec);
  if (ec) p = chunkDir;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  std::string text = (ec ? p.lexically_normal() : resolved).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return nr::platform::nameKey(text);
}

FolderLock::FolderLock() = default;
FolderLock::FolderLock(FolderLock&&) noexcept = default;
FolderLock& FolderLock::operator=(FolderLock&&) noexcept = default;
FolderLock::~FolderLock() = default;  // closing the lock file lets the next task in

FolderLock FolderLock::take(const std::string& chunkDir, CancelToken& cancel) {
  int err = 0;
  FolderLock held;
  held.mutex_ = nr::platform::NamedMutex::open("lattix-chunk:" + chunkFolderKey(chunkDir), &err);
  auto refuse = [&] {
    failWith(WriteError, "cannot lock the chunk folder " + chunkDir + " (error " + std::to_string(err) + ")");
  };
  if (!held.mutex_) refuse();
  bool waited = false;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (held.mutex_->tryLock(&err)) return held;
    // False with no error means that another task holds the lock.
    if (err) refuse();
    if (!waited) {
      waited = true;
      faultPoint("folder-busy", cancel);
    }
    if (cancel.cancelled()) failWith(Ok, "cancelled");
    // flock cannot wait for a cancel: the lock is tried again, soon at first.
    std::this_thread::sleep_for(pause);
    // Doubles from 0.2 ms while below 10 ms, so the longest pause is 12.8 ms.
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

}  // namespace lattix::detail
