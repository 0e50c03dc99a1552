// Named shared memory between processes, its views and their limits.
#include "Common/SharedMem.h"
#include "HelperProcess.h"
#include "LogCapture.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Nerith::Common::SharedMem;
using nr::test::TempEnvTest;

// Copies n bytes without a check, so the view must be valid and at least n long. A temporary view
// is fine, as it lives until the copy is made.
std::string bytes(const SharedMem::MappedView& v, size_t n) { return std::string(reinterpret_cast<char*>(v.data()), n); }

TEST_F(TempEnvTest, BlockIsSharedWithAnotherProcessAndKeepsItsSize) {
  kobj::HelperProcess writer({"shm-write", "blk", "64", "hello"});
  ASSERT_TRUE(writer.waitFor("ready"));
  // A smaller create reaches the same, larger block; the view covers the
  // size asked for here.
  SharedMem mem;
  ASSERT_TRUE(mem.create("blk", 16));
  auto view = mem.map(0, 0);
  ASSERT_TRUE(view.isValid());
  // Length 0 means the size this object asked for, 16 bytes, while an explicit 64 below reaches
  // the whole block the helper made.
  EXPECT_EQ(view.length(), 16u);
  EXPECT_EQ(bytes(view, 5), "hello");
  auto whole = mem.map(0, 64);
  EXPECT_TRUE(whole.isValid());
}

TEST_F(TempEnvTest, ViewsCoverTheBlockAndNeverReachPastIt) {
  kobj::LogCapture log(env.path("logs"));
  SharedMem mem;
  // 16388 is four pages of 4096 bytes and 4 more, so a limit rounded up to whole pages would let
  // the views below run past the end.
  ASSERT_TRUE(mem.create("views", 16388));
  auto whole = mem.map(0, 0);
  ASSERT_TRUE(whole.isValid());
  EXPECT_EQ(whole.length(), 16388u);
  std::memset(whole.data(), 0xAA, 16388);
  // A mapping has to begin on a page boundary. 5000 lies 904 bytes into the second page, so the
  // view's pointer must be moved by that much.
  auto inner = mem.map(5000, 100);  // an offset off the page grid
  ASSERT_TRUE(inner.isValid());
  EXPECT_EQ(inner.data()[0], 0xAA);
  inner.data()[0] = 1;
  EXPECT_EQ(whole.data()[5000], 1);
  EXPECT_FALSE(mem.map(0, 20000).isValid());
  // The offset alone is inside the block, but 16000 + 1000 = 17000 is past 16388.
  EXPECT_FALSE(mem.map(16000, 1000).isValid());
  // Here the offset is already past the end, so even "the rest of the block" is refused.
  EXPECT_FALSE(mem.map(17000, 0).isValid());
  EXPECT_TRUE(log.has("Failed to map view of file:8"));
  EXPECT_TRUE(log.has("File mapping view created, buf:0x"));
}

TEST_F(TempEnvTest, CopyThatDoesNotFitZeroesTheTail) {
  SharedMem mem;
  ASSERT_TRUE(mem.create("tail", 16388));
  auto view = mem.map(0, 0);
  std::memset(view.data(), 0xAA, 16388);
  const uint8_t four[4] = {1, 2, 3, 4};
  // 16386 + 4 = 16390 is two bytes too far, so no part of the data is copied and the bytes from
  // 16386 to the end become 0. The byte before them keeps its value.
  view.copyFrom(four, 4, 16386);
  EXPECT_EQ(view.data()[16385], 0xAA);
  EXPECT_EQ(view.data()[16386], 0);
  EXPECT_EQ(view.data()[16387], 0);
  // 16384 + 4 = 16388 ends exactly at the limit and is copied in full.
  view.copyFrom(four, 4, 16384);
  EXPECT_EQ(view.data()[16387], 4);
  view.copyFrom(nullptr, 0, 100000);  // nothing to copy, nothing happens
}

