#pragma once
#include "NRQComm/DownloadController.h"
#include "NRQComm/DownloadTaskModel.h"
#include "NRQComm/NRQCommExport.h"
#include "NRQComm/TaskInfo.h"

#include <QObject>
#include <QString>
#include <QVector>

// A named downloader for callers that follow one group by a few signals:
// progress, speed, finish and error, each carrying the group id. The work is
// done by a DownloadController owned by the manager.
class NRQCOMM_EXPORT DownloadManager : public QObject {
  Q_OBJECT
 public:
  explicit DownloadManager(QObject* parent = nullptr, const QString& id = QString());
  ~DownloadManager() override;

  QString GetId() const { return id_; }
  DownloadController* Controller() const { return controller_; }

  // A new group of the tasks; its id (>= 1). `reserved` is not used.
  int SetTask(const QVector<DownloadTaskModel>& tasks, int priority, int reserved = -1);
  // Starts or resumes a group; the extra tasks and the folder text are not
  // used. False for an unknown group.
  bool StartDownloadTask(int groupId, const QVector<DownloadTaskModel>& extra = {}, const QString& folder = QString());
  // Pauses a running group (its partial file stays for the next start).
  void StopDownloadTask(int groupId);

 signals:
  void progress(qint64 bytesDone, qint64 bytesTotal, int groupId);
  void speed(qint64 bytesPerSecond, QString speedText, QString timeText, int groupId);
  void finish(int groupId);
  void error(TaskInfo info);

 private:
  QString id_;
  DownloadController* controller_ = nullptr;
};
