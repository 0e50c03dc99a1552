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

}  // namespace nr::platform
