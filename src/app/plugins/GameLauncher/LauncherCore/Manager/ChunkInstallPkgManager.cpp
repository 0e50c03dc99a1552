/*
 * Runs a game's chunk job as a download pass followed by a repair pass; success is announced only
 * after the repair pass. Start chooses the first pass, a JSON request goes to a reusable engine
 * task, and queued signals bring progress and results back to this object. A timer restarted by
 * each change of the chunk count cancels a stalled pass, and the finish handler then reports a
 * failure. The flags running, stopRequested and timeoutTriggered decide how a finish is read, and
 * currentAction where a resume begins. Version, size and delete requests use tasks of their own.
 */
#include "Manager/ChunkInstallPkgManager.h"

#include "JobCodes.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>

#include "Base/AppConfigManager.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GlobalDataCenter.h"
#include "Files/GameConfigIni.h"
#include "Files/GameFolders.h"
#include "Files/GameNames.h"
#include "Files/OwnFolderSweep.h"
#include "Model/ChunkDownloadModel.h"
#include "Report/GameTelemetry.h"

using Nerith::Common::Log::Outside;

namespace GameFolders = Nerith::Launcher::GameFolders;

using Nerith::Base::AppConfigManager;
using Nerith::Launcher::DownloadStatus;

namespace {

constexpr int kInstallStatusSize = 13;
constexpr int kInstallStatusDownload = 15;
constexpr int kInstallStatusRepair = 18;
const std::string kStallCode = JobCode::Text(JobCode::kChunkStalled);
// The engine's write error (a full disk), as a finished task reports it.
constexpr int kEngineWriteError = 7;
const std::string kWriteFailedCode = JobCode::Text(JobCode::kNoRoom);
// The engine's refusal of a manifest that is not authenticated.
constexpr int kEngineNotAuthentic = 9;
// The engine's refusal of a build that would take a file of the user's.
constexpr int kEngineUserFileInTheWay = JobCode::kChunkUserFile - JobCode::kChunkBase;

// A download pass that failed for one of these reasons ends the job: a
// repair pass would meet the same refusal, or fetch onto the same full disk.
bool EndsWithoutRepair(const LattixChunkNormalDownloadResp& result) {
  // The status is tested along with the code, so a cancelled pass never counts as a refusal
  // whatever code it carries. Failures with other codes are left to the repair pass.
  const int code = result.error_code;
  return result.status == "Failed" &&
         (code == 1 || code == 3 || code == 48 || code == kEngineWriteError || code == kEngineNotAuthentic ||
          code == kEngineUserFileInTheWay);
}

// Fills the report's result and fail code from a finished task's status.
void SetFinishResult(ChunkAppProcessReport& r, const std::string& status, bool timeout, const std::string& code) {
  // Success is the default, so a status other than "Cancelled" or "Failed" is reported as success.
  // A cancel caused by the stall timer becomes "fail" with the stall code, while a cancel the host
  // asked for stays "cancel" without a code.
  r.result = "success";
  if (status == "Cancelled") {
    r.result = "cancel";
    if (timeout) {
      r.fail_code = kStallCode;
      r.result = "fail";
    }
  } else if (status == "Failed") {
    r.fail_code = code;
    r.result = "fail";
  }
}

}  // namespace

ChunkInstallPkgManager::ChunkInstallPkgManager(QObject* parent, const QString& gameSlug)
    : BaseInstallPkgManager(parent, gameSlug) {}

ChunkInstallPkgManager::~ChunkInstallPkgManager() {
  // Inside a destructor this call binds to this class's Stop, even for a derived object. The
  // tasks' answers arrive through queued connections to this object, so once it is gone no final
  // status is emitted for the job.
  if (running) Stop();
}

void ChunkInstallPkgManager::Init(const InstallPkgParams& p) {
  params = p;
  UpdateInstallTypeName();
}

void ChunkInstallPkgManager::Start(const bool* isInterrupted) {
  isV2Continue = false;
  downloadGuid.clear();
  processedText.clear();
  totalText.clear();
  BaseStart(isInterrupted);

  // Built after BaseStart, which sets params.isInterrupted. A resumed pre-download of a game "abc"
  // logs with "[abc][pre][continue] ".
  logPrefix = QString("[%1]").arg(gameSlug).toStdString();
  if (params.isPreDownload) logPrefix += "[pre]";
  if (params.isPlugin) logPrefix += "[plugin]";
  if (params.isInterrupted) logPrefix += "[continue]";
  logPrefix += " ";

  DataCenter* dc = dataCenter;
  if (!params.isPreDownload && !params.isPlugin) {
    isV2Continue = dc->IsV2ChunkContinue();
    NR_LOG_INFO << logPrefix << " reset game downloading true from last downloading " << dc->IsDownloading();
    // Cancel and failure leave this mark set. In this class only a repair pass that succeeded and
    // whose game version was recorded clears it again.
    dc->SetDownloading(true);
  }
  if (running) {
    NR_LOG_ERROR << logPrefix << " have running task";
    return;
  }
  running = true;
  stopRequested = false;
  timeoutTriggered = false;
  // Zero matches a first record without finished chunks, so UpdateSpeed sees no change there;
  // DownloadProgressChanged starts the timer itself in that case.
  lastChunkNum = 0;
  // What a killed write of the game's config.ini left goes before the job
  // writes it again (the engine sweeps its own).
  if (!params.isPreDownload) {
    nr::platform::RootedFolder root = Nerith::Launcher::GameFiles::Open(dc->GetConfigIni()->GetDir());
    for (const std::string& name : OwnFolderSweep::SweepRootTemporaries(root))
      NR_LOG_INFO << logPrefix << " removed what a killed write left: " << Nerith::Common::Log::Outside(name);
  }
  // A repair job is the engine's repair pass alone.
  if (isV2Continue || params.type == InstallPkgParams::kRepair ||
      (isInterrupted && *isInterrupted && currentAction == lattix::chunk::ChunkActionRepairDownload)) {
    // A resume comes here only when currentAction still names the repair pass: that pass was
    // cancelled, or the host's stop fell between the passes. After a stalled or failed repair
    // currentAction is 0, so a resume begins with the download pass again.
    NR_LOG_INFO << logPrefix << " start repair download";
    StartRepairDownload();
  } else {
    NR_LOG_INFO << logPrefix << " start normal download";
    StartNormalDownload();
  }
}

