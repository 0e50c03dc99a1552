/*
 * Runs a game's pre-download as a single chunk job and keeps its outcome apart from the installed
 * version, in the data center's pre-download record. A version request fills that record first,
 * the job reports progress while it runs, and NormalDownloadFinished updates the record and tags
 * before announcing success. Stopping and deleting are asynchronous: a running job is only asked
 * to cancel, and a wanted deletion waits in deleteWhenEnded until a final status arrives with the
 * job no longer running.
 */
#include "Manager/PredownloadChunkInstallPkgManager.h"

#include <algorithm>
#include <cstdint>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Files/GameConfigIni.h"
#include "Model/ChunkDownloadModel.h"
#include "NRQComm/StringOperator.h"

using Nerith::Launcher::DownloadStatus;

PredownloadChunkInstallPkgManager::PredownloadChunkInstallPkgManager(QObject* parent, const QString& gameSlug)
    : ChunkInstallPkgManager(parent, gameSlug) {
  // The final status goes out once the job's task has ended.
  connect(this, &BaseInstallPkgManager::updateDownloadStatus, this, [this](const DownloadStatus& status) {
    // Every status passes through here, so progress updates and a final status sent while the job
    // still counts as running must leave the pending deletion alone.
    if (!deleteWhenEnded || running || !status.IsFinal()) return;
    // Cleared before deleting, so a later final status does not delete a second time.
    deleteWhenEnded = false;
    ChunkInstallPkgManager::DeleteChunkDatabase();
  });
}

void PredownloadChunkInstallPkgManager::DeleteChunkDatabase() {
  if (running) {
    NR_LOG_INFO << logPrefix << " the pre-download's data goes once it has stopped";
    // Set before the stop, so the wish is already recorded if the final status arrives while the
    // cancel is being carried out.
    deleteWhenEnded = true;
    StopPreDownload();
    return;
  }
  ChunkInstallPkgManager::DeleteChunkDatabase();
}

bool PredownloadChunkInstallPkgManager::StopPreDownload() {
  if (!running) return true;
  NR_LOG_INFO << logPrefix << " stop pre download";
  StopNoramlDownload();
  return false;
}

void PredownloadChunkInstallPkgManager::StartNormalDownload() { ChunkInstallPkgManager::StartNormalDownload(); }

void PredownloadChunkInstallPkgManager::StopNoramlDownload() {
  NR_LOG_INFO << logPrefix << " stop pre download with version: " << Nerith::Common::Log::Outside(params.preDownloadVersion.toStdString());
  // The paused version is recorded before the cancel, so it is in place for whatever reacts to the
  // job's end.
  dataCenter->SetPausedPreDownloadVersion(params.preDownloadVersion);
  if (normalDownloadTask) normalDownloadTask->Cancel();
}

void PredownloadChunkInstallPkgManager::OnChunkVersionTaskFinished(LattixChunkVersionResp result) {
  KeepManifestOf(result);
  auto& record = dataCenter->GetPreDownloadChunkGameVersion();
  // A failed request changes only the error code: versions and validity from an earlier successful
  // answer stay in the record. The signal below goes out in both cases.
  record.errorCode = result.error_code;
  if (result.error_code == 0) {
    record.isValid = true;
    record.localVersion = result.local_version;
    record.latestVersion = result.server_version;
    record.depot_version_list = result.local_depot_versions;
    record.depot_server_version_list = result.server_depot_versions;
  }
  emit versionFinished(gameSlug, result.error_code, QString::fromStdString(FormatChunkErrorCode(result)),
                       QString::fromStdString(result.local_version), QString::fromStdString(result.server_version));
}

void PredownloadChunkInstallPkgManager::SetChunkInstallStatus(int) {}

QString PredownloadChunkInstallPkgManager::StartChunkTask(int action) {
  return SubmitChunkRequest(BuildChunkRequest(action),
                            dataCenter->GetGameInfo().preDownloadChunkPassword);
}

