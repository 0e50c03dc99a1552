/*
 * Holds what the install managers share: the current job's parameters, the data center of its game
 * and the clock for stop requests. BaseStart settles the predownload tag before a manager begins
 * its own work. BeginStopTiming and EndStopTiming form a pair, joined by stopTiming, that reports
 * how long a stop took.
 */
#include "Manager/BaseInstallPkgManager.h"

#include <limits>

#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Report/GameTelemetry.h"

BaseInstallPkgManager::BaseInstallPkgManager(QObject* parent, const QString& gameSlug)
    : QObject(parent),
      gameSlug(gameSlug),
      dataCenter(DataCenter::GetDataCenterByGame(gameSlug)),
      logPrefix(QString("[%1]").arg(gameSlug).toStdString()) {
  Nerith::Launcher::RegisterDownloadStatusMetaType();
}

void BaseInstallPkgManager::SetGame(const QString& slug) {
  gameSlug = slug;
  // The id and the data center change together, since methods here use both; logPrefix is not
  // rebuilt.
  dataCenter = DataCenter::GetDataCenterByGame(slug);
}

void BaseInstallPkgManager::Init(const InstallPkgParams&) {}

void BaseInstallPkgManager::Start(const bool* isInterrupted) { BaseStart(isInterrupted); }

void BaseInstallPkgManager::Stop() {}

bool BaseInstallPkgManager::StopPreDownload() { return true; }

void BaseInstallPkgManager::DeleteChunkDatabase() {}

void BaseInstallPkgManager::UpdateInstallTypeName() {
  switch (params.type) {
    case InstallPkgParams::kInstall:
      params.installTypeName = QStringLiteral("download");
      break;
    case InstallPkgParams::kUpdate: {
      const bool regular = dataCenter->GetPredownloadTag() == "regular";
      params.installTypeName = regular ? QStringLiteral("regular") : QStringLiteral("update");
      break;
    }
    case InstallPkgParams::kRepair:
      params.installTypeName = QStringLiteral("repair");
      break;
    case InstallPkgParams::kPreDownload:
      params.installTypeName = QStringLiteral("pre");
      break;
    default:
      break;
  }
}

void BaseInstallPkgManager::BaseStart(const bool* isInterrupted) {
  // A null pointer counts as not interrupted. The flag is read once here, so a later change behind
  // the pointer does not reach params.
  params.isInterrupted = isInterrupted && *isInterrupted;
  DataCenter* dc = dataCenter;
  if (params.isPreDownload) {
    dc->SetPredownloadTag("pre");
    return;
  }
  if (params.type != InstallPkgParams::kInstall && params.type != InstallPkgParams::kUpdate) return;
  const std::string latest = dc->GetLatestGameVersion().toStdString();
  // An unknown latest version leaves the tag alone, as does one equal to the version stored with
  // the tag.
  if (!latest.empty() && latest != dc->GetPredownloadTagVersion()) {
    NR_LOG_INFO << logPrefix << " predownload tag normal, latest version " << latest;
    dc->SetPredownloadTag("normal");
  }
}

void BaseInstallPkgManager::BeginStopTiming() {
  // Repeated stop requests keep the first request's time, so the reported duration covers the
  // whole wait.
  if (stopTiming) return;
  stopTiming = true;
  stopRequestTime = QDateTime::currentDateTime();
  ReportGameDownloadStopStart(gameSlug.toStdString());
}

void BaseInstallPkgManager::EndStopTiming(bool success) {
  if (!stopTiming) return;
  params.isInterrupted = true;
  stopTiming = false;
  qint64 ms = stopRequestTime.msecsTo(QDateTime::currentDateTime());
  // The wall clock may be set back during the wait, which would give a negative duration. The
  // upper bound, about 24.8 days in milliseconds, keeps the cast to int32_t from overflowing.
  if (ms < 0) ms = 0;
  if (ms > std::numeric_limits<int32_t>::max()) ms = std::numeric_limits<int32_t>::max();
  ReportGameDownloadStopFinish(gameSlug.toStdString(), DownloadStopFlush{static_cast<int32_t>(ms), success});
}
