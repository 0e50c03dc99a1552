#pragma once
// launcher: starts <own folder>/<own product version>/QLT.exe with the
// command line it was given and exits without waiting for it.
#include <cstdint>
#include <string>

namespace Bootstrap {

// Full path of the running program, read into a buffer that grows by 260
// characters while it is too small (up to 32767). Empty, after the error
// box [0-0], when it cannot be read.
std::string GetModulePath();

// The product version stamped into `path` as "a.b.c.d"; empty, after the
// error box [1-0] (no stamp) or [1-1] (unreadable stamp), when there is none.
std::string GetProductVersion(const std::string& path);

// Starts the main program: "\"<path>\" <tail>" in `workingDir`, through the
// shell's "runas" when the start needs elevation. 0 when it was started or
// the elevation prompt was declined, -1 (after the error box) otherwise.
int LaunchMainProgram(const std::string& path, const std::string& tail, const std::string& workingDir);

// The error box: "[stage-step]", ":" and the system text of `error` when
// there is one, then `text`; caption "QLT.exe".
void ShowLaunchError(int stage, int step, uint32_t error, const std::string& text);

// What the main program is given after its path. A start by the URL
// protocol ("--url=<URL>", the option url with a value) says nothing but
// its URL, whatever the URL's text holds: that is one argument,
// "--url=<URL>" with the URL's double quotes, blanks and control characters
// percent-encoded, and nothing else of the tail. The URL runs from after
// "url=" of the first argument to the end of the tail (one closing quote
// of the registered command dropped); when the option comes later, it is
// that argument's value. Any other tail is passed on unchanged.
std::string MainProgramTail(const std::string& tail);

// Only a real file of the installation signed by the company is started:
// 0 when <folder>/<version>/QLT.exe is one (or is missing, which the start
// tells), -1 after the error box [3-0] (a link on the way, not a file) or
// [3-1] (not signed by the company) otherwise.
int CheckMainProgram(const std::string& folder, const std::string& version);

// The whole program: the exit code.
int Run(const std::string& commandLineTail);

}  // namespace Bootstrap
