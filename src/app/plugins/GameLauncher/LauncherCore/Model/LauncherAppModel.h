#pragma once
// Whether a launcher update exists and which package it is. A parse does
// not reset the model: a reply that offers no update changes nothing.
#include <QMap>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT LauncherAppModel : public DataModel {
 public:
  // Reads "data" only when "has_update" is "true" (boolean or text) and the
  // reply is not an error (retcode 0 or absent).
  void InitDataByJson(const QByteArray& json) override;

  const QMap<QString, QString>& GetUserDefined() const { return user_defined; }

  // Always false: every update counts as a change.
  bool operator==(const LauncherAppModel&) const { return false; }

  bool has_update = false;
  int update_type = 1;
  QString package_name;
  QString package_version;
  QString package_url;
  // Lower case.
  QString package_md5;
  qint64 package_size = 0;
  QMap<QString, QString> user_defined;
};
