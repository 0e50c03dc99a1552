#pragma once
// One package set of the packages reply: its version, the game package
// (segmented when the set lists several game packages), the voice packs by
// language and "res_list_url".
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"
#include "Model/DownloadFileModel.h"

// The voice-pack folder of each voice language ("en-us" -> "English-US",
// "ja-jp" -> "Japanese", "ko-kr" -> "Korean", "zh-cn" -> "Chinese"), which
// names a voice pack's list: "Audio_<folder>_pkg_manifest".
NR_LAUNCHER_EXPORT QMap<QString, QString> VoiceLangDirMap();

class NR_LAUNCHER_EXPORT GameAndVoiceModel : public DataModel {
 public:
  GameAndVoiceModel();

  void InitDataByJson(const QByteArray& json) override;
  // The same from an already parsed package set.
  void InitDataByObject(const QJsonObject& object);
  void Reset();

  // The game package for "game" (its type), else the voice pack of that
  // language, else a reset package.
  DownloadFileModel GetPkg(const QString& language) const;
  bool HasPkg(const QString& language) const;
  // The voice packs in language order, then the game package.
  QList<DownloadFileModel> GetAudioPkgList() const;

  QString version;
  DownloadFileModel gamePkg;
  QString resListUrl;
  QMap<QString, DownloadFileModel> audioPkgs;
};
