#pragma once
// Results of the chunk-download engine: the common part of every action
// result, the per-depot lists and the status words.
#include <QJsonObject>
#include <QList>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

// The engine's status words as numbers; any other word is -1.
enum ChunkTaskStatus {
  ChunkUnknown = -1,
  ChunkPending = 0,
  ChunkStart = 1,
  ChunkPrepared = 2,
  ChunkPreProcessing = 3,
  ChunkProgressing = 4,
  ChunkCancelling = 5,
  ChunkCancelled = 6,
  ChunkSuccess = 7,
  ChunkFailed = 8,
  ChunkDuplicated = 9,
};

// Exact, case-sensitive match of a status word.
NR_LAUNCHER_EXPORT int ChunkStatusFromText(const QString& word);

class NR_LAUNCHER_EXPORT ChunkDepot {
 public:
  ChunkDepot() = default;
  ChunkDepot(const ChunkDepot&) = default;
  ChunkDepot& operator=(const ChunkDepot&) = default;
  virtual ~ChunkDepot();

  int GetStatus() const { return ChunkStatusFromText(status); }
  // error_code + 9000, or 0 for none.
  int GetErrorCode() const { return error_code != 0 ? error_code + 9000 : 0; }

  QString chunk_info;
  QString file_info;
  QString depot_guid;
  QString status;
  int error_code = 0;
};

// The depots of "depot_list"; an empty or missing array keeps the list.
class NR_LAUNCHER_EXPORT ChunkDepotList : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void InitDataByObject(const QJsonObject& object);

  QList<ChunkDepot> depots;
};

// The depots of "depot_manifest_list" (ids, status and error only).
class NR_LAUNCHER_EXPORT ChunkManifestList : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;
  void InitDataByObject(const QJsonObject& object);

  QList<ChunkDepot> depots;
};

class NR_LAUNCHER_EXPORT ChunkActionModel : public DataModel {
 public:
  // Reads the common fields; an empty or missing version keeps the value
  // held. Text that is not JSON changes nothing.
  void InitDataByJson(const QByteArray& json) override;

  int GetStatus() const { return ChunkStatusFromText(status); }
  QString GetBuildId() const { return build_id; }

  // Always false: every result counts as a change.
  bool operator==(const ChunkActionModel&) const { return false; }

  bool completed = false;
  QString action;
  QString status;
  QString error_msg;
  int error_code = 0;
  QString build_id;
  QString local_version;
  QString server_version;

 protected:
  void ReadCommon(const QJsonObject& object);
};
