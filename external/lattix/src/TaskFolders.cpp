/*
 * Opens the install, chunk and staging folders for a task and cleans up after it. Folders below
 * the install folder are reached through its open handle, others by their own path, so the install
 * folder has to be opened first. The device and inode of a folder the task made are kept in both
 * the job and the state document, and the staging folder is removed only when one of those records
 * matches it. Writing runs from opening and sweeping leftovers to loading the documents; cleanup
 * goes the other way and drops the job document last.
 */
#include "Task.h"

#include <set>

#include "Paths.h"
#include "nrplatform/BoundedJson.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace lattix::detail {

json identityOf(const EntryInfo& info) { return {{"dev", info.device}, {"ino", info.inode}}; }

// An inode of zero never matches, so a record of zeros cannot claim a folder whose identity could
// not be read.
bool sameIdentity(const json& rec, const EntryInfo& info) {
  nr::platform::JsonFields fields(rec);
  return info.kind == EntryKind::Folder && fields.count("dev") == info.device && fields.count("ino") == info.inode &&
         info.inode != 0 && !fields.damaged();
}

// Besides returning the keys, this sets chunkIn and stagingIn, which the later opens depend on;
// both open methods call it for that alone. A folder not below the install folder adds no key.
std::vector<std::string> Task::ownFolders() {
  chunkIn = relativeBelow(req.chunk_dir, req.install_dir);
  stagingIn = relativeBelow(req.staging_dir, req.install_dir);
  // Compared by identity: "Chunk", "chunk." and "chunk " are that folder
  // on Windows, wherever the text puts it.
  std::vector<std::string> out;
  for (const std::string* dir : {&req.chunk_dir, &req.staging_dir})
    if (std::string key = keyBelow(*dir, req.install_dir); !key.empty()) out.push_back(std::move(key));
  return out;
}

// With create set, failure throws; without it, the caller gets a folder that is not open. A path
// inside the install while the install is closed is never tried by its full path: it counts as
// failure too.
RootedFolder Task::openOwn(const std::string& inside, const std::string& path, bool create, bool* made) {
  if (made) *made = false;
  int err = 0;
  if (!inside.empty() && install.isOpen()) {
    EntryInfo info;
    err = install.stat(inside, info);
    if (!err && info.kind == EntryKind::None && create) {
      std::vector<std::string> madeList;
      err = install.makeFolders(inside, &madeList);
      // True only if the last folder itself was made: for "a/b", making just "a" does not count.
      if (made) *made = !madeList.empty() && madeList.back() == inside;
    }
    if (!err) {
      RootedFolder f = install.openFolder(inside, &err);
      if (!err) return f;
    }
  } else if (inside.empty()) {
    // Tried without creating first, so that a folder already there is not reported as made.
    RootedFolder f = RootedFolder::open(path, &err, false);
    if (err == ENOENT && create) {
      f = RootedFolder::open(path, &err, true);
      if (made) *made = !err;
    }
    if (!err) return f;
  }
  if (err == ENOENT && !create) return RootedFolder();
  if (create) failWith(WriteError, "cannot use the folder " + path + ": " + errorText(err));
  return RootedFolder();
}

// Creates nothing, and a missing folder is no error here. stateLoaded stays unset, so a later
// openForWriting loads the state again.
void Task::openForReading() {
  ownFolders();
  int err = 0;
  install = RootedFolder::open(req.install_dir, &err, false);
  chunk = openOwn(chunkIn, req.chunk_dir, false, nullptr);
  state.load(chunk, false);
}

void Task::openForWriting() {
  ownFolders();
  int err = 0;
  if (!install.isOpen()) install = RootedFolder::open(req.install_dir, &err, true);
  if (err) failWith(WriteError, "cannot use the install folder " + req.install_dir + ": " + errorText(err));
  bool made = false;
  const bool loaded = chunk.isOpen();
  if (!loaded) chunk = openOwn(chunkIn, req.chunk_dir, true, &made);
  sweepTemporaries();
  if (!loaded) noteDamaged(job, job.load(chunk, true));
  if (!loaded || !stateLoaded) noteDamaged(state, state.load(chunk, true));
  stateLoaded = true;
  // Recorded after both loads, so that the entry goes into the documents as loaded.
  if (made) remember("chunk", chunk.identity());
  sweepBlobTemporaries();
}

// Does not throw, so the task goes on. The result holds one error: if job and state are both
// damaged, the state's message stands, being noted second.
void Task::noteDamaged(const OwnDoc& doc, OwnDoc::Found found) {
  if (found != OwnDoc::Found::Damaged) return;
  if (&doc == &state) stateDamaged = true;
  std::lock_guard<std::mutex> lock(mu);
  res.error_code = DamagedDocument;
  res.error_msg = chunk.describe(doc.name) + " was damaged: set aside as " + doc.name +
                  ".bad; the task works from the files on disk";
}

