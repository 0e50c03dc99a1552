#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QObject>

class QNetworkAccessManager;

// Owns the network access that every BaseHttpApi bound to it sends through,
// so one cookie jar, proxy or cache set on it governs all of them. Lives on
// one thread; the request objects bound to it must live there too.
class NRQCOMM_EXPORT HttpNetworkManager : public QObject {
  Q_OBJECT
 public:
  explicit HttpNetworkManager(QObject* parent = nullptr);
  ~HttpNetworkManager() override;

  QNetworkAccessManager* GetAccessManager() const;

 private:
  QNetworkAccessManager* access_;
};
