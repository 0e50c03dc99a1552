#pragma once
// The unpack job of an installation on a pool thread: 7-Zip, copied into a
// temporary folder, unpacks the payload archive straight out of the
// installer's own file (the archive is cut out beside it only where 7-Zip
// cannot find it in place) into a staging folder of the job's own in the
// install folder; what it wrote is moved into place through the rooted
// layer, never through a link.
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class MainWindow;

namespace nr::platform {
class RootedFolder;
class StagingFolder;
}  // namespace nr::platform

// Hands tasks to Qt's global thread pool, limited to 5 threads. A task's
// run() first takes the hand-off (nr::platform::handOffAcquire on its
// QRunnable) that StartTask marks.
class QThreadPoolManager : public QObject {
  Q_OBJECT

 public:
  static QThreadPoolManager* Instance();
  ~QThreadPoolManager() override;
  void StartTask(QRunnable* task);

 private:
  QThreadPoolManager();
};

// A pool task that runs one function and then emits finsihed with its id.
class ThradFunctionTask : public QObject, public QRunnable {
  Q_OBJECT

 public:
  ThradFunctionTask();
  void SetFunction(std::function<void()> function) { m_function = std::move(function); }
  QString Id() const { return m_id; }
  void run() override;

 signals:
  void finsihed(QString id);

 private:
  std::function<void()> m_function;
  QString m_id;
};

// What the window and its unpack job share: the request to stop, the end
// of the job, and the archive's entries the job found (all of them, and
// those that did not exist in the install folder before the run).
class UnpackControl {
 public:
  // The window asks the job to stop: 7-Zip is ended, nothing more is done.
  void RequestStop();
  bool StopRequested() const { return m_stop.load(); }
  const std::atomic<bool>* StopFlag() const { return &m_stop; }
  // Blocks until a stop is requested (test hooks).
  void WaitForStop() const;
  // The job's last act, after its temporary folder is gone.
  void MarkDone();
  bool Done() const;
  void WaitDone() const;

  void SetEntries(const QStringList& all, const QStringList& created);
  QStringList Entries() const;
  QStringList CreatedEntries() const;

  // Files of the install folder that an archive entry would replace are
  // moved below `keptFolder` first (made when needed), except the entries
  // in `ours`: what this attempt wrote itself. Set before the job runs.
  void SetKeep(const QString& keptFolder, const QStringList& ours);
  // Keeps aside every existing file of `entries` in the install folder that
  // is not ours, through the layer (a link on the way is refused, never
  // followed); "" when all went well, else why (the rest is not touched).
  QString KeepAside(nr::platform::RootedFolder& install, const QStringList& entries);
  // The folder the kept files are in ("" while none was needed), and the
  // entries the job moved there.
  QString KeptFolder() const;
  QStringList KeptEntries() const;

 private:
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_done = false;
  QStringList m_entries, m_created;
  QString m_keptFolder;
  QStringList m_ours, m_kept;
};

class UnpackJob {
 public:
  static constexpr qint64 kBlockSize = 4 * 1024 * 1024;

  // Points of the job a hook may hold it at: 7-Zip runs; a staged file is
  // about to be moved into place (once a file).
  enum class Stage { Unpacking, Moving };
  // The prefix of the job's staging folder in the install folder.
  static constexpr const char* kStagingPrefix = ".setup-unpack";
  // Called on the pool thread at each stage (tests pin a moment with it).
  static std::function<void(Stage, UnpackControl&)> hook;

  // Runs on the pool thread. `window` gets the progress values (5, 15, then
  // 20…100), and every failure as its unzipError(code, text), queued; the
  // window waits for the job's end before it goes. With `control` the job
  // stops at its request and records the archive's entries there.
  static void Run(const QString& installFolder, qint64 archiveOffset, qint64 archiveSize, QPointer<MainWindow> window,
                  const QString& executablePath, std::shared_ptr<UnpackControl> control = nullptr);

  // Moves what the staging folder holds into the install folder through the
  // layer (folders made, files replaced; what they replace kept aside
  // through `control`); why not, "" when all is in place.
  static QString PutInPlace(nr::platform::StagingFolder& staging, nr::platform::RootedFolder& install,
                            const std::shared_ptr<UnpackControl>& control);

  // Why the `size` bytes at `offset` of `file` cannot be the archive (it
  // cannot be read, the range does not lie in it); "" when they can.
  static QString CheckRange(const QString& file, qint64 offset, qint64 size);

  // Copies `size` bytes from `offset` of `from` into `to` (in the kernel
  // where it can, else in blocks); a text saying what failed, "" when all
  // went well. A raised `stop` ends it.
  static QString CopyRange(const QString& from, qint64 offset, qint64 size, const QString& to,
                           const std::atomic<bool>* stop = nullptr);
};
