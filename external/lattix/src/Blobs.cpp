/*
 * Keeps fetched chunks as single files in the chunk folder, together with the list of their ids in
 * the engine's state. A pre-download first drops listed blobs that the new build does not need,
 * then records every id it holds or is about to fetch, and saves that record before the first
 * fetch. Only after the chunks are synced to disk does it save the state that calls the build
 * pre-downloaded. Clean-up goes by the same record, so a file that neither the list nor the
 * folder's recorded identity covers stays where it is.
 */
#include "Task.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

namespace lattix::detail {

// An entry that is not 32 lowercase hex digits is skipped, because callers turn these ids into
// file names to remove.
std::set<std::string> Task::listedBlobs() {
  std::set<std::string> out;
  // Read only: a state without blobs is not given an empty record of them.
  const json* b = state.find("blobs");
  if (b && b->is_object() && b->contains("ids") && (*b)["ids"].is_array())
    for (const auto& id : (*b)["ids"])
      if (id.is_string() && isHex32(id.get<std::string>())) out.insert(id.get<std::string>());
  return out;
}

void Task::removeBlob(const std::string& id) {
  chunk.removeFile(blobName(id));
  chunk.removeFile(blobName(id) + ".tmp");
}

// A temporary's name is 36 characters long, the 32 digits of the id and ".tmp". In a folder the
// engine did not make, only temporaries of listed ids go.
void Task::sweepBlobTemporaries() {
  if (!chunk.isOpen()) return;
  EntryInfo info;
  if (chunk.stat("blobs", info) != 0 || info.kind != EntryKind::Folder) return;
  const bool ours = madeByUs("blobs", info);
  const std::set<std::string> listed = listedBlobs();
  std::vector<nr::platform::FolderEntry> entries;
  if (chunk.list("blobs", entries) != 0) return;
  for (const auto& e : entries) {
    if (e.kind != EntryKind::File || e.name.size() != 36 || e.name.compare(32, 4, ".tmp") != 0) continue;
    const std::string id = e.name.substr(0, 32);
    if (isHex32(id) && (ours || listed.count(id))) chunk.removeFile(blobName(id) + ".tmp");
  }
}

// Changes the state in memory only; the caller has to save it. With nothing kept the whole record
// is erased, not left as an empty list.
void Task::dropBlobs(const std::set<std::string>& keep, const std::string& build) {
  if (!chunk.isOpen()) return;
  std::vector<std::string> kept;
  for (const auto& id : listedBlobs()) {
    if (keep.count(id)) kept.push_back(id);
    else removeBlob(id);
  }
  json& b = state.object("blobs");
  b["build"] = build;
  b["ids"] = kept;
  if (kept.empty()) {
    EntryInfo info;
    if (chunk.stat("blobs", info) == 0 && madeByUs("blobs", info)) chunk.removeEmptyFolder("blobs");
    state.doc.erase("blobs");
  }
}

bool Task::blobSized(const LattixId& id, int64_t size) const {
  EntryInfo info;
  return chunk.isOpen() && chunk.stat(blobName(id), info) == 0 && info.kind == EntryKind::File &&
         info.size == static_cast<uint64_t>(size);
}

// The cheap size comparison comes first, so a blob of the wrong length is not read. A blob that
// fails is removed only if listed; an unlisted file stays.
bool Task::blobValid(const LattixId& id, int64_t size, const std::set<std::string>& listed) {
  if (!chunk.isOpen() || chunk.kind(blobName(id)) != EntryKind::File) return false;
  if (blobSized(id, size) && rangeHolds(chunk, blobName(id), 0, size, id)) return true;
  if (const std::string hex = id.hex(); listed.count(hex)) removeBlob(hex);
  return false;
}

// The bytes go to the temporary name and take the blob's name by a rename, so a write cut off
// halfway does not leave a partial chunk under the final name. Nothing is synced here; predownload
// syncs the volume once for all chunks.
void Task::writeBlob(const LattixId& id, const LattixText& body) {
  const std::string blob = blobName(id), tmp = blob + ".tmp";
  // Made anew: a file left under the name (another's name for it, maybe) is not written through.
  if (const int err = chunk.removeFile(tmp); err && err != ENOENT)
    failWith(WriteError, "cannot write " + chunk.describe(tmp) + ": " + errorText(err));
  int fd = -1;
  // O_EXCL makes the open fail if something took the name again after the removal above.
  if (const int err = openOwnFile(chunk, tmp, O_WRONLY | O_CREAT | O_EXCL, 0644, fd))
    failWith(WriteError, "cannot write " + chunk.describe(tmp) + ": " + errorText(err));
  if (::close(fd) != 0) failWith(WriteError, "cannot write " + chunk.describe(tmp) + ": " + errorText(errno));
  writeAt(chunk, tmp, 0, body.data(), static_cast<int64_t>(body.size()));
  if (const int err = chunk.rename(tmp, blob, true))
    failWith(WriteError, "cannot rename " + chunk.describe(tmp) + ": " + errorText(err));
}

void Task::predownload(const Manifest& m, const BigVec<Fetch>& todo, const LattixIdSet& needed) {
  std::set<std::string> keep;
  for (const auto& id : listedBlobs())
    if (LattixId x; x.setHex(id) && needed.count(x)) keep.insert(id);
  dropBlobs(keep, m.build_id);
  // Example: with A kept, B to fetch and C needed and on disk but unlisted, the record becomes A,
  // B and C.
  std::set<std::string> ids = keep;
  for (const auto& f : todo) ids.insert(m.chunks[f.chunk].id.hex());
  // Blobs of the build at hand that no record names (a state lost since
  // they were fetched, all of them maybe) are listed too, so that they go
  // with the build.
  for (const LattixId& id : needed)
    if (chunk.kind(blobName(id)) == EntryKind::File) ids.insert(id.hex());
  if (!todo.empty()) {
    EntryInfo info;
    if (const int err = chunk.stat("blobs", info)) failWith(WriteError, "cannot use " + chunk.describe("blobs") + ": " + errorText(err));
    if (info.kind == EntryKind::None) {
      if (const int err = chunk.makeFolder("blobs")) failWith(WriteError, "cannot make " + chunk.describe("blobs") + ": " + errorText(err));
      chunk.stat("blobs", info);
      // Only a folder made here has its identity recorded; one that was there before is used
      // without being claimed.
      state.object("own")["blobs"] = identityOf(info);
    }
  }
  if (!ids.empty()) {
    json& b = state.object("blobs");
    b["build"] = m.build_id;
    b["version"] = m.version;
    b["ids"] = ids;
  }
  // Must come before the fetch: if the run is cut off, the blobs already written are listed and a
  // later dropBlobs can find them.
  if (!todo.empty()) state.save(chunk);
  fetchChunks(m, todo, false);
  json& pre = state.object("predownload");
  pre["branch"] = req.branch;
  pre["build_id"] = m.build_id;
  pre["game_version"] = m.version;
  pre["depots"] = json::object();
  for (const Depot* d : selected(m)) pre["depots"][d->field] = d->version;
  res.local_version = m.version;
  res.local_depots.clear();
  for (const Depot* d : selected(m)) res.local_depots[d->field] = d->version;
  // The chunks are on disk before the state says the build is pre-downloaded.
  if (!todo.empty() && chunk.isOpen()) {
    if (const int err = chunk.syncVolume())
      failWith(WriteError, "cannot make the chunks durable on " + chunk.path() + ": " + errorText(err));
  }
  state.save(chunk);
  // A job file that holds only the record of the folders made goes.
  if (!job.find("switch") && job.names("staged").empty() && job.names("backups").empty()) chunk.removeFile(job.name);
}

}  // namespace lattix::detail