void ChunkInstallPkgManager::StartNormalDownload() {
  currentAction = lattix::chunk::ChunkActionNormalDownload;
  // The task is made and connected once, then reused for later jobs. Connecting again on each
  // start would run the handlers several times per signal. Queued delivery makes them run from
  // this object's event loop, not inside the task's own call.
  if (!normalDownloadTask) {
    normalDownloadTask = LattixChunkTask::MakeChunkTask();
    connect(normalDownloadTask.data(), &LattixChunkTask::ChunkNormalDownloadTaskProgressChanged, this,
            &ChunkInstallPkgManager::OnChunkNormalDownloadTaskProgressChanged, Qt::QueuedConnection);
    connect(normalDownloadTask.data(), &LattixChunkTask::ChunkNormalDownloadTaskFinished, this,
            &ChunkInstallPkgManager::OnChunkNormalDownloadTaskFinished, Qt::QueuedConnection);
  }
  // The reset has to come before StartChunkTask: it clears currentTaskGuid, which RunChunkTask
  // then fills with the new pass's id and returns for downloadGuid.
  ResetTaskState();
  downloadGuid = StartChunkTask(lattix::chunk::ChunkActionNormalDownload);
  depotReportState.clear();

  ChunkAppProcessReport r;
  r.branch_name = GetBranch().toStdString();
  r.package_guid = downloadGuid.toStdString();
  r.type = params.installTypeName.toStdString();
  ReportGameChunkAppProcessStart(gameSlug.toStdString(), r);
  SetChunkInstallStatus(lattix::chunk::ChunkActionNormalDownload);
}

void ChunkInstallPkgManager::StartRepairDownload() {
  currentAction = lattix::chunk::ChunkActionRepairDownload;
  if (!repairDownloadTask) {
    repairDownloadTask = LattixChunkTask::MakeChunkTask();
    connect(repairDownloadTask.data(), &LattixChunkTask::ChunkRepairDownloadTaskProgressChanged, this,
            &ChunkInstallPkgManager::OnChunkRepairDownloadTaskProgressChanged, Qt::QueuedConnection);
    connect(repairDownloadTask.data(), &LattixChunkTask::ChunkRepairDownloadTaskFinished, this,
            &ChunkInstallPkgManager::OnChunkRepairDownloadTaskFinished, Qt::QueuedConnection);
  }
  ResetTaskState();
  downloadGuid = StartChunkTask(lattix::chunk::ChunkActionRepairDownload);
  depotReportState.clear();

  // The repair type records what led to this pass: a repair job of its own, or the kind word of
  // the job whose download pass came before. A pre-download, kind word "pre", matches none and
  // gets an empty type. It must be set before RepairReportType reads it below.
  if (params.type == InstallPkgParams::kRepair) {
    params.repairType = QStringLiteral("manu_auto_repair");
  } else if (params.installTypeName == "download") {
    params.repairType = QStringLiteral("down_auto_repair");
  } else if (params.installTypeName == "update") {
    params.repairType = QStringLiteral("update_auto_repair");
  } else if (params.installTypeName == "regular") {
    params.repairType = QStringLiteral("regular_auto_repair");
  } else {
    params.repairType = QString();
  }
  ChunkAppProcessReport r;
  r.branch_name = GetBranch().toStdString();
  r.package_guid = downloadGuid.toStdString();
  r.type = "repair";
  r.repair_type = RepairReportType();
  ReportGameChunkAppProcessStart(gameSlug.toStdString(), r);
  SetChunkInstallStatus(lattix::chunk::ChunkActionRepairDownload);
}

std::string ChunkInstallPkgManager::RepairReportType() const {
  // A v2 continuation outranks the stored repair type, so the start, finish and depot reports of
  // one pass agree.
  return isV2Continue ? std::string("v2_continue") : params.repairType.toStdString();
}

void ChunkInstallPkgManager::ResetTaskState() {
  currentTaskGuid.clear();
  timeoutTriggered = false;
  depotReportState.clear();
  chunkSamples.clear();
  bandwidthSamples.clear();
  // The timer of the former pass must not run on, or it could expire during the new pass before
  // that has sent any progress.
  if (speedMonitorTimer && speedMonitorTimer->isActive()) speedMonitorTimer->stop();
  lastPercent = 0.0;
  // Together with the emptied samples, this makes CalcChunkSpeed return 0 for the first three
  // nonzero counts of each pass.
  speedSampleSkip = 3;
}

