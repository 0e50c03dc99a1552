#pragma once
// Stand-in for named file mappings backed by the paging file: a file of the
// user's run-time folder (mode 0600), mapped shared. The object lives while a handle or a view of
// it exists in any process; one left by a crashed process is made anew.
#include <cstdint>
#include <memory>
#include <string>

namespace nr::platform {

class SharedMapping;

// One mapped view. Keeps the object alive until it is unmapped.
class MappedRegion {
 public:
  MappedRegion() = default;
  ~MappedRegion() { unmap(); }
  MappedRegion(MappedRegion&& other) noexcept { *this = std::move(other); }
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  void* address() const { return addr_; }
  explicit operator bool() const { return addr_ != nullptr; }
  void unmap();

 private:
  friend class SharedMapping;
  void* base_ = nullptr;
  size_t baseLength_ = 0;
  void* addr_ = nullptr;
  std::shared_ptr<const void> keep_;  // the object's handle in this process
};

class SharedMapping {
 public:
  // Creates a zero-filled object of `size` bytes, or opens the live one of
  // that name (whose size stays as it is). nullptr with *err on failure.
  static std::unique_ptr<SharedMapping> create(const std::string& name, uint32_t size, int* err);
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Current size of the object in bytes.
  uint64_t objectSize() const;
  // Maps `size` bytes from `offset` (any offset; 0 = to the end) read and
  // write. A range past the end of the object is refused with 8.
  MappedRegion map(uint64_t offset, uint64_t size, int* err) const;

 private:
  SharedMapping() = default;
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace nr::platform
