#pragma once
// Manifests fetched by the tasks of this process, kept for the tasks of the
// same job that follow (the size query, the download and the repair after a
// version query), so that a job asks the server for its manifest once and
// reads its text once. Each is kept as read and checked, in a compact form
// of the engine's own, in an unnamed file in the temp folder (gone with the
// process, never in memory between tasks), found by what it was fetched
// and checked for and the SHA-256 of the server's text; the form is checked
// against a digest of its own when it is read back.
#include "Manifest.h"

#include <string>
#include <vector>

namespace lattix::detail {

// What a manifest was fetched and checked for: the server, its path there
// (which names the package, the branch and the password), the token and the
// engine's own folders inside the install folder (no path may lie there).
std::string manifestKeepKey(const std::string& server, const std::string& path, const std::string& token,
                            const std::vector<std::string>& ownFolders);

// Keeps `m`, read from a text whose SHA-256 is `digest`, under `key`, in
// place of what the key held (the least recently used of too many goes);
// keeps nothing when the temp folder cannot take it.
void keepManifest(const std::string& key, const std::string& digest, const Manifest& m);

// The manifest kept under `key` for `digest` into `out`; false when none is
// kept or it does not read back whole (it is then dropped).
bool keptManifest(const std::string& key, const std::string& digest, Manifest* out);

}  // namespace lattix::detail
