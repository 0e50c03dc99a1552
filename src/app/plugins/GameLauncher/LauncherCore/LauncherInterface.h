#pragma once
// The launcher library's interface for its host: 28 functions. Texts are
// UTF-8 JSON (a plain gameSlug where the name says so). The host starts its
// application services first, sets the callback, calls initlize() once,
// then SetGameIdMap and any operation, and uninitialize() once before it
// quits. Every call on the host's main thread; events come on it too, also
// from inside a call.
#include <functional>
#include <string>

#include "LauncherExport.h"

namespace Nerith {
namespace Launcher {

NR_LAUNCHER_EXPORT bool initlize();
NR_LAUNCHER_EXPORT void uninitialize();
// The callback gets (event name, JSON payload); both texts live only during
// the call.
NR_LAUNCHER_EXPORT void SetLauncherCallback(std::function<void(const char*, const char*)> callback);
NR_LAUNCHER_EXPORT void SetGameIdMap(const char* json);
NR_LAUNCHER_EXPORT void StartDownload(const char* json);
NR_LAUNCHER_EXPORT void PauseDownload(const char* json);
NR_LAUNCHER_EXPORT void ResumeDownload(const char* json);
NR_LAUNCHER_EXPORT void RepairGame(const char* json);
NR_LAUNCHER_EXPORT void RepairPlugin(const char* json);
NR_LAUNCHER_EXPORT void CheckGameUpdate(const std::string& gameSlug);
// Null does nothing.
NR_LAUNCHER_EXPORT void SendBetaLoginCredential(const char* json);
NR_LAUNCHER_EXPORT std::string LaunchGame(const char* json);
NR_LAUNCHER_EXPORT void StopGame(const char* json);
NR_LAUNCHER_EXPORT std::string UninstallGame(const char* json);
NR_LAUNCHER_EXPORT bool ClearResource(const char* json);
NR_LAUNCHER_EXPORT std::string GetStorageInfo(const char* json);
NR_LAUNCHER_EXPORT std::string GetGameCrashDir(const std::string& gameSlug);
NR_LAUNCHER_EXPORT std::string GetGameLogsDir(const std::string& gameSlug);
NR_LAUNCHER_EXPORT std::string GetGameRootDir(const std::string& gameSlug);
NR_LAUNCHER_EXPORT std::string GetGameScreenshotDir(const std::string& gameSlug);
NR_LAUNCHER_EXPORT void GetGameInstallInfo(const char* json);
NR_LAUNCHER_EXPORT std::string GetLocalGameInfo(const char* json);
NR_LAUNCHER_EXPORT std::string GetNativeInstalledGameSlug();
NR_LAUNCHER_EXPORT void CreateDesktopShortcut(const char* json);
NR_LAUNCHER_EXPORT void ExecuteAction(const std::string& json);
NR_LAUNCHER_EXPORT void UpdateDeeplinkParams(const std::string& gameSlug, const std::string& params);
NR_LAUNCHER_EXPORT void UpdateGameConfig(const char* json);
NR_LAUNCHER_EXPORT void UpdateLinkGameInfo(const std::string& json);

}  // namespace Launcher
}  // namespace Nerith
