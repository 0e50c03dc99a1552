// The chunk engine's result models.
#include <QHash>
#include <QJsonArray>

#include "JsonReader.h"
#include "Model/ChunkActionModel.h"
#include "Model/ChunkDownloadModel.h"
#include "Model/ChunkFetchSizeModel.h"
#include "Model/ChunkFetchVersionModel.h"
#include "Model/ChunkPreprocessModel.h"

int ChunkStatusFromText(const QString& word) {
  // Built on the first call and shared by later ones. An empty word is not in the table and so
  // gives ChunkUnknown (-1), not ChunkPending (0).
  static const QHash<QString, int> table{
      {QStringLiteral("Pending"), ChunkPending},       {QStringLiteral("Start"), ChunkStart},
      {QStringLiteral("Prepared"), ChunkPrepared},     {QStringLiteral("PreProcessing"), ChunkPreProcessing},
      {QStringLiteral("Progressing"), ChunkProgressing}, {QStringLiteral("Cancelling"), ChunkCancelling},
      {QStringLiteral("Cancelled"), ChunkCancelled},   {QStringLiteral("Success"), ChunkSuccess},
      {QStringLiteral("Failed"), ChunkFailed},         {QStringLiteral("Duplicated"), ChunkDuplicated}};
  return table.value(word, ChunkUnknown);
}

// Defined out of line, so the virtual destructor has its one definition here rather than in each
// file that includes the header.
ChunkDepot::~ChunkDepot() = default;

namespace {

// Without withInfo, file_info and chunk_info stay empty; the manifest list is read that way.
ChunkDepot ReadDepot(const QJsonObject& e, bool withInfo) {
  ChunkDepot depot;
  if (withInfo) {
    // The nested objects are kept as compact JSON text; their content is not looked at here.
    depot.file_info = QString::fromUtf8(ModelJson::Compact(ModelJson::Object(e, QStringLiteral("file_info"))));
    depot.chunk_info = QString::fromUtf8(ModelJson::Compact(ModelJson::Object(e, QStringLiteral("chunk_info"))));
  }
  depot.depot_guid = ModelJson::Text(e, QStringLiteral("depot_guid"));
  depot.status = ModelJson::Text(e, QStringLiteral("status"));
  // Holds the engine's own code; GetErrorCode adds the offset when asked, so 12 stored here is
  // reported as 9012 and 0 stays 0.
  depot.error_code = ModelJson::JsonInt(e, QStringLiteral("error_code"));
  return depot;
}

// An empty, missing or non-array list keeps what the model held.
void ReadDepots(const QJsonObject& o, const QString& key, bool withInfo, QList<ChunkDepot>& depots) {
  const QJsonArray list = ModelJson::Array(o, key);
  if (list.isEmpty()) return;
  // Cleared only once there are new entries, so a list is replaced as a whole and depots of two
  // results never mix.
  depots.clear();
  // An element that is not an object is read as an empty one and still adds a depot, so the list
  // is as long as the array.
  for (const QJsonValue& element : list) depots.append(ReadDepot(element.toObject(), withInfo));
}

}  // namespace

void ChunkDepotList::InitDataByJson(const QByteArray& json) {
  if (const auto o = ModelJson::Parse(json)) InitDataByObject(*o);
}

// Takes an object already parsed, so a model that owns both lists parses its text once and hands
// the same object to each.
void ChunkDepotList::InitDataByObject(const QJsonObject& o) {
  ReadDepots(o, QStringLiteral("depot_list"), true, depots);
}

void ChunkManifestList::InitDataByJson(const QByteArray& json) {
  if (const auto o = ModelJson::Parse(json)) InitDataByObject(*o);
}

void ChunkManifestList::InitDataByObject(const QJsonObject& o) {
  ReadDepots(o, QStringLiteral("depot_manifest_list"), false, depots);
}

