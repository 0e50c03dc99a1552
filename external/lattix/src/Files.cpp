/*
 * Reads, checks and identifies files by name below an already opened RootedFolder. The whole-file
 * and range readers open a descriptor, work on that alone and close it before returning, so size,
 * type and content come from the same file. FolderLook serves runs of lookups by keeping the last
 * parent folder open between calls. Stamps and the clock helpers let callers tell whether a file
 * has changed since it was last seen.
 */
#include "Files.h"

#include "nrplatform/Cores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace lattix::detail {

// The checks are made on the open descriptor, so a rename in between cannot swap the file examined
// for another. Anything but a regular file with a single link, owned by the effective user, is
// closed again and reported as EMLINK, with `fd` at -1.
int openOwnFile(const RootedFolder& dir, std::string_view name, int flags, unsigned mode, int& fd) {
  if (const int err = dir.openFile(name, flags, mode, fd)) return err;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    fd = -1;
    return EMLINK;
  }
  return 0;
}

std::string errorText(int err) { return RootedFolder::errorText(err); }

namespace {

// A regular file below `dir` (no link followed) opened for reading when it
// holds `size` bytes at `offset`; else -1.
int openRange(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size) {
  int fd = -1;
  if (!dir.isOpen() || dir.openFile(name, O_RDONLY, 0, fd) != 0) return -1;
  struct stat st {};
  // The offset is compared first, so the subtraction cannot go negative. For a file of 100 bytes,
  // a range of 30 at offset 80 is refused, as only 20 remain.
  if (::fstat(fd, &st) != 0 || st.st_size < offset || st.st_size - offset < size) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool readRange(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size, LattixText& out) {
  out.clear();
  const int fd = openRange(dir, name, offset, size);
  if (fd < 0) return false;
  out.resize(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(size - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  // All or nothing: a file that shrank after the size check leaves `out` empty, not half filled.
  if (done != size) out.clear();
  return done == size;
}

// Splits "data/a/x.pak" into parent "data/a" and leaf "x.pak", and opens the parent only when it
// differs from the last one, so paths sorted by folder cost one open per folder. A failed open is
// remembered as well. The path must contain a slash, which the callers check; the leaf returned is
// a view into the caller's path.
std::string_view FolderLook::hold(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view parent = path.substr(0, slash);
  if (!held_ || parent != parent_) {
    parent_.assign(parent);
    held_ = true;
    folder_ = root_.openFolder(parent, &error_);
  }
  return path.substr(slash + 1);
}

int FolderLook::stat(std::string_view path, nr::platform::EntryInfo& info) {
  if (path.rfind('/') == std::string_view::npos) return root_.stat(path, info);
  const std::string_view leaf = hold(path);
  if (error_) {
    info = nr::platform::EntryInfo();
    // Success with an empty `info` means nothing is there; other errors are passed on, so a folder
    // that cannot be read is not taken for a missing one.
    return error_ == ENOENT ? 0 : error_;  // a folder not there holds nothing
  }
  return folder_.stat(leaf, info);
}

int FolderLook::openFile(std::string_view path, int flags, unsigned mode, int& fd) {
  fd = -1;
  if (path.rfind('/') == std::string_view::npos) return root_.openFile(path, flags, mode, fd);
  const std::string_view leaf = hold(path);
  return error_ ? error_ : folder_.openFile(leaf, flags, mode, fd);
}

bool rangeHolds(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size, const LattixId& id) {
  const int fd = openRange(dir, name, offset, size);
  if (fd < 0) return false;
  // Hashed piece by piece, each while it is in the processor's cache.
  char piece[64 << 10];
  Digest m;
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, piece, static_cast<size_t>(std::min<int64_t>(sizeof piece, size - done)), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    m.add(piece, static_cast<size_t>(n));
    done += n;
  }
  ::close(fd);
  return done == size && LattixId{m.raw16()} == id;
}

bool fileHasMd5(const RootedFolder& dir, std::string_view name, const LattixId& want, CancelToken* cancel) {
  int fd = -1;
  if (!dir.isOpen() || dir.openFile(name, O_RDONLY, 0, fd) != 0) return false;
  Digest m;
  BigVec<char> buf(128 << 10);  // small: several threads check files side by side
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    m.add(buf.data(), static_cast<size_t>(n));
    // Leaving here keeps `n` above zero, so a cancelled check returns false just as a mismatch
    // does; callers must look at the token to tell them apart.
    if (cancel && cancel->cancelled()) break;
  }
  ::close(fd);
  return n == 0 && LattixId{m.raw16()} == want;
}

int readWhole(const RootedFolder& dir, std::string_view name, LattixText& data, uint64_t maxBytes) {
  data.clear();
  int fd = -1;
  if (const int err = dir.openFile(name, O_RDONLY, 0, fd)) return err;
  const int err = readWholeFd(fd, data, maxBytes);
  ::close(fd);
  return err;
}

// Reads from the descriptor's current position. A file of exactly `maxBytes` is accepted. The
// limit is tested on the reported size and again on each piece, since the file may grow while it
// is read. `data` is to be used only when 0 is returned.
int readWholeFd(int fd, LattixText& data, uint64_t maxBytes) {
  data.clear();
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (static_cast<uint64_t>(st.st_size) > maxBytes) err = EFBIG;
  else data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (!err) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      data.clear();
      err = EFBIG;
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  return err;
}

LattixStamp rawStampOfFd(int fd) {
  struct stat st {};
  LattixStamp s;
  // A stamp with `ok` false stands for no usable identity; its other fields say nothing about the
  // file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeS = st.st_mtim.tv_sec;
  s.mtimeNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
  s.ctimeS = st.st_ctim.tv_sec;
  s.ctimeNs = static_cast<int32_t>(st.st_ctim.tv_nsec);
  return s;
}

LattixStamp fileStamp(const RootedFolder& dir, std::string_view name) {
  int fd = -1;
  if (!dir.isOpen() || dir.openFile(name, O_RDONLY, 0, fd) != 0) return LattixStamp();
  const LattixStamp out = rawStampOfFd(fd);
  ::close(fd);
  return out;
}

int64_t coarseNow() {
  timespec coarse {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  return int64_t(coarse.tv_sec) * 1000000000 + coarse.tv_nsec;
}

// Linux may stamp files from the coarse clock, which moves only at kernel ticks, so two changes
// within one tick can carry the same time. Once both clocks are past `ns`, a later change gets a
// later time. The wait ends after 1000 rounds of about 1 ms even if the clocks are still behind,
// so a time far in the future cannot hang it.
void waitPastChangeTime(int64_t ns) {
  for (int i = 0; i < 1000; ++i) {
    timespec coarse {}, fine {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    ::clock_gettime(CLOCK_REALTIME, &fine);
    const int64_t c = int64_t(coarse.tv_sec) * 1000000000 + coarse.tv_nsec;
    const int64_t f = int64_t(fine.tv_sec) * 1000000000 + fine.tv_nsec;
    if (c > ns && f > ns) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int verifyThreads() { return std::clamp(nr::platform::usableCores(), 1, 16); }

}  // namespace lattix::detail
