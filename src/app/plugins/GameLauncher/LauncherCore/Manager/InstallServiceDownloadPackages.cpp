/*
 * Takes a job's packages from their URLs to the unpacked game. Start checks the list and hands one
 * task per file to a DownloadController, which fetches and verifies them as one group; afterwards
 * the packages go one at a time through a SetupManager. The signals of both move the stage along,
 * with `tag` naming the step (0 download, 1 check, 2 unpack, 3 merge) and groupId telling the
 * stage's own download from others. Progress slots only store figures, which onTimer sends out
 * once a second. Results go through onResult, which also lets go of the folder holds and the
 * set-up manager.
 */
#include "Manager/InstallServiceDownloadPackages.h"

#include "JobCodes.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QVector>

#include "Common/DeviceInfo.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "JsonReader.h"
#include "NRQComm/DownloadTaskModel.h"
#include "Setup/JobStage.h"
#include "Setup/PackageStage.h"
#include "Setup/SetupManager.h"
#include "nrplatform/Drives.h"

using Nerith::Common::Log::Outside;

namespace {

qint64 NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

std::string Num(qint64 n) { return std::to_string(n); }

// The hook is one for the whole process and empty until SetFaultHookForTest fills it; FaultAt then
// answers false without calling anything.
std::function<bool(const char*)>& FaultHook() {
  static std::function<bool(const char*)> hook;
  return hook;
}

bool FaultAt(const char* point) { return FaultHook() && FaultHook()(point); }

// "%1-%2-%3" of a task, without touching the stage's own last code.
std::string TaskCode(const TaskInfo& info) {
  return QString("%1-%2-%3")
      .arg(qAbs(info.GetErrorCode()))
      .arg(qAbs(info.GetHttpStatus()))
      .arg(qAbs(info.GetNetError()))
      .toStdString();
}

}  // namespace

// The controller's signals are wired once here and not in Start, so a restarted stage does not get
// every signal twice.
InstallServiceDownloadPackages::InstallServiceDownloadPackages(QObject* parent, const QString& gameSlug)
    : InstallService(parent, gameSlug), controller(std::make_shared<DownloadController>(nullptr, gameSlug)) {
  DownloadController* c = controller.get();
  connect(c, &DownloadController::finish, this, &InstallServiceDownloadPackages::onDownloadFinish);
  connect(c, &DownloadController::cancelled, this, &InstallServiceDownloadPackages::onCancelled);
  connect(c, &DownloadController::taskStart, this, &InstallServiceDownloadPackages::onTaskStart);
  connect(c, &DownloadController::taskFinish, this, &InstallServiceDownloadPackages::onTaskFinish);
  connect(c, &DownloadController::taskDownloadStart, this, &InstallServiceDownloadPackages::onDownloadTaskStart);
  connect(c, &DownloadController::taskDownloadStop, this, &InstallServiceDownloadPackages::onDownloadTaskFinish);
  connect(c, &DownloadController::taskMd5Start, this, &InstallServiceDownloadPackages::onDownloadTaskMd5Start);
  connect(c, &DownloadController::taskMd5Stop, this, &InstallServiceDownloadPackages::onDownloadTaskMd5Stop);
  connect(c, &DownloadController::error, this, &InstallServiceDownloadPackages::onDownloadError);
  connect(c, &DownloadController::md5Started, this, &InstallServiceDownloadPackages::onDownloadCheckMd5Start);
  connect(c, &DownloadController::speed2, this, &InstallServiceDownloadPackages::onDownloadSpeed);
  connect(c, &DownloadController::totalSize, this, &InstallServiceDownloadPackages::onGetTotalSize);
  connect(c, &DownloadController::downloadProgress, this, &InstallServiceDownloadPackages::onDownloadProgress);
  connect(c, &DownloadController::checkProgress, this, &InstallServiceDownloadPackages::onCheckProgress);
}

InstallServiceDownloadPackages::~InstallServiceDownloadPackages() {
  // The library object may outlive the stage through a shared owner.
  disconnect(controller.get(), nullptr, this, nullptr);
  // A group that was stopped or failed is still known by its id and is taken out here. After a
  // completed download groupId is -1 and nothing is left to remove.
  if (groupId >= 0) controller->RemoveDownloadTask(groupId);
}

// ---- start ----

