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

void dropRef(const std::string& name, int refFd) {
  const std::string posix = objectPosixName(kKind, name);
  ObjectRefs refs(kKind, name);
  refs.dropRef(refFd, [&] { ::shm_unlink(posix.c_str()); });
}

}  // namespace

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    unmap();
    std::swap(base_, other.base_);
    std::swap(baseLength_, other.baseLength_);
    std::swap(addr_, other.addr_);
    std::swap(refFd_, other.refFd_);
    std::swap(name_, other.name_);
  }
  return *this;
}

void MappedRegion::unmap() {
  if (base_) ::munmap(base_, baseLength_);
  if (refFd_ >= 0) dropRef(name_, refFd_);
  base_ = nullptr;
  addr_ = nullptr;
  baseLength_ = 0;
  refFd_ = -1;
}

std::unique_ptr<SharedMapping> SharedMapping::create(const std::string& name, uint32_t size, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  ObjectRefs refs(kKind, name);
  if (!refs.lockCtl(err)) return nullptr;
  const std::string posix = objectPosixName(kKind, name);
  std::unique_ptr<SharedMapping> m(new SharedMapping);
  m->name_ = name;
  if (!refs.live()) {
    if (size == 0) {
      *err = 87;  // a new mapping needs a size
      return nullptr;
    }
    refs.removeRef();
    ::shm_unlink(posix.c_str());
    m->fd_ = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m->fd_ < 0 || ::ftruncate(m->fd_, size) != 0) {
      *err = windowsErrorFromErrno(errno);
      if (m->fd_ >= 0) ::shm_unlink(posix.c_str());
      return nullptr;
    }
    m->refFd_ = refs.takeRef(true, std::string(), nullptr, err);
    if (m->refFd_ < 0) {
      ::shm_unlink(posix.c_str());
      return nullptr;
    }
  } else {
    m->fd_ = ::shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, 0600);
    struct stat st {};
    if (m->fd_ < 0 || ::fstat(m->fd_, &st) != 0) {
      *err = windowsErrorFromErrno(errno);
      return nullptr;
    }
    if (st.st_uid != ::geteuid()) {
      *err = 5;
      return nullptr;
    }
    m->refFd_ = refs.takeRef(false, std::string(), nullptr, err);
    if (m->refFd_ < 0) return nullptr;
  }
  return m;
}

SharedMapping::~SharedMapping() {
  if (fd_ >= 0) ::close(fd_);
  if (refFd_ >= 0) dropRef(name_, refFd_);
}

uint64_t SharedMapping::objectSize() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

MappedRegion SharedMapping::map(uint64_t offset, uint64_t size, int* err) const {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  MappedRegion region;
  const uint64_t total = objectSize();
  if (size == 0) size = offset < total ? total - offset : 0;
  if (size == 0 || offset > total || size > total - offset) {
    *err = 8;
    return region;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset - offset % page;
  const size_t length = static_cast<size_t>(size + (offset - start));
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    *err = windowsErrorFromErrno(errno);
    return region;
  }
  int keep = ::fcntl(refFd_, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) {
    *err = windowsErrorFromErrno(errno);
    ::munmap(base, length);
    return region;
  }
  region.base_ = base;
  region.baseLength_ = length;
  region.addr_ = static_cast<char*>(base) + (offset - start);
  region.refFd_ = keep;
  region.name_ = name_;
  return region;
}

}  // namespace nr::platform