QString ChunkInstallPkgManager::RequestCurrentVersion() {
  DataCenter* dc = dataCenter;
  QString version = dc->GetConfigIni()->GetGameVersion();
  if (isV2Continue) {
    // The latest version in the data center's record stands in when config.ini names none. Other
    // jobs send the local version as it is, even when it is empty.
    if (version.isEmpty()) {
      version = QString::fromStdString(dc->GetChunkGameVersion().latestVersion);
      NR_LOG_INFO << logPrefix << " use online game version " << Nerith::Common::Log::Outside(version.toStdString()) << " to repair v2 chunks";
    } else {
      NR_LOG_INFO << logPrefix << " use local game version " << Nerith::Common::Log::Outside(version.toStdString()) << " to repair v2 chunks";
    }
  }
  return version;
}

QJsonObject ChunkInstallPkgManager::BuildChunkRequest(int action) {
  DataCenter* dc = dataCenter;
  // The staging and chunk folders are derived from this one folder, so the three paths of a
  // request agree. DeleteChunkDatabase replaces all three with the paths it has checked.
  const QString installDir = dc->GetConfigIni()->GetDir();
  QJsonObject o;
  o["package_id"] = dc->GetGameInfo().chunkPackageId;
  o["branch"] = GetBranch();
  o["action"] = lattix::chunk::ActionTypeToActionName(action);
  o["install_dir"] = installDir;
  o["staging_dir"] = QStringLiteral("%1/staging").arg(installDir);
  o["chunk_dir"] = QStringLiteral("%1/chunk").arg(installDir);
  o["pre_download"] = RequestPreDownload();
  o["current_version"] = RequestCurrentVersion();
  // The game itself is always asked for, with the chosen voice languages added: two voice marks
  // give a list of three entries.
  QJsonArray fields{QStringLiteral("game")};
  for (const QString& mark : dc->GetVoiceLangMark()) fields.append(mark);
  o["matching_field_list"] = fields;
  // A version query asks the server anew; the tasks after it take its manifest.
  if (!keptManifest.isEmpty() && action != lattix::chunk::ChunkActionFetchVersion &&
      action != lattix::chunk::ChunkActionDeleteDatabase)
    o["kept_manifest_sha256"] = keptManifest;
  return o;
}

void ChunkInstallPkgManager::KeepManifestOf(const LattixChunkResp& result) {
  // A result without a manifest hash leaves the kept one in place. In this way the manifest of a
  // version or size query carries over to the download and from there to the repair, so that the
  // steps of one job work from the same build.
  if (result.status == "Success" && result.error_code == 0 && !result.manifest_sha256.empty())
    keptManifest = QString::fromStdString(result.manifest_sha256);
}

void ChunkInstallPkgManager::EndJob() {
  running = false;
  keptManifest.clear();  // the next job's check asks the server anew
}

QString ChunkInstallPkgManager::SubmitChunkRequest(QJsonObject o, const QString& password) {
  // The object is a copy, so the password and token added here never reach the one StartChunkTask
  // has logged.
  o["password"] = password;
  const QString cookie = GlobalDataCenter::instance()->cookie;
  // The login token is sent only when the configuration enables it and a cookie exists; otherwise
  // the request has no "token" entry at all.
  if (AppConfigManager::model().App.EnableBetaLogin && !cookie.isEmpty()) o["token"] = cookie;
  const QString text = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));

  auto* request = new LattixChunkReq;
  request->FromJsonStr(text);
  request->gameSlug = gameSlug;
  return RunChunkTask(request);
}

