/*
 * Runs one install, update, repair or pre-download job as a queue of stages, one at a time. Init
 * fills the queue from the job's type, Start takes the holds and launches the head stage, and each
 * stage's finish signal decides whether the next stage starts, the same one waits for a retry, or
 * the job ends. All stages share one JobStage, where files are staged. When a job succeeds with
 * files staged, a PackageCommit switches them into place before the success is recorded. Every
 * final status leaves through notifyUpdateDownloadStatus, which lets one through per run and
 * clears the running flag, so Start must come after Init or after such an end.
 */
#include "Manager/InstallPkgManager.h"

#include "JobCodes.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Manager/InstallServiceDownloadPackages.h"
#include "Manager/InstallServiceVerify.h"
#include "NRQComm/TaskInfo.h"
#include "Report/GameTelemetry.h"
#include "Setup/JobStage.h"
#include "Setup/PackageCommit.h"
#include "Setup/PackageStage.h"

using Nerith::Launcher::DownloadStatus;

namespace {

// One factory shared by all managers, made at its first use. It starts empty, and CreateStage then
// makes the built-in stages.
InstallPkgManager::StageFactory& Factory() {
  static InstallPkgManager::StageFactory factory;
  return factory;
}

// First number of an "a-b-c" error code.
int ErrorFamily(const QString& code) { return code.section(QLatin1Char('-'), 0, 0).toInt(); }

std::string Num(qint64 n) { return std::to_string(n); }

// A finished job whose record cannot be written ends with the code of a file
// that cannot be written.
const std::string kWriteFailedCode = JobCode::Text(TaskInfo::WriteError);

// A login error leaves the failed stage queued for a retry.
bool IsLoginError(const std::string& code) {
  return JobCode::IsLogin(JobCode::Family(code));
}

}  // namespace

// The JobStage is shared: CreateStage passes the same pointer to each stage and CommitJob to the
// switch, so what one stage puts there is seen by the ones after it.
InstallPkgManager::InstallPkgManager(QObject* parent, const QString& gameSlug)
    : BaseInstallPkgManager(parent, gameSlug), basePrefix(logPrefix), jobStage(std::make_shared<JobStage>()) {
  // Keyed by the progress tag. For tag 0 the value is the width of its band, for tags 1 to 3 the
  // start of a band ten points wide: 0 to 30, 30 to 40, 40 to 50 and 50 to 60.
  pluginProgressWeights = {{0, 30}, {1, 30}, {2, 40}, {3, 50}};
}

// The order matters: the switch and the stage both work on the JobStage, so they are gone before
// its holds are released.
InstallPkgManager::~InstallPkgManager() {
  Stop();
  // A switch under way ends first.
  delete commit;
  commit = nullptr;
  if (currentStage) {
    // Cut off first, so that nothing the stage emits while it is destroyed reaches a manager
    // already being torn down. Stages are made without a parent, so this delete is the one that
    // frees the last of them.
    disconnect(currentStage, nullptr, this, nullptr);
    delete currentStage;
  }
  jobStage->Release();
}

bool InstallPkgManager::HasStagedFiles() const { return jobStage->IsPending(); }

// Takes effect for every manager in the process, from the next stage made. An empty factory brings
// the built-in stages back.
void InstallPkgManager::SetStageFactoryForTest(StageFactory factory) { Factory() = std::move(factory); }

// Must be called again whenever a flag or the stage kind changes, since the prefix is a stored
// text. A resumed pre-download logs as "[slug][pre][continue][stage] ".
void InstallPkgManager::UpdateLogPrefix() {
  std::string prefix = QString("[%1]").arg(gameSlug).toStdString();
  if (params.isPreDownload) prefix += "[pre]";
  if (params.isPlugin) prefix += "[plugin]";
  if (params.isInterrupted) prefix += "[continue]";
  prefix += QString("[%1] ").arg(InstallService::StageKindName(currentStageKind)).toStdString();
  logPrefix = prefix;
}

// ---- taking and starting a job ----