void InstallServiceDownloadPackages::Start() {
  NR_LOG_INFO << logPrefix << " start";
  // Clears what an earlier run left behind. groupId is deliberately not among it: startDownloadRes
  // uses a kept id to start the same group again without building new tasks.
  downloadDoneTime = 0;
  checkStartTime = 0;
  setupQueue.clear();
  setupDone.clear();
  singleFileTotalBytes = 0;
  currentUrl.clear();
  zipCheckStartSent = false;

  FillPackageGameSlug();
  // Copied only after FillPackageGameSlug, so that these entries already carry the job's game id.
  downloadList = params.packages.GetPkgList();

  if (params.manyBadFiles) {
    NR_LOG_ERROR << logPrefix << " need repair file exceed the limit, just return to download packages";
    onResult(failed, MakeErrorCode(JobCode::kManyBadFiles, 0, 0));
    return;
  }

  if (params.stageKind == 3) {
    NR_LOG_INFO << logPrefix << " file repair don't calculate file index again for performance";
  } else {
    // The index is the position of the first package that answers for the URL: with URLs a, b, a
    // the three get 0, 1 and 0. If none answers, it is the length of the list. The work grows with
    // the square of the list, which is why file repair keeps the indexes it has.
    for (DownloadFileModel& pkg : downloadList) {
      if (!pkg.valid) continue;
      int index = 0;
      for (const DownloadFileModel& other : downloadList) {
        if (other.GetSegmentByUrl(pkg.url).valid) break;
        ++index;
      }
      pkg.fileIndex = index;
    }
  }

  if (params.singleFileMode && params.resListUrl.isEmpty()) {
    NR_LOG_ERROR << logPrefix << " need repair file, but no valid repair url";
    onResult(failed, MakeErrorCode(JobCode::kNoRepairUrl, 0, 0));
    return;
  }
  // Nothing to fetch counts as success. Single-file mode with repair files listed goes on even
  // when the package list is empty.
  if (downloadList.isEmpty() && !(params.singleFileMode && !params.repairFiles.isEmpty())) {
    NR_LOG_WARN << logPrefix << " no download file or zip";
    onResult(success, MakeErrorCode(0, 0, 0));
    return;
  }
  // Nothing goes in unchecked: every file to fetch needs its digest.
  for (const DownloadFileModel& pkg : downloadList) {
    // A package without segments stands as its own only file, so the loop below covers both
    // shapes.
    const QList<DownloadFileModel> files = pkg.segments.isEmpty() ? QList<DownloadFileModel>{pkg} : pkg.segments;
    for (const DownloadFileModel& file : files) {
      if (!file.md5.trimmed().isEmpty()) continue;
      NR_LOG_WARN << logPrefix << " package without md5 refused, url: " << Nerith::Common::Log::Outside(file.url.toStdString())
                  << ", file: " << Nerith::Common::Log::Outside(file.fileName.toStdString()) << ", version: " << Nerith::Common::Log::Outside(file.version.toStdString());
      // One file without a digest refuses the whole job. The timer is not running yet, so this and
      // the other early results need no Stop before them.
      onResult(failed, MakeErrorCode(TaskInfo::BadTask, 0, 0));
      return;
    }
  }
  // onDownloadProgress uses this sum as the total in single-file mode. The addition saturates, so
  // huge sizes cannot wrap into a negative total.
  if (params.singleFileMode) {
    for (const DownloadFileModel& pkg : downloadList) singleFileTotalBytes = ModelJson::SaturatingAdd(singleFileTotalBytes, pkg.decompressedSize);
  }

  // A job's first download stage sets its packages up into a fresh stage
  // (a resumed one too: what a stopped run staged goes).
  if (params.jobStage && params.stageKind == NormalDownload && params.downloadOnly != 1) params.jobStage->Drop();
  // Refused before anything is fetched when the disk cannot hold the job.
  if (!roomForPackages()) {
    onResult(failed, MakeErrorCode(JobCode::kNoRoom, 0, 0));
    return;
  }
  tag = 0;
  percent = 0;
  processedBytes = 0;
  totalBytes = 0;
  // Arms the timer before the download starts, so a refusal by startDownloadRes has to stop it
  // again.
  InstallService::Start();
  if (!startDownloadRes()) {
    InstallService::Stop();
    onResult(failed, MakeErrorCode(JobCode::kOwnFolder, 0, 0));
    return;
  }
  if (params.stageKind == 0) {
    // Kept as text so that sendTotalEnd reports the same list as the start event.
    urlList = urlListJson();
    ReportGameDownloadTotalStart(slug(), params.installTypeName.toStdString(), params.downloadContinue.toStdString(),
                                 params.resourceType.toStdString(), params.latestVersion.toStdString(), urlList);
    totalStartSent = true;
  }
}

// Adds up the needs per root folder and compares each sum with the free space of its volume. Two
// packages under one root with downloads of 3 and 4 GB that unpack to 10 and 12 GB need 29 GB;
// with downloadOnly 1 they need 7.
bool InstallServiceDownloadPackages::roomForPackages() const {
  // By package folder: the files downloaded, and unpacked beside the
  // installed ones until the switch.
  struct Need {
    qint64 download = 0;
    qint64 unpacked = 0;
  };
  QMap<QString, Need> needs;
  for (const DownloadFileModel& pkg : downloadList) {
    DownloadFileModel copy = pkg;
    DataCenter::SetGame(copy, params.gameSlug);
    Need& need = needs[copy.GetRootDir()];
    // A negative size counts as zero, so it cannot lower the sum of the other packages.
    need.download = ModelJson::SaturatingAdd(need.download, std::max<qint64>(0, pkg.GetDownloadSize()));
    if (params.downloadOnly != 1)
      need.unpacked = ModelJson::SaturatingAdd(need.unpacked, std::max<qint64>(0, pkg.decompressedSize));
  }
  for (auto it = needs.constBegin(); it != needs.constEnd(); ++it) {
    // Without a root folder there is no volume to ask, so the package does not hold the job back.
    if (it.key().isEmpty()) continue;
    nr::platform::VolumeSpace space;
    if (!nr::platform::volumeSpace(it.key().toStdString(), &space)) continue;  // not measured: the writes tell
    const qint64 needed = ModelJson::SaturatingAdd(it->download, it->unpacked);
    if (needed <= space.available) continue;
    NR_LOG_ERROR << logPrefix << " not enough room in " << it.key().toStdString() << ": " << needed
                 << " bytes needed (download " << it->download << ", unpacked " << it->unpacked << "), "
                 << space.available << " free, error code " << JobCode::kNoRoom;
    return false;
  }
  return true;
}

