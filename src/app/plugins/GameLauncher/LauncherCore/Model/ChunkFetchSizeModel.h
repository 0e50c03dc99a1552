#pragma once
// Answer of the chunk size query.
#include "LauncherExport.h"
#include "Model/ChunkActionModel.h"

class NR_LAUNCHER_EXPORT ChunkFetchSizeModel : public ChunkActionModel {
 public:
  void InitDataByJson(const QByteArray& json) override;

  quint64 total_download_byte = 0;
  quint64 total_uncompressed_byte = 0;
};
