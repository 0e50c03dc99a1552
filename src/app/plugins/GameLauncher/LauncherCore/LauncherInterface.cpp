// Each export hands its call to the process's one launcher controller,
// which the first call of any of them makes.
#include "LauncherInterface.h"

#include "Control/LauncherController.h"

namespace Nerith {
namespace Launcher {

namespace {
// Asks for the instance on each call and keeps no pointer of its own. Being in the unnamed
// namespace, it is not visible outside this source.
LauncherController& controller() { return LauncherController::instance(); }
}  // namespace

// The host links against this exact spelling, so the name cannot change without the host.
bool initlize() { return controller().initlize(); }
void uninitialize() { controller().uninitialize(); }
// Taken by value and moved on, so the controller receives this function's own copy and the
// caller's stays as it was.
void SetLauncherCallback(std::function<void(const char*, const char*)> callback) {
  controller().SetLauncherCallback(std::move(callback));
}
// Pointers are passed on unchecked, here and in the calls below; what null means is decided in the
// controller.
void SetGameIdMap(const char* json) { controller().SetGameIdMap(json); }
void StartDownload(const char* json) { controller().StartDownload(json); }
void PauseDownload(const char* json) { controller().PauseDownload(json); }
void ResumeDownload(const char* json) { controller().ResumeDownload(json); }
void RepairGame(const char* json) { controller().RepairGame(json); }
void RepairPlugin(const char* json) { controller().RepairPlugin(json); }
void CheckGameUpdate(const std::string& gameSlug) { controller().CheckGameUpdate(gameSlug); }
void SendBetaLoginCredential(const char* json) { controller().SendBetaLoginCredential(json); }
// The answer is returned by value, so the host has nothing to free and may keep it after later
// calls.
std::string LaunchGame(const char* json) { return controller().LaunchGame(json); }
void StopGame(const char* json) { controller().StopGame(json); }
std::string UninstallGame(const char* json) { return controller().UninstallGame(json); }
bool ClearResource(const char* json) { return controller().ClearResource(json); }
std::string GetStorageInfo(const char* json) { return controller().GetStorageInfo(json); }
// The four directory getters share one signature, so a call forwarded to the wrong one would still
// compile; keep each paired with its namesake.
std::string GetGameCrashDir(const std::string& gameSlug) { return controller().GetGameCrashDir(gameSlug); }
std::string GetGameLogsDir(const std::string& gameSlug) { return controller().GetGameLogsDir(gameSlug); }
std::string GetGameRootDir(const std::string& gameSlug) { return controller().GetGameRootDir(gameSlug); }
std::string GetGameScreenshotDir(const std::string& gameSlug) { return controller().GetGameScreenshotDir(gameSlug); }
void GetGameInstallInfo(const char* json) { controller().GetGameInstallInfo(json); }
std::string GetLocalGameInfo(const char* json) { return controller().GetLocalGameInfo(json); }
std::string GetNativeInstalledGameSlug() { return controller().GetNativeInstalledGameSlug(); }
void CreateDesktopShortcut(const char* json) { controller().CreateDesktopShortcut(json); }
// Takes its JSON as std::string, unlike most of the JSON calls, so a host must not build the
// argument from a null pointer.
void ExecuteAction(const std::string& json) { controller().ExecuteAction(json); }
void UpdateDeeplinkParams(const std::string& gameSlug, const std::string& params) {
  // Both arguments are strings, so the compiler would not notice if they were swapped: the slug
  // goes first.
  controller().UpdateDeeplinkParams(gameSlug, params);
}
void UpdateGameConfig(const char* json) { controller().UpdateGameConfig(json); }
void UpdateLinkGameInfo(const std::string& json) { controller().UpdateLinkGameInfo(json); }

}  // namespace Launcher
}  // namespace Nerith