void InstallPkgManager::Init(const InstallPkgParams& p) {
  // Every trace of the last job is reset before the early return below, so a job without packages
  // cannot report the bytes or clean up the packages of the one before.
  finishHandled = false;
  terminalNotified = false;
  lastPercent = 0;
  lastProcessedBytes = 0;
  lastTotalBytes = 0;
  params = p;
  if (!p.gameSlug.isEmpty()) SetGame(p.gameSlug);
  params.repairType.clear();
  // Nothing of an earlier job may be cleaned up or recorded by this one.
  jobPackages.clear();
  repairPackages.clear();
  repairFileItems.clear();
  wholePackageIds.clear();
  // What an earlier job staged goes, and its holds.
  jobStage->Release();
  stagedChain = false;
  // Kept as the job came in: DropStaged puts it back into params.packages when the job has to run
  // from its first stage again.
  jobModel = params.packages;
  dataCenter->SetInstallingVersion(QString());
  // With no packages the job ends inside Init and its final status is emitted from here, so
  // whoever listens must be connected before calling Init.
  if (params.packages.GetPkgList().isEmpty()) {
    UpdateLogPrefix();
    FinishWithoutPackages(" init, No valid data to download to finished, installType:");
    return;
  }
  stageQueue.clear();
  UpdateInstallTypeName();
  params.resourceType = params.isPlugin ? QStringLiteral("plug") : QStringLiteral("game_source");
  params.downloadContinue = params.isInterrupted ? QStringLiteral("continue") : QStringLiteral("new");
  // The queue's order is the order of the run. Install and update download first and then go
  // through the same four repair stages as a repair, so a fresh download is checked and mended in
  // one job. A type not named here leaves the queue empty, and StartStage then reports that there
  // is nothing to download.
  switch (params.type) {
    case InstallPkgParams::kInstall:
    case InstallPkgParams::kUpdate:
      stageQueue = {NormalDownload, RepairPreprocess, RepairFileDownload, RepairPackageDownload, RepairPostProcess};
      currentStageKind = NormalDownload;
      break;
    case InstallPkgParams::kRepair:
      stageQueue = {RepairPreprocess, RepairFileDownload, RepairPackageDownload, RepairPostProcess};
      currentStageKind = RepairPreprocess;
      break;
    case InstallPkgParams::kPreDownload:
      // A pre-download has no check and no repair stages. The stage kind is not set here;
      // CreateStage takes it from the head of the queue.
      stageQueue = {NormalDownload};
      break;
    default:
      break;
  }
  UpdateLogPrefix();
  NR_LOG_INFO << logPrefix << " init with params";
  jobPackages = params.packages.GetPkgList();
  repairPackages.clear();
  DataCenter* dc = dataCenter;
  dc->SetInstallingVersion(QString());
  // CommitJob reads this back as the version that labels the switch. For a plug-in or other job
  // that is not the game's it stays empty, as cleared above.
  if (!jobPackages.isEmpty() && IsGameJob()) dc->SetInstallingVersion(params.latestVersion);
}

// Also resumes: after a stop or a login error the unfinished stage is still at the head of the
// queue, so calling Start again without Init runs that stage once more. The two flags are cleared
// so that the new run can report its own end.
void InstallPkgManager::Start(const bool* isInterrupted) {
  finishHandled = false;
  terminalNotified = false;
  UpdateLogPrefix();
  NR_LOG_INFO << logPrefix << " start";
  if (running) {
    NR_LOG_ERROR << logPrefix << " have running task";
    return;
  }
  if (params.packages.GetPkgList().isEmpty()) {
    FinishWithoutPackages(" start, No valid data to download to finished, installType:");
    return;
  }
  // Worked out again here because Stop sets isInterrupted after Init has run; a resumed job is
  // then reported as "continue".
  params.downloadContinue = params.isInterrupted ? QStringLiteral("continue") : QStringLiteral("new");
  BaseStart(isInterrupted);
  // Set before any stage starts: a stage that ended at once would clear it through
  // notifyUpdateDownloadStatus, and setting it afterwards would leave a finished job marked as
  // running.
  running = true;
  // A package switch an earlier run was cut off in ends first, so this job
  // starts from one whole version.
  HoldFileRoots();
  DataCenter* dc = dataCenter;
  if (IsGameJob()) {
    NR_LOG_INFO << logPrefix << " reset game downloading true from last downloading "
                << (dc->IsDownloading() ? "true" : "false");
    // FinishJob takes this mark back only on success, so a job that failed, was stopped or was
    // killed still reads as under way.
    dc->SetDownloading(true);
  }
  StartStage();
}

void InstallPkgManager::StartStage() {
  if (!CreateStage()) {
    // Nothing left to run (a finished job started again without Init).
    NR_LOG_ERROR << logPrefix << " no stage to start";
    DownloadStatus status = MakeStatus();
    status.status = "failed";
    status.errorCode = JobCode::Text(JobCode::kNothingToDownload);
    notifyUpdateDownloadStatus(status);
    return;
  }
  currentStage->Start();
}

