// Downloads, repairs, the beta login credential and the game queries.
#include "Common/Logger.h"
#include "Control/LauncherController.h"

void LauncherController::StartDownload(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::PauseDownload(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::ResumeDownload(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::RepairGame(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::RepairPlugin(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::ProcessDownloadStatusIfNeeded(const Nerith::Launcher::DownloadStatus&) {}

void LauncherController::SendBetaLoginCredential(const char* json) {
  if (!json) return;
  NR_LOG_INFO << " ";
}

void LauncherController::onResumeDownloadBecauseOf403(const QString&) {}

std::string LauncherController::GetLocalGameInfo(const char* json) { return GetLocalGameInfoInner(json); }

std::string LauncherController::GetLocalGameInfoInner(const std::string& json) {
  NR_LOG_INFO << " " << json;
  return "[]";
}

void LauncherController::RunAllDelayedGetLocalGames() { NR_LOG_INFO << " "; }

void LauncherController::GetGameInstallInfo(const char* json) { NR_LOG_INFO << " " << json; }

std::string LauncherController::GetNativeInstalledGameSlug() {
  NR_LOG_INFO << " ";
  return "[]";
}

void LauncherController::CreateDesktopShortcut(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::UpdateDeeplinkParams(const std::string& gameSlug, const std::string& params) {
  NR_LOG_INFO << " " << gameSlug << " " << params;
}

void LauncherController::UpdateLinkGameInfo(const std::string& json) { NR_LOG_INFO << " " << json; }

void LauncherController::ExecuteAction(const std::string& json) { NR_LOG_INFO << " " << json; }
