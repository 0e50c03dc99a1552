/*
 * Turns object names into file paths and tracks, through flock, whether a process still holds an
 * object. Each holder keeps the ref file open with a shared lock from takeRef, and live() tests
 * for such holders by trying an exclusive one. The kernel drops these locks when a process ends,
 * so files left by a crash are seen as dead. Callers must hold lockCtl around live, removeRef and
 * takeRef, or the answer may be out of date before it is used.
 */
#include "nrplatform/ObjectNames.h"

#include "nrplatform/Paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nr::platform {
namespace {

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool safeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

int lockRetry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

std::string sanitizeObjectName(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // "%" itself is not in the kept set and becomes "%25", so an escape cannot be confused with a
    // literal name. "Local\x" becomes "Local%5Cx".
    if (safeChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  // A leading dot would make a hidden file; ".." must never name a folder.
  if (!out.empty() && out[0] == '.') out.replace(0, 1, "%2E");
  // Long names keep 100 characters plus "~" and 16 hex digits, 117 in all. The hash covers the
  // full original name, so names that differ only past the cut still get different files, barring
  // a hash collision.
  if (out.size() > 120) out = out.substr(0, 100) + "~" + hex16(fnv1a(name));
  return out;
}

std::string objectFilePath(const std::string& kind, const std::string& name, const std::string& suffix) {
  const std::string dir = runtimeDir();
  if (dir.empty()) return std::string();
  return dir + "/" + kind + "." + sanitizeObjectName(name) + suffix;
}

int windowsErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT:
    case ENOTDIR: return 2;     // ERROR_FILE_NOT_FOUND
    case EMFILE:
    case ENFILE: return 4;      // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
    case EROFS: return 5;       // ERROR_ACCESS_DENIED
    case ENOMEM: return 8;      // ERROR_NOT_ENOUGH_MEMORY
    case ENOSPC: return 112;    // ERROR_DISK_FULL
    case EEXIST: return 183;    // ERROR_ALREADY_EXISTS
    case ENOEXEC: return 193;   // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EAGAIN: return 258;    // WAIT_TIMEOUT
    case EBADF: return 6;       // ERROR_INVALID_HANDLE
    default: return 87;         // ERROR_INVALID_PARAMETER
  }
}

ObjectRefs::ObjectRefs(std::string kind, std::string name)
    : refPath_(objectFilePath(kind, name, ".ref")), ctlPath_(objectFilePath(kind, name, ".ctl")) {}

ObjectRefs::~ObjectRefs() {
  if (ctlFd_ >= 0) ::close(ctlFd_);  // closing drops a lock still held
}

void ObjectRefs::closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool ObjectRefs::lockCtl(int* err) {
  // Not counted: a second call while locked returns at once, and a single unlockCtl releases it.
  if (locked_) return true;
  if (ctlPath_.empty()) {
    *err = 5;
    return false;
  }
  if (ctlFd_ < 0) {
    ctlFd_ = ::open(ctlPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (ctlFd_ < 0) {
      *err = windowsErrorFromErrno(errno);
      return false;
    }
  }
  if (lockRetry(ctlFd_, LOCK_EX) != 0) {
    *err = windowsErrorFromErrno(errno);
    return false;
  }
  locked_ = true;
  return true;
}

void ObjectRefs::unlockCtl() {
  if (locked_) ::flock(ctlFd_, LOCK_UN);
  locked_ = false;
}

bool ObjectRefs::live() const {
  int fd = ::open(refPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Getting the exclusive lock means nobody holds a shared one; closing the descriptor gives it up
  // again.
  bool held = lockRetry(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int ObjectRefs::takeRef(bool create, const std::string& tag, std::string* tagOut, int* err) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(refPath_.c_str(), flags, 0600);
  if (fd < 0) {
    *err = windowsErrorFromErrno(errno);
    return -1;
  }
  // The lock lasts as long as the returned descriptor, so the caller must keep it open while it
  // uses the object.
  if (lockRetry(fd, LOCK_SH) != 0) {
    *err = windowsErrorFromErrno(errno);
    ::close(fd);
    return -1;
  }
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // A tag already in the file wins over the argument, which lets later holders learn what the
  // creator chose.
  if (n > 0) {
    if (tagOut) tagOut->assign(buf, static_cast<size_t>(n));
  } else if (!tag.empty()) {
    if (::pwrite(fd, tag.data(), tag.size(), 0) != static_cast<ssize_t>(tag.size())) {
      *err = windowsErrorFromErrno(errno);
      ::close(fd);
      return -1;
    }
    if (tagOut) *tagOut = tag;
  }
  return fd;
}

void ObjectRefs::removeRef() {
  if (!refPath_.empty()) ::unlink(refPath_.c_str());
}

}  // namespace nr::platform