// Makes the stage for the head of the queue but leaves the head in place; onInstallSrvFinish
// removes it once the stage's result is known. That is what lets a stage be repeated. Returns
// false only when the queue is empty.
bool InstallPkgManager::CreateStage() {
  if (stageQueue.isEmpty()) return false;
  InstallServiceParams sp;
  sp.packages = params.packages;
  sp.gameSlug = params.gameSlug.isEmpty() ? gameSlug : params.gameSlug;
  sp.installPath = params.installPath;
  sp.isPreDownload = params.isPreDownload;
  sp.repairFiles = params.repairFiles;
  sp.typeName = params.TypeName();
  sp.resListUrl = params.resListUrl;
  sp.latestVersion = params.latestVersion;
  sp.installTypeName = params.installTypeName;
  sp.resourceType = params.resourceType;
  sp.downloadContinue = params.downloadContinue;
  sp.isInterrupted = params.isInterrupted;
  sp.repairType = params.repairType;
  sp.manyBadFiles = params.manyBadFiles;
  sp.jobStage = jobStage;
  // Meant for one stage: it was copied into this stage's parameters above, and the next stage gets
  // false unless it is set again in between.
  params.manyBadFiles = false;

  currentStageKind = stageQueue.first();
  UpdateLogPrefix();
  NR_LOG_INFO << logPrefix << " new stage: " << InstallService::StageKindName(currentStageKind).toStdString();
  if (params.isPreDownload || currentStageKind == RepairFileDownload) sp.downloadOnly = 1;

  if (currentStage) {
    // The old stage may be the very one whose finish signal led here, through onInstallSrvFinish
    // and StartStage. Deleting it at once would destroy an object still in the middle of its emit,
    // so it is disconnected now and deleted from the event loop.
    disconnect(currentStage, nullptr, this, nullptr);
    currentStage->deleteLater();
  }
  // A factory may return null for a kind it does not replace; the built-in stage is then used for
  // that kind.
  InstallService* stage = Factory() ? Factory()(currentStageKind, gameSlug) : nullptr;
  if (!stage) {
    if (currentStageKind == RepairPreprocess || currentStageKind == RepairPostProcess)
      stage = new InstallServiceVerify(nullptr, gameSlug);
    else
      stage = new InstallServiceDownloadPackages(nullptr, gameSlug);
  }
  currentStage = stage;
  if (currentStageKind == RepairFileDownload) sp.singleFileMode = true;

  // A repair job has one repair type throughout. In an install or update the type is chosen when
  // RepairPreprocess starts and stays in params, so the repair stages after it report the same
  // one. The download stage before it still has an empty type, which Init left.
  if (params.type == InstallPkgParams::kRepair) {
    params.repairType = QStringLiteral("manu_auto_repair");
  } else if (currentStageKind == RepairPreprocess) {
    if (params.installTypeName == "download")
      params.repairType = QStringLiteral("down_auto_repair");
    else if (params.installTypeName == "update")
      params.repairType = QStringLiteral("update_auto_repair");
    else if (params.installTypeName == "regular")
      params.repairType = QStringLiteral("regular_auto_repair");
  }
  // Set a second time because the copy made above was taken before the repair type of this stage
  // was chosen.
  sp.repairType = params.repairType;
  sp.stageKind = currentStageKind;

  const std::string slug = gameSlug.toStdString();
  const std::string repair = params.repairType.toStdString();
  const std::string resource = params.resourceType.toStdString();
  switch (currentStageKind) {
    case RepairPreprocess:
      ReportGameRepairStart(slug, repair, resource);
      break;
    case RepairPostProcess:
      ReportGameRepairCheckStart(slug, repair, resource);
      break;
    case RepairFileDownload:
      // The last argument tells the two repair downloads apart: "0" for single files, "1" for
      // whole packages. ReportResourceFinish uses the same values, so a start and its finish can
      // be matched.
      ReportGameErrorResourceDownload(slug, repair, FileListJson(), PackageCount(), "0");
      break;
    case RepairPackageDownload:
      ReportGameErrorResourceDownload(slug, repair, FileListJson(), PackageCount(), "1");
      break;
    default:
      break;
  }

  finishHandled = false;
  // Connected before Init and Start, so a signal the stage sends from within either of them is not
  // lost.
  connect(stage, &InstallService::progress, this, &InstallPkgManager::onInstallSrvProgress);
  connect(stage, &InstallService::finish, this, &InstallPkgManager::onInstallSrvFinish);
  connect(stage, &InstallService::progress2, this, &InstallPkgManager::onInstallSrvProgress2);
  stage->Init(sp);
  return true;
}

// ---- stopping ----

void InstallPkgManager::Stop() {
  // Only asks for the stop. The job goes on running until the stage or the switch answers and a
  // final status is sent, so running is not cleared here.
  if (!running) {
    NR_LOG_WARN << logPrefix << " no running task";
    return;
  }
  NR_LOG_INFO << logPrefix << " stop";
  // While files are being switched the last stage has already ended, so the stop goes to the
  // switch instead. The answer comes as onCommitCancelled, or as onCommitFinished when the stop
  // came too late.
  if (commit && commit->IsRunning()) {
    // The switch under way ends; a set-up program after it is ended.
    commit->Stop();
    BeginStopTiming();
    params.isInterrupted = true;
    return;
  }
  if (!currentStage) return;
  if (params.isPreDownload) {
    NR_LOG_INFO << logPrefix << " stop pre download with version: " << Nerith::Common::Log::Outside(params.preDownloadVersion.toStdString());
    // The version is remembered so that onInstallSrvFinish can tell whether the stopped progress
    // still belongs to the version now offered.
    dataCenter->SetPausedPreDownloadVersion(params.preDownloadVersion);
  }
  currentStage->Stop();
  BeginStopTiming();
  params.isInterrupted = true;
}

