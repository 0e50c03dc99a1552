#pragma once
// Where the standard Windows folders are on this machine.
#include <string>

namespace nr::platform {

enum class KnownFolder {
  AppDataRoaming,  // $XDG_DATA_HOME, else $HOME/.local/share
  AppDataLocal,    // $XDG_STATE_HOME, else $HOME/.local/state
  CommonAppData,   // root()/ProgramData, made when missing
  ProgramFiles,    // root()/Program Files, made when missing
  UserProfile,     // $HOME
  Startup,         // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart
  CommonDesktop,   // root()/Users/Public/Desktop, made when missing
};

// The folder's absolute path without a trailing "/"; empty when it cannot be
// worked out or (for the user's folders) does not exist. Read anew on every call.
std::string knownFolder(KnownFolder folder);

// The same, with the user's application data folders (AppDataRoaming,
// AppDataLocal) made when missing below an existing home folder (mode 0700,
// with the folders between), as Windows keeps them for every account. Empty,
// with the reason, when there is no home or the folder cannot be made.
std::string ensureKnownFolder(KnownFolder folder, std::string* why);

}  // namespace nr::platform
