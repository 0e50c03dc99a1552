/*
 * Gives the stages of an install job their common ground: a copy of the job's parameters, the
 * progress figures, a one-second timer and a single gate for results. Init stores the parameters
 * and clears the finished flag, Start arms the timer, whose ticks reach the virtual onTimer, and
 * Stop releases it. Results pass through onResult, which latches the first final status before it
 * emits finish. MakeErrorCode leaves its text behind for GetErrorCode, and the static helpers turn
 * numbers and packages into the words used in logs and reports.
 */
#include "Manager/InstallService.h"

#include <cstdlib>

#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"

namespace {

// Queued connections look an argument type up by the name it has in the signature, so ServiceInfo
// is registered both qualified and bare. The static initializer runs the lambda once, however many
// stages are built.
void RegisterStageTypes() {
  static const bool done = [] {
    qRegisterMetaType<InstallService::ServiceInfo>("InstallService::ServiceInfo");
    qRegisterMetaType<InstallService::ServiceInfo>("ServiceInfo");
    qRegisterMetaType<InstallService::Status>("InstallService::Status");
    qRegisterMetaType<InstallServiceParams>("InstallServiceParams");
    return true;
  }();
  (void)done;
}

// A timer is released from inside its own timeout when a subclass restarts
// the stage there, so it goes through the event loop.
void ReleaseTimer(QTimer* t) {
  t->stop();
  // Cuts off further timeouts while the deletion waits for the event loop.
  t->disconnect();
  t->deleteLater();
}

}  // namespace

InstallService::InstallService(QObject* parent, const QString& gameSlug)
    : QObject(parent),
      gameSlug(gameSlug),
      dataCenter(DataCenter::GetDataCenterByGame(gameSlug)),
      logPrefix(" [" + gameSlug.toStdString() + "] ") {
  RegisterStageTypes();
}

InstallService::~InstallService() = default;

QString InstallService::StatusName(int status) {
  switch (status) {
    case success:
      return QStringLiteral("success");
    case failed:
      return QStringLiteral("failed");
    case cancelled:
      return QStringLiteral("cancelled");
    default:
      return QStringLiteral("unknown");
  }
}

QString InstallService::TagText(int tag) {
  switch (tag) {
    case kVerifying:
      return QStringLiteral("verifying");
    case kUnzipping:
      return QStringLiteral("unzipping");
    case kMerging:
      return QStringLiteral("merging");
    default:
      return QStringLiteral("progressing");
  }
}

QString InstallService::StageKindName(int kind) {
  switch (kind) {
    case NormalDownload:
      return QStringLiteral("NormalDownload");
    case RepairDownload:
      return QStringLiteral("RepairDownload");
    case RepairPreprocess:
      return QStringLiteral("RepairPreprocess");
    case RepairFileDownload:
      return QStringLiteral("RepairFileDownload");
    case RepairPackageDownload:
      return QStringLiteral("RepairPackageDownload");
    case RepairPostProcess:
      return QStringLiteral("RepairPostProcess");
    default:
      return QStringLiteral("unknown enum status string");
  }
}

void InstallService::Init(const InstallServiceParams& p) {
  params = p;
  finished = false;
  prevReadBytes = 0;
  prevWriteBytes = 0;
  // Appends to the prefix the constructor began: slug "abc" with stage kind 1 and pre-download
  // gives " [abc] [RepairDownload][pre_download] ".
  logPrefix += "[" + StageKindName(params.stageKind).toStdString() + "]";
  if (params.isPreDownload) logPrefix += "[pre_download]";
  if (params.isInterrupted) logPrefix += "[continue_download]";
  logPrefix += " ";
  NR_LOG_INFO << logPrefix << " init";
}

void InstallService::Start() {
  NR_LOG_INFO << logPrefix << " start";
  finished = false;
  // A timer left from an earlier Start goes through ReleaseTimer here, so a restarted stage does
  // not tick twice.
  timer.reset(new QTimer(this), ReleaseTimer);
  timer->setInterval(1000);
  timer->setSingleShot(false);
  connect(timer.get(), &QTimer::timeout, this, &InstallService::onTimer);
  timer->start();
}

