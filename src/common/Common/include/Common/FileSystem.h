#pragma once
// Paths of the running executable and of the standard folders. Each value is
// looked up on the first call and kept for the life of the process; a value
// that could not be found is empty and looked up again on the next call.
// The first call of each function must finish before other threads call it.
//
// Folders on this platform (see platform/README.md, "Known folders"):
//   AppDataRoaming  $XDG_DATA_HOME, else ~/.local/share
//   AppDataLocal    $XDG_STATE_HOME, else ~/.local/state
//   CommonAppData   <platform root>/ProgramData (made when missing)
//   ProgramFiles    <platform root>/Program Files (made when missing)
//   UserProfile     $HOME
//   Startup         $XDG_CONFIG_HOME/autostart, else ~/.config/autostart
// A user folder that does not exist is not found. The special folders carry
// no trailing separator; GetTempDir() ends with "/".
#include <filesystem>
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common::FileSystem {

// Full path of the process's executable (not of this library).
NR_COMMON_EXPORT const std::filesystem::path& GetAppFullPath();
// Folder of the executable.
NR_COMMON_EXPORT const std::filesystem::path& GetAppDir();
// File name of the executable, extension included, UTF-8.
NR_COMMON_EXPORT const std::string& GetAppFileName();

NR_COMMON_EXPORT const std::filesystem::path& GetAppDataLocalDir();
NR_COMMON_EXPORT const std::filesystem::path& GetAppDataRoamingDir();
NR_COMMON_EXPORT const std::filesystem::path& GetCommonAppDataDir();
NR_COMMON_EXPORT const std::filesystem::path& GetCurrentUserProfileFolder();
NR_COMMON_EXPORT const std::filesystem::path& GetProgramFilesDir();
NR_COMMON_EXPORT const std::filesystem::path& GetStartupDir();
// The temporary folder ($TMPDIR, else /tmp), ending with "/".
NR_COMMON_EXPORT const std::filesystem::path& GetTempDir();

}  // namespace Nerith::Common::FileSystem
