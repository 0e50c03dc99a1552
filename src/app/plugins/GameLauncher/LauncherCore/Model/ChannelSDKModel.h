#pragma once
// The channel SDK package of a game.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"
#include "Model/DownloadFileModel.h"

class NR_LAUNCHER_EXPORT ChannelSDKModel : public DataModel {
 public:
  // "path" of "channel_sdk_pkg" wins over its "url"; text that is not JSON
  // changes nothing; a file name that is not a plain name leaves it invalid.
  void InitDataByJson(const QByteArray& json) override;

  // The package record (kind 3, type "sdk").
  DownloadFileModel ToDownloadFileModel() const;

  // Always false: every record counts as a change.
  bool operator==(const ChannelSDKModel&) const { return false; }

  QString version;
  QString pkgManifestFileName;
  QString md5;
  QString url;
  qint64 decompressedSize = 0;
  qint64 size = 0;
  bool valid = false;
  QString fileName;
  int kind = 3;
  QString type = QStringLiteral("sdk");
};
