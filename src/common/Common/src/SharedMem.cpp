/*
 * Gives processes memory that is reached by name and used through handles and mapped views. A
 * SharedMem creates a mapping and keeps a number that names an entry in one process-wide table, or
 * attaches to a number that is already there. Mapping looks that entry up and builds a MappedView,
 * which owns its region and releases it by itself, so a view does not depend on the handle staying
 * open. Failures are logged and show up as false, an unset handle or a view without an address.
 */
#include "Common/SharedMem.h"

#include "KernelObjectLog.h"
#include "nrplatform/SharedMapping.h"

#include <cstring>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Nerith::Common {
namespace {

using nr::platform::MappedRegion;
using nr::platform::SharedMapping;

// Windows' status for a handle that is not open.
constexpr int kInvalidHandle = 6;

// The process's open mapping handles. A handle is a number never handed
// out twice, so a closed one stays invalid; every copy of a handle names
// the same entry, and closing any copy closes the handle (views keep the
// mapping itself alive).
class HandleTable {
 public:
  static HandleTable& instance() {
    static HandleTable* table = new HandleTable;  // outlives static SharedMem objects
    return *table;
  }
  void* add(std::unique_ptr<SharedMapping> mapping) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counting up before use makes 1 the first handle, because SharedMem reads a null handle as
    // "none".
    const uintptr_t id = ++m_last;
    m_open.emplace(id, std::shared_ptr<SharedMapping>(std::move(mapping)));
    return reinterpret_cast<void*>(id);
  }
  std::shared_ptr<SharedMapping> find(void* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(reinterpret_cast<uintptr_t>(handle));
    // The caller gets a shared owner, so a mapping found here lives on while it is being mapped,
    // even if another thread removes the entry meanwhile.
    return it == m_open.end() ? nullptr : it->second;
  }
  bool remove(void* handle) {
    // Declared ahead of the lock so that it is destroyed after the mutex is released; tearing down
    // a mapping then does not hold up other users of the table.
    std::shared_ptr<SharedMapping> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_open.end()) return false;
    gone = std::move(it->second);
    m_open.erase(it);
    return true;
  }

 private:
  std::mutex m_mutex;
  uintptr_t m_last = 0;
  std::map<uintptr_t, std::shared_ptr<SharedMapping>> m_open;
};

}  // namespace

SharedMem::MappedView::MappedView() = default;

SharedMem::MappedView::MappedView(void* mapping, unsigned int offset, unsigned int size) {
  constexpr const char* kFn = "Nerith::Common::SharedMem::MappedView::MappedView";
  if (!mapping) {
    NR_KLOG(ERROR, kFn) << "Invalid file mapping handle";
    return;
  }
  // This value is what gets logged when the table has no such handle, since map() is then not
  // called to replace it.
  int err = kInvalidHandle;
  const std::shared_ptr<SharedMapping> open = HandleTable::instance().find(mapping);
  auto* region = new MappedRegion(open ? open->map(offset, size, &err) : MappedRegion());
  if (!*region) {
    delete region;
    NR_KLOG(ERROR, kFn) << "Failed to map view of file:" << err;
    return;
  }
  m_region = region;
  m_address = region->address();
  m_length = size;
  NR_KLOG(INFO, kFn) << "File mapping view created, buf:0x" << std::hex << reinterpret_cast<uintptr_t>(m_address)
                     << ", length:" << m_length;
}

SharedMem::MappedView::~MappedView() { unmap(); }

// Empties the source, so that only one of the two destructors deletes the region.
SharedMem::MappedView::MappedView(MappedView&& other) noexcept
    : m_address(std::exchange(other.m_address, nullptr)),
      m_length(std::exchange(other.m_length, 0)),
      m_region(std::exchange(other.m_region, nullptr)) {}

SharedMem::MappedView& SharedMem::MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    unmap();
    m_address = std::exchange(other.m_address, nullptr);
    m_length = std::exchange(other.m_length, 0);
    m_region = std::exchange(other.m_region, nullptr);
  }
  return *this;
}

// Deleting a null region does nothing, so this may run on an empty view or twice in a row.
void SharedMem::MappedView::unmap() {
  delete static_cast<MappedRegion*>(m_region);
  m_region = nullptr;
  m_address = nullptr;
  m_length = 0;
}

// Copies the whole block or none of it. A block that does not fit, or null data, zeroes the view
// from offset to its end instead: with 16 bytes mapped, 8 bytes at offset 12 fail 8 <= 16 - 12, so
// bytes 12 to 15 become zero.
void SharedMem::MappedView::copyFrom(const uint8_t* data, size_t size, size_t offset) {
  if (size == 0) return;
  // Checking offset first keeps m_length - offset from wrapping around.
  if (m_address && data && offset <= m_length && size <= m_length - offset) {
    std::memcpy(static_cast<uint8_t*>(m_address) + offset, data, size);
  } else if (m_address && offset < m_length) {
    std::memset(static_cast<uint8_t*>(m_address) + offset, 0, static_cast<size_t>(m_length - offset));
  }
}

SharedMem::SharedMem() = default;

SharedMem::~SharedMem() { close(); }

SharedMem::SharedMem(SharedMem&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_handle(std::exchange(other.m_handle, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

SharedMem& SharedMem::operator=(SharedMem&& other) noexcept {
  if (this != &other) {
    if (m_handle) close();
    m_name = std::move(other.m_name);
    m_handle = std::exchange(other.m_handle, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

bool SharedMem::create(const std::string& name, unsigned int size) {
  constexpr const char* kFn = "Nerith::Common::SharedMem::create";
  if (m_handle) {
    NR_KLOG(INFO, kFn) << "File mapping created already, close it";
    close();
  }
  int err = 0;
  std::unique_ptr<SharedMapping> mapping = SharedMapping::create(name, size, &err);
  if (!mapping) {
    NR_KLOG(ERROR, kFn) << "Failed to create file mapping:" << err << KernelObjectLog::cause();
    return false;
  }
  // The fields are set only once the mapping exists, so a failed call leaves the object without a
  // handle.
  m_handle = HandleTable::instance().add(std::move(mapping));
  m_size = size;
  m_name = name;
  return true;
}

void SharedMem::attach(void* handle) {
  constexpr const char* kFn = "Nerith::Common::SharedMem::attach";
  if (!handle) {
    NR_KLOG(ERROR, kFn) << "Invalid file mapping handle";
    return;
  }
  if (!HandleTable::instance().find(handle)) {
    NR_KLOG(ERROR, kFn) << "Failed to attach file mapping:" << kInvalidHandle;
    return;
  }
  m_handle = handle;
}

// The table entry stays open, so other copies of the handle go on working.
void SharedMem::detach() { m_handle = nullptr; }

void SharedMem::close() {
  if (!m_handle) {
    NR_KLOG(WARN, "Nerith::Common::SharedMem::close") << "Invalid file mapping handle";
    return;
  }
  // Another copy may have closed the entry already; that is only logged, and the handle is dropped
  // either way.
  if (!HandleTable::instance().remove(m_handle))
    NR_KLOG(WARN, "Nerith::Common::SharedMem::close") << "Failed to close file mapping:" << kInvalidHandle;
  m_handle = nullptr;
}

SharedMem::MappedView SharedMem::map(unsigned int offset, unsigned int size) {
  if (!m_handle) {
    NR_KLOG(ERROR, "Nerith::Common::SharedMem::map") << "Invalid file mapping handle";
    return MappedView();
  }
  // Zero stands for the size recorded by create().
  if (size == 0) size = m_size;
  return MappedView(m_handle, offset, size);
}

}  // namespace Nerith::Common