// Builds the tasks and the group on the first call; with a group at hand it only starts that one
// again. False means that a downloads folder could not be prepared, in which case no group was
// made and groupId is still -1.
bool InstallServiceDownloadPackages::startDownloadRes() {
  NR_LOG_INFO << logPrefix << " startDownloadRes";
  bool anySizedFile = false;
  if (groupId < 0) {
    QVector<DownloadTaskModel> tasks;
    // A package file goes into its root's downloads folder, a folder of the
    // platform's own: never under a name of its URL into the root, where a
    // file of the user's may have that name. Single files of a repair are
    // the game's own and go to their place.
    auto packageFolder = [this](DownloadFileModel copy, QString* folder) {
      DataCenter::SetGame(copy, params.gameSlug);
      const QString root = copy.GetRootDir();
      // Downloaded through the job's hold on the root.
      if (!params.jobStage && !downloadHolds) downloadHolds = std::make_shared<JobStage>();
      // Without a job stage, one holder of this stage's own serves all its packages until onResult
      // releases it.
      JobStage& job = params.jobStage ? *params.jobStage : *downloadHolds;
      PackageStage::Failure failure;
      const std::shared_ptr<OwnFolder> hold = job.Hold(root, true, &failure);
      QString why = failure.text;
      if (!hold || hold->PrepareDownloads(&why) != 0) {
        NR_LOG_ERROR << logPrefix << " no downloads folder for " << Nerith::Common::Log::Outside(copy.url.toStdString()) << ": " << why.toStdString();
        return false;
      }
      *folder = PackageFolder::DownloadDir(root);
      return true;
    };
    for (const DownloadFileModel& pkg : downloadList) {
      if (pkg.segments.isEmpty()) {
        DownloadFileModel copy = pkg;
        DataCenter::SetGame(copy, params.gameSlug);
        QString folder;
        if (params.singleFileMode) {
          // The file name may carry sub-folders. An update that waits for
          // its switch gets its single files in its stage.
          const QString root = copy.GetRootDir();
          const std::shared_ptr<PackageStage> staged = params.jobStage ? params.jobStage->Find(root) : nullptr;
          const QString base = staged ? QString::fromStdString(staged->Unpacked().path()) : root;
          // absolutePath drops the file name and keeps its sub-folders: "data/a.pak" under
          // "/games/x" goes into "/games/x/data".
          folder = QFileInfo(base + QLatin1Char('/') + copy.fileName).absolutePath();
        } else if (!packageFolder(copy, &folder)) {
          return false;
        }
        DownloadTaskModel task;
        task.Init(copy.url, folder, copy.md5, QString(), copy.size);
        tasks.append(task);
        if (copy.size > 0) anySizedFile = true;
      } else {
        // Each segment becomes a task with its own URL, digest and size. Segments do not touch
        // anySizedFile, which is read only in single-file mode.
        for (const DownloadFileModel& segment : pkg.segments) {
          QString folder;
          if (!packageFolder(segment, &folder)) return false;
          DownloadTaskModel task;
          task.Init(segment.url, folder, segment.md5, QString(), segment.size);
          tasks.append(task);
        }
      }
    }
    // From here on this id decides which of the controller's signals concern the stage.
    groupId = controller->SetTask(tasks, 1);
  } else {
    // The tasks are not rebuilt on a restart, so the flag is worked out again by the same rule as
    // above.
    for (const DownloadFileModel& pkg : downloadList)
      if (pkg.segments.isEmpty() && pkg.size > 0) anySizedFile = true;
  }
  NR_LOG_INFO << logPrefix << "download game start";
  // Resuming is turned off only for single files of which none has a known size; one file with a
  // size above zero keeps it on for the whole group.
  controller->SetDisableResumeDownload(params.singleFileMode && !anySizedFile);
  controller->StartDownloadTask(groupId, dataCenter->GetInstallPath());
  return true;
}

// ---- download step ----

void InstallServiceDownloadPackages::onTaskStart(int nGroupId, TaskInfo url) {
  if (nGroupId != groupId) return;
  // While this is set, ReportDownloading has a file to report on; the ends of the download clear
  // it.
  currentUrl = url.GetUrl();
  // Remembered beyond the download, because onSetupError fills its network fields from the last
  // task started.
  lastTask = url;
}

