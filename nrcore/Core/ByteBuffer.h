#pragma once
// The byte container passed between the layers of the store engine.
//
// Up to 16 bytes are kept inline; longer contents live in a block from
// malloc() that the buffer owns, or in memory the buffer only borrows (never
// freed by it). Buffers move, they are never copied implicitly.
#include <cstddef>
#include <cstdint>

namespace mapstore {

class ByteBuffer {
 public:
  static constexpr size_t kInlineCapacity = 16;

  enum class Mode { Copy, Borrow };

  // `length` uninitialised bytes: inline up to 16, an owned block above.
  // Throws std::runtime_error (strerror text) when the block cannot be had.
  explicit ByteBuffer(size_t length = 0);
  // Copy: a copy of the bytes (inline up to 16). Borrow: refers to `source`
  // without copying, whatever the length; `source` must outlive the buffer.
  ByteBuffer(const void* source, size_t length, Mode mode = Mode::Copy);
  // Takes over `other`. An inline source keeps its bytes; a heap source is
  // left as the empty buffer.
  ByteBuffer(ByteBuffer&& other) noexcept;
  // As the move, keeping only the first min(length, other.length()) bytes.
  ByteBuffer(ByteBuffer&& other, size_t length) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Forgets the contents without freeing them (another holder took the
  // block over); the buffer becomes the empty inline buffer.
  void disown();

  // Never null, also for the empty buffer (the inline storage).
  uint8_t* data() { return type_ == kInline ? inline_.bytes : heap_.data; }
  const uint8_t* data() const { return type_ == kInline ? inline_.bytes : heap_.data; }
  size_t length() const { return type_ == kInline ? inline_.size : heap_.size; }
  bool empty() const { return length() == 0; }

  bool isInline() const { return type_ == kInline; }
  bool isBorrowed() const { return type_ == kHeap && heap_.borrowed; }
  // An owned heap block (the only kind that disown() may hand over).
  bool ownsHeapBlock() const { return type_ == kHeap && !heap_.borrowed; }

 private:
  static constexpr uint8_t kInline = 0;
  static constexpr uint8_t kHeap = 1;

  void release();
  void becomeEmpty();
  void takeFrom(ByteBuffer& other, size_t length);

  uint8_t type_ = kInline;
  union {
    struct {
      uint8_t size;
      uint8_t bytes[kInlineCapacity];
    } inline_;
    struct {
      bool borrowed;
      uint64_t size;
      uint8_t* data;
    } heap_;
  };
};

}  // namespace mapstore
