#include "Common/CondVar.h"
#include "Common/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Nerith::Common::CondVar;
using Nerith::Common::Timer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A delay no stop a few statements later can miss, even on a busy machine.
constexpr uint64_t kFarAheadMs = 2000;

// Callbacks run one at a time in the order they fall due, so once a timer
// due later has fired, every earlier one has fired too, or never will.
void drainTimersDueWithin(uint64_t ms) {
  CondVar fired;
  Timer sentinel = Timer::delay(ms, [&] { fired.Signal(); });
  ASSERT_TRUE(fired.WaitFor(10000));
}

TEST(Timer, DelayZeroRunsOnceOnTheSharedTimerThread) {
  std::mutex m;
  std::vector<std::thread::id> threads;
  CondVar both;
  auto record = [&] {
    std::lock_guard<std::mutex> lock(m);
    threads.push_back(std::this_thread::get_id());
    if (threads.size() == 2) both.Signal();
  };
  Timer a = Timer::delay(0, record);
  Timer b = Timer::delay(5, record);
  ASSERT_TRUE(both.WaitFor(10000));
  drainTimersDueWithin(30);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(threads.size(), 2u);  // each fired exactly once
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(Timer, RepeatPeriodIsIntervalPlusRunTime) {
  std::mutex m;
  std::vector<Clock::time_point> starts;
  CondVar enough;
  Timer t = Timer::repeat(40, [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      starts.push_back(Clock::now());
      if (starts.size() == 4) enough.Signal();
    }
    std::this_thread::sleep_for(30ms);  // the callback's own running time
  });
  ASSERT_TRUE(enough.WaitFor(10000));
  t.Cancel();
  std::lock_guard<std::mutex> lock(m);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 69ms) << i;
}

TEST(Timer, HandleStates) {
  Timer empty;
  EXPECT_FALSE(empty.IsValid());
  empty.Cancel();  // nothing to do
  std::atomic<int> calls{0};
  Timer t = Timer::delay(kFarAheadMs, [&] { ++calls; });
  EXPECT_TRUE(t.IsValid());
  t.Cancel();
  EXPECT_TRUE(t.IsValid());
  t.Cancel();
  drainTimersDueWithin(kFarAheadMs + 50);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Timer, DroppingTheLastHandleBeforeItIsDueStopsIt) {
  std::atomic<int> calls{0};
  {
    Timer t = Timer::delay(kFarAheadMs, [&] { ++calls; });
    Timer copy = t;
  }
  Timer reassigned = Timer::delay(kFarAheadMs, [&] { ++calls; });
  reassigned = Timer();
  drainTimersDueWithin(kFarAheadMs + 50);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Timer, ACopyKeepsARepeatingTimerAlive) {
  std::atomic<int> calls{0};
  CondVar firedTwice;
  auto first = std::make_unique<Timer>(Timer::repeat(5, [&] {
    if (++calls == 2) firedTwice.Signal();
  }));
  Timer copy = *first;
  first.reset();
  ASSERT_TRUE(firedTwice.WaitFor(10000));
  copy = Timer();
  int after = calls.load();
  drainTimersDueWithin(40);
  EXPECT_EQ(calls.load(), after);
}

// Cancel and the last release, from another thread, wait for a running
// callback: an owner may free what the callback uses right after.
TEST(Timer, StoppingWaitsForARunningCallback) {
  for (bool byCancel : {true, false}) {
    CondVar inside;
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    auto t = std::make_unique<Timer>(Timer::repeat(1, [&] {
      ++calls;
      inside.Signal();
      std::this_thread::sleep_for(100ms);
      finished = true;
    }));
    inside.Wait();
    if (byCancel) t->Cancel();
    else t.reset();
    EXPECT_TRUE(finished.load()) << byCancel;
    // A repeating timer stopped during its callback never re-arms.
    drainTimersDueWithin(20);
    EXPECT_EQ(calls.load(), 1) << byCancel;
  }
}

TEST(Timer, CallbackMayStopItsOwnTimer) {
  // Cancel from inside the callback, and the last handle dropped there.
  std::atomic<int> cancelCalls{0};
  std::atomic<int> dropCalls{0};
  Timer cancelled;
  auto holder = std::make_shared<Timer>();
  std::mutex m;
  {
    std::lock_guard<std::mutex> lock(m);
    cancelled = Timer::repeat(1, [&] {
      std::lock_guard<std::mutex> l(m);
      ++cancelCalls;
      cancelled.Cancel();
    });
    *holder = Timer::repeat(1, [&, holder] {
      std::lock_guard<std::mutex> l(m);
      ++dropCalls;
      *holder = Timer();
    });
  }
  drainTimersDueWithin(50);
  EXPECT_EQ(cancelCalls.load(), 1);
  EXPECT_EQ(dropCalls.load(), 1);
}

TEST(Timer, ManyThreadsMakeCopyAndDropTimers) {
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        Timer t = Timer::delay(j % 3, [&] { ++calls; });
        Timer copy = t;
        if (j % 2) copy.Cancel();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  drainTimersDueWithin(10);
  EXPECT_LE(calls.load(), 800);
}

}  // namespace
