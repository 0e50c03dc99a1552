#pragma once
// State shared by the stand-ins of the Windows programs (nr-wmic, nr-wusa,
// nr-shutdown, ...) and by the tests that look at what they were asked.
// Everything lives in <root>/system/ (platform/README.md, "Stand-in programs").
#include <string>
#include <vector>

namespace nr::platform {

// Appends one line for a call of `program` ("wusa", "shutdown") to
// <root>/system/<program>.calls: the arguments separated by TAB, "\" written
// "\\", TAB "\t", LF "\n", CR "\r". One write per line, under flock.
bool recordCall(const std::string& program, const std::vector<std::string>& args);

// The calls recorded for `program`, oldest first (empty without the file).
std::vector<std::vector<std::string>> recordedCalls(const std::string& program);

// Lines of <root>/system/<name>, trimmed of blanks, tabs and CR, empty lines
// and lines starting with "#" left out. Empty without the file.
std::vector<std::string> systemListFile(const std::string& name);

// Runs a stand-in's self-check in a fresh platform root of its own (a
// temporary folder, removed afterwards; NR_PLATFORM_ROOT restored). Returns
// the exit status for main: 0 when `check` returned true.
int runSelfCheck(const char* program, bool (*check)());

}  // namespace nr::platform
