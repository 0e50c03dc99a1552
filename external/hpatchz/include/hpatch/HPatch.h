#pragma once
// The project's binary-diff patches: makePatch writes the patch that turns
// OLD into NEW, applyPatch rebuilds NEW from OLD and the patch. The format
// is described in external/hpatchz/README.md.
#include <cstdint>
#include <string>

#include "hpatch/Format.h"

namespace nr::hpatch {

struct Result {
  bool ok = false;
  std::string error;  // what went wrong; empty when ok
};

struct ApplyOptions {
  // When set, OLD, PATCH and OUT are relative names below this folder,
  // walked part by part without following a link (a link on the way or at
  // a name is refused).
  std::string root;
  // The largest output taken; 0: `defaultBound` of OLD's size. Either way
  // no more than the free space of OUT's folder less `kSpareBytes`.
  uint64_t maxOutput = 0;
};

constexpr uint64_t kSpareBytes = uint64_t(64) << 20;
// Without a given bound a patch may make at most 16 times OLD, or 1 GiB
// when that is more.
uint64_t defaultBound(uint64_t oldSize);

// Writes PATCH (under a temporary name beside it, renamed into place only
// when complete). Both inputs must be regular files.
Result makePatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath);

// Writes OUT under a temporary name beside it (`tempName`) and renames it
// into place only when the patch was whole, its output within the bound, OLD
// the file the patch was made from (and unchanged while it was read) and
// the result has the size and MD5 that the patch records. Files are read,
// never mapped. On failure or a stop no OUT is written, an existing OUT is
// left as it was and the temporary file is removed.
Result applyPatch(const std::string& oldPath, const std::string& patchPath, const std::string& outPath,
                  const ApplyOptions& options = {});

// Asks a running applyPatch to end (safe in a signal handler).
void requestStop();

}  // namespace nr::hpatch
