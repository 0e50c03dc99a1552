#pragma once
// The one place where programs that the system starts by bare name
// ("7z.exe", "hpatchz.exe", "tasklist", ...) become absolute paths.
#include <string>

namespace nr::platform {

// Resolves a program name to the absolute path of our own stand-in or of a
// known Debian program. An absolute path is returned as it is. Never looks
// at PATH or the current folder. Order for a bare name (".exe" and case
// ignored): $NR_PLATFORM_ROOT/bin/<stem> (tests put fakes there; in an
// administrator's run only one no one but root can change), then the
// stand-in table (our programs beside the running executable, Debian's 7z).
// Empty when the name is not known or the file is not executable.
std::string resolveProgram(const std::string& name);

// A Linux exit status holds 8 bits, a Windows exit code 32. Our stand-ins
// exit with the low byte of the Windows code they mean; this gives back the
// Windows code of a status of the program `name` (resolved like above):
// "wusa" 194 -> 3010 (reboot required), 6 -> 2359302 (0x240006, already
// installed). Every other status is returned as it is.
int windowsExitCode(const std::string& name, int status);

}  // namespace nr::platform
