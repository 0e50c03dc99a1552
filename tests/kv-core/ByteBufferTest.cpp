/*
 * Checks how a byte buffer holds its content: inside the object up to 16 bytes, in a heap block
 * above that, or borrowed from the caller. The cases follow the bytes through construction, move,
 * move assignment and disowning, and check which object holds them afterwards. What is left in a
 * moved-from buffer depends on the kind of storage, so each combination has its own expectation.
 * Double frees and frees of borrowed memory show up mainly when the tests run under the
 * sanitizers.
 */
#include "Core/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

using mapstore::ByteBuffer;

#if defined(__SANITIZE_ADDRESS__)
// Let an impossible allocation fail as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
// Without this the thread sanitizer would end the process on an impossible size, before the
// constructor could throw.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Uses the stored length, so zero bytes inside the buffer are compared too.
std::string bytesOf(const ByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

}  // namespace

// The sized and the copying constructor must switch to the heap at the same length: 16 bytes stay
// inline, 17 do not.
TEST(ByteBuffer, InlineLimitIsSixteenBytes) {
  const std::string text(40, 'x');
  struct Case {
    size_t length;
    bool inlined;
  } cases[] = {{0, true}, {1, true}, {16, true}, {17, false}, {40, false}};
  for (const auto& c : cases) {
    ByteBuffer sized(c.length);
    ByteBuffer copied(text.data(), c.length);
    EXPECT_EQ(sized.isInline(), c.inlined) << c.length;
    EXPECT_EQ(copied.isInline(), c.inlined) << c.length;
    EXPECT_EQ(sized.length(), c.length);
    EXPECT_EQ(bytesOf(copied), text.substr(0, c.length));
    // The content is a copy at each length, so the source may change or go away.
    EXPECT_NE(copied.data(), reinterpret_cast<const uint8_t*>(text.data()));
  }
}

TEST(ByteBuffer, EmptyBufferHasNonNullInlinePointer) {
  ByteBuffer empty;
  EXPECT_TRUE(empty.isInline());
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(empty.data(), nullptr);
}

TEST(ByteBuffer, BorrowNeverCopiesAndNeverFrees) {
  char source[5] = {'a', 'b', 'c', 'd', 'e'};
  {
    ByteBuffer borrowed(source, sizeof source, ByteBuffer::Mode::Borrow);
    // Five bytes would fit inline, yet a borrowed buffer keeps pointing at the caller's memory,
    // which must outlive it.
    EXPECT_FALSE(borrowed.isInline());
    EXPECT_TRUE(borrowed.isBorrowed());
    EXPECT_EQ(borrowed.data(), reinterpret_cast<uint8_t*>(source));
    EXPECT_EQ(borrowed.length(), 5u);
    // Moving a borrowed buffer keeps it borrowed.
    ByteBuffer moved(std::move(borrowed));
    EXPECT_TRUE(moved.isBorrowed());
    EXPECT_TRUE(borrowed.empty());
  }
  // A stack array freed by the buffer would crash under the sanitizers.
  EXPECT_EQ(std::string(source, 5), "abcde");
}

TEST(ByteBuffer, MoveFromHeapLeavesSourceEmpty) {
  const std::string text(30, 'h');
  ByteBuffer source(text.data(), text.size());
  const uint8_t* block = source.data();
  ByteBuffer target(std::move(source));
  // The same address shows that the block changed hands without being copied.
  EXPECT_EQ(target.data(), block);
  EXPECT_EQ(bytesOf(target), text);
  EXPECT_TRUE(source.isInline());
  EXPECT_TRUE(source.empty());
}

TEST(ByteBuffer, MoveFromInlineKeepsSourceBytes) {
  ByteBuffer source("abc", 3);
  ByteBuffer target(std::move(source));
  EXPECT_EQ(bytesOf(target), "abc");
  // Inline bytes are copied and the source keeps them, so code must not take a moved-from buffer
  // to be empty.
  EXPECT_EQ(bytesOf(source), "abc");
}

TEST(ByteBuffer, MoveWithLengthKeepsPrefixOrWhole) {
  const std::string text(20, 'p');
  struct Case {
    // keep is an upper limit: 12 of 20 bytes gives 12, and 100 of 20 gives the whole 20. The first
    // case also takes a heap-sized source below the inline limit.
    size_t sourceLength, keep, expected;
  } cases[] = {{20, 12, 12}, {20, 100, 20}, {10, 4, 4}, {10, 50, 10}};
  for (const auto& c : cases) {
    ByteBuffer source(text.data(), c.sourceLength);
    ByteBuffer cut(std::move(source), c.keep);
    EXPECT_EQ(cut.length(), c.expected) << c.sourceLength << "/" << c.keep;
    EXPECT_EQ(bytesOf(cut), text.substr(0, c.expected));
  }
}

TEST(ByteBuffer, MoveAssignmentCoversAllFourKinds) {
  const std::string longA(25, 'a'), longB(33, 'b');
  {  // heap <- heap: exchange
    ByteBuffer target(longA.data(), longA.size());
    ByteBuffer source(longB.data(), longB.size());
    target = std::move(source);
    EXPECT_EQ(bytesOf(target), longB);
    // Between two buffers of the same kind the contents are exchanged, so the old block lives on
    // in source and is freed by it.
    EXPECT_EQ(bytesOf(source), longA);
  }
  {  // heap <- inline: the owned block is freed once (checked by the sanitizers)
    ByteBuffer target(longA.data(), longA.size());
    ByteBuffer source("xy", 2);
    target = std::move(source);
    EXPECT_TRUE(target.isInline());
    EXPECT_EQ(bytesOf(target), "xy");
  }
  {  // inline <- heap: takes the block, source becomes empty
    ByteBuffer target("xy", 2);
    ByteBuffer source(longB.data(), longB.size());
    const uint8_t* block = source.data();
    target = std::move(source);
    EXPECT_EQ(target.data(), block);
    EXPECT_TRUE(source.empty());
  }
  {  // inline <- inline: exchange
    ByteBuffer target("abc", 3);
    ByteBuffer source("de", 2);
    target = std::move(source);
    EXPECT_EQ(bytesOf(target), "de");
    EXPECT_EQ(bytesOf(source), "abc");
  }
  {  // self-assignment keeps the contents
    ByteBuffer target(longA.data(), longA.size());
    ByteBuffer& alias = target;
    // Freeing the target's block before taking over the source's would destroy the contents here,
    // as both are one object.
    target = std::move(alias);
    EXPECT_EQ(bytesOf(target), longA);
  }
}

TEST(ByteBuffer, DisownHandsTheBlockOver) {
  const std::string text(20, 'd');
  ByteBuffer buffer(text.data(), text.size());
  // The address has to be read before disown(), because the buffer is empty afterwards.
  uint8_t* block = buffer.data();
  ASSERT_TRUE(buffer.ownsHeapBlock());
  buffer.disown();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 20), text);
  // The block now belongs to the caller, who must release it with free().
  std::free(block);
}

TEST(ByteBuffer, FailedAllocationThrowsRuntimeError) {
  // 2^62 bytes cannot be allocated. The failure must surface as std::runtime_error, which
  // std::bad_alloc is not derived from.
  EXPECT_THROW(ByteBuffer(size_t(1) << 62), std::runtime_error);
}
