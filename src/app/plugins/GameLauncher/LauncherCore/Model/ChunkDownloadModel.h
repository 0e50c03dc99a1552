/*
 * Adds chunk counters, byte counters and two depot lists to the common action result. Each parsed
 * result replaces the counters, while a list that arrives without entries keeps its earlier
 * depots.
 */
#pragma once
// Progress of a chunk download action.
#include "LauncherExport.h"
#include "Model/ChunkActionModel.h"

class NR_LAUNCHER_EXPORT ChunkDownloadModel : public ChunkActionModel {
 public:
  void InitDataByJson(const QByteArray& json) override;

  // Returns a copy, which the next parsed result does not change.
  ChunkDepotList GetDepotList() const { return depotList; }
  ChunkManifestList GetManifestList() const { return manifestList; }

  int current_successful_chunk_num = 0;
  int total_to_preprocess_chunk_num = 0;
  int total_to_process_chunk_num = 0;
  int total_chunk_num = 0;
  qint64 bandwidth_byte = 0;
  qint64 current_download_byte = 0;
  qint64 total_download_byte = 0;
  ChunkDepotList depotList;
  ChunkManifestList manifestList;
};
