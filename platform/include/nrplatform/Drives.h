#pragma once
// The "drive" of a path and its size. Linux has no drive letters: the drive
// of a path is the mount root of its nearest existing folder, or a volume
// folder listed in <root>/system/volumes.
#include <cstdint>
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

struct VolumeSpace {
  int64_t total = 0;
  int64_t available = 0;  // free bytes the caller may use
  int64_t free = 0;       // all free bytes
};

// The size of the drive of a path: statvfs of its mount root, or the
// figures listed for its volume folder. False (all 0) for a path without a
// drive or a drive that cannot be measured.
bool volumeSpace(const std::string& path, VolumeSpace* space);

}  // namespace nr::platform
