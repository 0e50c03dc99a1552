#pragma once
// The one place where programs that the system starts by bare name
// ("7z.exe", "hpatchz.exe", "tasklist", ...) become absolute paths.
#include <string>

namespace nr::platform {

// Resolves a program name to the absolute path of our own stand-in or of a
// known Debian program. An absolute path is returned as it is. Never looks
// at PATH or the current folder. Order for a bare name (".exe" and case
// ignored): $NR_PLATFORM_ROOT/bin/<stem> (tests put fakes there), then the
// stand-in table (our programs beside the running executable, Debian's 7z).
// Empty when the name is not known or the file is not executable.
std::string resolveProgram(const std::string& name);

}  // namespace nr::platform
