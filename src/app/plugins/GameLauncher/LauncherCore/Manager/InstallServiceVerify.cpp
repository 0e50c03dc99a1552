/*
 * Takes the job's packages through one shared check worker, one at a time, and gathers the files
 * that need repair. Start fills the queue and adds up the packages' weights, and checkNext hands
 * the head package to the worker. The worker's finished or error signal leads to
 * onCheckMd5FinishedInner, which drops the head and either calls checkNext again or ends the stage
 * with a result. Progress comes from byte weights that UpdateProgress keeps and onTimer sends out,
 * along with a write speed that is partly random.
 */
#include "Manager/InstallServiceVerify.h"

#include "JobCodes.h"

#include <QDir>
#include <QRandomGenerator>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "JsonReader.h"
#include "Setup/JobStage.h"
#include "Setup/StagedView.h"

using Nerith::Common::Log::Outside;

namespace {

// 999 MiB. onTimer brings a higher figure back below this.
constexpr qint64 kWriteSpeedCap = 1047527424;

// A write speed figure between 10 MiB/s and 30 MiB/s.
qint64 RandomSpeedStep() {
  // Scales 32 random bits to the range by multiply and shift. The product stays below 2^57, so it
  // cannot overflow. For example, r = 2^31 gives 10485760 + 10485760, which is 20 MiB, and 30 MiB
  // itself is never reached.
  const quint64 r = QRandomGenerator::global()->generate();
  return 10485760 + static_cast<qint64>((r * 20971520ULL) >> 32);
}

}  // namespace

InstallServiceVerify::InstallServiceVerify(QObject* parent, const QString& gameSlug)
    : InstallService(parent, gameSlug) {}

InstallServiceVerify::~InstallServiceVerify() = default;

bool InstallServiceVerify::IsRepairRatioHigh() const {
  if (filesChecked <= 0) return false;
  // The whole-number division drops the fraction: 109 bad files of 1000 give 10, which is not
  // high, while 110 give 11, which is.
  return (repairList.size() * 100) / filesChecked > 10;
}

void InstallServiceVerify::Start() {
  NR_LOG_INFO << logPrefix << "start";
  InstallService::Start();
  FillPackageGameSlug();
  queue.append(params.packages.GetPkgList());
  // With nothing to check the stage succeeds at once. It sends one full progress step itself,
  // because no worker or timer step will do so.
  if (queue.isEmpty()) {
    InstallService::Stop();
    ServiceInfo info;
    info.processedBytes = 0;
    info.totalBytes = 1;
    info.tag = kDownloading;
    info.downloadSpeed = downloadSpeed;
    info.writeSpeed = writeSpeed;
    info.percent = 100.0;
    emit progress(info);
    onResult(success, QStringLiteral("0-0-0"));
    return;
  }
  totalCheckBytes = 0;
  // Uses the same weight function as onCheckMd5FinishedInner, so that the completed bytes add up
  // towards this total.
  for (const DownloadFileModel& pkg : queue) totalCheckBytes = ModelJson::SaturatingAdd(totalCheckBytes, GetPackageCheckSize(pkg));
  totalBytes = totalCheckBytes;
  checkNext();
}

void InstallServiceVerify::Stop() {
  InstallService::Stop();
  // No result is sent from here. onCheckMd5FinishedInner reads this flag when the running package
  // ends and then reports the stage as cancelled.
  stopRequested = true;
  if (worker) worker->SetStop(true);
}

// The weight of a package in the progress bar. For an update or regular install whose language
// package is the latest, the data center's size stands in for the download size.
qint64 InstallServiceVerify::GetPackageCheckSize(const DownloadFileModel& pkg) const {
  const QString& kind = params.installTypeName;
  if ((kind == QLatin1String("update") || kind == QLatin1String("regular")) &&
      dataCenter->HasLatestPkgForLanguage(pkg.type))
    return dataCenter->GetLanguagePkgSize(pkg.type);
  return pkg.GetDownloadSize();
}

CheckPkgManifestWorker* InstallServiceVerify::GetCheckWorker() {
  if (worker) return worker;
  worker = new CheckPkgManifestWorker(this);
  // Adds up over the packages, since one worker serves the whole queue. IsRepairRatioHigh and the
  // "no file checked" case rest on this sum.
  connect(worker, &CheckPkgManifestWorker::checkMd5Start, this,
          [this](qlonglong total) { filesChecked += static_cast<qint32>(total); });
  connect(worker, &CheckPkgManifestWorker::checkMd5Progress, this,
          [this](qlonglong done, qlonglong total) { UpdateProgress(done, total); });
  connect(worker, &CheckPkgManifestWorker::checkFinished, this, &InstallServiceVerify::onCheckMd5Finished);
  connect(worker, &CheckPkgManifestWorker::checkError, this, &InstallServiceVerify::onCheckError);
  return worker;
}

