// Named events and mutexes between processes, and COM initialisation.
#include "Common/WinUtils.h"
#include "HelperProcess.h"
#include "LogCapture.h"
#include "nrplatform/ComApartment.h"
#include "nrplatform/NamedEvent.h"
#include "nrplatform/Paths.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <type_traits>

namespace {

using Nerith::Common::WinUtils::COMGuard;
using Nerith::Common::WinUtils::WinEvent;
using Nerith::Common::WinUtils::WinMutex;
using Nerith::Common::WinUtils::WinMutexGuard;
using nr::test::TempEnvTest;

// Checks the named event and mutex wrappers and the COM guard against a second process, other
// threads and the text they log. Tests that need a rival process start the helper with a mode and
// a base name, wait for its printed line when it must already hold the object, and end the hold by
// closing its stdin or killing it. Where the reason for a failure matters, it is read from a
// captured log once the objects are destroyed, so that lines from their destructors are included.
// The assertions here keep both handle types from being copied.
static_assert(!std::is_copy_constructible_v<WinEvent> && !std::is_copy_assignable_v<WinEvent>);
static_assert(!std::is_copy_constructible_v<WinMutex> && !std::is_copy_assignable_v<WinMutex>);
static_assert(std::is_nothrow_move_constructible_v<WinEvent> && std::is_nothrow_move_assignable_v<WinMutex>);

// Reaches the platform event through the wrapper's void* conversion to get a wait with a timeout;
// 0 only polls. The result is dereferenced, so the event must hold a handle, not be moved from or
// unopened.
bool waitOn(WinEvent& ev, unsigned ms) {
  return static_cast<nr::platform::NamedEvent*>(static_cast<void*>(ev))->wait(ms, nullptr);
}

TEST_F(TempEnvTest, EventNamedAfterItsBaseIsSetByAnotherProcess) {
  WinEvent ev;
  ASSERT_TRUE(ev.create("A", false, false));
  WinMutex mtx;
  ASSERT_TRUE(mtx.create("A"));
  const std::string run = nr::platform::runtimeDir();
  // Event and mutex can share the base "A" because each file name has its own prefix and suffix.
  EXPECT_TRUE(std::filesystem::exists(run + "/evt.A-evt.ref"));
  EXPECT_TRUE(std::filesystem::exists(run + "/mtx.A-mtx.lock"));

  EXPECT_FALSE(waitOn(ev, 0));
  kobj::HelperProcess setter({"set-event", "A"});
  EXPECT_EQ(setter.finish(), 0);
  EXPECT_TRUE(waitOn(ev, 20000));
  EXPECT_FALSE(waitOn(ev, 0));  // auto-reset

  // The move leaves the source null, and set followed by reset must leave no signal for the
  // zero-length wait to take.
  WinEvent moved(std::move(ev));
  EXPECT_EQ(static_cast<void*>(ev), nullptr);
  EXPECT_TRUE(moved.set());
  EXPECT_TRUE(moved.reset());
  EXPECT_FALSE(waitOn(moved, 0));
}

TEST_F(TempEnvTest, MissingOrEmptyEventFailsWithItsReason) {
  kobj::LogCapture log(env.path("logs"));
  {
    WinEvent ev;
    EXPECT_FALSE(ev.open("never"));
    EXPECT_FALSE(ev.set());
    EXPECT_FALSE(ev.reset());
  }  // destroyed without a handle
  const std::string text = log.text();
  EXPECT_NE(text.find("[error]:(WinUtils.cpp"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinEvent::open]Failed to open event:2\r\n"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinEvent::set]Invalid event handle"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinEvent::reset]Invalid event handle"), std::string::npos);
  EXPECT_NE(text.find("[warning]:(WinUtils.cpp"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinEvent::close]Invalid event handle"), std::string::npos);
}

TEST_F(TempEnvTest, MutexHeldByAnotherProcessRefusesTryAndMakesWaitersWait) {
  kobj::HelperProcess holder({"hold-mutex", "M"});
  // Without this wait the try below could run before the helper has the mutex, and succeed.
  ASSERT_TRUE(holder.waitFor("held"));
  WinMutex mtx;
  ASSERT_TRUE(mtx.create("M"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(mtx.acquire(true));
  EXPECT_FALSE(mtx.acquire(std::chrono::milliseconds(50)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // neither waits for the holder
  EXPECT_FALSE(mtx.owned());

  std::atomic<bool> got{false};
  // The thread makes its own WinMutex from the same base, so it waits on the named object and not
  // on the state of mtx.
  std::thread waiter([&] {
    WinMutex other;
    other.create("M");
    got = other.acquire(false);
    other.release();
  });
  nr::test::spinFor(100);
  EXPECT_FALSE(got);
  // Must come before the join: the helper releases only at end of input, and the waiter returns
  // only after that.
  holder.closeStdin();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(holder.finish(), 0);
  {
    // The waiter released its hold before the join ended, so the guard finds the mutex free;
    // leaving the block gives it up again.
    WinMutexGuard guard(mtx, true);
    EXPECT_TRUE(mtx.owned());
  }
  EXPECT_FALSE(mtx.owned());
}

TEST_F(TempEnvTest, MutexOfAKilledHolderIsFree) {
  kobj::HelperProcess holder({"hold-mutex", "K"});
  ASSERT_TRUE(holder.waitFor("held"));
  WinMutex mtx;
  ASSERT_TRUE(mtx.create("K"));
  EXPECT_FALSE(mtx.acquire(true));
  // The helper gets no chance to call release, so the next try succeeds only if the end of the
  // process frees the mutex.
  holder.kill9();
  EXPECT_TRUE(mtx.acquire(true));
}

TEST_F(TempEnvTest, ReleaseOfAMutexNotHeldOnlyLogs) {
  kobj::LogCapture log(env.path("logs"));
  {
    WinMutex mtx;
    ASSERT_TRUE(mtx.create("R"));
    mtx.release();
    EXPECT_FALSE(mtx.owned());
    EXPECT_TRUE(mtx.acquire(true));  // the failed release changed nothing
  }
  { WinMutex never; }
  const std::string text = log.text();
  EXPECT_NE(text.find("[info]:(WinUtils.cpp"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinMutex::release]Mutex was not acquired\r\n"), std::string::npos);
  // These two lines come from the mutex that was never created, as it is destroyed; mtx had a
  // valid handle.
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinMutex::release]Invalid mutex handle"), std::string::npos);
  EXPECT_NE(text.find("[Nerith::Common::WinUtils::WinMutex::close]Invalid mutex handle"), std::string::npos);
}

TEST_F(TempEnvTest, COMGuardCountsItsThreadsApartment) {
  kobj::LogCapture log(env.path("logs"));
  {
    COMGuard outer;
    COMGuard inner;  // already initialised in the same model: S_FALSE
    EXPECT_TRUE(outer.isInitialized());
    EXPECT_TRUE(inner.isInitialized());
    EXPECT_EQ(nr::platform::comInitCount(), 2);
  }
  EXPECT_EQ(nr::platform::comInitCount(), 0);

  // A fresh thread has no apartment yet. It first enters the model that clashes with the guard's,
  // so the guard's own attempt fails with the code checked at the end.
  std::thread mta([] {
    ASSERT_EQ(nr::platform::comInitialize(true), nr::platform::kS_OK);
    {
      COMGuard guard;
      EXPECT_FALSE(guard.isInitialized());
    }
    EXPECT_EQ(nr::platform::comInitCount(), 1);  // the failed guard undid nothing
    nr::platform::comUninitialize();
  });
  mta.join();
  EXPECT_TRUE(log.has("[Nerith::Common::WinUtils::COMGuard::COMGuard]Failed to initialize COM. Err code = 0x80010106"));
}

}  // namespace