void Task::sweepTemporaries() {
  if (swept || !chunk.isOpen()) return;
  // Set before the listing, so a failed listing is not tried again.
  swept = true;
  std::vector<nr::platform::FolderEntry> entries;
  if (chunk.listRoot(entries) != 0) return;
  for (const auto& e : entries) {
    if (e.kind != EntryKind::File) continue;
    for (const OwnDoc* d : {&state, &job, &installedList}) {
      const std::string prefix = "." + std::string(d->name) + ".nrtmp.";
      if (e.name.size() <= prefix.size() || e.name.compare(0, prefix.size(), prefix) != 0) continue;
      // "<pid>.<n>", the serial maybe after an "l".
      const char* p = e.name.c_str() + prefix.size();
      const char* end = e.name.c_str() + e.name.size();
      long pid = 0;
      auto r = std::from_chars(p, end, pid);
      // For "4312.l7" after the prefix, the pid is 4312 and parsing stops at the dot; the "l" is
      // then skipped and "7" passes as the serial. "4312." and "4312.x" are left alone.
      if (r.ec != std::errc() || pid <= 0 || r.ptr == end || *r.ptr != '.') continue;
      const char* serial = r.ptr + 1;
      if (serial != end && *serial == 'l') ++serial;
      if (serial == end || !std::all_of(serial, end, [](char c) { return c >= '0' && c <= '9'; })) continue;
      // The process that writes it may still run: its write is its own.
      if (pid == static_cast<long>(::getpid()) || ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0) continue;
      chunk.removeFile(e.name);
    }
  }
}

// Only the job is saved here; the state's copy waits in memory for its own save. The state needs
// one because cleanup deletes the job.
void Task::remember(const char* what, const EntryInfo& info, bool save) {
  job.object("own")[what] = identityOf(info);
  state.object("own")[what] = identityOf(info);
  if (save) job.save(chunk);
}

bool Task::madeByUs(const char* what, const EntryInfo& info) const {
  for (const OwnDoc* d : {&state, &job})
    if (const json* own = d->find("own"); own && own->is_object() && own->contains(what) && sameIdentity((*own)[what], info))
      return true;
  return false;
}

// "a/b" gives "a/.b.nrtmp": the same parent, so the later rename stays within one folder. Empty
// when staging is not inside the install.
std::string Task::stagingMaking() const {
  if (stagingIn.empty()) return std::string();
  const auto slash = stagingIn.rfind('/');
  const size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  return stagingIn.substr(0, leaf) + "." + stagingIn.substr(leaf) + ".nrtmp";
}

void Task::openStaging(bool save) {
  if (staging.isOpen()) return;
  // A staging folder inside the install is made under a name of its own and
  // recorded before it takes its name: a kill in between never leaves a
  // folder there that is the engine's by no record (one left under the
  // making name goes at the next cleanup).
  if (const std::string making = stagingMaking(); !making.empty() && install.kind(stagingIn) == EntryKind::None) {
    if (const std::string dir = parentOf(stagingIn); !dir.empty())
      if (const int err = install.makeFolders(dir))
        failWith(WriteError, "cannot use the folder " + req.staging_dir + ": " + errorText(err));
    // An empty folder left by a killed run would make makeFolder fail.
    install.removeEmptyFolder(making);
    if (install.makeFolder(making) == 0) {
      EntryInfo info;
      if (install.stat(making, info) == 0 && info.kind == EntryKind::Folder) remember("staging", info);
      // A rename keeps the inode, so the identity just recorded holds under the final name.
      install.rename(making, stagingIn, false);
      install.removeEmptyFolder(making);  // not renamed: something took the name first
    }
  }
  bool made = false;
  staging = openOwn(stagingIn, req.staging_dir, true, &made);
  // After a successful rename the folder already exists, so made is false and nothing is recorded
  // twice.
  if (made) remember("staging", staging.identity(), save);
}

// Cleanup deletes files by these names, so an entry that fails isEngineName for its path and
// suffix is left out.
BigVec<std::string_view> Task::jobNames() {
  BigVec<std::string_view> out;
  for (const char* key : {"staged", "backups"}) {
    const char* suffix = key[0] == 's' ? ".part" : ".old";
    for (const auto& [path, name] : job.names(key).items)
      if (isEngineName(path, name, suffix)) out.push_back(name);
  }
  return out;
}

// Names in gone are skipped; the list must be sorted, as it is searched by halves.
void Task::cleanUpStaging(const BigVec<std::string_view>* gone) {
  if (!staging.isOpen()) staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
  if (staging.isOpen()) {
    BigVec<std::string_view> names = jobNames();
    if (gone)
      names.erase(std::remove_if(names.begin(), names.end(),
                                 [&](std::string_view n) { return std::binary_search(gone->begin(), gone->end(), n); }),
                  names.end());
    // Side by side: a file's blocks are given back after its name is gone.
    BigVec<uint8_t> stays(names.size(), 0);
    onPool(names.size(), verifyThreads(), [&](size_t i) {
      int err = writeFault("clean-up");
      if (!err) err = staging.removeFile(names[i]);
      stays[i] = err != 0 && err != ENOENT;
    }, false);
    // A file that would not go (another program holds it) stays named by
    // the job: the next task removes it.
    std::set<std::string_view> left;
    for (size_t i = 0; i < names.size(); ++i)
      if (stays[i]) left.insert(names[i]);
    if (!left.empty()) {
      for (const char* key : {"staged", "backups"}) {
        auto& items = job.names(key).items;
        items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& e) { return !left.count(e.second); }),
                    items.end());
        job.names(key).sort();
      }
      // The trimmed job is saved and the staging folder kept, so the next cleanup still knows what
      // to remove.
      job.save(chunk);
      return;
    }
  }
  // Must come before the job is reset, since the ownership check reads its records.
  removeStagingIfOurs();
  if (const std::string making = stagingMaking(); !making.empty()) install.removeEmptyFolder(making);
  chunk.removeFile(job.name);
  job.reset();
}

// A folder that still holds anything stays, as only an empty one is removed. Staging outside the
// install is just closed.
void Task::removeStagingIfOurs() {
  EntryInfo info = staging.identity();
  if (!staging.isOpen() || !madeByUs("staging", info)) return;
  staging = RootedFolder();
  if (!stagingIn.empty()) install.removeEmptyFolder(stagingIn);
}

}  // namespace lattix::detail
