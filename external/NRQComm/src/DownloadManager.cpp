/*
 * Passes download requests to a DownloadController created as a Qt child, which is destroyed with
 * this object, and re-emits its signals.
 */
#include "NRQComm/DownloadManager.h"

DownloadManager::DownloadManager(QObject* parent, const QString& id)
    : QObject(parent), id_(id), controller_(new DownloadController(this, id)) {
  connect(controller_, &DownloadController::downloadProgress, this,
          [this](ProgressInfo info) { emit progress(info.GetDoneSize(), info.GetTotalSize(), info.GetGroupId()); });
  // The second qint64 of speed2 is dropped here, so listeners receive four values.
  connect(controller_, &DownloadController::speed2, this,
          [this](qint64 bytes, qint64, QString text, QString time, int group) { emit speed(bytes, text, time, group); });
  connect(controller_, &DownloadController::finish, this, &DownloadManager::finish);
  connect(controller_, &DownloadController::error, this, &DownloadManager::error);
}

DownloadManager::~DownloadManager() = default;

int DownloadManager::SetTask(const QVector<DownloadTaskModel>& tasks, int priority, int) {
  return controller_->SetTask(tasks, priority);
}

// Only the group id is forwarded; the task list is ignored, so tasks reach the controller solely
// through SetTask.
bool DownloadManager::StartDownloadTask(int groupId, const QVector<DownloadTaskModel>&, const QString&) {
  return controller_->StartDownloadTask(groupId, QString());
}

void DownloadManager::StopDownloadTask(int groupId) { controller_->StopDownloadTask(groupId); }