QString ChunkInstallPkgManager::StartChunkTask(int action) {
  const QJsonObject o = BuildChunkRequest(action);
  // Logged before the secrets go in.
  NR_LOG_DEBUG << logPrefix << "Start chunk:" << Outside(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
  return SubmitChunkRequest(o, dataCenter->GetGameInfo().chunkPassword);
}

QString ChunkInstallPkgManager::RunChunkTask(LattixChunkReq* request) {
  QSharedPointer<LattixChunkTask> task;
  switch (request->action) {
    case lattix::chunk::ChunkActionFetchVersion: task = versionTask; break;
    case lattix::chunk::ChunkActionFetchSize: task = sizeTask; break;
    case lattix::chunk::ChunkActionNormalDownload: task = normalDownloadTask; break;
    case lattix::chunk::ChunkActionRepairDownload: task = repairDownloadTask; break;
    case lattix::chunk::ChunkActionDeleteDatabase: task = deleteDatabaseTask; break;
    default: break;
  }
  if (!task) {
    // Without a task nobody takes the request over, so it is freed here. In the other case it is
    // handed to Start and not touched afterwards, which is why the action is copied first.
    delete request;
    return currentTaskGuid;
  }
  const int action = request->action;
  task->Start(request);
  // Version, size and delete requests leave currentTaskGuid alone, so one that runs beside a
  // download does not replace the id of that pass. The value returned for them is therefore not
  // their own id.
  if (action == lattix::chunk::ChunkActionNormalDownload || action == lattix::chunk::ChunkActionRepairDownload)
    currentTaskGuid = task->GetTaskGuid();
  return currentTaskGuid;
}

void ChunkInstallPkgManager::FetchChunkVersion() {
  if (!running) isV2Continue = false;  // a running job keeps its kind
  if (!versionTask) {
    versionTask = LattixChunkTask::MakeChunkTask();
    connect(versionTask.data(), &LattixChunkTask::ChunkVersionTaskFinished, this,
            &ChunkInstallPkgManager::OnChunkVersionTaskFinished, Qt::QueuedConnection);
  }
  StartChunkTask(lattix::chunk::ChunkActionFetchVersion);
}

void ChunkInstallPkgManager::FetchChunkSize() {
  // Outside a job the flag left by the last one is dropped, because RequestCurrentVersion would
  // otherwise put the online version into this query when no local one is known.
  if (!running) isV2Continue = false;
  if (!sizeTask) {
    sizeTask = LattixChunkTask::MakeChunkTask();
    connect(sizeTask.data(), &LattixChunkTask::ChunkSizeTaskFinished, this,
            &ChunkInstallPkgManager::OnChunkSizeTaskFinished, Qt::QueuedConnection);
  }
  StartChunkTask(lattix::chunk::ChunkActionFetchSize);
}

void ChunkInstallPkgManager::DeleteChunkDatabase() {
  // The delete under way may have begun before what is there now was
  // written: one more follows it.
  if (deleteDatabaseTask && deleteDatabaseTask->IsRunning()) {
    NR_LOG_INFO << logPrefix << " a delete of the chunk database runs: another follows it";
    // A flag, not a counter: three calls during one running delete lead to a single further
    // delete.
    deleteAgain = true;
    return;
  }
  // Only in the recorded folder, as checked: a path that passes the rules of
  // an install folder, whose "chunk" is a real folder of its own.
  DataCenter* dc = dataCenter;
  const QString folder = QDir::cleanPath(dc->GetPersistentInstallPath());
  const QString chunkDir = folder + QStringLiteral("/chunk");
  // The recorded path is tested for emptiness too, since an empty one would make chunkDir read
  // "/chunk", outside any game folder.
  if (dc->GetPersistentInstallPath().isEmpty() || !GameFolders::InstallPathRefusal(folder).empty() ||
      !GameFolders::IsRealFolder(folder) || !GameFolders::IsRealFolder(chunkDir)) {
    NR_LOG_INFO << logPrefix << " no chunk database to delete in '" << GameFolders::Printable(folder) << "'";
    return;
  }
  if (!deleteDatabaseTask) {
    deleteDatabaseTask = LattixChunkTask::MakeChunkTask();
    connect(deleteDatabaseTask.data(), &LattixChunkTask::ChunkDeleteDatabaseTaskFinished, this,
            &ChunkInstallPkgManager::OnChunkDeleteDatabaseTaskFinished, Qt::QueuedConnection);
  }
  QJsonObject o = BuildChunkRequest(lattix::chunk::ChunkActionDeleteDatabase);
  // BuildChunkRequest took the folder from config.ini; the paths checked above replace it, so what
  // was checked is what the engine is told to delete. For the same reason the request goes
  // straight to SubmitChunkRequest, as StartChunkTask would build one of its own.
  o["install_dir"] = folder;
  o["staging_dir"] = folder + QStringLiteral("/staging");
  o["chunk_dir"] = chunkDir;
  SubmitChunkRequest(o, dc->GetGameInfo().chunkPassword);
}

void ChunkInstallPkgManager::OnChunkDeleteDatabaseTaskFinished(LattixChunkDeleteDatabaseResp) {
  if (!deleteAgain) return;
  // Cleared before the call, because DeleteChunkDatabase may set it again. The result of the
  // finished delete plays no part: a failed one is followed by another in the same way.
  deleteAgain = false;
  DeleteChunkDatabase();
}

void ChunkInstallPkgManager::OnChunkVersionTaskFinished(LattixChunkVersionResp result) {
  KeepManifestOf(result);
  // A reference, so the writes below land in the data center's own record. On an error only
  // errorCode changes, and versions learned earlier stay usable.
  auto& record = dataCenter->GetChunkGameVersion();
  record.errorCode = result.error_code;
  if (result.error_code == 0) {
    record.isValid = true;
    record.localVersion = result.local_version;
    record.latestVersion = result.server_version;
  }
  emit versionFinished(gameSlug, result.error_code, QString::fromStdString(FormatChunkErrorCode(result)),
                       QString::fromStdString(result.local_version), QString::fromStdString(result.server_version));
}

void ChunkInstallPkgManager::OnChunkSizeTaskFinished(LattixChunkSizeResp result) {
  KeepManifestOf(result);
  lastBuildId = QString::fromStdString(result.build_id);
  NR_LOG_INFO << logPrefix << " chunk size finished: " << Outside(result.json);
  // A negative size must be raised to 0 before the cast: -1 as an unsigned 64-bit number would be
  // announced as 18446744073709551615 bytes.
  emit totalSizeFinished(gameSlug, result.error_code, QString::fromStdString(FormatChunkErrorCode(result)),
                         result.compressed_size, static_cast<qulonglong>(std::max<qint64>(0, result.uncompressed_size)));
}

void ChunkInstallPkgManager::OnChunkNormalDownloadTaskProgressChanged(LattixChunkNormalDownloadResp result) {
  lastBuildId = QString::fromStdString(result.build_id);
  DownloadProgressChanged(result.action, QString::fromStdString(result.json), result);
}

void ChunkInstallPkgManager::OnChunkRepairDownloadTaskProgressChanged(LattixChunkRepairDownloadResp result) {
  lastBuildId = QString::fromStdString(result.build_id);
  DownloadProgressChanged(result.action, QString::fromStdString(result.json), result);
}

void ChunkInstallPkgManager::DownloadProgressChanged(int action, QString json, LattixChunkNormalDownloadResp result) {
  DownloadStatus status = MakeDownloadStatus();
  ChunkDownloadModel model;
  model.InitDataByJson(json.toUtf8());
  const int state = model.GetStatus();
  // Records in any other state are dropped whole, depot reports included. The end of a pass is
  // handled by the finish handlers instead.
  if (state != ChunkPreProcessing && state != ChunkProgressing) return;
  ReportDepotProgress(action, result);

  qint64 done = model.current_successful_chunk_num;
  const qint64 total = model.total_chunk_num;
  const qint64 bandwidth = static_cast<int32_t>(static_cast<uint32_t>(model.bandwidth_byte & 0xffffffff));
  // Only the progressing state is watched for a stall, so a long preparation does not count as
  // one. UpdateSpeed restarts the timer on a changed count; the line after it covers an unchanged
  // count while no timer runs, such as a first record of 0.
  if (state == ChunkProgressing) {
    UpdateSpeed(done);
    if (!GetSpeedMonitorTimer()->isActive()) GetSpeedMonitorTimer()->start();
  }
  qint64 writeSpeed = 0;
  qint64 downloadSpeed = bandwidth;
  // Without a known total there is no division: percent stays 0, the write speed is 0 and the
  // bandwidth goes out without averaging.
  if (done >= 0 && total > 0) {
    writeSpeed = CalcChunkSpeed(done);
    downloadSpeed = CalcAverageBandwidth(bandwidth);
    // The write speed is 0 during the first samples and whenever the count stands still; the
    // averaged download speed is shown in its place.
    if (writeSpeed == 0) {
      NR_LOG_INFO << "chunk rw speed zero, info: " << Outside(json.toStdString());
      writeSpeed = downloadSpeed;
    }
    // Capped only after CalcChunkSpeed has taken the raw count. With 250 of 1000 chunks the
    // percentage is 25; a count above the total gives 100.
    done = std::min(done, total);
    status.percent = std::clamp(static_cast<double>(done) * 100.0 / static_cast<double>(total), 0.0, 100.0);
    lastPercent = status.percent;
  }
  status.status = action == lattix::chunk::ChunkActionNormalDownload ? "progressing" : "verifying";
  SendProgress(status, done, total, downloadSpeed, writeSpeed, model.error_code);
}

void ChunkInstallPkgManager::SendProgress(DownloadStatus& status, qint64 done, qint64 total, qint64 downloadSpeed,
                                          qint64 writeSpeed, int engineError) {
  status.downloadSpeed = std::to_string(downloadSpeed);
  status.writeSpeed = std::to_string(writeSpeed);
  // A nonzero engine error is shifted by 9000, so 7 becomes "9007", while 0 stays "0" and still
  // means no error.
  status.errorCode = std::to_string(engineError == 0 ? 0 : engineError + 9000);
  // In this class the two byte fields carry chunk counts. Their texts are kept so that
  // MakeDownloadStatus can put the last known counts into the final record of the job.
  status.processedBytes = std::to_string(std::max<qint64>(0, done));
  status.totalBytes = std::to_string(std::max<qint64>(0, total));
  processedText = status.processedBytes;
  totalText = status.totalBytes;
  emit updateDownloadStatus(status);
}

qint64 ChunkInstallPkgManager::CalcChunkSpeed(qint64 n) {
  if (n == 0) return 0;
  // The window holds four samples, that is three steps between records. Counts of 10, 12, 15 and
  // 19 give (19 - 10) * 1048576 / 3 = 3145728: each chunk is taken as 1 MiB and each step as one
  // second. The first three calls return 0 while the window fills.
  if (chunkSamples.size() > 3) chunkSamples.removeFirst();
  chunkSamples.append(n);
  if (speedSampleSkip > 0) {
    --speedSampleSkip;
    return 0;
  }
  if (chunkSamples.size() < 4) return 0;
  return ((chunkSamples.last() - chunkSamples.first()) * 1048576) / 3;
}

qint64 ChunkInstallPkgManager::CalcAverageBandwidth(qint64 v) {
  // Averages the last three values: after 300, 600 and 900, a new 1200 pushes out 300 and gives
  // 900. The value is appended before the division, so the divisor is at least 1.
  if (bandwidthSamples.size() >= 3) bandwidthSamples.removeFirst();
  bandwidthSamples.append(v);
  qint64 sum = 0;
  for (qint64 s : bandwidthSamples) sum += static_cast<int32_t>(s);
  return sum / bandwidthSamples.size();
}

QTimer* ChunkInstallPkgManager::GetSpeedMonitorTimer() {
  if (!speedMonitorTimer) {
    // The timer is a child of this manager and is deleted with it. It repeats, so unless it is
    // stopped it expires once per interval.
    speedMonitorTimer = new QTimer(this);
    speedMonitorTimer->setInterval(stallTimeoutMs);
    speedMonitorTimer->setSingleShot(false);
    connect(speedMonitorTimer, &QTimer::timeout, this, &ChunkInstallPkgManager::OnSpeedTimeout);
  }
  // Setting the interval restarts an active timer.
  if (!speedMonitorTimer->isActive()) speedMonitorTimer->setInterval(stallTimeoutMs);
  return speedMonitorTimer;
}

void ChunkInstallPkgManager::UpdateSpeed(qint64 n) {
  NR_LOG_TRACE << logPrefix << " last chunk num: " << lastChunkNum << " to current chunk num " << n;
  // An unchanged count leaves the timer running, even when records keep arriving. A stall
  // therefore means that the count did not move for a whole interval, not that the engine fell
  // silent.
  if (n == lastChunkNum) return;
  QTimer* timer = GetSpeedMonitorTimer();
  if (timer->isActive()) timer->stop();
  timer->start();
  lastChunkNum = n;
}

void ChunkInstallPkgManager::OnSpeedTimeout() {
  // StopDownload stops the timer, but a progress record delivered before the cancel takes effect
  // can start it again. A second expiry then ends here and sends no second cancel.
  if (timeoutTriggered) {
    NR_LOG_WARN << logPrefix << "[timeout] already";
    return;
  }
  StopDownload(QStringLiteral("timeout"));
  // Set after StopDownload, which clears the flag; in the other order the finish handler would
  // report a plain "cancelled" instead of the stall. The handler is reached through a queued
  // signal, so it finds the flag set.
  timeoutTriggered = true;
  NR_LOG_WARN << logPrefix << "[timeout] trigger timeout ";
}

void ChunkInstallPkgManager::OnChunkNormalDownloadTaskFinished(LattixChunkNormalDownloadResp result) {
  // A download that failed may have met a manifest the server no longer
  // serves: the repair after it asks anew.
  if (result.status == "Failed") keptManifest.clear();
  KeepManifestOf(result);
  // A failure's line names the engine's reason at error level.
  NR_LOG_AT(result.status == "Failed" ? Nerith::Common::LogLevel::ERROR : Nerith::Common::LogLevel::INFO)
      << logPrefix << " normal download finished, status: " << result.status << ", err msg: " << Outside(result.error_msg);
  ChunkAppProcessReport r;
  r.branch_name = result.branch;
  r.package_guid = result.task_guid;
  r.build_id = result.build_id;
  r.type = params.installTypeName.toStdString();
  // Read here while timeoutTriggered still holds; the branches below clear it.
  SetFinishResult(r, result.status, timeoutTriggered, FormatChunkErrorCode(result));
  ReportGameChunkAppProcessFinish(gameSlug.toStdString(), r);
  if (speedMonitorTimer && speedMonitorTimer->isActive()) speedMonitorTimer->stop();
  ReportDepotProgress(result.action, result);

  if (result.status == "Cancelled") {
    DownloadStatus status = MakeDownloadStatus();
    if (timeoutTriggered) {
      NR_LOG_INFO << logPrefix << " [timeout] " << result.desc << " " << result.status;
      timeoutTriggered = false;
      status.status = "failed";
      status.errorCode = kStallCode;
    } else {
      status.status = "cancelled";
      status.percent = lastPercent;
      EndStopTiming(true);
      NR_LOG_INFO << logPrefix << " [cancelled] " << result.desc << " " << result.status;
    }
    // The job is ended before the signal, so a slot that calls Start at once is not turned away by
    // the running check. The other final records follow the same order.
    EndJob();
    emit updateDownloadStatus(status);
    return;
  }
  NormalDownloadFinished(result);
}

void ChunkInstallPkgManager::NormalDownloadFinished(LattixChunkNormalDownloadResp result) {
  // A refusal wins over a stop: when both apply, the branch below reports the failure, since a
  // resumed repair pass would only meet the same refusal.
  if (stopRequested && !EndsWithoutRepair(result)) {
    // Stopped when the download pass had just ended: the job stops here and
    // a resume goes on with the repair pass.
    if (result.status == "Success") StoreNormalDownloadVersions(result);
    NR_LOG_INFO << logPrefix << " [cancelled] stop before the repair download";
    timeoutTriggered = false;
    // This sends the next Start with its interrupted flag set directly to the repair pass. Without
    // it the resume would repeat the download pass.
    currentAction = lattix::chunk::ChunkActionRepairDownload;
    DownloadStatus status = MakeDownloadStatus();
    status.status = "cancelled";
    status.percent = lastPercent;
    EndStopTiming(true);
    EndJob();
    emit updateDownloadStatus(status);
    return;
  }
  if (EndsWithoutRepair(result)) {
    NR_LOG_INFO << logPrefix << " error " << result.desc << " " << result.status;
    timeoutTriggered = false;
    DownloadStatus status = MakeDownloadStatus();
    status.status = "failed";
    status.errorCode = FormatChunkErrorCode(result);
    EndJob();
    // Reports the stop as unsuccessful when one was under way; without a stop request the call
    // does nothing.
    EndStopTiming(false);
    emit updateDownloadStatus(status);
    return;
  }
  if (result.status == "Success") StoreNormalDownloadVersions(result);
  // Reached after success and also after a failure that repair may cure; only success has stored
  // versions. The flag running stays true across the two passes, so Start refuses another job in
  // between.
  StartRepairDownload();
}

void ChunkInstallPkgManager::StoreNormalDownloadVersions(const LattixChunkNormalDownloadResp& result) {
  auto& record = dataCenter->GetChunkGameVersion();
  record.localVersion = result.local_version;
  record.latestVersion = result.server_version;
  record.depot_server_version_list = result.server_depot_versions;
  record.depot_version_list = result.local_depot_versions;
}

void ChunkInstallPkgManager::OnChunkRepairDownloadTaskFinished(LattixChunkRepairDownloadResp result) {
  // The repair pass is the last one, so the job ends here whatever the outcome, ahead of each
  // status signal below.
  EndJob();
  NR_LOG_AT(result.status == "Failed" ? Nerith::Common::LogLevel::ERROR : Nerith::Common::LogLevel::INFO)
      << logPrefix << " repair download finished, status: " << result.status << ", err msg: " << Outside(result.error_msg);
  ChunkAppProcessReport r;
  r.branch_name = result.branch;
  r.package_guid = result.task_guid;
  r.build_id = result.build_id;
  r.type = "repair";
  r.repair_type = RepairReportType();
  SetFinishResult(r, result.status, timeoutTriggered, FormatChunkErrorCode(result));
  ReportGameChunkAppProcessFinish(gameSlug.toStdString(), r);
  if (speedMonitorTimer && speedMonitorTimer->isActive()) speedMonitorTimer->stop();
  ReportDepotProgress(result.action, result);
  DownloadStatus status = MakeDownloadStatus();

  if (result.status == "Cancelled") {
    if (timeoutTriggered) {
      NR_LOG_INFO << logPrefix << " [timeout] " << result.desc << " " << result.status;
      timeoutTriggered = false;
      status.status = "failed";
      status.errorCode = kStallCode;
      // Forgets the repair pass, so a resume after a stall starts with the download pass. The
      // plain cancel below leaves currentAction as it is and resumes in the repair pass.
      currentAction = 0;
    } else {
      status.status = "cancelled";
      status.percent = lastPercent;
      NR_LOG_INFO << logPrefix << " [cancelled] " << result.desc << " " << result.status;
      EndStopTiming(true);
    }
    emit updateDownloadStatus(status);
    return;
  }
  currentAction = 0;
  if (result.status != "Success") {
    status.status = "failed";
    status.errorCode = FormatChunkErrorCode(result);
    emit updateDownloadStatus(status);
    return;
  }
  // The installed state is written first, so a host that acts on "success"
  // finds it in place.
  DataCenter* dc = dataCenter;
  dc->SetNeedRepairV2Chunk(false);
  dc->SetV2RepairChunkFinished(true);
  NR_LOG_INFO << logPrefix
              << " chunk v2_continue not needed, cache v2RepairChunkFinished to true, cache needRepairV2Chunk to false";
  auto& record = dc->GetChunkGameVersion();
  record.localVersion = result.local_version;
  record.latestVersion = result.server_version;
  // Each mark only once the one before it is on disk: a job whose last
  // writes fail stays a job under way, and the next run finds the files in
  // place and fetches nothing again.
  bool recorded = dc->GetConfigIni()->SetGameVersion(QString::fromStdString(result.server_version));
  // Pre-download and plugin jobs never set the downloading mark in Start, so they must not clear
  // one that belongs to the game's main job.
  if (recorded && !params.isPreDownload && !params.isPlugin) {
    NR_LOG_INFO << logPrefix << " reset game downloading false from last downloading " << dc->IsDownloading();
    recorded = dc->SetDownloading(false);
  }
  if (recorded) recorded = dc->SaveLocalData();
  if (!recorded) {
    NR_LOG_ERROR << logPrefix << " the finished job could not be recorded, error code " << kWriteFailedCode;
    status.status = "failed";
    // Whichever of the writes failed, the host gets the same code as for a full disk, and neither
    // "success" nor chunkFinished is sent.
    status.errorCode = kWriteFailedCode;
    emit updateDownloadStatus(status);
    return;
  }
  status.status = "success";
  emit updateDownloadStatus(status);
  emit chunkFinished(gameSlug, QStringLiteral("0-0-0"));
}

void ChunkInstallPkgManager::Stop() {
  if (running) {
    NR_LOG_INFO << logPrefix << " stop";
    StopDownload(QString());
  } else {
    NR_LOG_WARN << logPrefix << " no running task";
  }
}

void ChunkInstallPkgManager::StopDownload(const QString& reason) {
  // A stop by the host after the stall timer has fired clears the flag as well, so the pass then
  // ends as "cancelled". OnSpeedTimeout sets the flag again once this method returns.
  timeoutTriggered = false;
  if (speedMonitorTimer && speedMonitorTimer->isActive()) speedMonitorTimer->stop();
  const std::string tag = reason.isEmpty() ? std::string() : " [" + reason.toStdString() + "] ";
  bool any = false;
  if (normalDownloadTask && normalDownloadTask->IsRunning()) {
    NR_LOG_INFO << logPrefix << tag << " normal download guid: " << normalDownloadTask->GetTaskGuid().toStdString();
    // Cancel only asks the task to end. The final status is sent later by the finish handler, and
    // until then running stays true.
    StopNoramlDownload();
    BeginStopTiming();
    any = true;
  }
  if (repairDownloadTask && repairDownloadTask->IsRunning()) {
    NR_LOG_INFO << logPrefix << tag << " repair download guid: " << repairDownloadTask->GetTaskGuid().toStdString();
    repairDownloadTask->Cancel();
    BeginStopTiming();
    any = true;
  }
  // An empty reason means the host's stop, not the stall timer. It is noted even after a cancel
  // was sent, because the download pass may end by itself first; NormalDownloadFinished then still
  // stops before the repair pass.
  if (running && reason.isEmpty()) {
    stopRequested = true;
    if (!any) {
      // Between the two passes: the end of the download pass is on its way.
      NR_LOG_INFO << logPrefix << " stop between the download and the repair pass";
      BeginStopTiming();
      any = true;
    }
  }
  if (!any) NR_LOG_WARN << logPrefix << reason.toStdString() << " no valid chunk download task";
}

void ChunkInstallPkgManager::StopNoramlDownload() {
  if (normalDownloadTask) normalDownloadTask->Cancel();
}

void ChunkInstallPkgManager::ReportDepotProgress(int action, const LattixChunkNormalDownloadResp& result) {
  for (const LattixDepotItem& item : result.depot_list) {
    const QString key = QString::fromStdString(item.depot_key);
    ChunkDepotProcessReport r;
    r.branch_name = result.branch;
    r.package_guid = result.task_guid;
    r.build_id = result.build_id;
    r.type = params.installTypeName.toStdString();
    r.depot_guid = item.depot_key;
    if (action == lattix::chunk::ChunkActionRepairDownload) {
      r.type = "repair";
      r.repair_type = RepairReportType();
    }
    const std::string& s = item.status;
    const bool started = s == "PreProcessing" || s == "Start" || s == "Prepared" || s == "Progressing";
    const bool ended = s == "Cancelled" || s == "Success" || s == "Failed";
    if (!started && !ended) continue;
    // The stored number is a set of bits: 2 for a reported start, 4 for a reported end, 6 for
    // both. A depot first seen as "Success" gets its start and its finish in one call, and later
    // records of it add nothing. ResetTaskState empties the map, so each pass reports its depots
    // anew.
    if (!depotReportState.contains(key)) {
      depotReportState.insert(key, 2);
      ReportGameChunkDepotProcessStart(gameSlug.toStdString(), r);
    }
    if (ended && !(depotReportState.value(key) & 4)) {
      depotReportState.insert(key, 6);
      r.result = s == "Success" ? "success" : s == "Cancelled" ? "cancel" : "fail";
      r.chunk_info = item.chunk_info;
      r.file_info = item.file_info;
      ReportGameChunkDepotProcessFinish(gameSlug.toStdString(), r);
    }
  }
}

void ChunkInstallPkgManager::ReportDownloading(DownloadStatus status) {
  DataCenter* dc = dataCenter;
  GameDownloadingReport r;
  r.download_game_version = dc->GetLatestGameVersion().toStdString();
  r.download_mode = params.installTypeName.toStdString();
  r.repair_type = params.repairType.toStdString();
  r.file_type = "chunk";
  r.file_num = "0";
  r.build_id = lastBuildId.toStdString();
  // This is the id of the latest pass started, so it changes when the job moves on from the
  // download to the repair.
  r.package_guid = downloadGuid.toStdString();
  r.branch_name = GetBranch().toStdString();
  r.percentage = ReportPercentage(status.percent);
  r.speed = status.downloadSpeed;
  ReportGameDownloading(gameSlug.toStdString(), r);
}

DownloadStatus ChunkInstallPkgManager::MakeDownloadStatus() {
  DownloadStatus status;
  status.gameSlug = gameSlug.toStdString();
  status.downloadMode = "chunk";
  status.downloadType = "lattix";
  status.percent = 0.0;
  status.type = isV2Continue ? std::string("v2_continue") : params.TypeName().toStdString();
  status.predownloadTag = dataCenter->GetPredownloadTag();
  // The counts last sent by SendProgress, so a final record does not fall back to nothing. They
  // are empty until the first progress, because Start clears them.
  status.processedBytes = processedText;
  status.totalBytes = totalText;
  return status;
}

std::string ChunkInstallPkgManager::FormatChunkErrorCode(const LattixChunkResp& result) const {
  return Nerith::Launcher::ChunkFinalErrorCode(result.error_code);
}

void ChunkInstallPkgManager::SetChunkInstallStatus(int action) {
  int value = 0;
  if (action == lattix::chunk::ChunkActionFetchSize) value = kInstallStatusSize;
  else if (action == lattix::chunk::ChunkActionNormalDownload) value = kInstallStatusDownload;
  else if (action == lattix::chunk::ChunkActionRepairDownload) value = kInstallStatusRepair;
  else return;
  DataCenter* dc = dataCenter;
  // Written only on a change, so a pass that repeats the stored value causes no write. Actions
  // other than the three above have already returned.
  if (dc->GetGameInstallStatus() != value) dc->SetGameInstallStatus(value);
}

QString ChunkInstallPkgManager::GetBranch() {
  return dataCenter->GetGameInfo().chunkBranch;
}