// True means no pre-download is running and the caller can go on at once. False means a stop has
// just been asked for, and the caller has to wait for the final status.
bool InstallPkgManager::StopPreDownload() {
  if (!params.isPreDownload || !running) return true;
  NR_LOG_INFO << logPrefix << " stop pre download";
  Stop();
  return false;
}

void InstallPkgManager::ReportDownloading(DownloadStatus status) {
  if (currentStage) currentStage->ReportDownloading(status);
}

void InstallPkgManager::onGetTotalSize(const QString& url, qint64 size) {
  dataCenter->SetPackageSize(url, size);
}

// ---- status records ----

DownloadStatus InstallPkgManager::MakeStatus() const {
  DownloadStatus s;
  s.gameSlug = (params.gameSlug.isEmpty() ? gameSlug : params.gameSlug).toStdString();
  s.type = params.TypeName().toStdString();
  s.downloadMode = "file";
  s.downloadType = params.downloader.toStdString();
  return s;
}

// Fills in the numbers only; the status text is left to the caller, who knows the stage and the
// tag.
DownloadStatus InstallPkgManager::ProgressStatus(const InstallService::ServiceInfo& info) const {
  DownloadStatus s = MakeStatus();
  s.downloadSpeed = Num(info.downloadSpeed);
  s.writeSpeed = Num(info.writeSpeed);
  s.percent = info.percent;
  s.processedBytes = Num(info.processedBytes);
  s.totalBytes = Num(info.totalBytes);
  return s;
}

// Reached from Init and from Start. It assumes failure and turns that into success only if the
// wanted version is already there: with latest and local both "2.1.0" the job ends at 100 percent
// with "0-0-0", with local "2.0.0" it ends with the nothing-to-download code.
void InstallPkgManager::FinishWithoutPackages(const char* where) {
  DownloadStatus status = MakeStatus();
  status.downloadSpeed = "0";
  status.writeSpeed = "0";
  status.status = "failed";
  status.errorCode = JobCode::Text(JobCode::kNothingToDownload);
  const bool install = params.type == InstallPkgParams::kInstall;
  const bool update = params.type == InstallPkgParams::kUpdate;
  // An install or update whose version is in place already (its switch was
  // completed after a kill) is done.
  if (((install || update) && IsGameJob()) || (params.isPlugin && (install || update))) {
    DataCenter* dc = dataCenter;
    const QString latest = dc->GetLatestGameVersion();
    // The check for an empty version matters: with no version known on either side the two would
    // be equal, and a game that is not installed would be reported as done.
    if (!latest.isEmpty() && latest == dc->GetLocalGameVersion()) {
      status.percent = 100;
      status.status = "success";
      status.errorCode = "0-0-0";
      // What a run killed after its switch left (the version's archives,
      // its staging folders) goes, as that run's end would have removed it.
      if (IsGameJob()) SweepAfterTheVersionInPlace();
    }
  }
  // A repair with nothing to repair from has not repaired anything.
  NR_LOG_ERROR << logPrefix << where << params.type;
  // Still a job on the game's folders (a run killed once its version was
  // recorded leaves nothing to download): a switch it was cut off in ends,
  // and what killed jobs left there goes.
  if (!finishHandled) {
    HoldFileRoots();
    jobStage->Release();
  }
  onInstallFinished(status);
}

void InstallPkgManager::onInstallSrvProgress(const InstallService::ServiceInfo& info) {
  NR_LOG_INFO << logPrefix << " progress, percent:" << info.percent << ", processedBytes:" << info.processedBytes
              << ", totalBytes:" << info.totalBytes;
  // An empty queue means no stage is in work, so progress that arrives late is dropped rather than
  // shown after the end.
  if (stageQueue.isEmpty()) return;
  if (params.isPlugin) {
    InstallService::ServiceInfo copy = info;
    // -1 marks progress that has no tag. onInstallSrvProgressPlugin then picks the band by the
    // validation stage and not by a step within a download.
    copy.tag = -1;
    onInstallSrvProgressPlugin(copy);
    return;
  }
  DownloadStatus s = ProgressStatus(info);
  if (currentStageKind == RepairPreprocess)
    s.status = "pre_repair_validation";
  else if (currentStageKind == RepairPostProcess)
    s.status = "post_repair_validation";
  notifyUpdateDownloadStatus(s);
}

