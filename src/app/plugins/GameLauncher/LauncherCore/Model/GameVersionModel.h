#pragma once
// One version of a game's packages: the full set ("major") and the patch
// sets, each stored under the installed version it updates from.
#include <QJsonObject>
#include <QMap>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"
#include "Model/GameAndVoiceModel.h"

class NR_LAUNCHER_EXPORT GameVersionModel : public DataModel {
 public:
  GameVersionModel();

  void InitDataByJson(const QByteArray& json) override;
  void InitDataByObject(const QJsonObject& object);
  void Reset();

  QString GetVersion() const { return major.version; }
  // The version entry as it was read (compact JSON), "" until read.
  QString GetRawText() const;
  // The patch set for that installed version, or the full set.
  GameAndVoiceModel GetPatch(const QString& installedVersion) const;
  bool HasPatch(const QString& installedVersion) const;
  // File name (or partial file name) of the game package of GetPatch(version).
  QString GetGamePkgFileName(const QString& installedVersion, bool partial) const;

  GameAndVoiceModel major;
  bool valid;
  QMap<QString, GameAndVoiceModel> patches;
  // The entry object it was read from (shared, not copied).
  QJsonObject raw;
  bool rawRead = false;
};
