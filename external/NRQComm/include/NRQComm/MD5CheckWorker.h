#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QObject>
#include <QString>

// Computes file MD5s. GetMd5 runs synchronously on the calling thread and
// streams the file; an object serves one run at a time (make one per run
// when several threads hash at once).
class NRQCOMM_EXPORT MD5CheckWorker : public QObject {
  Q_OBJECT
 public:
  explicit MD5CheckWorker(QObject* parent = nullptr);

  // Lower-case hex MD5 of the file's bytes; "" when it cannot be read.
  QString GetMd5(const QString& path);
};
