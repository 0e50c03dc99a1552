#pragma once
// Stand-in for the debugger output (OutputDebugStringA/W): each text is
// appended to <root>/system/debug-output.txt (see platform/README.md).
#include <string>

namespace nr::platform {

void outputDebugStringA(const char* text);
void outputDebugStringW(const char16_t* text);

// <root>/system/debug-output.txt
std::string debugOutputPath();

}  // namespace nr::platform