void InstallServiceDownloadPackages::onTaskFinish(int nGroupId, TaskInfo url) {
  if (nGroupId != groupId) return;
  NR_LOG_INFO << logPrefix << "download finish: " << Nerith::Common::Log::Outside(url.GetUrl().toStdString());
}

void InstallServiceDownloadPackages::onDownloadTaskStart(int nGroupId, TaskInfo url) {
  if (nGroupId != groupId) return;
  sendTaskEvent(&ReportGamePackageDownloadStart, url, false);
}

void InstallServiceDownloadPackages::onDownloadTaskFinish(int nGroupId, TaskInfo url) {
  if (nGroupId != groupId) return;
  sendTaskEvent(&ReportGamePackageDownloadEnd, url, true);
}

void InstallServiceDownloadPackages::onDownloadTaskMd5Start(int nGroupId, TaskInfo url) {
  if (nGroupId != groupId) return;
  sendTaskEvent(&ReportGameZipCheckStart, url, false);
}

void InstallServiceDownloadPackages::onDownloadTaskMd5Stop(int nGroupId, TaskInfo url) {
  if (nGroupId != groupId) return;
  sendTaskEvent(&ReportGameZipCheckFinish, url, true);
}

void InstallServiceDownloadPackages::onDownloadSpeed(qlonglong speed, qlonglong rwSpeed, QString, QString,
                                                     int nGroupId) {
  if (nGroupId != groupId) return;
  downloadSpeed = speed;
  writeSpeed = rwSpeed;
}

void InstallServiceDownloadPackages::onGetTotalSize(QString, qlonglong) {}

void InstallServiceDownloadPackages::onDownloadProgress(ProgressInfo info) {
  if (info.GetGroupId() != groupId) return;
  processedBytes = info.GetDoneSize();
  // In single-file mode the total is the sum of unpacked sizes from Start, if there is one,
  // instead of the library's figure.
  totalBytes = params.singleFileMode && singleFileTotalBytes > 0 ? singleFileTotalBytes : info.GetTotalSize();
  percent = totalBytes > 0 ? processedBytes * 100.0 / totalBytes : 0.0;
  // Only the first arrival at 100 percent is recorded; the report on the start of the check
  // measures the gap from here.
  if (percent >= 100.0 && downloadDoneTime == 0) downloadDoneTime = NowMs();
  NR_LOG_DEBUG << logPrefix << "onDownloadProgress, stage: " << tag << ", percent:" << percent;
}

// ---- check step ----

void InstallServiceDownloadPackages::onDownloadCheckMd5Start(int nGroupId) {
  if (nGroupId != groupId) return;
  NR_LOG_INFO << logPrefix << "check game md5 start and reset speed to zero, last download speed" << downloadSpeed;
  downloadSpeed = 0;
  writeSpeed = 0;
  checkStartTime = NowMs();
  // Fetching is over once the check starts, so the download total is closed as a success here. A
  // later digest failure no longer changes that event, since sendTotalEnd sends once per start.
  sendTotalEnd("success", "");
  tag = 1;
  percent = 0;
  processedBytes = 0;
  totalBytes = 0;
  // The time between full download and check: done at 5000 ms and checked from 5400 ms reports
  // 400. If 100 percent was never seen, -1 stands for unknown.
  sendZipCheckStartTotal(downloadDoneTime == 0 ? -1 : checkStartTime - downloadDoneTime);
}

void InstallServiceDownloadPackages::onCheckProgress(ProgressInfo info) {
  if (info.GetGroupId() != groupId) return;
  processedBytes = info.GetDoneSize();
  totalBytes = info.GetTotalSize();
  percent = totalBytes > 0 ? processedBytes * 100.0 / totalBytes : 0.0;
  // During the check the library's checking speed is shown as the write speed.
  writeSpeed = info.GetSpeed();
  NR_LOG_DEBUG << logPrefix << "onDownloadProgress, stage: " << tag << ", percent:" << percent;
}

// ---- end of the download ----

void InstallServiceDownloadPackages::onDownloadFinish(int nGroupId) {
  if (nGroupId != groupId) return;
  currentUrl.clear();
  NR_LOG_TRACE << logPrefix << " download finished, group id: " << nGroupId;
  // Has an effect only when no check start came before; otherwise the total is already closed.
  sendTotalEnd("success", "");
  // The group is done: its late signals no longer match, Stop and the destructor leave it alone,
  // and onUnzipProgress starts to accept figures, which it does only at -1.
  groupId = -1;
  // Must come before downloadList is cleared below, because the event reports the size of that
  // list.
  sendZipCheckFinishTotal("success", "0");
  setupQueue = downloadList;
  setupCount = setupQueue.size();
  setupTotalBytes = 0;
  // Unpacking progress is expressed in download bytes: onUnzipProgress scales this total by the
  // percentage reached.
  for (const DownloadFileModel& pkg : setupQueue) setupTotalBytes = ModelJson::SaturatingAdd(setupTotalBytes, pkg.GetDownloadSize());
  downloadList.clear();
  if (params.downloadOnly == 1) {
    InstallService::Stop();
    onResult(success, MakeErrorCode(0, 0, 0));
    return;
  }
  tag = 2;
  percent = 0;
  processedBytes = 0;
  totalBytes = 0;
  downloadSpeed = 0;
  unzippedBytes = 0;
  unzipSamples.clear();
  ReportGameDecompStartTotal(slug(), modeWord(), params.resourceType.toStdString(), params.repairType.toStdString(),
                             Num(setupCount));
  nextSetup();
}

