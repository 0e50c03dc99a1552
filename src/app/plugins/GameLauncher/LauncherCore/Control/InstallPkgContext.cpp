/*
 * Links one install job to its manager and throttles the downloading report. Init stores the job
 * and must come before Start, which does nothing without a manager. Incoming statuses go through
 * ProcessDownloadStatus, which keeps the latest in lastStatus for the timer to repeat.
 */
#include "Control/InstallPkgContext.h"

#include "Common/Logger.h"
#include "Manager/BaseInstallPkgManager.h"

using Nerith::Launcher::DownloadStatus;

InstallPkgContext::InstallPkgContext() : QObject(nullptr) {}

InstallPkgContext::InstallPkgContext(const InstallPkgContext& other)
    : QObject(nullptr),
      manager(other.manager),
      packages(other.packages),
      type(other.type),
      packageType(other.packageType),
      reportIntervalMs(other.reportIntervalMs) {}

InstallPkgContext& InstallPkgContext::operator=(const InstallPkgContext& other) {
  if (this == &other) return *this;
  manager = other.manager;
  packages = other.packages;
  type = other.type;
  packageType = other.packageType;
  return *this;
}

void InstallPkgContext::Init(const InstallPkgParams& params) {
  packages = params.packages;
  type = params.type;
  packageType = params.packageType;
  manager = params.manager;
  if (manager) manager->Init(params);
}

std::string InstallPkgContext::Prefix() const { return manager ? manager->GetLogPrefix() : std::string(); }

QTimer* InstallPkgContext::ReportTimer() {
  if (!reportTimer) {
    reportTimer = new QTimer(this);
    reportTimer->setInterval(reportIntervalMs);
    reportTimer->setSingleShot(false);
    // The tick reads lastStatus when it fires, so each report carries the newest record, not the
    // one from the timer's start.
    connect(reportTimer, &QTimer::timeout, this, [this] { ReportDownloading(lastStatus); });
  }
  return reportTimer;
}

void InstallPkgContext::SetReportIntervalMs(int ms) {
  reportIntervalMs = ms;
  if (reportTimer) reportTimer->setInterval(ms);
}

void InstallPkgContext::Start(const bool* isInterrupted) {
  if (!manager) return;
  ReportTimer()->start();
  NR_LOG_INFO << Prefix() << " start report downloading timer";
  // Cleared before the manager starts, so the first status of this run is reported at once, even
  // if it arrives during the Start call.
  reportedOnce = false;
  manager->Start(isInterrupted);
}

void InstallPkgContext::StopDownload() {
  if (!manager) return;
  manager->Stop();
  if (reportTimer) reportTimer->stop();
  NR_LOG_INFO << Prefix() << " stop report downloading timer";
}

bool InstallPkgContext::StopPreDownload() {
  if (!manager) return true;
  const bool nothingStopped = manager->StopPreDownload();
  // When nothing was stopped the timer goes on, since it may be serving another running download.
  if (!nothingStopped && reportTimer) reportTimer->stop();
  return nothingStopped;
}

void InstallPkgContext::ProcessDownloadStatus(const DownloadStatus& status) {
  lastStatus = status;
  if (!reportedOnce) ReportDownloading(status);
  reportedOnce = true;
  // A final status is reported immediately instead of waiting for a tick, and then the timer stops
  // so that it is not repeated.
  if (status.IsFinal()) {
    ReportDownloading(status);
    if (reportTimer && reportTimer->isActive()) {
      reportTimer->stop();
      NR_LOG_INFO << Prefix() << " stop report downloading timer";
    }
  }
}

void InstallPkgContext::ReportDownloading(DownloadStatus status) {
  if (manager) manager->ReportDownloading(status);
}
