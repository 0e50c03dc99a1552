// Game launch, play status, uninstall, storage and the game folders.
#include <QTimer>

#include "Common/Logger.h"
#include "Control/LauncherController.h"

std::string LauncherController::LaunchGame(const char* json) {
  NR_LOG_INFO << " " << json;
  return "{}";
}

void LauncherController::StopGame(const char* json) { NR_LOG_INFO << " " << json; }

void LauncherController::NotifyGamePlayStatus(const std::string&) {}

void LauncherController::CheckGamesPlayStatus() {}

QTimer* LauncherController::GetPlayStatusTimer() {
  if (!playStatusTimer) {
    playStatusTimer = new QTimer(this);
    playStatusTimer->setInterval(5000);
    connect(playStatusTimer, &QTimer::timeout, this, &LauncherController::CheckGamesPlayStatus);
  }
  return playStatusTimer;
}

std::string LauncherController::MakeLaunchGameResult(const std::string&, bool, int) { return "{}"; }

std::string LauncherController::UninstallGame(const char* json) {
  NR_LOG_INFO << " " << json;
  return "{}";
}

bool LauncherController::ClearResource(const char* json) {
  NR_LOG_INFO << " " << json;
  return true;
}

std::string LauncherController::GetStorageInfo(const char* json) {
  NR_LOG_INFO << " " << json;
  return R"({"available":"0","total":"0"})";
}

std::string LauncherController::GetGameCrashDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return "";
}

std::string LauncherController::GetGameLogsDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return "";
}

std::string LauncherController::GetGameRootDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return "";
}

std::string LauncherController::GetGameScreenshotDir(const std::string& gameSlug) {
  NR_LOG_INFO << " " << gameSlug;
  return "";
}
