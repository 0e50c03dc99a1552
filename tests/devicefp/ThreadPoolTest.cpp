/*
 * Checks ThreadPool: commit queues a task and returns a future, workers run the queue, and
 * stopping drops what has not started. A Gate holds tasks in place, so that queue and worker count
 * can be examined at a known moment instead of after a sleep. Results, exceptions and dropped
 * tasks are all observed through the futures, a dropped one as a broken promise.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nrtest/Gate.h"
#include "ThreadPool.h"

using corvalo_sdk::ThreadPool;

namespace {

using nr::test::Gate;

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(FpThreadPool, SingleThreadRunsTasksInOrder) {
  ThreadPool pool(1, "fp-refresh");
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 100; ++i) {
    // The lambda changes order and threads without a lock, which holds only while a single worker
    // runs the tasks.
    futures.push_back(pool.commit(
        [&](int n) {
          order.push_back(n);
          threads.insert(std::this_thread::get_id());
          return n * 2;
        },
        i));
  }
  // Each get waits for its task, so both containers are complete before they are read below.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(futures[i].get(), i * 2);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.threadCount(), 1);
}

TEST(FpThreadPool, NeverMoreThanSixteenWorkers) {
  // Twenty are asked for, but the pool stops growing at sixteen.
  ThreadPool pool(20, "");
  Gate gate;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 16; ++i) {
    // Wait until each task runs, so every commit finds no idle worker.
    auto started = std::make_shared<std::promise<void>>();
    // The promise is shared with the task because the worker may still be inside set_value when
    // this iteration ends.
    std::future<void> running = started->get_future();
    futures.push_back(pool.commit([&gate, started] {
      started->set_value();
      gate.wait();
    }));
    running.wait();
  }
  EXPECT_EQ(pool.threadCount(), 16);
  std::atomic<int> extra{0};
  // All sixteen workers are blocked, so these tasks can only wait in the queue. The gate must open
  // before the futures are read, or get would wait forever.
  for (int i = 0; i < 4; ++i) futures.push_back(pool.commit([&extra] { ++extra; }));
  EXPECT_EQ(pool.threadCount(), 16);
  gate.release();
  for (auto& f : futures) f.get();
  EXPECT_EQ(extra.load(), 4);
}

TEST(FpThreadPool, WorkersCarryThePoolName) {
  ThreadPool unnamed(1, "");
  EXPECT_EQ(unnamed.commit(currentThreadName).get(), "NerithSDKThread");
  ThreadPool named(1, "fp-report");
  EXPECT_EQ(named.commit(currentThreadName).get(), "fp-report");
  // Cut to 15 bytes without splitting a character.
  ThreadPool wide(1, "abcdefghijklmn\xC3\xA9xyz");
  // The two-byte é would fill bytes 15 and 16, so it is dropped whole and 14 letters remain. The
  // description keeps the full text.
  EXPECT_EQ(wide.commit(currentThreadName).get(), "abcdefghijklmn");
  EXPECT_EQ(wide.description(), u"abcdefghijklmn\u00e9xyz");
}

TEST(FpThreadPool, ExceptionsReachTheFutureAndTheWorkerGoesOn) {
  ThreadPool pool(1, "");
  auto failing = pool.commit([]() -> int { throw std::logic_error("boom"); });
  auto fine = pool.commit([] { return 3; });
  EXPECT_THROW(failing.get(), std::logic_error);
  // The pool has one worker, so this result proves that the same thread survived the throw.
  EXPECT_EQ(fine.get(), 3);
}

TEST(FpThreadPool, SizeZeroAcceptsButNeverRuns) {
  std::future<void> future;
  bool ran = false;
  {
    ThreadPool pool(0, "");
    // Nothing can run the task; it sits in the queue until the pool is destroyed at the end of
    // this block, which breaks its promise.
    future = pool.commit([&ran] { ran = true; });
    EXPECT_EQ(pool.threadCount(), 0);
  }
  EXPECT_FALSE(ran);
  try {
    future.get();
    ADD_FAILURE() << "no broken promise";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(FpThreadPool, DestructionDropsQueuedTasksAndRefusesCommits) {
  ThreadPool* pool = new ThreadPool(1, "");
  Gate gate;
  std::promise<void> started;
  std::string refused;
  auto first = pool->commit([&] {
    started.set_value();
    gate.wait();
    try {
      // Runs on the worker while the pool is being destroyed, so the refusal is tested from inside
      // a task.
      pool->commit([] {});
    } catch (const std::runtime_error& e) {
      refused = e.what();
    }
    return 1;
  });
  started.get_future().wait();
  auto second = pool->commit([] { return 2; });
  auto third = pool->commit([] { return 3; });
  // Deleting happens on another thread so that this one stays free to open the gate for the
  // running task.
  std::thread destroyer([pool] { delete pool; });
  // The running task is released once the pool stops taking work.
  while (pool->running()) std::this_thread::yield();
  // Opening the gate any earlier could let the inner commit succeed and leave refused empty.
  gate.release();
  destroyer.join();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(refused, "commit on a stopped ThreadPool.");
  for (auto* f : {&second, &third}) {
    try {
      f->get();
      ADD_FAILURE() << "queued task ran";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
}

TEST(FpThreadPool, StopDropsTheQueueAndAWorkerMayCallIt) {
  // Kept to the end of the process: the worker that stops it ends by itself.
  static auto* const kept = new std::vector<ThreadPool*>();
  ThreadPool* const pool = kept->emplace_back(new ThreadPool(1, ""));
  Gate gate;
  auto first = pool->commit([&gate, pool] {
    gate.wait();
    pool->stop();  // what an exit from a host callback on the worker does
    return pool->running();
  });
  // Committed while the gate is closed, so it is certain to be in the queue when stop runs.
  auto queued = pool->commit([] { return 2; });
  gate.release();
  // The task that called stop still finishes and delivers its result; false is what running
  // reported right after the stop.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(pool->threadCount(), 0);
  EXPECT_THROW(pool->commit([] {}), std::runtime_error);
  try {
    queued.get();
    ADD_FAILURE() << "queued task ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}
