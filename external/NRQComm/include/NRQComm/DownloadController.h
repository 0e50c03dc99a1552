#pragma once
#include "NRQComm/DownloadTaskModel.h"
#include "NRQComm/NRQCommExport.h"
#include "NRQComm/TaskInfo.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <map>
#include <memory>

class CurlLoop;
class QThreadPool;
class QTimer;

enum DownloadPriority { DownloadPriorityLow = 0, DownloadPriorityNormal = 1, DownloadPriorityHigh = 2 };

// Downloads groups of files over HTTP(S), one file of a group after the
// other: each into "<file>_tmp", resumed with Range from a partial file,
// then every file of the group is checked against its MD5 and only then
// renamed to its name. The MD5 is taken as the bytes are written, so a file
// seen whole is checked at once; one resumed from an earlier run is read
// again. A file already whole under its name (an earlier run checked it)
// is read and, when its MD5 matches, kept without fetching a byte. Durable
// in bulk: each part file's write-back starts as it is written, one sync of
// each volume the group writes on goes before the first name, and one more
// after the last, before finish; a failed sync fails the group (8005). A file
// whose task gives no size is bounded in bytes and in time (below). Signals
// come on the controller's thread:
//   per file  taskStart, taskDownloadStart, downloadProgress..., taskDownloadStop
//   md5Started(group), per file taskMd5Start, checkProgress..., taskMd5Stop, taskFinish
//   finish(group)
// speed2 every second while a group runs; error(TaskInfo) ends a group.
class NRQCOMM_EXPORT DownloadController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxRetries = 3;  // further tries of a file after a network fault
  // The bounds of a file whose task gives no size (SetUnknownSizeLimits).
  static constexpr qint64 kUnknownSizeMaxBytes = qint64(4) << 30;  // 4 GiB
  static constexpr int kUnknownSizeMaxMs = 2 * 60 * 60 * 1000;     // two hours

  explicit DownloadController(QObject* parent = nullptr, const QString& name = QString());
  ~DownloadController() override;

  QString GetName() const { return name_; }

  // A new group of tasks; its id (from 1 on, never reused).
  virtual int SetTask(const QVector<DownloadTaskModel>& tasks, DownloadPriority priority);
  int SetTask(const QVector<DownloadTaskModel>& tasks, int priority) {
    return SetTask(tasks, static_cast<DownloadPriority>(priority));
  }
  // Starts or resumes a group; `folder` is the base of tasks with a relative
  // folder. False for an unknown group.
  virtual bool StartDownloadTask(int groupId, const QString& folder);
  // Stops a running group (partial files stay for a resume); cancelled(group)
  // follows, queued.
  virtual void StopDownloadTask(int groupId);
  // Stops a group without signals and forgets it.
  virtual void RemoveDownloadTask(int groupId);
  // True: a group started from now on discards partial files and never sends Range.
  void SetDisableResumeDownload(bool disable) { disableResume_ = disable; }

  // Tuning for tests and callers: wait before a retry (500 ms), and the
  // stall window (30000 ms): a transfer that brings fewer than 1 KiB within
  // one window counts as a network fault (0: no stall check).
  void SetRetryDelay(int ms) { retryDelayMs_ = ms; }
  void SetTransferTimeout(int ms) { transferTimeoutMs_ = ms; }
  // A file whose task gives no size may hold at most `maxBytes` (a partial
  // file of an earlier run counts), and its whole exchange, from its first
  // request to its last byte with every retry, may take at most `maxMs`.
  // Past either the group fails (8007 too large; 8003 with TimeoutError)
  // and the partial file is deleted. 0 lifts a bound. Groups started from
  // now on take the values.
  void SetUnknownSizeLimits(qint64 maxBytes, int maxMs) {
    unknownSizeMaxBytes_ = maxBytes;
    unknownSizeMaxMs_ = maxMs;
  }
  // Runs on the controller's thread each time a part file was opened for
  // writing, with its path and descriptor, before a byte is written to it (a
  // seam for tests and tools; empty by default). The descriptor stays the
  // controller's.
  void SetPartFileOpened(std::function<void(const QString& path, int fd)> fn) { partFileOpened_ = std::move(fn); }
  // Runs on the controller's thread before each sync of a volume the group
  // writes on, with a folder on it; a non-zero result (an errno value) is
  // taken as that sync's failure, as a disk's failed write-back would be (a
  // seam for tests; empty by default).
  void SetBeforeVolumeSync(std::function<int(const QString& folder)> fn) { beforeVolumeSync_ = std::move(fn); }

 signals:
  void taskStart(int groupId, TaskInfo info);
  void taskDownloadStart(int groupId, TaskInfo info);
  void downloadProgress(ProgressInfo info);
  void taskDownloadStop(int groupId, TaskInfo info);
  void md5Started(int groupId);
  void taskMd5Start(int groupId, TaskInfo info);
  void checkProgress(ProgressInfo info);
  void taskMd5Stop(int groupId, TaskInfo info);
  void taskFinish(int groupId, TaskInfo info);
  void finish(int groupId);
  void cancelled(int groupId);
  void error(TaskInfo info);
  void speed2(qint64 speed, qint64 rwSpeed, QString speedStr, QString timeStr, int groupId);
  void totalSize(QString url, qint64 size);

 private:
  struct Group;
  friend struct Group;

  void onSpeedTick();

  QString name_;
  CurlLoop* curl_ = nullptr;  // the transfers of all groups
  QThreadPool* pool_ = nullptr;
  QTimer* speedTimer_ = nullptr;
  std::map<int, std::unique_ptr<Group>> groups_;
  int nextGroupId_ = 1;
  bool disableResume_ = false;
  int retryDelayMs_ = 500;
  int transferTimeoutMs_ = 30000;
  qint64 unknownSizeMaxBytes_ = kUnknownSizeMaxBytes;
  int unknownSizeMaxMs_ = kUnknownSizeMaxMs;
  std::function<void(const QString& path, int fd)> partFileOpened_;
  std::function<int(const QString& folder)> beforeVolumeSync_;
};