void InstallPkgManager::onInstallSrvProgress2(const InstallService::ServiceInfo& info) {
  NR_LOG_INFO << logPrefix << " progress2: tag:" << info.tag << ", percent:" << info.percent
              << ", processedBytes:" << info.processedBytes << ", totalBytes:" << info.totalBytes;
  if (stageQueue.isEmpty()) return;
  // Kept for the final record: a stop or a login error reports these numbers, so the job shows
  // where it stood and does not fall back to zero.
  lastPercent = info.percent;
  lastProcessedBytes = info.processedBytes;
  lastTotalBytes = info.totalBytes;
  if (params.isPlugin) {
    onInstallSrvProgressPlugin(info);
    return;
  }
  DownloadStatus s = ProgressStatus(info);
  if (currentStageKind == NormalDownload) {
    s.status = InstallService::TagText(info.tag).toStdString();
  } else if (currentStageKind == RepairFileDownload) {
    if (info.tag == 0) s.status = "repair_file_downloading";
    if (info.tag == 1) s.status = "repair_file_checking";
  } else if (currentStageKind == RepairPackageDownload) {
    static const char* const kTexts[] = {"repair_package_downloading", "repair_package_checking",
                                         "repair_package_unziping", "repair_package_merging"};
    // The range check guards the array: a tag outside 0 to 3 leaves the status text unset instead
    // of reading past its four entries.
    if (info.tag >= 0 && info.tag <= 3) s.status = kTexts[info.tag];
  }
  notifyUpdateDownloadStatus(s);
}

// A plug-in shows one bar over the whole job, so each stage's own 0 to 100 is squeezed into a band
// of it. At 50 percent, a download with tag 0 shows 30 * 50 / 100 = 15, and tag 1 shows 30 + 5 =
// 35.
void InstallPkgManager::onInstallSrvProgressPlugin(const InstallService::ServiceInfo& info) {
  const double w = info.percent;
  const double w10 = w * 10 / 100;
  // Adds five points at most, half of what w10 adds: the package repair steps are five points
  // wide. Tag 2 at 40 percent gives 75 + 2 = 77.
  const double w20 = w * 5 / 100;
  DownloadStatus s = ProgressStatus(info);
  if (info.tag == -1) {
    // The first check fills 50 to 60 and the last one 90 to 100; the repair downloads lie between
    // them, at 50 to 70 for files and 70 to 85 for packages.
    if (currentStageKind == RepairPreprocess) {
      s.status = "pre_repair_validation";
      s.percent = 50 + w10;
    } else if (currentStageKind == RepairPostProcess) {
      s.status = "post_repair_validation";
      s.percent = 90 + w10;
    }
  } else if (currentStageKind == NormalDownload) {
    s.status = InstallService::TagText(info.tag).toStdString();
    if (info.tag == 0)
      s.percent = pluginProgressWeights.value(0) * w / 100;
    else if (info.tag == 1)
      s.percent = pluginProgressWeights.value(1) + w10;  // between the download and unzip bands
    else if (info.tag == 2)
      s.percent = w10 + pluginProgressWeights.value(2);
    else if (info.tag == 3)
      s.percent = w10 + pluginProgressWeights.value(3);
  } else if (currentStageKind == RepairFileDownload) {
    s.status = "repair_downloading";
    if (info.tag == 0) s.percent = 50 + w10;
    if (info.tag == 1) s.percent = 60 + w10;
  } else if (currentStageKind == RepairPackageDownload) {
    s.status = "repair_downloading";
    if (info.tag == 0 || info.tag == 1) s.percent = 70 + w20;
    if (info.tag == 2) s.percent = 75 + w20;
    if (info.tag == 3) s.percent = 80 + w20;
  }
  if (info.tag != -1)
    NR_LOG_TRACE << logPrefix << " update download status:, tag:" << info.tag << ", percent:" << s.percent
                 << ", processedBytes:" << info.processedBytes << ", totalBytes:" << info.totalBytes;
  notifyUpdateDownloadStatus(s);
}

// ---- stage results ----

