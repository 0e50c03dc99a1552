#pragma once
// The project's binary-diff patches: makePatch writes the patch that turns
// OLD into NEW, applyPatch rebuilds NEW from OLD and the patch. The format
// is described in external/hpatchz/README.md.
#include <cstdint>
#include <string>

namespace nr::hpatch {

struct Result {
  bool ok = false;
  std::string error;  // what went wrong; empty when ok
};

// Writes PATCH (under a temporary name beside it, renamed into place only
// when complete). Both inputs must be regular files.
Result makePatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath);

// Writes OUT under a temporary name beside it and renames it into place only
// when the patch was whole, OLD was the file the patch was made from and the
// result has the size and MD5 that the patch records. On failure no OUT is
// written and an existing OUT is left as it was.
Result applyPatch(const std::string& oldPath, const std::string& patchPath, const std::string& outPath);

}  // namespace nr::hpatch
