#pragma once
// The queue behind the UI-thread tasks of AsyncTask. Tasks wait in a queue
// under our own lock and one queued slot call per task runs the oldest on
// the thread of the application object, so the hand-over between threads is
// ordinary locking (and race detectors see it).
#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace Nerith::Common::AsyncTask::detail {

// Lets the thread that posted a task wait until it has run or was dropped.
class TaskDone {
 public:
  void finish();
  void wait();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_finished = false;
};

class MainTaskQueue : public QObject {
  Q_OBJECT

 public:
  explicit MainTaskQueue(QObject* parent);
  ~MainTaskQueue() override;

  // Makes the queue for the application object being built (on its thread).
  static void createForApplication();

  enum class Posted { Queued, Dropped, OnAppThread };
  // Queues `task` (moved from) for the application object's thread; `done`
  // (when given) is finished after it ran or when it is dropped with the
  // application object. Dropped without an application object. With
  // `notOnAppThread`, a call on that thread itself queues nothing and
  // answers OnAppThread, leaving `task` to the caller.
  static Posted post(std::function<void()>& task, std::shared_ptr<TaskDone> done, bool notOnAppThread);

 private slots:
  void runNext();
  // Drops the queued tasks when an application object that is not the
  // queue's parent goes away.
  void discardAll();
};

}  // namespace Nerith::Common::AsyncTask::detail
