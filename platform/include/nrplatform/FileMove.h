#pragma once
// A file move that happens completely or not at all.
#include <string>

namespace nr::platform {

enum class MoveStage {
  Prepare,  // checks, the rename on one file system, the copy across file systems
  Commit,   // across file systems: putting the copy in place and removing the source
};

struct MoveResult {
  bool ok = false;
  MoveStage failedAt = MoveStage::Prepare;
  unsigned long error = 0;  // a Windows error code (2, 3, 5, 17, 183, ...)
};

// Moves `source` to `destination`. On one file system a single rename (a
// folder may be moved too); across file systems (regular files only) a copy
// beside the destination, an atomic rename or link into place and the
// removal of the source; when the source cannot be removed the destination is
// put back as it was. Without `replaceExisting` an existing destination fails
// with 183 and is left alone. Afterwards exactly one of the two exists, the
// destination holding the source's bytes, or both are as they were.
//
// `failAt` (for tests) makes the move fail with error 5 at the end of that
// stage: on one file system before the rename; across file systems after the
// copy (Prepare) or instead of removing the source (Commit), so that the
// work done so far must be undone.
MoveResult moveFileAtomically(const std::string& source, const std::string& destination, bool replaceExisting,
                              const MoveStage* failAt = nullptr);

// Windows error code for an errno value.
unsigned long windowsError(int err);

}  // namespace nr::platform