void InstallServiceVerify::ReportCheck(bool start, bool ok, int code) {
  DownloadTaskReport r;
  FillReportCommon(current, r);
  if (start) {
    ReportGameDecompCheckStart(gameSlug.toStdString(), r);
    return;
  }
  r.success = ok;
  r.fail_code = MakeErrorCode(code, 0, 0).toStdString();
  ReportGameDecompCheckFinish(gameSlug.toStdString(), r);
}

void InstallServiceVerify::checkNext() {
  // The queue must not be empty here; both callers make sure of that. This call also creates the
  // worker if there is none, which the plain uses of worker below rely on.
  GetCheckWorker()->SetStop(false);
  // A copy, so it stays valid for reports and progress after the head has left the queue.
  current = queue.first();
  NR_LOG_INFO << logPrefix << " will start check the files from download url " << Nerith::Common::Log::Outside(current.url.toStdString());
  DataCenter* dc = dataCenter;
  DataCenter::SetGame(current, gameSlug);
  // A package outside the game is checked where it was unpacked.
  const QString folder = !current.inGameDir ? current.GetRootDir()
                         : params.installPath.isEmpty() ? dc->GetInstallPath()
                                                        : params.installPath;
  ReportCheck(true, false, 0);
  // Kind 4 may go on without a list name. Any other package ends here through the same path as a
  // checked one, so its start report still gets a finish report and the queue moves on.
  if (current.kind != 4 && current.pkgManifest.isEmpty()) {
    NR_LOG_WARN << logPrefix << " whether need repair valid pkg version package from download url "
                << Nerith::Common::Log::Outside(current.url.toStdString()) << ", pkg version path: "
                << Nerith::Common::Log::Outside((folder + QLatin1Char('/') + current.pkgManifest).toStdString());
    NotChecked(JobCode::kNoList);
    onCheckMd5FinishedInner(false, JobCode::kNoList, QStringLiteral("pkg version path not exists"));
    return;
  }
  worker->SetCheckInfo(folder, current.pkgManifest, current.GetPkgManifestFileMap());
  // An update that waits for its switch is checked as it will stand: each
  // listed file from the stage when it holds one, else from the folder.
  std::shared_ptr<PackageStage> staged;
  if (params.jobStage) {
    // The stage is looked up by the checked folder first, then by the package's own root.
    staged = params.jobStage->Find(folder);
    if (!staged) staged = params.jobStage->Find(current.GetRootDir());
  }
  if (staged) {
    NR_LOG_INFO << logPrefix << " checks the staged files over " << folder.toStdString();
    worker->SetSource(std::make_shared<StagedView>(staged));
  }
  worker->PostRun();
}

void InstallServiceVerify::NotChecked(int code) {
  if (!uncheckedIds.contains(current.type)) uncheckedIds.append(current.type);
  // Zero means no code is kept yet, so later packages do not replace the first one's code.
  if (uncheckedCode == 0) uncheckedCode = code;
}

void InstallServiceVerify::onCheckMd5Finished() {
  NR_LOG_INFO << logPrefix << " check md5 finished";
  onCheckMd5FinishedInner(true, 0, QString());
}

void InstallServiceVerify::onCheckError(int error, QString msg) {
  const QMap<QString, QString> errors = worker ? worker->GetErrorFiles() : QMap<QString, QString>();
  NR_LOG_WARN << logPrefix << "repair, pkg version: " << Nerith::Common::Log::Outside(current.pkgManifest.toStdString())
              << ", url: " << Nerith::Common::Log::Outside(current.url.toStdString()) << ", find error file count: " << errors.size();
  for (auto it = errors.constBegin(); it != errors.constEnd(); ++it) {
    // A file that a plug-in lists is not recorded against another package. The path is put in
    // native form first because the lookup in IsPluginFile is an exact match.
    if (current.kind != 4 && IsPluginFile(QDir::toNativeSeparators(it.key()))) continue;
    RepairFileInfo info;
    info.type = current.type;
    info.releaseId = current.releaseId;
    info.filePath = it.key();
    info.md5 = it.value();
    info.size = worker ? worker->GetFileSize(it.key()) : 0;
    info.version = current.version;
    info.errorCode = error;
    info.kind = current.kind;
    info.fileIndex = current.fileIndex;
    if (!repairList.contains(info)) repairList.append(info);
  }
  // No file could be checked: the list is not there, cannot be read or
  // holds a line too long.
  if (error != JobCode::kCheck) NotChecked(error);
  onCheckMd5FinishedInner(false, error, msg);
}