// Sets up the first package in the queue or, when none is left, ends the stage with success.
// onSetupFinish calls it again after each package, so the set-ups run strictly one after the
// other.
void InstallServiceDownloadPackages::nextSetup() {
  if (setupQueue.isEmpty()) {
    sendDecompFinishTotal("success", "0", setupCount);
    InstallService::Stop();
    onResult(success, MakeErrorCode(0, 0, 0));
    return;
  }
  SetupManager* setup = getSetupManager();
  // Any state but 0 means the manager is not free to take a package. The state goes into the
  // second part of the code, so state 2 ends it with "-2-0".
  if (setup->GetState() != 0) {
    sendDecompFinishTotal("failed", Num(JobCode::kSetupBusy), setupQueue.size());
    InstallService::Stop();
    onResult(failed, MakeErrorCode(JobCode::kSetupBusy, setup->GetState(), 0));
    return;
  }
  // The package stays at the head of the queue while it is worked on, and onSetupFinish takes it
  // off. The queue's size therefore includes the running package, which UnpackPercent and the
  // merge step rely on.
  currentSetup = setupQueue.first();
  currentSetup.valid = true;
  setup->Start(currentSetup);
}

// Makes the manager on first use and wires it once; later packages get the same one until onResult
// gives it up. The lambdas hold the mode, resource and repair words as they were at that moment.
SetupManager* InstallServiceDownloadPackages::getSetupManager() {
  if (!setupManager) {
    SetupManager* m = new SetupManager(this);
    setupManager = m;
    connect(m, &SetupManager::unzipProgress, this, &InstallServiceDownloadPackages::onUnzipProgress);
    connect(m, &SetupManager::finished, this, &InstallServiceDownloadPackages::onSetupFinish);
    connect(m, &SetupManager::setupError, this, &InstallServiceDownloadPackages::onSetupError);
    connect(m, &SetupManager::unzipStarted, this, &InstallServiceDownloadPackages::onUnzipStarted);
    connect(m, &SetupManager::unzipFinished, this, &InstallServiceDownloadPackages::onUnzipFinished);
    connect(m, &SetupManager::diffFileStarted, this, &InstallServiceDownloadPackages::onFileDiffStarted);
    connect(m, &SetupManager::diffFileFinished, this, &InstallServiceDownloadPackages::onFileDiffFinished);
    connect(m, &SetupManager::shellStarted, this, &InstallServiceDownloadPackages::onShellStarted);
    connect(m, &SetupManager::shellFinished, this, &InstallServiceDownloadPackages::onShellFinished);
    const std::string mode = modeWord();
    const std::string resource = params.resourceType.toStdString();
    const std::string repair = params.repairType.toStdString();
    connect(m, &SetupManager::dmdStartTotal, this, [this, mode, resource, repair] {
      ReportGameDmdStartTotal(slug(), mode, resource, repair);
      // Only the last package moves the display on to merging. With three packages the merges of
      // the first two stay under tag 2, so the overall unpacking percentage is not reset midway.
      if (setupQueue.size() <= 1) {
        tag = 3;
        percent = 0;
        processedBytes = 0;
        totalBytes = 0;
        // Zero means "no sample yet" to onTimer, so its first tick of the merge only records the
        // counters.
        prevReadBytes = 0;
        prevWriteBytes = 0;
      }
    });
    connect(m, &SetupManager::dmdStart, this, [this, mode, resource, repair] {
      ReportGameDmdStart(slug(), mode, resource, repair);
    });
    connect(m, &SetupManager::dmdSkip, this, [this, mode, resource, repair] {
      ReportGameDmdSkip(slug(), mode, resource, repair);
    });
    connect(m, &SetupManager::diffFileFinished, this, [this, mode, resource, repair] {
      ReportGameDmdFinish(slug(), mode, resource, repair, "success", "0");
    });
    connect(m, &SetupManager::shellTotoalStart, this, [this, mode, resource, repair] {
      ReportGameShellStart(slug(), mode, resource, repair);
    });
    // Slots run in the order they were connected, so this event follows onSetupFinish, which has
    // dealt with the queue by then.
    connect(m, &SetupManager::finished, this, [this, mode, resource, repair] {
      ReportGameShellFinish(slug(), mode, resource, repair, "success", "0");
    });
    // Ends the stage when the set-up is cancelled; onCancelled answers only for the download
    // group.
    connect(m, &SetupManager::cancelled, this, [this] { onResult(cancelled, MakeErrorCode(0, 0, 0)); });
  }
  NR_LOG_TRACE << logPrefix << " update setup manager gameslug ";
  // Passed on at each call and not just on creation, so a kept manager follows the current
  // parameters.
  setupManager->SetGameSlug(params.gameSlug);
  setupManager->SetJobStage(params.jobStage);
  return setupManager;
}