void InstallPkgManager::onInstallSrvFinish(InstallService::Status status, QString errorCode) {
  // Takes the result of one stage: 0 is success, 2 a stop, and anything else a failure. What
  // happens to the head of the queue decides what a later Start does: kept, the stage runs again;
  // removed, the job goes on after it.
  const int st = static_cast<int>(status);
  const std::string name = InstallService::StatusName(status).toStdString();
  DataCenter* dc = dataCenter;
  if (st == 1)
    NR_LOG_ERROR << logPrefix << " install service finished,  status: " << name << ", err code:"
                 << errorCode.toStdString();
  else if (st == 2)
    NR_LOG_WARN << logPrefix << " install service finished,  status: " << name << ", err code:"
                << errorCode.toStdString();
  else
    NR_LOG_INFO << logPrefix << " install service finished,  status: " << name << ", err code:"
                << errorCode.toStdString();

  // The three checks below drop a finish that belongs to no stage or comes after the job has
  // ended. Without them the code further down could take a stage off the queue twice.
  if (stageQueue.isEmpty()) {
    NR_LOG_WARN << logPrefix << " must not hit stage queue empty";
    return;
  }
  if (finishHandled) {
    NR_LOG_ERROR << logPrefix << " must not hit finished status again: " << name;
    return;
  }
  if (terminalNotified) {
    NR_LOG_ERROR << logPrefix << " must not hit finished status again : " << name;
    return;
  }
  const int kind = currentStageKind;
  // Copied now because a failed status may run DropStaged, which clears params.repairType. The
  // reports sent after it still have to name the repair type of the stage that ended.
  const std::string slug = gameSlug.toStdString();
  const std::string repair = params.repairType.toStdString();
  const std::string resource = params.resourceType.toStdString();
  // Noted before the result is handled, since a failure below may drop the staged files.
  // DropStaged then needs to know that earlier stages had staged something.
  if (jobStage->IsPending()) stagedChain = true;

  if (st == 2) {
    DownloadStatus s = MakeStatus();
    s.downloadSpeed = "0";
    s.writeSpeed = "0";
    s.status = "cancelled";
    // A stopped job shows where it stood.
    s.percent = lastPercent;
    s.processedBytes = Num(lastProcessedBytes);
    s.totalBytes = Num(lastTotalBytes);
    if (params.isPreDownload) {
      const QString paused = dc->GetPausedPreDownloadVersion();
      // A pre-download stopped at 40 percent of one version says nothing about another: when the
      // offered version has changed since the pause, 0 is shown.
      if (!paused.isEmpty() && paused != dc->GetPreDownloadVersion()) s.percent = 0;
    }
    if (kind == RepairFileDownload || kind == RepairPackageDownload) ReportResourceFinish(kind, "cancel", errorCode.toStdString());
    EndStopTiming(true);
    notifyUpdateDownloadStatus(s);
    return;
  }

  if (st != 0) {
    const int family = ErrorFamily(errorCode);
    // Nothing is taken off the queue and the staged files stay, so once the login is good again
    // Start repeats just this stage.
    if (JobCode::IsLogin(family)) {
      NR_LOG_WARN << logPrefix << " hit login error code, maybe need retry, " << errorCode.toStdString()
                  << ", stage: " << InstallService::StageKindName(kind).toStdString();
      DownloadStatus s = MakeStatus();
      s.percent = lastPercent;
      s.processedBytes = Num(lastProcessedBytes);
      s.totalBytes = Num(lastTotalBytes);
      s.errorCode = errorCode.toStdString();
      s.status = "failed";
      EndStopTiming(false);
      notifyUpdateDownloadStatus(s);
      return;
    }
    // A stage that ends the job stays at the head: a resume runs it again.
    const bool carriesOn = kind == RepairDownload || kind == RepairPreprocess || kind == RepairFileDownload;
    if (carriesOn) stageQueue.removeFirst();
    NR_LOG_INFO << logPrefix << "onInstallSrvFinish: old stage: " << InstallService::StageKindName(kind).toStdString();
    if (family == JobCode::kNotRetried) {
      NR_LOG_ERROR << logPrefix << " hit not retry error code " << errorCode.toStdString()
                   << ", old stage: " << InstallService::StageKindName(kind).toStdString();
      // With the queue empty a later Start finds no stage to run; the job has to come through Init
      // again.
      stageQueue.clear();
      DownloadStatus s = MakeStatus();
      s.percent = 100;
      s.errorCode = errorCode.toStdString();
      s.status = "failed";
      EndStopTiming(false);
      notifyUpdateDownloadStatus(s);
      return;
    }
    if (kind == RepairFileDownload || kind == RepairPackageDownload)
      ReportResourceFinish(kind, "failed", errorCode.toStdString());
    if (carriesOn) {
      if (kind == RepairPreprocess) HandleRepairPreprocess();
      if (kind == RepairFileDownload) HandleRepairFileDownload();
      // The two handlers above may have ended the job themselves. Starting another stage then
      // would run work after the final status was sent.
      if (!finishHandled && !terminalNotified) {
        if (!stageQueue.isEmpty()) {
          StartStage();
        } else {
          DownloadStatus s = MakeStatus();
          s.errorCode = errorCode.toStdString();
          s.status = "failed";
          notifyUpdateDownloadStatus(s);
        }
      }
    } else {
      // The failed stage is still at the head here, but if files had been staged the notification
      // below drops them and puts the whole queue back, so a resume then starts from the first
      // stage.
      DownloadStatus s = MakeStatus();
      s.errorCode = errorCode.toStdString();
      s.status = "failed";
      EndStopTiming(false);
      notifyUpdateDownloadStatus(s);
    }
    if (kind == RepairPreprocess) ReportGameRepairFail(slug, repair, resource);
    if (kind == RepairPostProcess) ReportGameRepairCheckFail(slug, repair, resource);
    return;
  }

  // Removed before the handlers and the check for an empty queue, which must see only the stages
  // still to come.
  stageQueue.removeFirst();
  NR_LOG_INFO << logPrefix << "onInstallSrvFinish: old stage: " << InstallService::StageKindName(kind).toStdString();
  if (kind == RepairPreprocess) {
    HandleRepairPreprocess();
    ReportGameRepairSuccess(slug, repair, resource);
  } else if (kind == RepairFileDownload) {
    HandleRepairFileDownload();
  } else if (kind == RepairPostProcess) {
    ReportGameRepairCheckSuccess(slug, repair, resource);
  }
  if (kind == RepairFileDownload || kind == RepairPackageDownload) ReportResourceFinish(kind, "success", "0");
  if (finishHandled || terminalNotified) return;  // a hand-over ended the job
  if (!stageQueue.isEmpty()) {
    StartStage();
    return;
  }
  DownloadStatus s = MakeStatus();
  s.downloadSpeed = "0";
  s.writeSpeed = "0";
  s.percent = 100;
  s.status = "success";
  NR_LOG_INFO << logPrefix << " stage queue empty to install finished";
  onInstallFinished(s);
}

