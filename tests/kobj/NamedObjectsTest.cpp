// The platform's named objects: names, objects left by a crashed process,
// and the waiter thread that stands in for the thread-pool wait.
#include "HelperProcess.h"
#include "nrplatform/NamedEvent.h"
#include "nrplatform/ObjectNames.h"
#include "nrplatform/Paths.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

namespace {

using nr::platform::EventWait;
using nr::platform::NamedEvent;
using nr::test::TempEnvTest;

TEST(ObjectNames, StayDistinctAndNeverLeaveTheRuntimeFolder) {
  const std::string longA(300, 'a');
  // The names are picked to collide under simple schemes: replacing '/' by '_' turns "a/b" into
  // "a_b", percent-encoding turns it into "a%2Fb", and cutting to 120 characters makes the two
  // long names equal, as they differ only in character 301.
  const std::string names[] = {"a/b", "a_b", "a%2Fb", "../x", ".hidden", "Global\\App", "", longA, longA + "b"};
  std::set<std::string> seen;
  for (const auto& n : names) {
    const std::string s = nr::platform::sanitizeObjectName(n);
    SCOPED_TRACE(n);
    EXPECT_EQ(s.find('/'), std::string::npos);
    // A leading dot would let "../x" keep its way out of the folder. The empty check protects
    // s[0], as an empty result is allowed.
    EXPECT_FALSE(!s.empty() && s[0] == '.');
    EXPECT_LE(s.size(), 120u);
    EXPECT_TRUE(seen.insert(s).second) << "collides: " << s;
  }
  EXPECT_EQ(nr::platform::sanitizeObjectName("My-App_1.0"), "My-App_1.0");
}

TEST_F(TempEnvTest, EventOfACrashedProcessIsGoneAndMadeAnew) {
  kobj::HelperProcess holder({"create-event", "crashy"});
  ASSERT_TRUE(holder.waitFor("ready"));
  int err = 0;
  // The opened handle is a temporary that ends with this statement, so nothing in this process
  // keeps the event alive when the helper is killed.
  EXPECT_NE(NamedEvent::open("crashy-evt", true, &err), nullptr);
  holder.kill9();

  EXPECT_EQ(NamedEvent::open("crashy-evt", true, &err), nullptr);
  EXPECT_EQ(err, 2);
  // Starts as true so that the check below proves create() wrote false.
  bool existed = true;
  auto ev = NamedEvent::create("crashy-evt", false, false, &err, &existed);
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(ev->wait(0, &err));  // fresh and not signalled
  EXPECT_EQ(err, 258);
}

TEST_F(TempEnvTest, EventIsSignalledOrNotButNeverCounts) {
  int err = 0;
  auto ev = NamedEvent::create("once", false, false, &err);
  ASSERT_NE(ev, nullptr);
  ASSERT_TRUE(ev->set(&err));
  ASSERT_TRUE(ev->set(&err));
  // Two sets before any wait leave a single signal: the first wait takes it and the second finds
  // none.
  EXPECT_TRUE(ev->wait(0, &err));
  EXPECT_FALSE(ev->wait(0, &err));

  // The false asks for a handle that may only set the event, so both a direct wait and an
  // EventWait on it are refused.
  auto setOnly = NamedEvent::open("once", false, &err);
  ASSERT_NE(setOnly, nullptr);
  EXPECT_FALSE(setOnly->wait(0, &err));
  EXPECT_EQ(err, 5);
  EXPECT_EQ(EventWait::start(*setOnly, [] {}, &err), nullptr);
}

TEST_F(TempEnvTest, LastHandleRemovesTheObjects) {
  int err = 0;
  auto ev = NamedEvent::create("tidy", false, false, &err);
  ASSERT_NE(ev, nullptr);
  const std::string ref = nr::platform::objectFilePath("evt", "tidy", ".ref");
  const std::string sem = nr::platform::objectFilePath("evt", "tidy", ".sem");
  EXPECT_TRUE(std::filesystem::exists(ref));
  EXPECT_TRUE(std::filesystem::exists(sem));
  ev.reset();
  EXPECT_FALSE(std::filesystem::exists(ref));
  EXPECT_FALSE(std::filesystem::exists(sem));
}

// The wait runs its callback for every signal, on its own thread, and its
// end waits for a callback that is running.
TEST_F(TempEnvTest, WaitEndsOnlyAfterARunningCallback) {
  int err = 0;
  auto ev = NamedEvent::create("busy", false, false, &err);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> entered{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> onOtherThread{false};
  const auto main = std::this_thread::get_id();
  auto wait = EventWait::start(
      *ev,
      [&] {
        onOtherThread = std::this_thread::get_id() != main;
        // The first call returns at once and shows that the wait goes on to a second signal; only
        // the second call is slow enough to be caught running.
        if (++entered == 2) {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          finished = true;
        }
      },
      &err);
  ASSERT_NE(wait, nullptr);
  ev->set(&err);
  // The event does not count, so the second set must wait until the first signal was taken, or
  // both would merge into one call.
  ASSERT_TRUE(nr::test::waitUntil([&] { return entered == 1; }, 20000));
  ev->set(&err);
  ASSERT_TRUE(nr::test::waitUntil([&] { return entered == 2; }, 20000));
  // Called while the second callback sleeps; finished can be true on the next line only if the
  // reset waited for it.
  wait.reset();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(onOtherThread);
}

TEST_F(TempEnvTest, CallbackMayEndItsOwnWait) {
  int err = 0;
  auto ev = NamedEvent::create("self", false, false, &err);
  ASSERT_NE(ev, nullptr);
  std::unique_ptr<EventWait> wait;
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  wait = EventWait::start(
      *ev,
      [&] {
        ++calls;
        // This runs on the wait's own thread, so ending the wait here must not wait for the
        // running callback, or it would wait for itself forever.
        wait.reset();
        ended = true;
      },
      &err);
  ASSERT_NE(wait, nullptr);
  // Signalled only after start() returned and wait was assigned, so the callback finds the object
  // it is to reset.
  ev->set(&err);
  ASSERT_TRUE(nr::test::waitUntil([&] { return ended.load(); }, 20000));
  // The wait is gone by now, so this signal must not raise the count above 1.
  ev->set(&err);
  ev.reset();
  EXPECT_EQ(calls, 1);
}

}  // namespace
