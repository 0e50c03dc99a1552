#pragma once
// Where the emulated machine state lives.
#include <string>

namespace nr::platform {

// $NR_PLATFORM_ROOT, else $XDG_DATA_HOME/nr-platform, else
// ~/.local/share/nr-platform. Not created; read anew on every call. In an
// administrator's run (runsAsAdministrator) empty unless no one but root
// can change it along its whole path (othersMayChange).
std::string root();

// root() + "/" + sub, created (with parents, mode 0700) when missing.
// Empty when the folder cannot be made.
std::string ensureRootDir(const std::string& sub);

// Folder for named objects and sockets: $XDG_RUNTIME_DIR/nr-platform when
// set, else <home>/.cache/nr-platform/run; created with mode 0700 and owned
// by this user, so only this user makes names in it. Empty when it cannot
// be made safely.
std::string runtimeDir();

// Why runtimeDir() is empty ("" while it serves): the folder and the cause.
std::string runtimeDirProblem();

// Folder of the running executable (from /proc/self/exe), no trailing "/".
std::string executableDir();

// mkdir -p with the given mode for folders it creates. True when the folder
// exists afterwards.
bool makeDirs(const std::string& path, unsigned mode = 0700);

}  // namespace nr::platform
