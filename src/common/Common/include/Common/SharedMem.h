#pragma once
// A named shared-memory block (a mapping backed by the paging file) and its
// mapped views. A view keeps the block alive after the SharedMem is closed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT SharedMem {
 public:
  // One mapped view; moves, never copies. Obtained from SharedMem::map.
  class NR_COMMON_EXPORT MappedView {
   public:
    ~MappedView();
    explicit operator bool() const { return isValid(); }
    bool isValid() const { return m_address != nullptr; }
    // First byte of the view (null for an empty view) and its length.
    uint8_t* data() const { return static_cast<uint8_t*>(m_address); }
    uint64_t length() const { return m_length; }
    // Copies `size` bytes to `offset` when they fit; otherwise copies
    // nothing and zeroes the view from `offset` to its end.
    void copyFrom(const uint8_t* data, size_t size, size_t offset);

    MappedView(MappedView&& other) noexcept;
    MappedView& operator=(MappedView&& other) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

   protected:
    friend class SharedMem;
    MappedView();
    MappedView(void* mapping, unsigned int offset, unsigned int size);

   private:
    void unmap();
    void* m_address = nullptr;
    uint64_t m_length = 0;
    void* m_region = nullptr;  // the platform's mapped region
  };

  SharedMem();
  ~SharedMem();  // close()
  SharedMem(const SharedMem&) = delete;
  SharedMem& operator=(const SharedMem&) = delete;
  SharedMem(SharedMem&& other) noexcept;
  SharedMem& operator=(SharedMem&& other) noexcept;

  // Creates the block (zero-filled) or opens the existing one of that name.
  bool create(const std::string& name, unsigned int size);
  // Takes over a handle from handle() of another SharedMem (that one then
  // detaches). Only a handle open in this process is taken; any other is
  // refused with error 6. A handle held before is not closed. Closing any
  // copy of a handle closes it for all; views stay mapped either way.
  void attach(void* handle);
  void detach();
  void close();
  void* handle() const { return m_handle; }
  const std::string& name() const { return m_name; }
  // Size 0: the size given to create().
  MappedView map(unsigned int offset, unsigned int size);

 private:
  std::string m_name;
  void* m_handle = nullptr;
  unsigned int m_size = 0;
};

}  // namespace Nerith::Common
