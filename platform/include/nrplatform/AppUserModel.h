#pragma once
// Application user model ids: the id the shell groups a process's windows
// by, and the relaunch information of a window. Linux has no shell that
// reads them; the stand-in keeps them in the process, where tests and the
// window code can read them back. Thread-safe.
#include "nrplatform/ProcessState.h"

#include <string>

namespace nr::platform {

// Longest id Windows accepts, in UTF-16 units.
constexpr size_t kMaxAppUserModelIdLength = 128;

// False (and nothing kept) for an empty id, one longer than the limit, or
// one that is not UTF-8.
NR_PLATFORM_PROCESS_STATE bool setProcessAppUserModelId(const std::string& id);
// The id last set; empty when none was.
NR_PLATFORM_PROCESS_STATE std::string processAppUserModelId();

struct WindowAppUserModel {
  std::string id;
  std::string relaunchDisplayName;
  std::string relaunchCommand;
};

// Keeps the properties of a window handle (replacing earlier ones).
NR_PLATFORM_PROCESS_STATE void setWindowAppUserModel(void* window, const WindowAppUserModel& info);
// False when nothing was set for the window.
NR_PLATFORM_PROCESS_STATE bool windowAppUserModel(void* window, WindowAppUserModel& info);

}  // namespace nr::platform
