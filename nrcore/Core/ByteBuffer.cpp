/*
 * Holds a run of bytes inside the object when short, in a malloc block it owns, or through a
 * borrowed pointer. type_ tells whether inline_ or heap_ applies, and heap_.borrowed whether
 * release may free the data. Moves hand over heap pointers but copy or swap inline bytes.
 */
#include "Core/ByteBuffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mapstore {

namespace {

uint8_t* allocateBlock(size_t length) {
  // Cleared so that an older error is not reported; ENOMEM stands in if malloc sets none.
  errno = 0;
  auto* block = static_cast<uint8_t*>(std::malloc(length));
  if (!block) {
    throw std::runtime_error(std::strerror(errno ? errno : ENOMEM));
  }
  return block;
}

}  // namespace

ByteBuffer::ByteBuffer(size_t length) {
  if (length <= kInlineCapacity) {
    type_ = kInline;
    inline_.size = static_cast<uint8_t>(length);
  } else {
    heap_.data = allocateBlock(length);
    type_ = kHeap;
    heap_.borrowed = false;
    heap_.size = length;
  }
}

ByteBuffer::ByteBuffer(const void* source, size_t length, Mode mode) {
  if (mode == Mode::Borrow) {
    // Even a short borrowed run counts as heap, since only the pointer is kept. The source must
    // outlive its use here.
    type_ = kHeap;
    heap_.borrowed = true;
    heap_.size = length;
    heap_.data = static_cast<uint8_t*>(const_cast<void*>(source));
    return;
  }
  if (length <= kInlineCapacity) {
    type_ = kInline;
    inline_.size = static_cast<uint8_t>(length);
    // With length 0 the source is not touched.
    if (length) std::memcpy(inline_.bytes, source, length);
  } else {
    heap_.data = allocateBlock(length);
    type_ = kHeap;
    heap_.borrowed = false;
    heap_.size = length;
    std::memcpy(heap_.data, source, length);
  }
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept { takeFrom(other, other.length()); }

ByteBuffer::ByteBuffer(ByteBuffer&& other, size_t length) noexcept {
  // The length can only shrink.
  takeFrom(other, length < other.length() ? length : other.length());
}

void ByteBuffer::takeFrom(ByteBuffer& other, size_t length) {
  if (other.type_ == kInline) {
    type_ = kInline;
    inline_.size = static_cast<uint8_t>(length);
    std::memcpy(inline_.bytes, other.inline_.bytes, length);
  } else {
    type_ = kHeap;
    heap_.borrowed = other.heap_.borrowed;
    heap_.size = length;
    heap_.data = other.heap_.data;
    // Must come after the heap fields are read; from here `other` no longer frees the block.
    other.becomeEmpty();
  }
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this == &other) return *this;
  if (type_ == kHeap && other.type_ == kHeap) {
    // Exchange: the old block goes away with `other`.
    std::swap(heap_.borrowed, other.heap_.borrowed);
    std::swap(heap_.size, other.heap_.size);
    std::swap(heap_.data, other.heap_.data);
  } else if (type_ == kHeap) {
    // Runs while type_ still says heap, otherwise the old block would leak.
    release();
    type_ = kInline;
    inline_.size = other.inline_.size;
    std::memcpy(inline_.bytes, other.inline_.bytes, other.inline_.size);
  } else if (other.type_ == kHeap) {
    type_ = kHeap;
    heap_.borrowed = other.heap_.borrowed;
    heap_.size = other.heap_.size;
    heap_.data = other.heap_.data;
    other.becomeEmpty();
  } else {
    std::swap(inline_, other.inline_);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

// Forgets the block without freeing it, so an owned one passes to whoever holds its pointer.
void ByteBuffer::disown() { becomeEmpty(); }

// Leaves type_ and the pointer as they were, so the caller must replace them or be the destructor.
void ByteBuffer::release() {
  if (type_ == kHeap && !heap_.borrowed) std::free(heap_.data);
}

void ByteBuffer::becomeEmpty() {
  type_ = kInline;
  inline_.size = 0;
}

}  // namespace mapstore