void InstallServiceDownloadPackages::onSetupFinish() {
  // takeFirst needs a non-empty list, so a finish signal with nothing queued is ignored.
  if (setupQueue.isEmpty()) return;
  currentSetup = setupQueue.takeFirst();
  NR_LOG_INFO << logPrefix << "setup finish: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString())
              << ", setup count: " << setupQueue.size();
  if (!setupDone.contains(currentSetup)) setupDone.append(currentSetup);
  if (FaultAt("set-up")) {
    // Ended here as a kill would: what the job staged stays as it is.
    NR_LOG_WARN << logPrefix << " ended at the fault point after the set-up of " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
    if (params.jobStage) params.jobStage->Abandon();
    InstallService::Stop();
    // Returns without onResult, so no finish signal is emitted at this point.
    return;
  }
  nextSetup();
}

// Applies to all stages of the process. Passing an empty function switches the fault points off
// again.
void InstallServiceDownloadPackages::SetFaultHookForTest(std::function<bool(const char*)> hook) { FaultHook() = std::move(hook); }

void InstallServiceDownloadPackages::onUnzipStarted() {
  NR_LOG_INFO << logPrefix << "unzip start: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
  sendSetupEvent(&ReportGameDecompStart, false, false, "");
}

void InstallServiceDownloadPackages::onUnzipFinished(bool success, QString errCode) {
  if (success)
    NR_LOG_INFO << logPrefix << "unzip finished: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
  else
    NR_LOG_WARN << logPrefix << "unzip finished: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString()) << ", errCode"
                << errCode.toStdString();
  sendSetupEvent(&ReportGameDecompFinish, true, success, errCode.toStdString());
}

void InstallServiceDownloadPackages::onFileDiffStarted() {
  NR_LOG_INFO << logPrefix << "file diff start: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
  sendSetupEvent(&ReportGameDecompMerge, false, false, "");
}

void InstallServiceDownloadPackages::onFileDiffFinished() {
  NR_LOG_INFO << logPrefix << "file diff finish: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
  sendSetupEvent(&ReportGameDecompMergeFinish, true, true, "");
}

void InstallServiceDownloadPackages::onShellStarted() {
  NR_LOG_INFO << logPrefix << "shell start: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
  sendSetupEvent(&ReportGameInstall, false, false, "");
}

void InstallServiceDownloadPackages::onShellFinished() {
  NR_LOG_INFO << logPrefix << "shell finish: " << Nerith::Common::Log::Outside(currentSetup.fileName.toStdString());
  sendSetupEvent(&ReportGameInstallFinish, true, true, "");
}

// Gives each package an equal share of 100, in whole-number steps. With count 3, queued 2 and p
// 50, one package is done: 1 * 33 + 16 = 49. The last package at p 100 gives 2 * 33 + 33 = 99. A
// count of zero is taken as one, which avoids a division by zero.
double InstallServiceDownloadPackages::UnpackPercent(int count, int queued, int p) {
  const int n = count > 0 ? count : 1;
  const int done = n - queued;
  return static_cast<double>(done * (100 / n) + p / n);
}

void InstallServiceDownloadPackages::onUnzipProgress(int p) {
  // Accepts figures only once the download group is closed, so unpacking cannot overwrite download
  // progress.
  if (groupId != -1) return;
  percent = UnpackPercent(setupCount, setupQueue.size(), p);
  totalBytes = setupTotalBytes;
  // Bytes are derived from the percentage and not counted: 49 percent of 2000 bytes gives 980.
  // onTimer gets the unpacking speed from the differences of this value.
  unzippedBytes = ModelJson::Int64OfDouble(static_cast<double>(totalBytes) * percent / 100);
  processedBytes = unzippedBytes;
}

// ---- timer, periodic event ----

void InstallServiceDownloadPackages::onTimer() {
  if (tag == 2) {
    // Bytes unpacked per second over the last two ticks.
    if (unzipSamples.size() >= 3) {
      // Needs three samples, so the first speed comes on the fourth tick: samples 0, 100 and 300
      // give (300 - 0) / 2 = 150 bytes per second. The oldest is then dropped and the new one
      // appended.
      writeSpeed = (unzipSamples.at(2) - unzipSamples.at(0)) / 2;
      unzipSamples.removeFirst();
    }
    unzipSamples.append(unzippedBytes);
  } else if (tag == 3) {
    Nerith::Common::DeviceInfo::IoCounter io;
    Nerith::Common::DeviceInfo::GetProcessIoCounter(io);
    // Speed while merging is what the process read plus what it wrote since the last tick: reads
    // going from 100 to 160 and writes from 50 to 80 give 60 + 30 = 90. A previous value of zero
    // is skipped, as the whole counter would otherwise show up as one second's speed.
    if (prevReadBytes != 0) writeSpeed = static_cast<qint64>(io.readTransferCount - prevReadBytes);
    if (prevWriteBytes != 0) writeSpeed += static_cast<qint64>(io.writeTransferCount - prevWriteBytes);
    prevReadBytes = io.readTransferCount;
    prevWriteBytes = io.writeTransferCount;
  }
  emit progress2(CurrentInfo(tag));
}

