#include "Common/SharedMem.h"

#include "KernelObjectLog.h"
#include "nrplatform/SharedMapping.h"

#include <cstring>
#include <ios>
#include <utility>

namespace Nerith::Common {
namespace {

using nr::platform::MappedRegion;
using nr::platform::SharedMapping;

SharedMapping* mappingOf(void* handle) { return static_cast<SharedMapping*>(handle); }

}  // namespace

SharedMem::MappedView::MappedView() = default;

SharedMem::MappedView::MappedView(void* mapping, unsigned int offset, unsigned int size) {
  constexpr const char* kFn = "Nerith::Common::SharedMem::MappedView::MappedView";
  if (!mapping) {
    NR_KLOG(ERROR, kFn) << "Invalid file mapping handle";
    return;
  }
  int err = 0;
  auto* region = new MappedRegion(mappingOf(mapping)->map(offset, size, &err));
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

void SharedMem::MappedView::unmap() {
  delete static_cast<MappedRegion*>(m_region);
  m_region = nullptr;
  m_address = nullptr;
  m_length = 0;
}

void SharedMem::MappedView::copyFrom(const uint8_t* data, size_t size, size_t offset) {
  if (size == 0) return;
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
    NR_KLOG(ERROR, kFn) << "Failed to create file mapping:" << err;
    return false;
  }
  m_handle = mapping.release();
  m_size = size;
  m_name = name;
  return true;
}

void SharedMem::attach(void* handle) {
  if (!handle) {
    NR_KLOG(ERROR, "Nerith::Common::SharedMem::attach") << "Invalid file mapping handle";
    return;
  }
  m_handle = handle;
}

void SharedMem::detach() { m_handle = nullptr; }

void SharedMem::close() {
  if (!m_handle) {
    NR_KLOG(WARN, "Nerith::Common::SharedMem::close") << "Invalid file mapping handle";
    return;
  }
  delete mappingOf(m_handle);
  m_handle = nullptr;
}

SharedMem::MappedView SharedMem::map(unsigned int offset, unsigned int size) {
  if (!m_handle) {
    NR_KLOG(ERROR, "Nerith::Common::SharedMem::map") << "Invalid file mapping handle";
    return MappedView();
  }
  if (size == 0) size = m_size;
  return MappedView(m_handle, offset, size);
}

}  // namespace Nerith::Common