bool InstallServiceVerify::IsPluginFile(const QString& path) const {
  const QMap<QString, DownloadFileModel> plugins =
      dataCenter->GetPluginData().GetPluginMap();
  // Taken by value, so SetGame fills in a copy and not the constant map.
  for (DownloadFileModel plugin : plugins) {
    DataCenter::SetGame(plugin, gameSlug);
    if (plugin.GetPkgManifestFileMap().contains(path)) return true;
  }
  return false;
}

void InstallServiceVerify::onCheckMd5FinishedInner(bool ok, int code, const QString& msg) {
  completedBytes = ModelJson::SaturatingAdd(completedBytes, GetPackageCheckSize(current));
  // The package's full weight was just added, so its running part must be zero or it would count
  // twice. With weights 300 and 100, the end of the first package shows 300 of 400, or 75 percent.
  UpdateProgress(0, 1);
  if (ok) {
    NR_LOG_INFO << logPrefix << " finished check files from download url " << Nerith::Common::Log::Outside(current.url.toStdString());
  } else {
    NR_LOG_WARN << logPrefix << " finished check files from download url " << Nerith::Common::Log::Outside(current.url.toStdString())
                << ", err code: " << code << ", err msg: " << Outside(msg.toStdString());
  }
  ReportCheck(false, ok, code);
  if (!queue.isEmpty()) queue.removeFirst();
  // A requested stop comes before any other outcome, even when this was the last package.
  if (stopRequested) {
    InstallService::Stop();
    onResult(cancelled, QStringLiteral("0-0-0"));
  } else if (queue.isEmpty()) {
    InstallService::Stop();
    if (repairList.isEmpty() && filesChecked == 0 && params.typeName == QLatin1String("repair")) {
      // A repair that could check no file at all has not found the game intact.
      NR_LOG_WARN << logPrefix << " repair checked no file";
      // The code is that of the last package, or kNoList when that one ended without an error.
      onResult(failed, MakeErrorCode(code != 0 ? code : JobCode::kNoList, 0, 0));
    } else if (repairList.isEmpty() && !uncheckedIds.isEmpty()) {
      NR_LOG_WARN << logPrefix << " packages not checked: " << uncheckedIds.join(",").toStdString();
      onResult(failed, MakeErrorCode(uncheckedCode, 0, 0));
    } else if (repairList.isEmpty()) {
      onResult(success, QStringLiteral("0-0-0"));
    } else {
      NR_LOG_WARN << logPrefix << " need repair " << repairList.size() << " file";
      // The last package may have passed with code 0 while an earlier one had bad files; the first
      // recorded file then supplies the code.
      onResult(failed, MakeErrorCode(code != 0 ? code : repairList.first().errorCode, 0, 0));
    }
  } else {
    checkNext();
  }
}

void InstallServiceVerify::UpdateProgress(qint64 done, qint64 total) {
  const qint64 weight = GetPackageCheckSize(current);
  const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  // Only the ratio of done to total matters, not their unit. With weight 200, 300 bytes completed
  // and 1000 in all, 5 of 10 gives 0.5 * 200 + 300 = 400, or 40 percent.
  processedBytes = ModelJson::SaturatingAdd(ModelJson::Int64OfDouble(part * static_cast<double>(weight)), completedBytes);
  // Keeps the division below valid when every package has weight zero.
  if (totalCheckBytes < 1) totalCheckBytes = 1;
  totalBytes = totalCheckBytes;
  percent = static_cast<double>(processedBytes) * 100.0 / static_cast<double>(totalCheckBytes);
  if (percent > 100.0) percent = 100.0;
}

void InstallServiceVerify::onTimer() {
  if (speedSamples.size() >= 3) {
    // Mean growth over two timer steps: samples 0, 0, 400 give 200. completedBytes moves only when
    // a package ends, so this is often zero and the random step below supplies the figure.
    writeSpeed = (speedSamples.at(2) - speedSamples.at(0)) / 2;
    speedSamples.removeFirst();
  }
  speedSamples.append(completedBytes);
  const qint64 step = RandomSpeedStep();
  if (writeSpeed <= 0) {
    writeSpeed = step;
  } else {
    writeSpeed += step;
    if (writeSpeed > kWriteSpeedCap) writeSpeed = kWriteSpeedCap - RandomSpeedStep();
  }
  emit progress(CurrentInfo(kDownloading));
}

void InstallServiceVerify::onResult(InstallService::Status s, const QString& code) {
  InstallService::onResult(s, code);
  if (worker) {
    // This can run inside a slot called by the worker's own signal, so the worker is deleted later
    // from the event loop. Clearing the pointer makes GetCheckWorker build a new one next time.
    worker->deleteLater();
    worker = nullptr;
  }
}
