#include "Common/AsyncTask.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include "MainTaskQueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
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

// One UI-thread task; finishing it (after it ran, or when it is dropped)
// releases a waiting poster.
struct MainJob {
  std::function<void()> task;
  std::shared_ptr<detail::TaskDone> done;
  ~MainJob() {
    if (done) done->finish();
  }
};

std::mutex g_mainMutex;
std::deque<std::unique_ptr<MainJob>> g_mainJobs;
// Lives on the application's thread for the rest of the process.
detail::MainTaskQueue* g_mainQueue = nullptr;
QCoreApplication* g_mainApp = nullptr;

}  // namespace

namespace detail {

void TaskDone::finish() {
  // Under the lock: the waiter may free this object as soon as it sees it.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_finished = true;
  m_cond.notify_all();
}

void TaskDone::wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cond.wait(lock, [this] { return m_finished; });
}

MainTaskQueue::MainTaskQueue(QObject* parent) : QObject(parent) {}

MainTaskQueue::~MainTaskQueue() {
  std::deque<std::unique_ptr<MainJob>> dropped;
  std::lock_guard<std::mutex> lock(g_mainMutex);
  if (g_mainQueue != this) return;
  g_mainQueue = nullptr;
  g_mainApp = nullptr;
  dropped.swap(g_mainJobs);
}

void MainTaskQueue::createForApplication() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return;
  std::lock_guard<std::mutex> lock(g_mainMutex);
  if (g_mainQueue) return;
  // A child of the application object: queued tasks go with it.
  g_mainQueue = new MainTaskQueue(app);
  g_mainApp = app;
}

MainTaskQueue::Posted MainTaskQueue::post(std::function<void()>& task, std::shared_ptr<TaskDone> done,
                                          bool notOnAppThread) {
  std::lock_guard<std::mutex> lock(g_mainMutex);
  // Asked under the lock: an application object that is going away clears
  // the instance before its queue, a child that takes this lock in its
  // destructor, goes. So the object is alive while the lock is held, and a
  // task is either queued in time to be dropped with it, or dropped here.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return Posted::Dropped;
  if (notOnAppThread && QThread::currentThread() == app->thread()) return Posted::OnAppThread;
  auto job = std::make_unique<MainJob>();
  job->task = std::move(task);
  job->done = std::move(done);
  if (!g_mainQueue) {
    // Normally made on the UI thread while the application object is built;
    // this covers a library loaded after that.
    if (QThread::currentThread() == app->thread()) {
      g_mainQueue = new MainTaskQueue(app);
    } else {
      g_mainQueue = new MainTaskQueue(nullptr);
      g_mainQueue->moveToThread(app->thread());
    }
  }
  if (g_mainApp != app) {
    g_mainApp = app;
    if (g_mainQueue->parent() != app) {
      QObject::connect(app, SIGNAL(destroyed()), g_mainQueue, SLOT(discardAll()), Qt::DirectConnection);
    }
  }
  g_mainJobs.push_back(std::move(job));
  QMetaObject::invokeMethod(g_mainQueue, "runNext", Qt::QueuedConnection);
  return Posted::Queued;
}

void MainTaskQueue::runNext() {
  std::unique_ptr<MainJob> job;
  {
    std::lock_guard<std::mutex> lock(g_mainMutex);
    if (g_mainJobs.empty()) return;
    job = std::move(g_mainJobs.front());
    g_mainJobs.pop_front();
  }
  if (job->task) job->task();
}

void MainTaskQueue::discardAll() {
  std::deque<std::unique_ptr<MainJob>> dropped;
  std::lock_guard<std::mutex> lock(g_mainMutex);
  dropped.swap(g_mainJobs);
  g_mainApp = nullptr;
}

}  // namespace detail

void PostBackgroundTask(std::function<void()> task) {
  auto* wrapper = new TaskWrapper(std::move(task));
  wrapper->publish();
  QThreadPool::globalInstance()->start(wrapper, 0);
}

void PostMainTask(std::function<void()> task) {
  detail::MainTaskQueue::post(task, nullptr, false);
}

void RunAndWaitBackgroundTask(std::function<void()> task) {
  auto* wrapper = new WaitableTaskWrapper(std::move(task));
  wrapper->publish();
  QThreadPool::globalInstance()->start(wrapper, 0);
  wrapper->wait();
  delete wrapper;
}

void RunAndWaitMainTask(std::function<void()> task) {
  using Posted = detail::MainTaskQueue::Posted;
  auto done = std::make_shared<detail::TaskDone>();
  switch (detail::MainTaskQueue::post(task, done, true)) {
    case Posted::OnAppThread:
      if (task) task();
      break;
    case Posted::Queued:
      done->wait();
      break;
    case Posted::Dropped:
      break;
  }
}

}  // namespace Nerith::Common::AsyncTask

// Builds the queue on the UI thread whenever an application object is made.
static void nrCreateMainTaskQueue() { Nerith::Common::AsyncTask::detail::MainTaskQueue::createForApplication(); }
Q_COREAPP_STARTUP_FUNCTION(nrCreateMainTaskQueue)