void InstallServiceDownloadPackages::ReportDownloading(Nerith::Launcher::DownloadStatus status) {
  // Empty before the first task starts and after the download has ended, so nothing is reported
  // outside the download.
  if (currentUrl.isEmpty()) return;
  const DownloadFileModel model = modelOfUrl(currentUrl);
  const DownloadTaskReport common = taskReport(model);
  GameDownloadingReport r;
  r.download_game_version = dataCenter->GetLatestGameVersion().toStdString();
  r.content = model.url.toStdString();
  r.file_type = common.file_type;
  r.file_num = common.file_num;
  r.plugin_id = model.kind == 4 ? model.releaseId.toStdString() : std::string();
  r.percentage = ReportPercentage(status.percent);
  r.speed = status.downloadSpeed;
  r.download_mode = modeWord();
  r.repair_type = params.repairType.toStdString();
  ReportGameDownloading(slug(), r);
}

// ---- results ----

void InstallServiceDownloadPackages::onResult(InstallService::Status status, const QString& errorCode) {
  // Released before the result goes out, so receivers of finish find the folders already let go.
  if (downloadHolds) downloadHolds->Release();
  InstallService::onResult(status, errorCode);
  if (setupManager) {
    // The result may come from inside one of the manager's own signals, so it must not be deleted
    // on the spot. Clearing the pointer makes the next getSetupManager build a fresh one.
    setupManager->deleteLater();
    setupManager = nullptr;
  }
}

// groupId is kept on purpose: a later Start runs the same group again, and failing that the
// destructor removes it.
void InstallServiceDownloadPackages::onCancelled(int nGroupId) {
  if (nGroupId != groupId) return;
  sendTotalEnd("cancel", "");
  currentUrl.clear();
  InstallService::Stop();
  onResult(cancelled, MakeErrorCode(0, 0, 0));
}

// Asks the library and the set-up manager to stop but gives no result itself; that is reported
// when their cancelled signals arrive. Handlers that only need the timer halted call
// InstallService::Stop instead.
void InstallServiceDownloadPackages::Stop() {
  NR_LOG_DEBUG << logPrefix << "stop";
  InstallService::Stop();
  // Group ids are whatever the library hands out: any id but -1 is a group.
  if (groupId >= 0) controller->StopDownloadTask(groupId);
  if (setupManager) setupManager->Stop();
}

void InstallServiceDownloadPackages::onDownloadError(TaskInfo info) {
  if (info.GetGroupId() != groupId) return;
  const QString code = MakeErrorCode(info.GetErrorCode(), info.GetHttpStatus(), info.GetNetError());
  NR_LOG_ERROR << logPrefix << " download error " << code.toStdString() << ": " << Outside(info.GetErrorString().toStdString());
  sendTotalEnd("failed", code.toStdString());
  currentUrl.clear();
  InstallService::Stop();
  // A digest error belongs to the check step, so the check total is closed as failed too.
  if (info.GetErrorCode() == TaskInfo::Md5Error) sendZipCheckFinishTotal("failed", code.toStdString());
  DownloadErrorReport r = errorReport(modelOfUrl(info.GetUrl()));
  r.error_code = code.toStdString();
  r.error_string = info.GetErrorString().toStdString();
  r.status_code = Num(info.GetHttpStatus());
  r.net_error_code = Num(info.GetNetError());
  r.response_header = info.GetResponseHeader().toStdString();
  r.ip = info.GetIP().toStdString();
  ReportGameDownloadError(slug(), r);
  ReportGameAllErrorPopup(slug(), r);
  if (setupManager) setupManager->Stop();
  // The reports above carry the library's code while finish gets the login code: error 7 with
  // status 403 and net error 0 is reported as "7-403-0", but the stage ends with kLoginRefused in
  // the first place.
  if (info.GetHttpStatus() == 403)
    onResult(failed, MakeErrorCode(JobCode::kLoginRefused, 403, info.GetNetError()));
  else
    onResult(failed, code);
}

void InstallServiceDownloadPackages::onSetupError(int error, QString msg, QString) {
  NR_LOG_ERROR << logPrefix << " set-up error " << error << ": " << Outside(msg.toStdString());
  DownloadErrorReport r = errorReport(currentSetup);
  r.error_code = Num(error);
  r.error_string = msg.toStdString();
  // Set-up has no network answer of its own, so these fields describe the last download task that
  // was started.
  r.status_code = Num(lastTask.GetHttpStatus());
  r.net_error_code = Num(lastTask.GetNetError());
  r.response_header = lastTask.GetResponseHeader().toStdString();
  r.ip = lastTask.GetIP().toStdString();
  ReportGameAllErrorPopup(slug(), r);
  InstallService::Stop();
  // The failing package is still queued, so the count covers it and those behind it.
  sendDecompFinishTotal("failed", Num(error), setupQueue.size());
  onResult(failed, MakeErrorCode(error, 0, 0));
  // The stage may be gone when the 100 ms are over. The QPointer turns null with the object, and
  // the lambda then does nothing.
  QPointer<InstallServiceDownloadPackages> self(this);
  QTimer::singleShot(100, [self] {
    if (self) self->Stop();
  });
}

