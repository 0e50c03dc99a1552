/*
 * Opens, maps, resizes, copies and syncs store files through POSIX calls. A mapped file's
 * descriptor, view and length move together: remap() opens and measures the file under a byte
 * lock, truncate() drops the view, changes the length and maps again, and closeAll() gives up the
 * view before the descriptor. Growth goes through zeroFill(), which writes real zeros into the new
 * range. The copying functions share one read and write loop, and a file is replaced by filling a
 * temporary one beside it and renaming that over the target. Failures come back as false, null or
 * an empty result, mostly with a log line.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "Core/EngineLog.h"
#include "Core/FaultPoint.h"
#include "Core/FileRangeLock.h"
#include "Core/MappedFile.h"

namespace mapstore {

namespace {

// Zeros are written in aligned blocks of 2 MiB, so that the page cache can
// hold a grown file in large pages; a store mapped from 4 KiB pages costs
// a page-table entry per page each time it is mapped.
constexpr size_t kZeroBlockSize = size_t(2) << 20;
const uint8_t kZeroBlock[kZeroBlockSize] = {};

// Writes all `length` bytes, resuming after short writes.
bool writeAll(int fd, const uint8_t* data, size_t length) {
  // A short write moves the window on: if 4 of 10 bytes are taken, the next call offers the
  // remaining 6. On failure a part may already be in the file, and errno is left for the caller to
  // log.
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= size_t(written);
  }
  return true;
}

// Retries only a read interrupted by a signal. The result may be less than `length` and is 0 at
// the end of the file, so callers loop until they have what they need.
ssize_t readSome(int fd, uint8_t* data, size_t length) {
  for (;;) {
    const ssize_t got = ::read(fd, data, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a folder name or put before "/name".
Path folderOf(const Path& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == Path::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Path temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? Path(dir) : Path("/tmp");
}

// Compares device and inode rather than text, so two spellings, a symbolic link or a hard link of
// one file all match. A path that cannot be examined matches nothing, which is the usual case for
// a target not made yet.
bool sameFile(const Path& a, const Path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// Both conversions go through c_str(), so text after an embedded null byte is dropped.
Path utf8ToPath(const std::string& text) { return Path(text.c_str()); }
std::string pathToUtf8(const Path& path) { return std::string(path.c_str()); }

// ---- DiskFile ----

DiskFile::DiskFile(Path path, unsigned mode) : path_(std::move(path)), mode_(mode) { open(); }

DiskFile::~DiskFile() { close(); }

// Does nothing when a descriptor is already held, so it can be called again after close() or a
// failed attempt. A file created here is readable and writable by its owner alone.
bool DiskFile::open() {
  if (fd_ >= 0) return true;
  int flags = O_CLOEXEC;
  const bool read = mode_ & kOpenRead, write = mode_ & kOpenWrite;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (mode_ & kOpenCreate) flags |= O_CREAT;
  if (mode_ & kOpenTruncate) flags |= O_TRUNC;
  const int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0) {
    KV_LOG(kLogError, "fail to open:[%s], %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  fd_ = fd;
  KV_LOG(kLogInfo, "open fd[%d], %s", fd_, path_.c_str());
  return true;
}

void DiskFile::close() {
  if (fd_ < 0) return;
  KV_LOG(kLogInfo, "closing fd[%d], %s", fd_, path_.c_str());
  // Linux releases the descriptor even when close() reports an error.
  if (::close(fd_) != 0) KV_LOG(kLogError, "fail to close [%s], %s", path_.c_str(), std::strerror(errno));
  fd_ = -1;
}

// Zero stands for an empty file, a closed one and a failed fstat() alike.
uint64_t DiskFile::fileSize() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return uint64_t(st.st_size);
}

// ---- MemoryFile ----

MemoryFile::MemoryFile(Path path) : file_(std::move(path), kOpenStoreFile) { remap(); }

// Unmapping does not wait for the disk: changed pages of a shared mapping are left for the kernel
// to write back. A caller that needs them on disk calls msync(true) first.
MemoryFile::~MemoryFile() { closeAll(); }

bool MemoryFile::remap() {
  if (isValid()) {
    KV_LOG(kLogWarning, "remap of %s while still mapped", path().c_str());
    closeAll();
  }
  if (!file_.open()) return false;
  {
    // Another process must not size the file between our reading its
    // length and mapping it.
    FileByteLock guard(file_.handle(), kResizeGuardOffset);
    if (!guard.lock(LockKind::Exclusive)) {
      closeAll();
      return false;
    }
    struct stat st;
    if (::fstat(file_.handle(), &st) == 0) size_ = uint64_t(st.st_size);
    const uint64_t found = size_;
    const uint64_t page = pageSize();
    uint64_t rounded = 0;
    // The first test is there for length 0, which is a multiple of every page size. With 4096-byte
    // pages a 5000-byte file is grown to 8192 and an empty one to 4096. truncate() maps the file
    // itself, so mmap() is called only when the length already fits; if growing fails, truncate()
    // tries to map the old 5000 bytes again, and the file is not closed here.
    if (size_ < page || size_ % page != 0) {
      const bool empty = size_ == 0;
      if (!(pageMultipleFor(size_, page, rounded) && truncate(rounded)) && empty) {
        // A file that could not get its first page (a full disk) would read
        // as an empty store next time: it goes, and the next open makes it
        // again.
        struct stat now;
        // Length and link count are read afresh from the descriptor, so a file that has gained
        // bytes or has already been unlinked is left alone.
        if (::fstat(file_.handle(), &now) == 0 && now.st_size == 0 && now.st_nlink > 0 &&
            ::unlink(path().c_str()) == 0)
          KV_LOG(kLogInfo, "removed the empty %s", path().c_str());
        closeAll();
      }
    } else if (!mmap()) {
      closeAll();
    }
    // Set after the resize, because truncate() stores the rounded length in found_; here it must
    // hold the length met on disk, such as 5000 rather than 8192.
    found_ = found;
    guard.unlock(LockKind::Exclusive);
  }
  return isValid();
}

bool MemoryFile::mmap() {
  if (!file_.isOpen() || size_ == 0) {
    KV_LOG(kLogError, "fail to mmap [%s], %d", path().c_str(), EINVAL);
    return false;
  }
  // MAP_SHARED carries writes through to the file and to other processes that map it. The
  // descriptor stays open beside the view, as truncate() and msync() still use it.
  void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, file_.handle(), 0);
  if (view == MAP_FAILED) {
    KV_LOG(kLogError, "fail to mmap [%s], %s", path().c_str(), std::strerror(errno));
    return false;
  }
  view_ = static_cast<uint8_t*>(view);
  return true;
}

bool MemoryFile::msync(bool sync) {
  if (!view_) return false;
  if (::msync(view_, size_, sync ? MS_SYNC : MS_ASYNC) != 0) {
    KV_LOG(kLogError, "fail to FlushViewOfFile [%s]:%s", path().c_str(), std::strerror(errno));
    return false;
  }
  // The synchronous form also calls fsync(), which covers the file's metadata, such as a changed
  // length, besides its pages. The asynchronous form only starts or schedules the write-back.
  if (sync && ::fsync(file_.handle()) != 0) {
    KV_LOG(kLogError, "fail to FlushFileBuffers [%s]:%s", path().c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// munmap() is given size_, so size_ must still be the length the view was mapped with: callers
// unmap first and change the size afterwards. The pointer is cleared even on failure, so it is not
// used or unmapped twice.
void MemoryFile::unmapView(const char* function) {
  if (view_ && ::munmap(view_, size_) != 0) {
    KV_LOG_AS(kLogError, function, "fail to munmap [%s], %s", path().c_str(), std::strerror(errno));
  }
  view_ = nullptr;
}

// Rounds the request up to whole pages, so size_ may end above `requested`. Once the view is
// dropped, pointers into it are invalid, whether the resize succeeds or the old length is mapped
// again after a failure.
bool MemoryFile::truncate(uint64_t requested) {
  if (!file_.isOpen()) return false;
  if (requested == size_) return true;
  const uint64_t oldSize = size_;
  uint64_t newSize = 0;
  if (!pageMultipleFor(requested, pageSize(), newSize)) {
    KV_LOG(kLogError, "fail to truncate [%s] to size %llu: too large", path().c_str(),
           (unsigned long long)requested);
    return false;
  }
  unmapView(__func__);
  const int fd = file_.handle();
  // This is the wrapper from this namespace, which returns true on success, unlike the system call
  // of the same name used further down, which returns 0.
  if (!mapstore::ftruncate(fd, newSize)) {
    const int error = errno;
    KV_LOG(kLogError, "fail to truncate [%s] to size %zu: %s", path().c_str(), size_t(newSize),
           std::strerror(error));
    size_ = oldSize;
    if (size_) mmap();
    return false;
  }
  // ftruncate() alone may leave a hole without disk blocks. Writing the zeros makes a full disk
  // show up here as an error that can be undone, not later as a SIGBUS when a mapped page is
  // touched.
  if (newSize > oldSize && !zeroFill(fd, oldSize, newSize - oldSize)) {
    const int error = errno;
    KV_LOG(kLogError, "fail to grow [%s] to size %zu: %s", path().c_str(), size_t(newSize), std::strerror(error));
    // Give the file its old length back, so that size and file agree.
    if (::ftruncate(fd, off_t(oldSize)) != 0) {
      KV_LOG(kLogError, "fail to truncate [%s] to size %zu", path().c_str(), size_t(oldSize));
    }
    size_ = oldSize;
    if (size_) mmap();
    return false;
  }
  size_ = newSize;
  found_ = newSize;
  if (mmap()) return true;
  closeAll();
  return false;
}

void MemoryFile::closeAll() {
  unmapView("closeAll");
  file_.close();
}

// ---- free functions ----

bool makeDirs(const Path& dir) {
  if (dir.empty()) return false;
  Path prefix;
  size_t pos = 0;
  while (pos < dir.size()) {
    while (pos < dir.size() && dir[pos] == '/') ++pos;
    // Ends the loop for trailing slashes. For "/a//b" the prefixes tried are "/a" and then
    // "/a//b"; for "/" there are none, and the final stat() alone decides.
    if (pos >= dir.size()) break;
    const size_t end = dir.find('/', pos);
    const size_t cut = end == Path::npos ? dir.size() : end;
    prefix = dir.substr(0, cut);
    pos = cut;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        KV_LOG(kLogError, "%s exists and is not a folder (attr %d)", prefix.c_str(), int(st.st_mode));
        return false;
      }
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      const int error = errno;
      // Another process may have made it in the meantime.
      if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      KV_LOG(kLogError, "fail to create dir:%s, %d", dir.c_str(), error);
      return false;
    }
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows symbolic links and accepts a folder as well as a file; a link whose target is gone
// counts as missing.
bool fileExists(const Path& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

size_t systemPageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? size_t(size) : 4096;
}

size_t pageSize() {
  static const size_t size = systemPageSize();
  return size;
}

// Size 0 still takes one page: with 4096-byte pages, 0 gives 4096, 4096 stays and 4097 gives 8192.
// The page count is compared with the largest that off_t can hold before multiplying, so the
// product cannot overflow; on false, `rounded` is left untouched.
bool pageMultipleFor(uint64_t size, uint64_t page, uint64_t& rounded) {
  if (page == 0) return false;
  const uint64_t largest = uint64_t(std::numeric_limits<off_t>::max());
  const uint64_t pages = size / page + (size % page != 0 || size == 0 ? 1 : 0);
  if (pages > (largest - largest % page) / page) return false;
  rounded = pages * page;
  return true;
}

// Null stands for a missing, empty or unreadable file. The length is taken once, so bytes appended
// while reading are not included.
std::unique_ptr<ByteBuffer> readFile(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KV_LOG(kLogWarning, "fail to open %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return nullptr;
  const size_t length = size_t(st.st_size);
  auto buffer = std::make_unique<ByteBuffer>(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = readSome(fd, buffer->data() + done, length - done);
    if (got < 0) {
      KV_LOG(kLogWarning, "fail to read %s: %s", path.c_str(), std::strerror(errno));
      return nullptr;
    }
    if (got == 0) break;  // the file became shorter
    done += size_t(got);
  }
  if (done == 0) return nullptr;
  if (done < length) buffer = std::make_unique<ByteBuffer>(std::move(*buffer), done);
  return buffer;
}

bool zeroFill(int fd, uint64_t start, uint64_t length) {
  if (fd < 0) return false;
  if (length == 0) return true;
  if (growthFails()) return false;
  // The caller logs a failure with errno's reason.
  if (::lseek(fd, off_t(start), SEEK_SET) < 0) return false;
  // The first chunk runs only to the next 2 MiB boundary, so that later ones start on it. From 3
  // MiB with 4 MiB to fill, the writes are 1, 2 and 1 MiB.
  while (length > 0) {
    const uint64_t toBoundary = kZeroBlockSize - start % kZeroBlockSize;
    const size_t chunk = size_t(length < toBoundary ? length : toBoundary);
    if (!writeAll(fd, kZeroBlock, chunk)) return false;
    start += chunk;
    length -= chunk;
  }
  return true;
}

bool ftruncate(int fd, uint64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }

TempFile makeTempFile(const Path& dir, const std::string& prefix) {
  std::string pattern = (dir.empty() ? temporaryFolder() : dir) + "/" + prefix + ".XXXXXX";
  // mkostemp() replaces the X's in the string itself, so `pattern` then holds the real name. The
  // caller has to close the descriptor and rename or unlink the file.
  const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) {
    KV_LOG(kLogError, "fail to create unique temp file [%s], %s", pattern.c_str(), std::strerror(errno));
    return {};
  }
  return {pattern, fd};
}

bool atomicReplace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // Kept before copyFile() can overwrite errno. rename() cannot cross file systems, so on EXDEV
  // the content is copied beside the target; copyFile() then calls back here with both names in
  // one folder.
  const int error = errno;
  if (error == EXDEV && copyFile(from, to)) {
    ::unlink(from.c_str());
    return true;
  }
  KV_LOG(kLogError, "MoveFileEx [%s] to [%s] failed %d", from.c_str(), to.c_str(), error);
  return false;
}

bool copyFile(const Path& src, const Path& dst) {
  // Beside the target, so that the rename stays on one file system.
  TempFile temp = makeTempFile(folderOf(dst), "MapStore");
  if (temp.handle < 0) return false;
  bool ok = copyInto(src, temp.handle, false);
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file whose data was never written.
  if (ok && ::fsync(temp.handle) != 0) {
    KV_LOG(kLogError, "fail to write fd [%d], %s", temp.handle, std::strerror(errno));
    ok = false;
  }
  if (ok) KV_LOG(kLogInfo, "copied %s to %s", src.c_str(), temp.path.c_str());
  ::close(temp.handle);
  if (!ok || !atomicReplace(temp.path, dst)) {
    ::unlink(temp.path.c_str());
    return false;
  }
  KV_LOG(kLogInfo, "copyfile [%s] to [%s] finish.", src.c_str(), dst.c_str());
  return true;
}

// Overwrites from the start of the handle, which stays open and belongs to the caller. A failure
// midway leaves the target partly overwritten.
bool copyInto(const Path& src, int dstHandle, bool truncateToSource) {
  if (dstHandle < 0) return false;
  DiskFile source(src, kOpenRead);
  if (!source.isOpen()) return false;
  const size_t chunk = systemPageSize();
  std::unique_ptr<uint8_t, void (*)(void*)> buffer(static_cast<uint8_t*>(std::malloc(chunk)), std::free);
  if (!buffer) {
    const int error = errno;
    KV_LOG(kLogError, "fail to malloc size %zu, %d(%s)", chunk, error, std::strerror(error));
    return false;
  }
  if (::lseek(dstHandle, 0, SEEK_SET) < 0) {
    KV_LOG(kLogError, "fail to write fd [%d], %s", dstHandle, std::strerror(errno));
    return false;
  }
  uint64_t copied = 0;
  for (;;) {
    const ssize_t got = readSome(source.handle(), buffer.get(), chunk);
    if (got < 0) {
      KV_LOG(kLogError, "fail to read %s: %s", src.c_str(), std::strerror(errno));
      return false;
    }
    if (got == 0) break;
    if (!writeAll(dstHandle, buffer.get(), size_t(got))) {
      KV_LOG(kLogError, "fail to write fd [%d], %s", dstHandle, std::strerror(errno));
      return false;
    }
    copied += uint64_t(got);
  }
  // Without this a longer target keeps its old tail: copying 8192 bytes over 12288 would leave the
  // last 4096 in place.
  if (truncateToSource) {
    struct stat st;
    const uint64_t targetLength = ::fstat(dstHandle, &st) == 0 ? uint64_t(st.st_size) : 0;
    if (targetLength != copied && ::ftruncate(dstHandle, off_t(copied)) != 0) {
      KV_LOG(kLogError, "fail to truncate [%d] to size [%zu]", dstHandle, size_t(copied));
      return false;
    }
  }
  KV_LOG(kLogInfo, "copy content from %s to fd[%d] finish", src.c_str(), dstHandle);
  return true;
}

bool copyInto(const Path& src, const Path& dst) {
  // Emptying the target first would destroy a source that is the same file.
  if (sameFile(src, dst)) return true;
  // Tested before the target is opened, so that a missing source does not touch it.
  if (!fileExists(src)) {
    KV_LOG(kLogError, "fail to copyfile(): target file %s", dst.c_str());
    return false;
  }
  DiskFile target(dst, kOpenCopyTarget);
  if (!target.isOpen()) return false;
  if (!copyInto(src, target.handle(), false)) {
    KV_LOG(kLogError, "fail to copyfile(): target file %s", dst.c_str());
    return false;
  }
  KV_LOG(kLogInfo, "copy content from %s to [%s] finish", src.c_str(), dst.c_str());
  return true;
}

// Writes the parts back to back, calling `between` after each one, the last included. An existing
// file is emptied at the start and removed on failure, so its old content does not survive a
// failed call.
bool writeSyncedFile(const Path& path, const FilePart* parts, size_t count, const std::function<void()>& between) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    KV_LOG(kLogError, "fail to open:[%s], %s", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = true;
  for (size_t i = 0; ok && i < count; ++i) {
    ok = writeAll(fd, parts[i].data, parts[i].length);
    if (ok && between) between();
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (!ok) KV_LOG(kLogError, "fail to write fd [%d], %s", fd, std::strerror(errno));
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return false;
  }
  // fsync() on the file does not cover its entry in the folder, so a new name could still be lost
  // in a crash without this.
  syncFolder(folderOf(path));
  return true;
}

void syncFolder(const Path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A file that is already gone counts as removed, so the call can be repeated.
bool removeFile(const Path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  KV_LOG(kLogError, "fail to remove [%s], %s", path.c_str(), std::strerror(errno));
  return false;
}

void listFolder(const Path& dir, int types, const std::function<void(const Path&, WalkType)>& callback) {
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  const Path base = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  for (;;) {
    // readdir() returns null both at the end and on an error and sets errno only for the error, so
    // it has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (!entry) {
      if (errno != 0) KV_LOG(kLogError, "WalkInDir fail %s", std::strerror(errno));
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const Path path = base + name;
    bool isFolder = entry->d_type == DT_DIR;
    bool isFile = entry->d_type == DT_REG;
    // Some file systems do not report a type, and a link has to be resolved: a link to a folder is
    // passed on as a folder, and one that leads nowhere is skipped.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      isFolder = S_ISDIR(st.st_mode);
      isFile = S_ISREG(st.st_mode);
    }
    if (isFolder && (types & kWalkFolders) && callback) callback(path, kWalkFolders);
    if (isFile && (types & kWalkFiles) && callback) callback(path, kWalkFiles);
  }
  ::closedir(folder);
}

}  // namespace mapstore
