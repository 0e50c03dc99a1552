#pragma once
// Stand-in for Windows named mutexes: an flock on a lock file in the
// runtime folder. A holder that dies releases the lock with its process.
// Each object is its own lock owner, also against other objects of the
// same name in this process.
#include <memory>
#include <string>

namespace nr::platform {

class NamedMutex {
 public:
  // Creates the lock file or opens the existing one. nullptr with *err
  // (a Windows error) on failure.
  static std::unique_ptr<NamedMutex> open(const std::string& name, int* err);
  ~NamedMutex();  // closing the file drops a lock still held
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when another owner holds it (no error) or on failure (*err set).
  bool tryLock(int* err = nullptr);
  // Waits without limit.
  bool lock(int* err = nullptr);
  // Waits up to timeoutMs; false with *err 258 on time-out.
  bool lockFor(unsigned timeoutMs, int* err = nullptr);
  bool unlock(int* err = nullptr);

 private:
  NamedMutex() = default;
  int fd_ = -1;
};

}  // namespace nr::platform
