/*
 * Checks on which thread, and when, tasks given to AsyncTask run. The test bodies are on the UI
 * thread themselves, so a task queued for that thread runs only while the body pumps events
 * through waitUntil. A worker that waits for such a task must therefore be joined after the
 * pumping. Dropped main tasks need a process with no application object, so that test starts a
 * helper program.
 */
#include "Common/AsyncTask.h"
#include "Common/CondVar.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace AsyncTask = Nerith::Common::AsyncTask;
using Nerith::Common::CondVar;

QThread* uiThread() { return QCoreApplication::instance()->thread(); }

TEST(AsyncTask, RunAndWaitMainTaskOnTheUiThreadRunsInline) {
  bool ran = false;
  AsyncTask::RunAndWaitMainTask([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(AsyncTask, RunAndWaitMainTaskFromAWorkerReturnsAfterTheUiThreadRanIt) {
  QThread* ranOn = nullptr;
  int value = 0;
  bool sawValue = false;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    AsyncTask::RunAndWaitMainTask([&] {
      ranOn = QThread::currentThread();
      value = 42;
    });
    sawValue = value == 42;
    done = true;
  });
  // The worker is blocked until this thread's loop runs its task; joining it first would leave the
  // two threads waiting for each other.
  ASSERT_TRUE(nr::test::waitUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ranOn, uiThread());
  EXPECT_TRUE(sawValue);
}

TEST(AsyncTask, PostMainTaskRunsOnlyAfterControlReturnsToTheLoopInPostingOrder) {
  std::vector<int> order;
  // i is captured by value, since the loop has ended by the time the tasks run. The vector needs
  // no lock, as tasks and checks share the UI thread.
  for (int i = 0; i < 3; ++i) AsyncTask::PostMainTask([&order, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(nr::test::waitUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncTask, PostMainTaskFromAWorkerRunsOnTheUiThread) {
  std::atomic<QThread*> ranOn{nullptr};
  // This worker can be joined before pumping, as posting does not wait. The inner lambda refers to
  // ranOn in the test's frame, so it stays valid after the worker has ended.
  std::thread worker([&] { AsyncTask::PostMainTask([&] { ranOn = QThread::currentThread(); }); });
  worker.join();
  ASSERT_TRUE(nr::test::waitUntil([&] { return ranOn.load() != nullptr; }));
  EXPECT_EQ(ranOn.load(), uiThread());
}

TEST(AsyncTask, BackgroundTasksRunOnTheGlobalPool) {
  CondVar ran;
  std::atomic<QThread*> ranOn{nullptr};
  AsyncTask::PostBackgroundTask([&] {
    ranOn = QThread::currentThread();
    ran.Signal();
  });
  ASSERT_TRUE(ran.WaitFor(30000));
  EXPECT_NE(ranOn.load(), uiThread());
  // A pool thread is not one we started: it is a QThread of the pool.
  EXPECT_NE(ranOn.load(), nullptr);
}

TEST(AsyncTask, RunAndWaitBackgroundTaskNeverMissesAQuickTask) {
  // Tasks that finish before the caller waits must neither hang it nor
  // leave their wrapper in use after it is freed.
  int sum = 0;
  // sum can be a plain int: each call returns only after its task has run, so no two increments
  // overlap.
  for (int i = 0; i < 2000; ++i) AsyncTask::RunAndWaitBackgroundTask([&sum] { ++sum; });
  EXPECT_EQ(sum, 2000);
  QThread* ranOn = nullptr;
  AsyncTask::RunAndWaitBackgroundTask([&] { ranOn = QThread::currentThread(); });
  EXPECT_NE(ranOn, uiThread());
}

TEST(AsyncTask, EmptyFunctionsAreAccepted) {
  AsyncTask::PostBackgroundTask({});
  AsyncTask::PostMainTask({});
  AsyncTask::RunAndWaitBackgroundTask({});
  AsyncTask::RunAndWaitMainTask({});
  std::thread worker([] { AsyncTask::RunAndWaitMainTask({}); });
  std::atomic<bool> joined{false};
  // Joining on a second thread keeps this one free to pump events, should the worker's empty call
  // need the UI loop.
  std::thread joiner([&] {
    worker.join();
    joined = true;
  });
  EXPECT_TRUE(nr::test::waitUntil([&] { return joined.load(); }));
  joiner.join();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
}

TEST(AsyncTask, WithoutAnApplicationMainTasksAreDropped) {
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/common_tasks_noapp_helper"), QStringList());
  ASSERT_TRUE(helper.waitForFinished(60000));
  EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  EXPECT_EQ(helper.readAllStandardOutput().toStdString(), "dropped\n");
}

}  // namespace
