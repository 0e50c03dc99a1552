#pragma once
// One game's entry of the packages reply: the "main" and the "pre_download"
// version.
#include <QJsonObject>
#include <QList>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"
#include "Model/DownloadFileModel.h"
#include "Model/GameVersionModel.h"

class NR_LAUNCHER_EXPORT GameDataModel : public DataModel {
 public:
  GameDataModel();

  void InitDataByJson(const QByteArray& json) override;
  void InitDataByObject(const QJsonObject& object);
  // Everything but the game id back to its initial value.
  void Reset();

  // Always false: every newly parsed entry counts as a change.
  bool operator==(const GameDataModel&) const { return false; }

  QList<DownloadFileModel> GetPkgList() const { return pkgList; }
  // Translation of the language key for retcode (-205, -206, else unknown).
  QString GetErrorMessage() const;
  // False for the retcodes -205 and -206.
  bool IsResourceAvailable() const;
  // True when the entry names a main version with its "major" package set
  // and a version text: only such an entry may replace a stored one.
  bool HasUsableMain() const;

  bool valid;
  GameVersionModel main;
  GameVersionModel preDownload;
  QList<DownloadFileModel> pkgList;
  int retcode;
};