QString PredownloadChunkInstallPkgManager::RequestCurrentVersion() {
  DataCenter* dc = dataCenter;
  const QString installed = dc->GetConfigIni()->GetGameVersion();
  const auto& rec = dc->GetPreDownloadChunkGameVersion();
  // Nothing has been pre-downloaded yet, so the installed version is the starting point.
  if (rec.localVersion.empty()) return installed;
  // A voice pack the pre-download branch serves, whose pre-downloaded data is
  // missing or not newer than the installed game, starts from the installed
  // version.
  for (const QString& mark : dc->GetVoiceLangMark()) {
    const std::string key = mark.toStdString();
    // A voice pack the branch does not serve has no say in the starting version.
    if (rec.depot_server_version_list.find(key) == rec.depot_server_version_list.end()) continue;
    const auto it = rec.depot_version_list.find(key);
    const QString local = it == rec.depot_version_list.end() ? QString() : QString::fromStdString(it->second);
    // One such pack is enough to make the whole request start from the installed version, since
    // the request carries a single current version for the game and its packs.
    if (local.isEmpty() || StringOperator::VersionCompare(local, installed) >= 0) return installed;
  }
  return QString::fromStdString(rec.localVersion);
}

void PredownloadChunkInstallPkgManager::NormalDownloadFinished(LattixChunkNormalDownloadResp result) {
  DataCenter* dc = dataCenter;
  // Both repair flags are settled before the result is looked at, so they change after a failed
  // download too.
  dc->SetNeedRepairV2Chunk(false);
  dc->SetV2RepairChunkFinished(true);
  NR_LOG_INFO << logPrefix
              << " chunk v2_continue not needed, cache v2RepairChunkFinished to true, cache needRepairV2Chunk to false";
  // The job has to end before a final status is emitted, because the handler connected in the
  // constructor ignores final statuses while running is set.
  EndJob();
  DownloadStatus status = MakeDownloadStatus();
  if (result.status != "Success") {
    status.status = "failed";
    status.errorCode = FormatChunkErrorCode(result);
    EndStopTiming(false);
    emit updateDownloadStatus(status);
    return;
  }
  // The record and the tags are in place before "success" goes out.
  auto& record = dc->GetPreDownloadChunkGameVersion();
  record.localVersion = result.local_version;
  record.latestVersion = result.server_version;
  record.depot_version_list = result.local_depot_versions;
  record.depot_server_version_list = result.server_depot_versions;
  dc->SetPredownloadTag("regular");
  dc->SetPredownloadTagVersion(record.latestVersion);
  status.status = "success";
  emit updateDownloadStatus(status);
  emit chunkFinished(gameSlug, QStringLiteral("0-0-0"));
}

void PredownloadChunkInstallPkgManager::DownloadProgressChanged(int action, QString json,
                                                                LattixChunkNormalDownloadResp result) {
  DownloadStatus status = MakeDownloadStatus();
  status.type = "pre_download";
  ChunkDownloadModel model;
  model.InitDataByJson(json.toUtf8());
  const int state = model.GetStatus();
  if (state != ChunkPreProcessing && state != ChunkProgressing) return;
  ReportDepotProgress(action, result);

  const qint64 preprocess = model.total_to_preprocess_chunk_num;
  // Preprocessed chunks are taken out of both counts, so the percentage covers the download alone.
  // With 1000 chunks in total, 200 to preprocess and 600 successful, done is 400, total is 800 and
  // the percentage is 50. While preprocessing is still under way done can be negative, and then
  // lastPercent keeps its value.
  const qint64 done = model.current_successful_chunk_num - preprocess;
  const qint64 total = model.total_chunk_num - preprocess;
  // Keeps the low 32 bits and reads them as a signed number, so 0xffffffff becomes -1.
  const qint64 bandwidth = static_cast<int32_t>(static_cast<uint32_t>(model.bandwidth_byte & 0xffffffff));
  if (done >= 0 && total > 0) {
    status.percent = std::min(static_cast<double>(done) * 100.0 / static_cast<double>(total), 100.0);
    lastPercent = status.percent;
  }
  qint64 writeSpeed = 0;
  qint64 downloadSpeed = bandwidth;
  // Outside the actual download there is no write speed to compute, so 0 is sent along with the
  // engine's raw bandwidth instead of the average.
  if (action == lattix::chunk::ChunkActionNormalDownload && state == ChunkProgressing) {
    writeSpeed = CalcChunkSpeed(done);
    downloadSpeed = CalcAverageBandwidth(bandwidth);
    if (!GetSpeedMonitorTimer()->isActive()) GetSpeedMonitorTimer()->start();
    UpdateSpeed(done);
  }
  status.status = "progressing";
  SendProgress(status, done, total, downloadSpeed, writeSpeed, model.error_code);
}

QString PredownloadChunkInstallPkgManager::GetBranch() {
  return dataCenter->GetGameInfo().preDownloadChunkBranch;
}
