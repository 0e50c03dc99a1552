/*
 * Checks that a signal on a CondVar stays set until Reset, so waits begun before or after it both
 * return, and that WaitFor tells a signal (true) from time run out (false).
 */
#include "Common/CondVar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Nerith::Common::CondVar;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(CondVar, SignalIsKeptUntilReset) {
  CondVar cv;
  cv.Signal();
  cv.Wait();  // returns at once
  cv.Wait();  // waiting does not clear the signal
  EXPECT_TRUE(cv.WaitFor(10000));
  cv.Reset();
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(cv.WaitFor(50));
  // The cast in msSince cuts off the fraction, so a wait measured at 49.9 ms counts as 49 and
  // still passes.
  EXPECT_GE(msSince(start), 49);
}

TEST(CondVar, ZeroOrNegativeTimeOnlyReportsTheState) {
  CondVar cv;
  for (int ms : {0, -5}) {
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(cv.WaitFor(ms)) << ms;
    EXPECT_LT(msSince(start), 10000) << ms;  // no waiting: far less than this
  }
  cv.Signal();
  EXPECT_TRUE(cv.WaitFor(0));
  EXPECT_TRUE(cv.WaitFor(-5));
}

TEST(CondVar, OneSignalReleasesEveryWaiter) {
  CondVar cv;
  CondVar started;
  // Whichever thread counts itself third signals started. It may not have reached its wait on cv
  // yet, but it is released all the same, because the signal is kept.
  std::atomic<int> waiting{0};
  auto waiter = [&] {
    if (++waiting == 3) started.Signal();
    cv.Wait();
  };
  auto timed = [&] {
    if (++waiting == 3) started.Signal();
    return cv.WaitFor(60000);
  };
  std::future<void> a = std::async(std::launch::async, waiter);
  std::future<void> b = std::async(std::launch::async, waiter);
  std::future<bool> c = std::async(std::launch::async, timed);
  started.Wait();
  cv.Signal();
  EXPECT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(c.get());
}

}  // namespace