// ---- telemetry ----

DownloadFileModel InstallServiceDownloadPackages::modelOfUrl(const QString& url) const {
  for (const DownloadFileModel& pkg : downloadList) {
    if (!pkg.HasUrl(url)) continue;
    // A segment reports under its package's file index.
    DownloadFileModel model = pkg.GetSegmentByUrl(url);
    model.fileIndex = pkg.fileIndex;
    return model;
  }
  // An unknown URL gives an empty model, as does every URL once onDownloadFinish has cleared
  // downloadList.
  return DownloadFileModel();
}

DownloadTaskReport InstallServiceDownloadPackages::taskReport(const DownloadFileModel& model) {
  DownloadTaskReport r;
  // FillReportCommon takes the package by non-const reference, so it works on a copy.
  DownloadFileModel copy = model;
  FillReportCommon(copy, r);
  return r;
}

DownloadErrorReport InstallServiceDownloadPackages::errorReport(const DownloadFileModel& model) {
  const DownloadTaskReport t = taskReport(model);
  DownloadErrorReport r;
  r.download_game_version = t.download_game_version;
  r.content = t.content;
  r.download_mode = t.download_mode;
  r.repair_type = t.repair_type;
  r.file_type = t.file_type;
  r.file_num = t.file_num;
  r.plugin_id = t.plugin_id;
  r.task_id = t.task_id;
  return r;
}

// Knows no "pre", unlike FillReportCommon: a pre-download without a repair type goes under its
// install type name in the events that use this word.
std::string InstallServiceDownloadPackages::modeWord() const {
  return params.repairType.isEmpty() ? params.installTypeName.toStdString() : std::string("repair");
}

std::string InstallServiceDownloadPackages::urlListJson() const {
  QJsonArray urls;
  for (const DownloadFileModel& pkg : downloadList) urls.append(pkg.url);
  return QJsonDocument(urls).toJson(QJsonDocument::Indented).toStdString();
}

void InstallServiceDownloadPackages::sendTotalEnd(const std::string& result, const std::string& failCode) {
  // Sends at most one end per start event. The check start, the finish, a cancel and an error all
  // call this, and the first of them decides the result. Stages of another kind sent no start and
  // are left out.
  if (!totalStartSent || params.stageKind != 0) return;
  totalStartSent = false;
  ReportGameDownloadTotalEnd(slug(), result, params.downloadContinue.toStdString(), params.latestVersion.toStdString(),
                             params.resourceType.toStdString(), urlList, failCode,
                             params.installTypeName.toStdString());
}

void InstallServiceDownloadPackages::sendZipCheckStartTotal(qint64 duration) {
  ReportGameZipCheckStartTotal(slug(), modeWord(), params.resourceType.toStdString(), params.repairType.toStdString(),
                               duration);
  zipCheckStartSent = true;
}

void InstallServiceDownloadPackages::sendZipCheckFinishTotal(const std::string& result, const std::string& failCode) {
  // Keeps the two events paired: when the library never signalled a check, the start is sent now
  // with -1 for an unknown duration.
  if (!zipCheckStartSent) sendZipCheckStartTotal(-1);
  ReportGameZipCheckFinishTotal(slug(), modeWord(), params.resourceType.toStdString(), params.repairType.toStdString(),
                                result, failCode, Num(downloadList.size()));
}

// On success `count` is the number of all packages; on failure it is the number still queued.
void InstallServiceDownloadPackages::sendDecompFinishTotal(const std::string& result, const std::string& failCode,
                                                           int count) {
  ReportGameDecompFinishTotal(slug(), modeWord(), params.resourceType.toStdString(), params.repairType.toStdString(),
                              result, failCode, Num(count));
}

// Shared by the start and finish events of download and check; `builder` picks the event. Start
// events pass withResult as false, which leaves the result fields at their defaults.
void InstallServiceDownloadPackages::sendTaskEvent(void (*builder)(const std::string&, const DownloadTaskReport&),
                                                   const TaskInfo& info, bool withResult) {
  // Looked up in downloadList, so the event must be sent while that list is still filled.
  DownloadTaskReport r = taskReport(modelOfUrl(info.GetUrl()));
  r.retry_times = info.GetRetryTimes();
  if (withResult) {
    r.success = info.GetErrorCode() == 0;
    r.cancelled = info.GetState() == TaskInfo::Cancelled;
    r.fail_code = TaskCode(info);
  }
  builder(slug(), r);
}

void InstallServiceDownloadPackages::sendSetupEvent(void (*builder)(const std::string&, const DownloadTaskReport&),
                                                    bool withResult, bool success, const std::string& failCode) {
  // Describes the package nextSetup put into currentSetup, so these events make sense only while a
  // set-up is running.
  DownloadTaskReport r = taskReport(currentSetup);
  if (withResult) {
    r.success = success;
    // A success carries no code, even if the caller passed one.
    r.fail_code = success ? std::string() : failCode;
  }
  builder(slug(), r);
}