// The gate for all status records. Progress passes straight through; the first final status also
// settles the staged files, the holds and the flags, and anything after it is dropped until Init
// or Start opens the gate again.
void InstallPkgManager::notifyUpdateDownloadStatus(DownloadStatus status) {
  if (terminalNotified) {
    NR_LOG_WARN << logPrefix << " duplicated notify finished, finished status : " << status.status;
    return;
  }
  if (status.IsFinal()) {
    // A job that ends failed leaves the installed version: what it staged
    // goes (a login error keeps it for the retry of its stage).
    if (status.status == "failed" && !IsLoginError(status.errorCode)) DropStaged();
    // Done with its roots unless a stage waits for a retry.
    if (!jobStage->IsPending()) jobStage->Release();
    DataCenter* dc = dataCenter;
    dc->SetNeedRepairV2Chunk(false);
    dc->SetV2RepairChunkFinished(true);
    NR_LOG_INFO << logPrefix
                << " have file downloaded, chunk v2_continue not needed, cache v2RepairChunkFinished to true, cache "
                   "needRepairV2Chunk to false";
    // Cleared, like terminalNotified, before the signal goes out, so a listener that calls Start
    // from its slot is not turned away and its fresh flags are not overwritten afterwards.
    running = false;
    NR_LOG_INFO << logPrefix << " finished status : " << status.status;
    terminalNotified = true;
  }
  emit updateDownloadStatus(status);
}

void InstallPkgManager::onInstallFinished(DownloadStatus status) {
  // The first end of a job wins. Without this a second call could start the switch, or record the
  // job, twice.
  if (finishHandled) return;
  finishHandled = true;
  // Staged files are not in the game's folder yet, so success cannot be reported now: CommitJob
  // switches them in, and FinishJob follows from onCommitFinished. A failure, or a job that staged
  // nothing, is finished directly.
  if (status.status == "success" && jobStage->IsPending()) {
    CommitJob(status);
    return;
  }
  FinishJob(status);
}

void InstallPkgManager::CommitJob(const DownloadStatus& status) {
  NR_LOG_INFO << logPrefix << " the job's files passed their check: switched into place";
  // Held back until the switch has ended; onCommitFinished passes it on to FinishJob, while an
  // error or a stop replaces it with a record of its own.
  committing = status;
  // Made for the first switch and used again for later ones, so its signals are connected once and
  // each arrives once.
  if (!commit) {
    commit = new PackageCommit(this);
    connect(commit, &PackageCommit::finished, this, &InstallPkgManager::onCommitFinished);
    connect(commit, &PackageCommit::cancelled, this, &InstallPkgManager::onCommitCancelled);
    connect(commit, &PackageCommit::shellStarted, this, [this](DownloadFileModel p) { ReportShell(p, false); });
    connect(commit, &PackageCommit::shellFinished, this, [this](DownloadFileModel p) { ReportShell(p, true); });
  }
  // The game's files are, once switched, the version the job installs, or
  // for a repair the one its lists were checked against.
  DataCenter* dc = dataCenter;
  const QString version = params.type == InstallPkgParams::kRepair ? dc->GetLocalGameVersion() : dc->GetInstallingVersion();
  commit->Start(jobStage, gameSlug, version);
}

void InstallPkgManager::onCommitFinished(int error, const QString& msg) {
  if (!error) {
    // A stop that came too late stopped nothing.
    EndStopTiming(false);
    FinishJob(committing);
    return;
  }
  NR_LOG_ERROR << logPrefix << " the job's files did not go in, error code " << error << ": " << Nerith::Common::Log::Outside(msg.toStdString());
  FailJob(error);
}

void InstallPkgManager::FailJob(int code) {
  // All stages are done or of no use now. The empty queue also makes DropStaged return early, so a
  // new try needs Init.
  stageQueue.clear();
  DownloadStatus s = MakeStatus();
  s.downloadSpeed = "0";
  s.writeSpeed = "0";
  s.status = "failed";
  s.errorCode = JobCode::Text(code);
  notifyUpdateDownloadStatus(s);
}

// The stop was heard during the switch. The stages had all ended by then, hence 100 percent.
// Staged files are dropped for a failed status only, so this one leaves them to the JobStage.
void InstallPkgManager::onCommitCancelled() {
  DownloadStatus s = MakeStatus();
  s.downloadSpeed = "0";
  s.writeSpeed = "0";
  s.status = "cancelled";
  s.percent = 100;
  EndStopTiming(true);
  notifyUpdateDownloadStatus(s);
}

