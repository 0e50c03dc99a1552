#pragma once
// Measures the bytes of the files below a folder on a worker-pool thread and
// reports the sum with one signal. The object lives on the main thread, so
// the signal arrives there queued.
#include <QObject>
#include <QString>


#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT DirInfoWorker : public QObject {
  Q_OBJECT
 public:
  explicit DirInfoWorker(QObject* parent = nullptr);

  void SetDir(const QString& dir);
  // Emits dirSize with the size of the folder (0 for an empty folder text).
  void run();
  // Sum of the sizes of the regular files below the folder, hidden ones
  // included. Links are neither followed nor counted; a folder that is
  // missing or cannot be listed counts 0.
  static qint64 GetDirSize(const QString& dir);

 signals:
  void dirSize(qlonglong size);

 private:
  QString m_dir;
};
