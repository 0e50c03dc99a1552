/*
 * Keeps a chunk folder's parsed state between tasks by writing its records to an unnamed temp file
 * and holding the descriptor, size and digest in a process-wide table. keepState writes the form
 * and hands the entry to the table; keptState finds it by the folder's identity, compares the
 * state file's stamp and reads the form back, dropping the entry when either step fails. Writer
 * and reader walk the same fields in the same order, so a change to one needs the same change in
 * the other.
 */
#include "StateKeep.h"

#include "KeptForm.h"
#include "nrplatform/BoundedJson.h"

namespace lattix::detail {

namespace {

// More chunk folders than a few games' at once are not kept.
constexpr size_t kMostStates = 8;
constexpr char kStateMagic[4] = {'L', 'T', 'X', 'S'};
constexpr uint32_t kStateFormVersion = 1;
// Which optional parts follow a record's path, in this order. A record with a digest, a size and a
// stamp has 1 + 2 + 4 = 7. All four bits make 15, the largest value the reader accepts, so a new
// bit needs that bound raised too.
enum : uint8_t { kHasMd5 = 1, kHasSize = 2, kHasBuilt = 4, kHasOther = 8 };

struct KeptState {
  uint64_t dev = 0, ino = 0;
  int64_t bornS = 0;
  uint32_t bornNs = 0;
  LattixStamp stamp;
  std::string formDigest;
  // Shared, so a copy of the entry holds the descriptor by itself, whatever becomes of the one in
  // the table.
  std::shared_ptr<int> fd;
  size_t size = 0;
  uint64_t used = 0;
  // The birth time is compared as well because a file system may give a deleted folder's inode
  // number to a new one.
  bool of(const EntryInfo& f) const {
    return dev == f.device && ino == f.inode && bornS == f.bornSeconds && bornNs == f.bornNanoseconds;
  }
};

KeptTable<KeptState>& stateTable() {
  static auto* k = new KeptTable<KeptState>(kMostStates);  // never destroyed: tasks may end after static destruction began
  return *k;
}

// The records as the file holds them: a "built" the task under way took
// out is not in the file.
bool writeStateForm(int fd, const OwnDoc& doc, size_t* size, std::string* digest) {
  FormWriter w(fd);
  w.bytes(kStateMagic, sizeof kStateMagic);
  w.u32(kStateFormVersion);
  w.text(doc.doc.dump());
  w.u64(doc.files.size());
  for (const auto& [path, rec] : doc.files) {
    const bool built = rec.built.ok && !rec.builtTaken;
    w.text(path);
    w.u8(uint8_t((rec.hasMd5 ? kHasMd5 : 0) | (rec.hasSize ? kHasSize : 0) | (built ? kHasBuilt : 0) |
                 (rec.other.is_object() ? kHasOther : 0)));
    if (rec.hasMd5) w.bytes(rec.md5.data(), rec.md5.size());
    if (rec.hasSize) w.i64(rec.size);
    if (built) {
      const LattixStamp& s = rec.built;
      w.u64(s.dev);
      w.u64(s.ino);
      w.i64(s.size);
      w.i64(s.mtimeS);
      w.i64(s.ctimeS);
      w.u32(static_cast<uint32_t>(s.mtimeNs));
      w.u32(static_cast<uint32_t>(s.ctimeNs));
    }
    if (rec.other.is_object()) w.text(rec.other.value().dump());
  }
  return w.finish(size, digest);
}

bool readStateForm(int fd, size_t size, const std::string& digest, OwnDoc* out) {
  FormReader r(fd, size);
  char magic[sizeof kStateMagic];
  uint32_t version = 0;
  uint64_t count = 0;
  std::string text;
  // Magic and version are settled before the first text is read, so bytes of another layout are
  // never taken as fields.
  if (!r.bytes(magic, sizeof magic) || std::memcmp(magic, kStateMagic, sizeof magic) != 0 || !r.u32(&version) ||
      version != kStateFormVersion || !r.text(&text))
    return false;
  json doc = nr::platform::parseJsonBounded(text, {std::size_t(kMaxStateBytes), kMaxJsonDepth});
  if (!doc.is_object() || !r.u64(&count) || !r.room(count, 5)) return false;
  LattixStateFiles files;
  std::string path;
  for (uint64_t i = 0; i < count; ++i) {
    LattixStateFile rec;
    uint8_t flags = 0;
    if (!r.text(&path) || !r.u8(&flags) || flags > 15) return false;
    rec.hasMd5 = flags & kHasMd5;
    rec.hasSize = flags & kHasSize;
    if (rec.hasMd5 && !r.bytes(rec.md5.data(), rec.md5.size())) return false;
    if (rec.hasSize && !r.i64(&rec.size)) return false;
    if (flags & kHasBuilt) {
      LattixStamp& s = rec.built;
      uint32_t mns = 0, cns = 0;
      if (!r.u64(&s.dev) || !r.u64(&s.ino) || !r.i64(&s.size) || !r.i64(&s.mtimeS) || !r.i64(&s.ctimeS) || !r.u32(&mns) ||
          !r.u32(&cns))
        return false;
      // The writer stored the signed nanoseconds as unsigned 32-bit values; this cast turns them
      // back.
      s.mtimeNs = static_cast<int32_t>(mns);
      s.ctimeNs = static_cast<int32_t>(cns);
      s.ok = true;
    }
    if (flags & kHasOther) {
      if (!r.text(&text)) return false;
      json other = nr::platform::parseJsonBounded(text, {std::size_t(kMaxStateBytes), kMaxJsonDepth});
      // The writer sets this flag only for an object, so anything else means a damaged form.
      if (!other.is_object()) return false;
      rec.other.object() = std::move(other);
    }
    // In path order, as kept from the map.
    if (!files.empty() && !(files.rbegin()->first < path)) return false;
    // Paths rise strictly, so the end is the right hint and each insertion is cheap. The check
    // above also refuses duplicates: "a", "b", "b" fails at the third record.
    files.emplace_hint(files.end(), path, std::move(rec));
  }
  // The digest is checked after the last field and before `out` is touched, so a failed read
  // leaves the caller's document as it was.
  if (!r.whole(digest)) return false;
  out->reset();
  out->doc = std::move(doc);
  out->files = std::move(files);
  return true;
}

}  // namespace

void keepState(const EntryInfo& folder, const LattixStamp& stamp, const OwnDoc& doc) {
  if (!stamp.ok) return;
  const int raw = unnamedTempFile();
  KeptState e;
  e.dev = folder.device;
  e.ino = folder.inode;
  e.bornS = folder.bornSeconds;
  e.bornNs = folder.bornNanoseconds;
  e.stamp = stamp;
  e.fd = raw >= 0 ? ownFd(raw) : nullptr;
  // Without a descriptor the write is skipped and `written` is false; the table is still called
  // and told so.
  const bool written = e.fd && writeStateForm(*e.fd, doc, &e.size, &e.formDigest);
  stateTable().put(std::move(e), written, [&](const KeptState& k) { return k.of(folder); });
}

bool keptState(const EntryInfo& folder, const LattixStamp& stamp, OwnDoc* out) {
  if (!stamp.ok) return false;
  const auto same = [&](const KeptState& k) { return k.of(folder); };
  KeptState found;
  if (!stateTable().find(same, &found) || !found.fd) return false;
  // The file changed since, or the form does not read back whole: read again.
  if (found.stamp == stamp && readStateForm(*found.fd, found.size, found.formDigest, out)) return true;
  stateTable().drop(same);
  return false;
}

void forgetState(const EntryInfo& folder) {
  stateTable().drop([&](const KeptState& k) { return k.of(folder); });
}

}  // namespace lattix::detail
