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

// The Windows system folder: $WINDIR/System32 when WINDIR is an absolute
// path, else <platform root>/Windows/System32. Decided on every call.
NR_COMMON_EXPORT std::filesystem::path GetSystemDir();
// True when the system library of that file name ("xinput1_3.dll", letter
// case ignored) lies in GetSystemDir(); it is never loaded.
NR_COMMON_EXPORT bool IsSystemLibraryPresent(const std::string& fileName);
// Clears a file's read-only state before it is removed or replaced: adds the
// owner's write permission and nothing else (never opens a file to others).
// False when the file does not exist or cannot be changed.
NR_COMMON_EXPORT bool ClearReadOnly(const std::filesystem::path& path);

}  // namespace Nerith::Common::FileSystem
