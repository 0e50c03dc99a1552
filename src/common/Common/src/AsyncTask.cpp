#include "Common/AsyncTask.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Nerith::Common::AsyncTask {
namespace {

// Owns one function run by the pool; the pool deletes it after run().
class TaskWrapper : public QRunnable {
 public:
  explicit TaskWrapper(std::function<void()> task) : m_task(std::move(task)) { setAutoDelete(true); }

  // Called once the object is fully built, before it is handed to the pool:
  // pairs with the load in run(), so that race detectors see the hand-over
  // (the pool's own locking is not instrumented).
  void publish() { m_published.store(true, std::memory_order_release); }

  void run() override {
    if (m_published.load(std::memory_order_acquire) && m_task) m_task();
  }

 private:
  std::function<void()> m_task;
  std::atomic<bool> m_published{false};
};

// A task whose starter waits for it and then deletes it.
class WaitableTaskWrapper : public TaskWrapper {
 public:
  explicit WaitableTaskWrapper(std::function<void()> task) : TaskWrapper(std::move(task)) { setAutoDelete(false); }

  void run() override {
    TaskWrapper::run();
    // Wake while holding the lock: once the waiter sees done it deletes this
    // object, so nothing of it may be touched after the unlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_cond.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_done; });
  }

 private:
  bool m_done = false;
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

// A task for the UI thread that another thread waits for.
struct WaitedMainTask {
  explicit WaitedMainTask(std::function<void()> f) : task(std::move(f)) {}

  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return finished; });
  }

  std::function<void()> task;
  std::mutex mutex;
  std::condition_variable cond;
  bool finished = false;
};

// The call posted for a WaitedMainTask. Its destruction on the UI thread,
// after it ran or when the event is discarded with the application object,
// releases the waiter.
class WaitedMainCall {
 public:
  explicit WaitedMainCall(std::shared_ptr<WaitedMainTask> job) : m_job(std::move(job)) {}
  WaitedMainCall(WaitedMainCall&& other) noexcept : m_job(std::move(other.m_job)) {}
  WaitedMainCall(const WaitedMainCall&) = delete;
  WaitedMainCall& operator=(const WaitedMainCall&) = delete;
  WaitedMainCall& operator=(WaitedMainCall&&) = delete;
  ~WaitedMainCall() {
    if (m_job) m_job->finish();
  }

  void operator()() const {
    if (m_job && m_job->task) m_job->task();
  }

 private:
  std::shared_ptr<WaitedMainTask> m_job;
};

}  // namespace

void PostBackgroundTask(std::function<void()> task) {
  auto* wrapper = new TaskWrapper(std::move(task));
  wrapper->publish();
  QThreadPool::globalInstance()->start(wrapper, 0);
}

void PostMainTask(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, [task = std::move(task)] {
    if (task) task();
  }, Qt::QueuedConnection);
}

void RunAndWaitBackgroundTask(std::function<void()> task) {
  auto* wrapper = new WaitableTaskWrapper(std::move(task));
  wrapper->publish();
  QThreadPool::globalInstance()->start(wrapper, 0);
  wrapper->wait();
  delete wrapper;
}

void RunAndWaitMainTask(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    if (task) task();
    return;
  }
  // Posted, then waited for on our own lock: the call is released when the UI
  // thread has run it or has discarded it unrun.
  auto job = std::make_shared<WaitedMainTask>(std::move(task));
  QMetaObject::invokeMethod(app, WaitedMainCall(job), Qt::QueuedConnection);
  job->wait();
}

}  // namespace Nerith::Common::AsyncTask
