/*
 * Gives processes named shared memory, held in a file that each of them maps. create makes the
 * file or opens the existing one and takes a reference through ObjectRefs; map then hands out
 * regions of it. The handle and its regions share one Core, and the last of them to go closes the
 * descriptor and drops the reference, so a region may outlive its handle.
 */
#include "nrplatform/SharedMapping.h"

#include "nrplatform/ObjectNames.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

constexpr const char* kKind = "shm";

}  // namespace

// The descriptor and the shared lock of one handle; views share it, so the
// object lives while the handle or any of its views does.
struct SharedMapping::Core {
  ObjectRefs refs;
  std::string posix;
  int fd = -1;
  int refFd = -1;
  Core(const std::string& name) : refs(kKind, name), posix(objectFilePath(kKind, name, ".mem")) {}
  ~Core() {
    if (fd >= 0) ::close(fd);
    if (refFd >= 0) refs.dropRef(refFd, [&] { ::unlink(posix.c_str()); });
  }
};

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    unmap();
    std::swap(base_, other.base_);
    std::swap(baseLength_, other.baseLength_);
    std::swap(addr_, other.addr_);
    std::swap(keep_, other.keep_);
  }
  return *this;
}

// Clearing the fields makes a second call harmless, and lets the swap in operator= leave the
// moved-from region empty.
void MappedRegion::unmap() {
  if (base_) ::munmap(base_, baseLength_);
  keep_.reset();
  base_ = nullptr;
  addr_ = nullptr;
  baseLength_ = 0;
}

std::unique_ptr<SharedMapping> SharedMapping::create(const std::string& name, uint32_t size, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  auto core = std::make_shared<Core>(name);
  ObjectRefs& refs = core->refs;
  const std::string& posix = core->posix;
  if (!refs.lockCtl(err)) return nullptr;
  if (!refs.live()) {
    if (size == 0) {
      *err = 87;  // a new mapping needs a size
      return nullptr;
    }
    // Leftovers of an object no longer live go first, because O_EXCL below refuses a file that is
    // still there.
    refs.removeRef();
    ::unlink(posix.c_str());
    core->fd = ::open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (core->fd < 0 || ::ftruncate(core->fd, size) != 0) {
      *err = windowsErrorFromErrno(errno);
      if (core->fd >= 0) ::unlink(posix.c_str());
      return nullptr;
    }
    core->refFd = refs.takeRef(true, std::string(), nullptr, err);
    if (core->refFd < 0) {
      ::unlink(posix.c_str());
      return nullptr;
    }
  } else {
    // An existing object keeps its size; the size asked for is not compared with it.
    core->fd = ::open(posix.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (core->fd < 0 || ::fstat(core->fd, &st) != 0) {
      *err = windowsErrorFromErrno(errno);
      return nullptr;
    }
    if (st.st_uid != ::geteuid()) {
      *err = 5;
      return nullptr;
    }
    core->refFd = refs.takeRef(false, std::string(), nullptr, err);
    if (core->refFd < 0) return nullptr;
  }
  refs.unlockCtl();
  std::unique_ptr<SharedMapping> m(new SharedMapping);
  m->core_ = std::move(core);
  return m;
}

SharedMapping::~SharedMapping() = default;

uint64_t SharedMapping::objectSize() const {
  struct stat st {};
  return ::fstat(core_->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

MappedRegion SharedMapping::map(uint64_t offset, uint64_t size, int* err) const {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  MappedRegion region;
  const uint64_t total = objectSize();
  // Size 0 means everything from offset to the end; at or past the end it stays 0 and is refused
  // below.
  if (size == 0) size = offset < total ? total - offset : 0;
  // Subtracting from total, once offset is known not to exceed it, avoids the overflow that offset
  // + size could have.
  if (size == 0 || offset > total || size > total - offset) {
    *err = 8;
    return region;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap wants a page-aligned offset: with 4096-byte pages, offset 5000 and size 100 map 1004
  // bytes from 4096, and addr_ points 904 bytes in.
  const uint64_t start = offset - offset % page;
  const size_t length = static_cast<size_t>(size + (offset - start));
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, core_->fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    *err = windowsErrorFromErrno(errno);
    return region;
  }
  region.base_ = base;
  region.baseLength_ = length;
  region.addr_ = static_cast<char*>(base) + (offset - start);
  region.keep_ = core_;
  return region;
}

}  // namespace nr::platform