void InstallPkgManager::ReportShell(const DownloadFileModel& package, bool finished) {
  DownloadFileModel copy = package;
  DownloadTaskReport r;
  InstallService::FillReportCommon(gameSlug, params.isPreDownload, params.installTypeName, params.repairType, copy, r);
  NR_LOG_INFO << logPrefix << (finished ? "shell finish: " : "shell start: ") << Nerith::Common::Log::Outside(package.fileName.toStdString());
  if (finished) {
    r.success = true;
    ReportGameInstallFinish(gameSlug.toStdString(), r);
  } else {
    ReportGameInstall(gameSlug.toStdString(), r);
  }
}

// Undoes the staging of a failed job and, if any stage had staged files, rewinds the job. An
// install that fails in RepairPostProcess has one stage left in its queue; after this it has all
// five again, with its first package list.
void InstallPkgManager::DropStaged() {
  if (jobStage->IsPending())
    NR_LOG_WARN << logPrefix << " the job's staged files go: the installed version stays as it was";
  jobStage->Drop();
  // Nothing was staged by the stages so far, so their results still stand and a resume may go on
  // from the head of the queue.
  if (!stagedChain) return;
  stagedChain = false;
  // The stages after the set-up worked on what is gone: a resume runs the
  // job from its start (its checked archives stay).
  if (stageQueue.isEmpty()) return;
  params.packages = jobModel;
  params.repairFiles.clear();
  params.manyBadFiles = false;
  // Emptied along with the repair lists, which came from checking files that are now gone;
  // CreateStage chooses the type anew.
  params.repairType.clear();
  repairPackages.clear();
  repairFileItems.clear();
  wholePackageIds.clear();
  if (params.type == InstallPkgParams::kRepair)
    stageQueue = {RepairPreprocess, RepairFileDownload, RepairPackageDownload, RepairPostProcess};
  else if (params.type == InstallPkgParams::kInstall || params.type == InstallPkgParams::kUpdate)
    stageQueue = {NormalDownload, RepairPreprocess, RepairFileDownload, RepairPackageDownload, RepairPostProcess};
  currentStageKind = stageQueue.isEmpty() ? currentStageKind : stageQueue.first();
}

// Writes the marks of a successful job one after another, each depending on the one before. If
// clearing the downloading mark fails, the archives are not deleted and the job is reported as
// failed with the write error, although its stages went well.
void InstallPkgManager::FinishJob(DownloadStatus status) {
  DataCenter* dc = dataCenter;
  const bool success = status.status == "success";
  // The game's version was recorded by the switch that put its files in
  // place, from the switch's label; a job that switched nothing records
  // none. Each mark is written only once the one before it is safely on
  // disk, and the archives go only after all of them: a job whose last
  // writes fail (a full disk) stays a job under way that the next run
  // finishes from the checked archives.
  bool recorded = true;
  if (params.isPlugin) dc->SetPluginNeedDownload(false);
  NR_LOG_INFO << logPrefix << " finished status: " << status.status;
  // The record says a job is under way until the whole job has succeeded,
  // so a job cut off in any stage never reads as a finished game.
  if (success && recorded && IsGameJob()) {
    NR_LOG_INFO << logPrefix << " reset game downloading false from last downloading "
                << (dc->IsDownloading() ? "true" : "false");
    recorded = dc->SetDownloading(false);
  }
  // A pre-download skips this step and so keeps the archives it fetched; it gets its own tag below
  // instead.
  if (success && recorded && !params.isPreDownload) recorded = deleteInstalledZip(QStringList());
  if (success && recorded && params.isPreDownload) recorded = dc->SetPredownloadTag("regular");
  if (success && !recorded) {
    NR_LOG_ERROR << logPrefix << " the finished job could not be recorded, error code " << kWriteFailedCode;
    status.status = "failed";
    status.errorCode = kWriteFailedCode;
  }
  notifyUpdateDownloadStatus(status);
}

// ---- telemetry ----

std::string InstallPkgManager::FileListJson() const {
  QJsonArray names;
  const QList<DownloadFileModel> list = params.packages.GetPkgList();
  // At most the first 20 names are listed, while PackageCount gives the full number: a job of 35
  // packages reports 20 names and the count "35".
  for (int i = 0; i < list.size() && i < 20; ++i) names.append(list.at(i).fileName);
  return QJsonDocument(names).toJson(QJsonDocument::Indented).toStdString();
}

std::string InstallPkgManager::PackageCount() const { return Num(params.packages.GetPkgList().size()); }

// Brings the values into line with the result: a success carries the code "0" whatever was passed
// in, and a cancelled download reports a count of "0" instead of the number of packages.
void InstallPkgManager::ReportResourceFinish(int kind, const std::string& result, const std::string& failCode) {
  const bool cancel = result == "cancel";
  ReportGameResourceDownloadFinish(gameSlug.toStdString(), params.repairType.toStdString(), FileListJson(), result,
                                   result == "success" ? std::string("0") : failCode,
                                   cancel ? std::string("0") : PackageCount(),
                                   kind == RepairFileDownload ? "0" : "1");
}
