#pragma once
// The resources of the login variant: for each file MD5, the download
// location of each file name.
#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT LoginGameDataModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void Reset() {
    raw.clear();
    resources.clear();
  }

  // The location stored for that name under that MD5, or "".
  QString GetValue(const QString& md5, const QString& name) const;

  // Equal when the raw reply texts are byte for byte equal.
  bool operator==(const LoginGameDataModel& o) const { return raw == o.raw; }

  QByteArray raw;
  QMap<QString, QMap<QString, QString>> resources;

 private:
  void ReadGame(const QJsonObject& game);
  void ReadFileSet(const QJsonObject& set);
  void ReadFile(const QJsonObject& file);
};