TEST_F(TempEnvTest, CreateAgainReopensAndAViewKeepsTheBlockAlive) {
  kobj::LogCapture log(env.path("logs"));
  SharedMem mem;
  ASSERT_TRUE(mem.create("alive", 128));
  auto view = mem.map(0, 0);
  view.copyFrom(reinterpret_cast<const uint8_t*>("kept"), 4, 0);
  // The object closes its old handle before it opens the name again; the text survives because the
  // view still holds the block.
  ASSERT_TRUE(mem.create("alive", 128));
  EXPECT_EQ(bytes(mem.map(0, 0), 4), "kept");
  mem.close();
  // Only the view holds the block now.
  SharedMem other;
  ASSERT_TRUE(other.create("alive", 128));
  EXPECT_EQ(bytes(other.map(0, 0), 4), "kept");
  other.close();
  { auto gone = std::move(view); }
  // The view was moved into a scope that has ended, so the last holder is gone and the same name
  // now gives a new block filled with zeros.
  SharedMem fresh;
  ASSERT_TRUE(fresh.create("alive", 128));
  EXPECT_EQ(bytes(fresh.map(0, 0), 4), std::string(4, '\0'));
  EXPECT_TRUE(log.has("File mapping created already, close it"));
}

TEST_F(TempEnvTest, BlockOfACrashedProcessStartsEmpty) {
  {
    kobj::HelperProcess writer({"shm-write", "crash", "32", "stale"});
    ASSERT_TRUE(writer.waitFor("ready"));
    // The helper dies while it holds the block and cannot remove it, so the create below meets
    // whatever the dead process left.
    writer.kill9();
  }
  SharedMem mem;
  ASSERT_TRUE(mem.create("crash", 32));
  EXPECT_EQ(bytes(mem.map(0, 0), 5), std::string(5, '\0'));
}

TEST_F(TempEnvTest, EmptyObjectComplainsAndChangesNothing) {
  kobj::LogCapture log(env.path("logs"));
  {
    SharedMem empty;
    empty.close();
    EXPECT_FALSE(empty.map(0, 0).isValid());
    empty.attach(nullptr);
    EXPECT_EQ(empty.handle(), nullptr);

    SharedMem owner;
    ASSERT_TRUE(owner.create("handover", 64));
    empty.attach(owner.handle());
    // detach() forgets the handle without closing it, which leaves empty as its only owner.
    owner.detach();
    EXPECT_NE(empty.handle(), nullptr);
    EXPECT_TRUE(empty.map(0, 64).isValid());
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("[warning]:(SharedMem.cpp"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::SharedMem::close]Invalid file mapping handle"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::SharedMem::map]Invalid file mapping handle"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::SharedMem::attach]Invalid file mapping handle"), std::string::npos);
}

// Handles are checked against the process's own: a made-up or closed one is
// refused, and closing or detaching one copy never unmaps a view.
TEST_F(TempEnvTest, AttachTakesOnlyOpenHandlesAndViewsOutliveEveryCopy) {
  kobj::LogCapture log(env.path("logs"));
  {
    int local = 0;
    SharedMem stranger;
    // The address of a local variable is no handle this process opened, so it is refused; this is
    // the first of the two refusals counted below.
    stranger.attach(&local);
    EXPECT_EQ(stranger.handle(), nullptr);

    SharedMem owner;
    ASSERT_TRUE(owner.create("copies", 64));
    SharedMem::MappedView view = owner.map(0, 64);
    ASSERT_TRUE(view.isValid());
    std::memcpy(view.data(), "kept", 4);

    SharedMem copy;
    copy.attach(owner.handle());
    ASSERT_EQ(copy.handle(), owner.handle());
    // Giving up the copy leaves the shared handle open, so the owner can still map.
    copy.detach();
    EXPECT_TRUE(owner.map(0, 64).isValid());

    // The bare value is saved now, to offer it again after the handle has been closed.
    void* const handle = owner.handle();
    SharedMem closer;
    closer.attach(handle);
    // Both objects hold the same handle, so closing it through one closes it for the other as
    // well.
    closer.close();
    EXPECT_FALSE(owner.map(0, 64).isValid());  // the same handle, now closed
    owner.close();                             // complains, frees nothing twice
    EXPECT_EQ(bytes(view, 4), "kept");         // the view still maps the block

    SharedMem late;
    // The value was a real handle once but is closed by now; this is the second refusal.
    late.attach(handle);
    EXPECT_EQ(late.handle(), nullptr);
    late.detach();
  }
  const std::string text = log.text();
  size_t refused = 0;
  // Counts the matches; each step moves one character past the start of the last hit, or find
  // would return the same place forever.
  for (size_t pos = 0; (pos = text.find("[Nerith::Common::SharedMem::attach]Failed to attach file mapping:6", pos)) !=
                       std::string::npos;
       ++pos)
    ++refused;
  EXPECT_EQ(refused, 2u);
  EXPECT_NE(text.find("Failed to map view of file:6"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::SharedMem::close]Failed to close file mapping:6"), std::string::npos);
}

}  // namespace
