#include "nrplatform/SocketPaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

struct KeptFolder {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One descriptor per folder for the life of the process; a folder made anew
// under the same path is opened anew.
int keptFolderFd(const std::string& dir, int* err) {
  static std::mutex mutex;
  static std::map<std::string, KeptFolder> kept;
  struct stat now {};
  if (::lstat(dir.c_str(), &now) != 0) {
    *err = errno;
    return -1;
  }
  if (!S_ISDIR(now.st_mode)) {
    *err = ENOTDIR;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex);
  KeptFolder& k = kept[dir];
  if (k.fd >= 0 && k.dev == now.st_dev && k.ino == now.st_ino) return k.fd;
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != now.st_dev || opened.st_ino != now.st_ino) {
    ::close(fd);
    *err = ESTALE;
    return -1;
  }
  // The old descriptor stays open: a path handed out earlier may still use it.
  k.fd = fd;
  k.dev = opened.st_dev;
  k.ino = opened.st_ino;
  return fd;
}

}  // namespace

std::string socketAddressPath(const std::string& dir, const std::string& name, std::string* why) {
  const std::string plain = dir + "/" + name;
  if (plain.size() <= kSocketPathLimit) return plain;
  int err = 0;
  const int fd = keptFolderFd(dir, &err);
  if (fd < 0) {
    if (why) *why = dir + ": " + std::strerror(err);
    return std::string();
  }
  const std::string viaFd = "/proc/self/fd/" + std::to_string(fd) + "/" + name;
  if (viaFd.size() <= kSocketPathLimit) return viaFd;
  if (why) *why = plain + " (" + std::to_string(plain.size()) + " bytes, at most " + std::to_string(kSocketPathLimit) + ")";
  return std::string();
}

}  // namespace nr::platform
