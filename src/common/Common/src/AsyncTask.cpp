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
// The atomic flag hands the function over to the pool thread in a way that
// race detectors see (the pool's own locking is not instrumented).
class TaskWrapper : public QRunnable {
 public:
  explicit TaskWrapper(std::function<void()> task) : m_task(std::move(task)) {
    setAutoDelete(true);
    m_published.store(true, std::memory_order_release);
  }

  void run() override {
    if (m_published.load(std::memory_order_acquire) && m_task) m_task();
  }

 protected:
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

// A main-thread task and whether it has run, shared by poster and runner.
struct MainTask {
  explicit MainTask(std::function<void()> f) : task(std::move(f)) { published.store(true, std::memory_order_release); }
  void run() {
    if (published.load(std::memory_order_acquire) && task) task();
    done.store(true, std::memory_order_release);
  }
  std::function<void()> task;
  std::atomic<bool> published{false};
  std::atomic<bool> done{false};
};

}  // namespace

void PostBackgroundTask(std::function<void()> task) {
  QThreadPool::globalInstance()->start(new TaskWrapper(std::move(task)), 0);
}

void PostMainTask(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  auto job = std::make_shared<MainTask>(std::move(task));
  QMetaObject::invokeMethod(app, [job] { job->run(); }, Qt::QueuedConnection);
}

void RunAndWaitBackgroundTask(std::function<void()> task) {
  auto* wrapper = new WaitableTaskWrapper(std::move(task));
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
  auto job = std::make_shared<MainTask>(std::move(task));
  QMetaObject::invokeMethod(app, [job] { job->run(); }, Qt::BlockingQueuedConnection);
  // Pairs with the store after the task ran (or never ran: the event was
  // discarded with the application object).
  job->done.load(std::memory_order_acquire);
}

}  // namespace Nerith::Common::AsyncTask
