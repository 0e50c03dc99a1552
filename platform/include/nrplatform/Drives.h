#pragma once
// The "drive" of a path. Linux has no drive letters: the drive of a path is
// the mount root of its nearest existing folder.
#include <string>
#include <sys/types.h>

namespace nr::platform {

// The nearest existing file or folder of an absolute path, canonical; "/"
// when nothing of it exists. Empty for an empty or relative path.
std::string nearestExisting(const std::string& path);

// The mount root (the topmost folder on the same device) of the nearest
// existing folder of an absolute path; *device, when given, is its device
// (0 when it cannot be read). Empty for an empty or relative path.
std::string driveOf(const std::string& path, dev_t* device = nullptr);

}  // namespace nr::platform
