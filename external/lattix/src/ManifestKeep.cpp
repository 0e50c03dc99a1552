/*
 * Keeps parsed manifests between tasks as binary forms in unnamed temp files, with only a small
 * record of each in a table shared by the process. keepManifest has writeForm put the fields out
 * in a fixed order and stores the form's size and digest in the record. keptManifest looks the
 * record up by key and text digest, and readForm takes the fields back in that same order, so the
 * two must change together.
 */
#include "ManifestKeep.h"
#include "KeptForm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace lattix::detail {

namespace {

// More than the manifests of a few games' branches at once are not kept.
constexpr size_t kMostKept = 8;
constexpr char kMagic[4] = {'L', 'T', 'X', 'K'};
constexpr uint32_t kFormVersion = 1;

struct Kept {
  std::string key, digest;
  std::string formDigest;   // SHA-256 of the kept form
  std::shared_ptr<int> fd;  // closed when the last reader lets go
  size_t size = 0;
  uint64_t used = 0;
};

KeptTable<Kept>& keep() {
  static auto* k = new KeptTable<Kept>(kMostKept);  // never destroyed: tasks may end after static destruction began
  return *k;
}

// A file's chunks go out as a count alone, without `first`. This works because the spans follow
// one another in m.chunks in file order, with no gaps.
bool writeForm(int fd, const Manifest& m, size_t* size, std::string* digest) {
  FormWriter w(fd);
  w.bytes(kMagic, sizeof kMagic);
  w.u32(kFormVersion);
  w.text(m.build_id);
  w.text(m.version);
  w.u32(static_cast<uint32_t>(m.chunks.size()));
  w.u32(static_cast<uint32_t>(m.depots.size()));
  for (const Depot& d : m.depots) {
    w.text(d.field);
    w.text(d.guid);
    w.text(d.version);
    w.u32(static_cast<uint32_t>(d.files.size()));
    for (const FileEntry& f : d.files) {
      w.text(f.path);
      w.bytes(f.md5.b.data(), f.md5.b.size());
      w.i64(f.size);
      w.u32(f.chunks.n);
    }
  }
  for (const ChunkRef& c : m.chunks) {
    w.bytes(c.id.b.data(), c.id.b.size());
    w.i64(c.offset);
    w.i64(c.size);
  }
  return w.finish(size, digest);
}

// The kept form read back in blocks as the manifest is made (never whole
// in memory); taken only when it reads to its end with its digest.
bool readForm(int fd, size_t size, const std::string& digest, Manifest* out) {
  FormReader r(fd, size);
  char magic[sizeof kMagic];
  uint32_t version = 0, chunks = 0, depots = 0;
  Manifest m;
  if (!r.bytes(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0 || !r.u32(&version) ||
      version != kFormVersion || !r.text(&m.build_id) || !r.text(&m.version) || !r.u32(&chunks) || !r.u32(&depots) ||
      !r.room(depots, 16))
    return false;
  // Adds the counts up to get each `first` back: files of 3, 0 and 2 chunks start at 0, 3 and 3,
  // and the sum ends at 5. It has 64 bits so that 32-bit counts cannot wrap it before the check
  // against `chunks`.
  uint64_t spans = 0;
  m.depots.resize(depots);
  for (Depot& d : m.depots) {
    uint32_t files = 0;
    if (!r.text(&d.field) || !r.text(&d.guid) || !r.text(&d.version) || !r.u32(&files) || !r.room(files, 32)) return false;
    d.files.resize(files);
    for (FileEntry& f : d.files) {
      if (!r.text(&f.path) || !r.bytes(f.md5.b.data(), f.md5.b.size()) || !r.i64(&f.size) || !r.u32(&f.chunks.n))
        return false;
      f.chunks.first = static_cast<uint32_t>(spans);
      spans += f.chunks.n;
      if (spans > chunks) return false;
    }
  }
  // A chunk takes 16 + 8 + 8 = 32 bytes in the form.
  if (spans != chunks || !r.room(chunks, 32)) return false;
  m.chunks.resize(chunks);
  for (ChunkRef& c : m.chunks)
    if (!r.bytes(c.id.b.data(), c.id.b.size()) || !r.i64(&c.offset) || !r.i64(&c.size)) return false;
  if (!r.whole(digest)) return false;
  // Pointers are taken only now that the list has its final size. `out` is written last, so a
  // failed read leaves it as it was.
  for (auto& d : m.depots)
    for (auto& f : d.files) f.chunks.p = m.chunks.data() + f.chunks.first;
  *out = std::move(m);
  return true;
}

}  // namespace

std::string manifestKeepKey(const std::string& server, const std::string& path, const std::string& token,
                            const std::vector<std::string>& ownFolders) {
  // The token only by its digest: the key holds no secret.
  std::string key = server + "\n" + path + "\n" + (token.empty() ? std::string() : sha256Hex(token));
  for (const auto& f : ownFolders) key += "\n" + f;
  return key;
}

void keepManifest(const std::string& key, const std::string& digest, const Manifest& m) {
  const int raw = unnamedTempFile();
  std::shared_ptr<int> fd = raw >= 0 ? ownFd(raw) : nullptr;
  Kept e{key, digest, std::string(), fd, 0, 0};
  const bool written = fd && writeForm(*fd, m, &e.size, &e.formDigest);
  // Matches on the key alone, so that a newer text of the same manifest takes the older one's
  // place.
  keep().put(std::move(e), written, [&](const Kept& k) { return k.key == key; });
}

bool keptManifest(const std::string& key, const std::string& digest, Manifest* out) {
  const auto same = [&](const Kept& e) { return e.key == key && e.digest == digest; };
  Kept found;
  // `found` holds its own share of the descriptor, so the file stays open for this read even if
  // the record goes meanwhile.
  if (!keep().find(same, &found) || !found.fd) return false;
  if (readForm(*found.fd, found.size, found.formDigest, out)) return true;
  // The digest is part of the match, so a record put under this key for another text meanwhile is
  // not the one meant.
  keep().drop(same);
  return false;
}

}  // namespace lattix::detail