void ChunkActionModel::InitDataByJson(const QByteArray& json) {
  if (const auto o = ModelJson::Parse(json)) ReadCommon(*o);
}

// Shared by the action models, which call it before reading their own keys. Apart from the two
// versions, each field is overwritten even when its key is missing, so no status or error of an
// earlier result lives on.
void ChunkActionModel::ReadCommon(const QJsonObject& o) {
  completed = ModelJson::Bool(o, QStringLiteral("completed"));
  action = ModelJson::Text(o, QStringLiteral("action"));
  status = ModelJson::Text(o, QStringLiteral("status"));
  error_code = ModelJson::Int(o, QStringLiteral("error_code"));
  error_msg = ModelJson::Text(o, QStringLiteral("error_msg"));
  build_id = ModelJson::Text(o, QStringLiteral("build_id"));
  const QString local = ModelJson::Text(o, QStringLiteral("local_version"));
  // A result without the version does not erase it: with "1.0" held and no local_version in the
  // text, "1.0" stays.
  if (!local.isEmpty()) local_version = local;
  const QString server = ModelJson::Text(o, QStringLiteral("server_version"));
  if (!server.isEmpty()) server_version = server;
}

void ChunkDownloadModel::InitDataByJson(const QByteArray& json) {
  const auto o = ModelJson::Parse(json);
  // Returns before the first write, so a text that does not parse leaves the whole earlier
  // progress in place instead of a half-updated one.
  if (!o) return;
  ReadCommon(*o);
  current_successful_chunk_num = ModelJson::Int(*o, QStringLiteral("current_successful_chunk_num"));
  total_to_preprocess_chunk_num = ModelJson::Int(*o, QStringLiteral("total_to_preprocess_chunk_num"));
  total_to_process_chunk_num = ModelJson::Int(*o, QStringLiteral("total_to_process_chunk_num"));
  total_chunk_num = ModelJson::Int(*o, QStringLiteral("total_chunk_num"));
  bandwidth_byte = ModelJson::Int64(*o, QStringLiteral("bandwidth_byte"));
  current_download_byte = ModelJson::Int64(*o, QStringLiteral("current_download_byte"));
  total_download_byte = ModelJson::Int64(*o, QStringLiteral("total_download_byte"));
  // The lists follow their own rule: a progress result without depots updates the counters above
  // but keeps the depots already known.
  depotList.InitDataByObject(*o);
  manifestList.InitDataByObject(*o);
}

void ChunkPreprocessModel::InitDataByJson(const QByteArray& json) {
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  ReadCommon(*o);
  current_successful_file_num = ModelJson::Int(*o, QStringLiteral("current_successful_file_num"));
  total_to_process_chunk_num = ModelJson::Int(*o, QStringLiteral("total_to_process_chunk_num"));
  total_chunk_num = ModelJson::Int(*o, QStringLiteral("total_chunk_num"));
  depotList.InitDataByObject(*o);
  manifestList.InitDataByObject(*o);
}

void ChunkFetchVersionModel::InitDataByJson(const QByteArray& json) {
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  ReadCommon(*o);
  pre_download = ModelJson::Bool(*o, QStringLiteral("pre_download"));
  // Assigned again without the empty check, because ReadCommon alone would keep the version of an
  // earlier reply.
  local_version = ModelJson::Text(*o, QStringLiteral("local_version"));
  server_version = ModelJson::Text(*o, QStringLiteral("server_version"));
}

void ChunkFetchSizeModel::InitDataByJson(const QByteArray& json) {
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  ReadCommon(*o);
  // Unsigned here, while ChunkDownloadModel holds its total_download_byte as signed qint64;
  // comparing the two mixes signedness unless one is converted.
  total_download_byte = ModelJson::UInt64(*o, QStringLiteral("total_download_byte"));
  total_uncompressed_byte = ModelJson::UInt64(*o, QStringLiteral("total_uncompressed_byte"));
}
