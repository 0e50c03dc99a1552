#pragma once
// The values of the player's login rather than of one game: the beta login
// credential (cookie and account id), the cookie before it and the last
// token error. One process-wide object; as the report data provider
// "uploadContent" it adds {"userInfo":{"aid":…}} to every event record.
// The texts are written on the UI thread; the account id is also read by the
// report service on any thread, so it is kept under a lock.
#include <QMutex>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include "Base/DataUploadReport.h"
#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT GlobalDataCenter : public QObject, public Nerith::Base::DataUploadReport::DataProvider {
  Q_OBJECT
 public:
  // Created on first use (safe from any thread), never freed before exit.
  static GlobalDataCenter* instance();

  explicit GlobalDataCenter(QObject* parent = nullptr);
  ~GlobalDataCenter() override;

  nlohmann::json getProviderData() override;

  QString aid() const;
  void setAid(const QString& aid);

  QString cookie;
  QString previousCookie;
  QString tokenErrorCode;

 private:
  mutable QMutex m_aidMutex;
  QString m_aid;
};
