#pragma once
// Manifests fetched by the tasks of this process, kept for the tasks of the
// same job that follow (the size query, the download and the repair after a
// version query), so that a job asks the server for its manifest once. Each
// is an unnamed file in the temp folder (gone with the process, never in
// memory between tasks), found by what it was fetched for and the SHA-256
// of its text, and checked against that digest when it is read back.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lattix::detail {

// What a manifest was fetched for: the server, its path there (which names
// the package, the branch and the password) and the token.
std::string manifestKeepKey(const std::string& server, const std::string& path, const std::string& token);

// Keeps `text`, whose SHA-256 is `digest`, under `key`, in place of what the
// key held (the least recently used of too many goes); keeps nothing when
// the temp folder cannot take it.
void keepManifest(const std::string& key, const std::string& digest, std::string_view text);

// The text kept under `key` with `digest`, read into the room `room(size)`
// gives; false when none is kept or it does not read back as that digest
// (it is then dropped).
bool keptManifest(const std::string& key, const std::string& digest, const std::function<char*(size_t)>& room);

}  // namespace lattix::detail
