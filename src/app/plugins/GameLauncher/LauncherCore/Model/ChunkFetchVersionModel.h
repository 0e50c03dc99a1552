#pragma once
// Answer of the chunk version check; its versions are always taken from the
// text (a missing one empties the field).
#include "LauncherExport.h"
#include "Model/ChunkActionModel.h"

class NR_LAUNCHER_EXPORT ChunkFetchVersionModel : public ChunkActionModel {
 public:
  void InitDataByJson(const QByteArray& json) override;

  bool pre_download = false;
};
