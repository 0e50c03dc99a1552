#pragma once
// Client classes of the chunk download engine (external/lattix): the engine
// set-up, requests, tasks and their result records.
#include "NRQComm/NRQCommExport.h"

#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lattix::chunk {

enum LattixChunkActionType {
  ChunkActionNone = 0,
  ChunkActionFetchVersion = 1,
  ChunkActionFetchSize = 2,
  ChunkActionNormalDownload = 3,
  ChunkActionRepairDownload = 4,
  ChunkActionDeleteDatabase = 5,
};

// "fetch_version", "fetch_size", "download", "repair", "delete_database"; "" for others.
NRQCOMM_EXPORT QString ActionTypeToActionName(int action);
// The reverse; 0 for an unknown name.
NRQCOMM_EXPORT int ActionNameToActionType(const QString& name);

}  // namespace lattix::chunk

using LattixChunkActionType = lattix::chunk::LattixChunkActionType;

// Common part of every result (finished: status "Success", "Failed" or
// "Cancelled"; progress: "PreProcessing" or "Progressing").
struct NRQCOMM_EXPORT LattixChunkResp {
  std::string task_guid;
  std::string branch;
  std::string desc;
  int action = 0;
  std::string status;
  std::string build_id;
  int error_code = 0;
  std::string error_msg;
  std::string json;  // the engine's report as JSON text
  std::string manifest_sha256;  // of the manifest the task used ("" before it had one)
};

struct NRQCOMM_EXPORT LattixChunkVersionResp : LattixChunkResp {
  std::string local_version;
  std::string server_version;
  std::unordered_map<std::string, std::string> local_depot_versions;   // matching field -> version
  std::unordered_map<std::string, std::string> server_depot_versions;
};

struct NRQCOMM_EXPORT LattixChunkSizeResp : LattixChunkResp {
  qint64 compressed_size = 0;    // bytes still to download
  qint64 uncompressed_size = 0;  // bytes they take on disk
};

struct NRQCOMM_EXPORT LattixDepotItem {
  std::string depot_key;  // the depot's matching field
  std::string depot_guid;
  std::string status;
  std::string file_info;   // compact JSON {"total", "done"}
  std::string chunk_info;  // compact JSON {"total", "done"}
};

struct NRQCOMM_EXPORT LattixChunkNormalDownloadResp : LattixChunkVersionResp {
  std::vector<LattixDepotItem> depot_list;
};

struct NRQCOMM_EXPORT LattixChunkRepairDownloadResp : LattixChunkNormalDownloadResp {};

struct NRQCOMM_EXPORT LattixChunkDeleteDatabaseResp : LattixChunkResp {};

Q_DECLARE_METATYPE(LattixChunkVersionResp)
Q_DECLARE_METATYPE(LattixChunkSizeResp)
Q_DECLARE_METATYPE(LattixChunkNormalDownloadResp)
Q_DECLARE_METATYPE(LattixChunkRepairDownloadResp)
Q_DECLARE_METATYPE(LattixChunkDeleteDatabaseResp)

// One request, read from the JSON object the install managers build.
class NRQCOMM_EXPORT LattixChunkReq {
 public:
  // False (and the action 0) when the text is not an object or its "action"
  // names no action.
  bool FromJsonStr(const QString& text);

  int action = 0;
  QString package_id, branch, password, token;
  QString install_dir, staging_dir, chunk_dir;
  QString current_version;
  QString manifest_sha256;  // optional: the SHA-256 an authenticated reply gave for the manifest
  // Optional: the manifest_sha256 of an earlier result of the same job; the
  // engine then takes the manifest it kept of that task instead of asking
  // the server again, when it still holds it.
  QString kept_manifest_sha256;
  bool pre_download = false;
  QStringList matching_field_list;
  QString gameSlug;  // the caller's game, for logs
};

// The process-wide engine set-up.
class NRQCOMM_EXPORT LattixExporter {
 public:
  static LattixExporter* Instance();

  // configJson: {"server": base URL of the content server, "progress_interval_ms": 1000,
  // "parallel": 8, "retries": 3, "low_speed_time_s": 30, "download_bandwidth": 0,
  // "progress_callback_interval": 1000, "manifest_time_limit_ms": 120000}; every key optional.
  // The same keys are read first from "lattix.json" in moduleFolder, when
  // that file exists (the content server of an installation is set there).
  bool Init(const QString& moduleFolder, const QString& configJson, int env, int flag);
  // The same keys, also inside {"download_policy": {...}}. "download_bandwidth"
  // (bytes per second over all chunk downloads, 0 = unlimited) and the
  // progress interval ("progress_callback_interval", or "progress_interval_ms")
  // reach running tasks at once; the others apply to tasks started afterwards.
  bool SetConfig(const QString& configJson);

  struct Settings {
    std::string server;
    int progressIntervalMs = 1000;
    qint64 downloadBandwidth = 0;
    int parallel = 8;
    int retries = 3;
    int lowSpeedTimeS = 30;
    int manifestTimeLimitMs = 120000;
  };
  Settings GetSettings() const;

  // What the last Init was given, and how many Init calls there were.
  struct InitCall {
    QString moduleFolder;
    QString configJson;
    int env = -1;
    int flag = -1;
    int count = 0;
  };
  InitCall GetLastInit() const;

  // Registers the result types as meta-types; safe to call repeatedly.
  static void RegisterTypes();

 private:
  LattixExporter() = default;
  bool apply(const QString& json);
};

// Runs engine requests, one at a time, on the engine's threads; each result
// is emitted by this object (connect queued, as the managers do).
class NRQCOMM_EXPORT LattixChunkTask : public QObject {
  Q_OBJECT
 public:
  static QSharedPointer<LattixChunkTask> MakeChunkTask();
  ~LattixChunkTask() override;  // cancels a running request and waits for it

  // Takes ownership of the request and starts it; false (request destroyed)
  // when a request is still running or the action is unknown.
  bool Start(LattixChunkReq* request);
  // Asks the running request to end; its result follows with "Cancelled".
  void Cancel();
  // On the calling thread: completes or undoes the switch a kill cut off in
  // a game's folders (its install, staging and chunk folder), nothing more;
  // the engine's code (0: no switch is under way now) and its words.
  static int EndCutOffSwitch(const QString& installDir, const QString& stagingDir, const QString& chunkDir,
                             QString* words = nullptr);
  QString GetTaskGuid() const { return guid_; }
  bool IsRunning() const { return running_; }

 signals:
  void ChunkVersionTaskFinished(LattixChunkVersionResp resp);
  void ChunkSizeTaskFinished(LattixChunkSizeResp resp);
  void ChunkNormalDownloadTaskProgressChanged(LattixChunkNormalDownloadResp resp);
  void ChunkNormalDownloadTaskFinished(LattixChunkNormalDownloadResp resp);
  void ChunkRepairDownloadTaskProgressChanged(LattixChunkRepairDownloadResp resp);
  void ChunkRepairDownloadTaskFinished(LattixChunkRepairDownloadResp resp);
  void ChunkDeleteDatabaseTaskFinished(LattixChunkDeleteDatabaseResp resp);

 private:
  LattixChunkTask();
  struct Run;
  std::shared_ptr<Run> run_;
  QString guid_;
  bool running_ = false;
};
