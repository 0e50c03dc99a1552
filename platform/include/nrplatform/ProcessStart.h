#pragma once
// Stand-ins for CreateProcessW and ShellExecuteExW, with the elevation rules
// of Windows: a program whose manifest asks for requireAdministrator starts
// only from an elevated process; anybody else gets 740 and must go through
// the shell's "runas" verb, whose prompt is answered by a file under the
// platform root. Format: platform/README.md, "Process start and elevation".
#include "nrplatform/ChildProcess.h"

#include <cstdint>
#include <memory>
#include <string>

namespace nr::platform {

// Set to "1" in the environment of an elevated process (inherited by its
// children, as elevation is on Windows).
constexpr const char kElevatedVariable[] = "NR_PLATFORM_ELEVATED";

// Whether this process runs elevated: marked so, and, where root plays a
// plain user (canStartAsRoot), running as root.
bool processElevated();

// Whether this process is an administrator's run: elevated and root. Its
// machine state, the programs it starts by bare name and the code-signing
// roots it trusts are then only what no one but root can write.
bool runsAsAdministrator();

// Whether `<program>.manifest` beside the program asks for the execution
// level requireAdministrator.
bool requiresElevation(const std::string& program);

// CreateProcessW without an application name: the first argument of the
// command line (Windows rules) is the program, an absolute path or a bare
// name for resolveProgram; the rest are its arguments. The child inherits
// the environment and the standard handles and starts in `workingDir`
// (empty: ours). 0, or a Windows error: 87 empty command line, 2 not found,
// 5 not executable, 193 not a program, 267 bad working folder, 740 the
// program needs elevation. `child`, when given, receives the process.
uint32_t createProcess(const std::string& commandLine, const std::string& workingDir,
                       std::unique_ptr<ChildProcess>* child = nullptr);

struct ShellExecuteRequest {
  std::string verb;        // "runas", "open" or empty (open)
  std::string className;   // "exefile" or empty: the file is a program
  std::string file;        // the program
  std::string parameters;  // its command line after the program (Windows rules)
  std::string directory;   // working folder; empty: ours
};

// ShellExecuteExW for programs. "runas" from a process that is not elevated,
// and "open" of a program that needs elevation, ask the prompt first: an
// accepted prompt starts the program elevated, a declined one gives 1223.
// What an accepted prompt starts gets a fresh environment (as sudo's
// env_reset: the elevated flag, its command line, the system's PATH, the
// account's home, name and shell, the display and the language), nothing
// else of the caller's. Administrators are root: where root plays a plain
// user (a process of a plain user id that root left the rights to change
// user and group), an elevated start runs the program as root.
// 0, or a Windows error (those of createProcess, 1155 for another verb or
// class, or the prompt's own failure).
uint32_t shellExecute(const ShellExecuteRequest& request, std::unique_ptr<ChildProcess>* child = nullptr);

}  // namespace nr::platform
