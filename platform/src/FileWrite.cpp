#include "nrplatform/FileWrite.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace nr::platform {
namespace {

// Moves `tmp` to `path`; without `replace` only while nothing is there.
int moveIn(const std::string& tmp, const std::string& path, bool replace) {
  if (replace) return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails as well when
  // the name is taken.
  if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

bool writeWhole(const std::string& path, const std::string& data, unsigned mode, bool replace, int& error) {
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // A crashed process of the same pid may have left a file of this name.
    tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = errno;
    return false;
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    error = errno;
    ::unlink(tmp.c_str());
    return false;
  }
  if (const int moved = moveIn(tmp, path, replace); moved != 0) {
    error = moved;
    ::unlink(tmp.c_str());
    return false;
  }
  error = 0;
  return true;
}

}  // namespace

bool writeFileWhole(const std::string& path, const std::string& data, unsigned mode, int& error) {
  return writeWhole(path, data, mode, true, error);
}

bool writeFileNew(const std::string& path, const std::string& data, unsigned mode, int& error) {
  return writeWhole(path, data, mode, false, error);
}

}  // namespace nr::platform
