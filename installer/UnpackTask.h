#pragma once
// The unpack job of an installation on a pool thread: 7-Zip, copied into a
// temporary folder, unpacks the payload archive straight out of the
// installer's own file (the archive is cut out beside it only where 7-Zip
// cannot find it in place) into a staging folder of the job's own in the
// installation's own folder; what it wrote is switched into place through
// the rooted layer, never through a link.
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

// What the installer puts beside the payload's files, into the same switch:
// launcher.exe out of the version folder, and the record of installed files
// (uninstall.list: the payload's entries, launcher.exe, config.ini, the
// record itself, what the version's programs write beside them, `listed`,
// and what a record there lists already).
struct SetupFiles {
  QString version;  // the version folder; "" puts none of these files
  QStringList listed;
};

// What the window and its unpack job share: the request to stop, the end
// of the job, the files it puts beside the payload, and whether the run's
// files went into place.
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

  // Set before the job runs.
  void SetSetupFiles(const SetupFiles& files);
  SetupFiles Files() const;
  // The run's switch is done: the installation is the new one, whole.
  void MarkPlaced();
  bool Placed() const;

 private:
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_done = false;
  bool m_placed = false;
  SetupFiles m_files;
};

class UnpackJob {
 public:
  static constexpr qint64 kBlockSize = 4 * 1024 * 1024;

  // Points of the job a hook may hold it at: 7-Zip runs; 7-Zip has ended,
  // nothing is in place yet; a staged file is about to be moved into place
  // (once a file).
  enum class Stage { Unpacking, Unpacked, Moving };
  // The prefix of the job's staging folder in the installation's own folder
  // (SetupFolder.h).
  static constexpr const char* kStagingPrefix = "unpack";
  // Called on the pool thread at each stage (tests pin a moment with it).
  static std::function<void(Stage, UnpackControl&)> hook;

  // Runs on the pool thread. `window` gets the progress values (5, 15, then
  // 20…100), and every failure as its unzipError(code, text), queued; the
  // window waits for the job's end before it goes. With `control` the job
  // stops at its request and puts its setup files beside the payload.
  //
  // The job holds the installation's own folder alone, settles what a cut
  // left there first, has 7-Zip unpack into a staging folder of its own
  // there and puts what it wrote, with the setup files, into place in one
  // switch (SetupFolder::Hold::switchIn): the installation that was there
  // stays whole until the new one is whole and on disk.
  static void Run(const QString& installFolder, qint64 archiveOffset, qint64 archiveSize, QPointer<MainWindow> window,
                  const QString& executablePath, std::shared_ptr<UnpackControl> control = nullptr);

  // Puts the setup files into the staging folder beside the payload's
  // `entries`; why not, "" when they are there.
  static QString StageSetupFiles(nr::platform::StagingFolder& staging, const nr::platform::RootedFolder& install,
                                 const SetupFiles& files, const QStringList& entries);
  // Writes the record of installed files of a run that unpacked `entries`
  // into `into`, starting from the one in `install`; why not, "" when it is
  // written.
  static QString WriteInstallList(nr::platform::RootedFolder& into, const nr::platform::RootedFolder& install,
                                  const SetupFiles& files, const QStringList& entries);

  // Why the `size` bytes at `offset` of `file` cannot be the archive (it
  // cannot be read, the range does not lie in it); "" when they can.
  static QString CheckRange(const QString& file, qint64 offset, qint64 size);

  // Copies `size` bytes from `offset` of `from` into `to` (in the kernel
  // where it can, else in blocks); a text saying what failed, "" when all
  // went well. A raised `stop` ends it.
  static QString CopyRange(const QString& from, qint64 offset, qint64 size, const QString& to,
                           const std::atomic<bool>* stop = nullptr);
};