void InstallService::Stop() {
  if (timer && timer->isActive()) timer.reset();
}

QString InstallService::GetErrorCode() { return errorCode; }

void InstallService::ReportDownloading(Nerith::Launcher::DownloadStatus) {}

void InstallService::onTimer() {}

// Signs are dropped: (-5, 404, 0) becomes "5-404-0".
QString InstallService::MakeErrorCode(int a, int b, int c) {
  // 64-bit so that the lowest int has an absolute value too.
  errorCode = QStringLiteral("%1-%2-%3")
                  .arg(std::llabs(static_cast<long long>(a)))
                  .arg(std::llabs(static_cast<long long>(b)))
                  .arg(std::llabs(static_cast<long long>(c)));
  return errorCode;
}

void InstallService::onResult(InstallService::Status s, const QString& code) {
  const int value = static_cast<int>(s);
  if (finished) {
    NR_LOG_ERROR << logPrefix << " service already finished: " << value << ", err code: " << code.toStdString();
    return;
  }
  status = value;
  // The unsigned comparison tests both ends of the range at once: 0 to 2 are final, while -1 turns
  // into a huge number and counts as not finished.
  if (static_cast<unsigned>(value) <= static_cast<unsigned>(cancelled)) {
    // Set before the signal goes out, so a receiver that causes another result from inside its
    // slot is refused above.
    finished = true;
  } else {
    NR_LOG_WARN << logPrefix << " not finished event: " << value << ", err code: " << code.toStdString();
  }
  emit finish(s, code);
}

void InstallService::FillPackageGameSlug() {
  QList<DownloadFileModel> list;
  for (DownloadFileModel pkg : params.packages.GetPkgList()) {
    if (pkg.GetRootDir().isEmpty()) DataCenter::SetGame(pkg, params.packages.gameSlug);
    list.append(pkg);
  }
  if (!list.isEmpty()) params.packages.SetPkgList(list);
}

InstallService::ServiceInfo InstallService::CurrentInfo(qint32 tag) const {
  ServiceInfo info;
  info.processedBytes = processedBytes;
  info.totalBytes = totalBytes;
  info.tag = tag;
  info.downloadSpeed = downloadSpeed;
  info.writeSpeed = writeSpeed;
  info.percent = percent;
  return info;
}

void InstallService::FillReportCommon(DownloadFileModel& package, DownloadTaskReport& report) {
  FillReportCommon(gameSlug, params.isPreDownload, params.installTypeName, params.repairType, package, report);
}

void InstallService::FillReportCommon(const QString& gameSlug, bool isPreDownload, const QString& installTypeName,
                                      const QString& repairType, DownloadFileModel& package,
                                      DownloadTaskReport& report) {
  report.download_game_version = DataCenter::GetDataCenterByGame(gameSlug)->GetLatestGameVersion().toStdString();
  report.content = package.url.toStdString();
  // For a pre-download repair_type is not written and keeps what the caller's report held.
  if (isPreDownload) {
    report.download_mode = "pre";
  } else {
    // A repair type outranks the install type: the mode is then "repair", whatever installTypeName
    // says.
    report.download_mode = repairType.isEmpty() ? installTypeName.toStdString() : "repair";
    report.repair_type = repairType.toStdString();
  }
  switch (package.kind) {
    case 1:
      report.file_type = "game";
      break;
    case 2:
      report.file_type = "voice";
      break;
    case 3:
      report.file_type = "sdk";
      break;
    case 4:
      report.file_type = "plug";
      break;
    default:
      report.file_type = "unknown";
      break;
  }
  report.file_num = std::to_string(package.fileIndex);
  // Only kind 4 carries these ids; for other kinds they are cleared, so a reused report does not
  // keep those of an earlier package.
  if (package.kind == 4) {
    report.plugin_id = package.releaseId.toStdString();
    report.task_id = package.type.toStdString();
  } else {
    report.plugin_id.clear();
    report.task_id.clear();
  }
}
