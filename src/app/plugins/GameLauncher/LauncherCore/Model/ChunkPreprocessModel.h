/*
 * Adds file and chunk counters and both depot lists to the common action result, with the counters
 * replaced by each parsed result.
 */
#pragma once
// Progress of the chunk pre-processing action.
#include "LauncherExport.h"
#include "Model/ChunkActionModel.h"

class NR_LAUNCHER_EXPORT ChunkPreprocessModel : public ChunkActionModel {
 public:
  void InitDataByJson(const QByteArray& json) override;

  int current_successful_file_num = 0;
  int total_to_process_chunk_num = 0;
  int total_chunk_num = 0;
  ChunkDepotList depotList;
  ChunkManifestList manifestList;
};
