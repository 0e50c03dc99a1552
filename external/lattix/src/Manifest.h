#pragma once
// A package's manifest as the engine holds it: its depots, their files and
// each file's chunks (one list of all chunks; a file views its range).
#include "Common.h"
#include "Digest.h"
#include "Memory.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lattix::detail {

struct ChunkRef {
  LattixId id;
  int64_t offset = 0, size = 0;
};
// A file's chunks: a range of the manifest's one list of them (`first`
// counts in that list while it is read; `p` is set once it is complete).
struct ChunkSpan {
  const ChunkRef* p = nullptr;
  uint32_t n = 0, first = 0;
  const ChunkRef* begin() const { return p; }
  const ChunkRef* end() const { return p + n; }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const ChunkRef& operator[](size_t i) const { return p[i]; }
};
struct FileEntry {
  std::string path;
  LattixId md5;
  int64_t size = 0;
  ChunkSpan chunks;
};
struct Depot {
  std::string field, guid, version;
  BigVec<FileEntry> files;
};
struct Manifest {
  Manifest() = default;
  Manifest(Manifest&&) = default;
  Manifest& operator=(Manifest&&) = default;
  Manifest(const Manifest&) = delete;  // the files' chunk spans point into `chunks`
  std::string build_id, version;
  std::vector<Depot> depots;
  BigVec<ChunkRef> chunks;
};


// Reads a manifest's text, every rule of the format checked (README.md);
// a text that breaks one fails with BadManifest. `ownFolders`: the
// identities (nameKey) of the engine's folders inside the install folder,
// relative to it; no manifest path may lie there.
Manifest parseManifest(std::string_view text, const std::vector<std::string>& ownFolders);

}  // namespace lattix::detail
