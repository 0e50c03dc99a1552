// Backup and restore of store file pairs, one store or all stores of a
// folder, whether or not the store is open in this process.
//
// A pair is installed under the exclusive lock on the target's meta file:
// both source files are copied whole beside the target
// ("<target>.restore-data", "<target>.restore-meta") and synced, the marker
// "<target>.restore" is written, holders of the old meta file are told, and
// both copies are renamed into place. Whoever next locks the target finishes
// an install that was cut short: with the marker the copies are renamed
// into place, without it they are removed. A target is therefore always one
// whole pair, the old one or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "Core/EngineState.h"
#include "Core/FaultPoint.h"
#include "Core/MapStore.h"

namespace mapstore {

namespace {

const char kHashedIds[] = "hashed-ids";

Path folderOf(const Path& path) {
  const size_t slash = path.rfind('/');
  if (slash == Path::npos) return ".";
  return slash == 0 ? Path("/") : path.substr(0, slash);
}

Path baseName(const Path& path) {
  const size_t slash = path.rfind('/');
  return slash == Path::npos ? path : path.substr(slash + 1);
}

bool endsWith(const Path& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Files of the engine's own beside a store pair, never pairs themselves.
bool isWorkFile(const Path& path) {
  return endsWith(path, ".restore") || endsWith(path, ".restore-data") || endsWith(path, ".restore-meta") ||
         endsWith(path, ".writeback");
}

Path copyOfData(const Path& target) { return target + ".restore-data"; }
Path copyOfMeta(const Path& target) { return target + ".restore-meta"; }
Path installMarker(const Path& target) { return target + ".restore"; }

bool renameFile(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  KV_LOG(kLogError, "fail to rename [%s] to [%s], %s", from.c_str(), to.c_str(), std::strerror(errno));
  return false;
}

bool sameFile(int fd, const Path& path) {
  struct stat open;
  struct stat named;
  return fd >= 0 && ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// A whole, synced copy of `source` at `copy`.
bool copySynced(const Path& source, const Path& copy) {
  DiskFile target(copy, kOpenCopyTarget);
  if (!target.isOpen()) return false;
  bool ok = copyInto(source, target.handle(), false);
  if (ok && ::fsync(target.handle()) != 0) {
    KV_LOG(kLogError, "fail to write fd [%d], %s", target.handle(), std::strerror(errno));
    ok = false;
  }
  return ok;
}

// Raises the change counter of a meta file about to be replaced, through
// a descriptor open on it: processes that have the store open see the
// change and open the files under the names again.
void markReplaced(int metaHandle) {
  if (metaHandle < 0) return;
  uint8_t bytes[4] = {};
  const ssize_t got = ::pread(metaHandle, bytes, 4, 8);
  uint32_t sequence = 0;
  if (got == 4) {
    sequence = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  }
  ++sequence;
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(sequence >> (8 * i));
  if (::pwrite(metaHandle, bytes, 4, 8) != 4) KV_LOG(kLogError, "fail to write fd [%d], %s", metaHandle, std::strerror(errno));
  ::fsync(metaHandle);
}

// Whether an install into `target` was left unfinished.
bool installLeftovers(const Path& target) {
  return fileExists(installMarker(target)) || fileExists(copyOfData(target)) || fileExists(copyOfMeta(target));
}

// Finishes an install into `target` that was cut short; the caller holds
// the exclusive lock on the target's current meta file. True when the
// pair was replaced.
bool finishInstall(const Path& target) {
  const Path marker = installMarker(target);
  if (!fileExists(marker)) {
    removeFile(copyOfData(target));
    removeFile(copyOfMeta(target));
    return false;
  }
  KV_LOG(kLogWarning, "finishing the interrupted restore of [%s]", target.c_str());
  bool replaced = false;
  if (fileExists(copyOfData(target))) replaced = renameFile(copyOfData(target), target);
  if (fileExists(copyOfMeta(target))) replaced = renameFile(copyOfMeta(target), target + ".crc") || replaced;
  syncFolder(folderOf(target));
  removeFile(marker);
  return replaced;
}

// Copies the source pair beside `target` and renames it into place. The
// caller holds the exclusive lock on the target's current meta file, open
// as `lockedMeta` (-1: none yet).
bool installPair(const Path& sourceData, const Path& sourceMeta, const Path& target, int lockedMeta) {
  finishInstall(target);
  const Path marker = installMarker(target);
  bool ok = copySynced(sourceData, copyOfData(target));
  faultPoint("restore data copied");
  ok = ok && copySynced(sourceMeta, copyOfMeta(target));
  faultPoint("restore meta copied");
  const FilePart none[] = {{nullptr, 0}};
  ok = ok && writeSyncedFile(marker, none, 0, nullptr);
  if (!ok) {
    finishInstall(target);  // no marker: the copies go
    return false;
  }
  faultPoint("restore marked");
  markReplaced(lockedMeta);
  faultPoint("restore announced");
  ok = renameFile(copyOfData(target), target);
  faultPoint("restore data renamed");
  ok = ok && renameFile(copyOfMeta(target), target + ".crc");
  syncFolder(folderOf(target));
  faultPoint("restore meta renamed");
  if (!ok) {
    // The copies are whole: the next lock of the target finishes this.
    return false;
  }
  removeFile(marker);
  faultPoint("restore finished");
  return true;
}

// The meta file of `dataPath` open and locked, checked to be the file now
// under its name (another process may replace the pair while this one
// waits for the lock). An install left unfinished is finished first.
struct LockedPair {
  std::unique_ptr<DiskFile> meta;
  std::unique_ptr<FileByteLock> lock;
  LockKind kind = LockKind::Shared;

  ~LockedPair() {
    if (lock) lock->unlock(kind);
  }

  bool take(const Path& dataPath, LockKind wanted, unsigned mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      release();
      const bool repair = installLeftovers(dataPath);
      kind = repair ? LockKind::Exclusive : wanted;
      meta.reset(new DiskFile(dataPath + ".crc", repair ? kOpenStoreFile : mode));
      if (!meta->isOpen()) return false;
      lock.reset(new FileByteLock(meta->handle(), 0));
      if (!lock->lock(kind)) {
        lock.reset();
        return false;
      }
      if (!sameFile(meta->handle(), dataPath + ".crc")) continue;
      if (repair) {
        if (finishInstall(dataPath) || kind != wanted) continue;
      }
      return true;
    }
    release();
    return false;
  }

  void release() {
    if (lock) lock->unlock(kind);
    lock.reset();
    meta.reset();
  }
};

}  // namespace

void MapStore::reopenReplacedFiles() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const bool open = m_dataFile->handle() >= 0 && m_metaFile->handle() >= 0;
    const bool current = open && sameFile(m_dataFile->handle(), m_dataPath) &&
                         sameFile(m_metaFile->handle(), m_metaPath) && sameFile(m_fileLock->handle(), m_metaPath);
    if (!current) {
      if (open) KV_LOG(kLogInfo, "[%s] files replaced, opening them again", m_id.c_str());
      m_writer.reset();
      m_dataFile->closeAll();
      m_metaFile->closeAll();
      m_metaFile->remap();
      m_dataFile->remap();
      followReplacedMetaFile();
      continue;
    }
    if (!installLeftovers(m_dataPath)) return;
    const uint64_t gaps = m_fileLock->upgradeGaps();
    ProcessLockGuard exclusive(m_exclusiveLock.get());
    if (!exclusive.locked()) return;
    if (m_fileLock->upgradeGaps() != gaps && !sameFile(m_fileLock->handle(), m_metaPath)) continue;
    if (!finishInstall(m_dataPath)) return;
  }
}

void MapStore::followReplacedMetaFile() {
  if (!m_metaFile->isValid() || !m_fileLock) return;
  struct stat locked;
  struct stat current;
  if (::fstat(m_metaFile->handle(), &current) != 0) return;
  if (::fstat(m_fileLock->handle(), &locked) == 0 && locked.st_dev == current.st_dev &&
      locked.st_ino == current.st_ino) {
    return;
  }
  std::unique_ptr<FileByteLock> fresh(new FileByteLock(m_metaFile->handle(), 0));
  if (!fresh->takeOverHolds(*m_fileLock)) {
    KV_LOG(kLogError, "[%s] fail to lock the replaced meta file", m_id.c_str());
    return;
  }
  KV_LOG(kLogInfo, "[%s] meta file replaced", m_id.c_str());
  m_sharedLock->setFileLock(fresh.get());
  m_exclusiveLock->setFileLock(fresh.get());
  // Destroying the old lock releases its holds on the old file.
  m_fileLock = std::move(fresh);
}

MapStore* MapStore::findOpen(const std::string& key, const Path& dataPath, LookUp mode) {
  if (!engine().table) return nullptr;
  if (mode == LookUp::ByKey) {
    auto found = engine().table->find(key);
    return found == engine().table->end() ? nullptr : found->second;
  }
  for (const auto& entry : *engine().table) {
    if (entry.second && entry.second->m_dataPath == dataPath) return entry.second;
  }
  return nullptr;
}

bool MapStore::backupOne(const std::string& key, const Path& destination, const Path& source, LookUp mode) {
  ThreadLockGuard table(engine().tableLock);
  MapStore* store = findOpen(key, source, mode);
  if (!store) return backupStoreByPath(key, destination, source);
  KV_LOG(kLogInfo, "backup one cached mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(),
         destination.c_str());
  ThreadLockGuard lock(&store->m_lock);
  ProcessLockGuard shared(store->m_sharedLock.get());
  bool ok = shared.locked();
  if (ok) store->syncWithFiles();
  if (ok && !store->m_needLoad && store->isDataMapped()) {
    // Written back first, so the copy holds every byte written through the
    // mapping.
    store->m_dataFile->msync(true);
    store->m_metaFile->msync(true);
  }
  LockedPair target;
  ok = ok && target.take(destination, LockKind::Exclusive, kOpenStoreFile) &&
       installPair(store->m_dataPath, store->m_metaPath, destination, target.meta->handle());
  KV_LOG(kLogInfo, "finish backup one mapstore[%s], ret: %d", key.c_str(), int(ok));
  return ok;
}

bool MapStore::backupStoreByPath(const std::string& key, const Path& destination, const Path& source) {
  LockedPair from;
  if (!from.take(source, LockKind::Shared, kOpenRead)) return false;
  KV_LOG(kLogInfo, "backup one mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(), destination.c_str());
  LockedPair target;
  const bool ok = target.take(destination, LockKind::Exclusive, kOpenStoreFile) &&
                  installPair(source, source + ".crc", destination, target.meta->handle());
  KV_LOG(kLogInfo, "finish backup one mapstore[%s]", key.c_str());
  return ok;
}

bool MapStore::restoreInPlace(const Path& sourceData, const Path& sourceMeta) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  // Holds the lock on the meta file now under the name.
  syncWithFiles();
  flush(true);
  // Unmapped first; the store maps the renamed pair when it loads again.
  dropLoadedState();
  m_dataFile->closeAll();
  m_metaFile->closeAll();
  m_needLoad = true;
  const bool ok = installPair(sourceData, sourceMeta, m_dataPath, m_fileLock->handle());
  // Loads the restored pair, or the old one after a failure; the process
  // locks move to the new meta file.
  syncWithFiles();
  return ok;
}

bool MapStore::restoreOne(const std::string& key, const Path& source, const Path& destination, LookUp mode) {
  ThreadLockGuard table(engine().tableLock);
  MapStore* store = findOpen(key, destination, mode);
  LockedPair from;
  if (!store) {
    LockedPair target;
    if (!target.take(destination, LockKind::Exclusive, kOpenStoreFile)) return false;
    if (!from.take(source, LockKind::Shared, kOpenRead)) return false;
    return restoreStoreByPath(key, source, destination, target.meta->handle());
  }
  KV_LOG(kLogInfo, "restore one cached mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(),
         destination.c_str());
  bool ok = false;
  {
    ThreadLockGuard lock(&store->m_lock);
    ProcessLockGuard exclusive(store->m_exclusiveLock.get());
    ok = exclusive.locked() && from.take(source, LockKind::Shared, kOpenRead) &&
         store->restoreInPlace(source, source + ".crc");
  }
  if (store->m_multiProcess) store->notifyChanged();
  KV_LOG(kLogInfo, "finish restore one mapstore[%s], ret: %d", key.c_str(), int(ok));
  return ok;
}

bool MapStore::restoreStoreByPath(const std::string& key, const Path& source, const Path& destination,
                                  int lockedMeta) {
  KV_LOG(kLogInfo, "restore one mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(),
         destination.c_str());
  const bool ok = installPair(source, source + ".crc", destination, lockedMeta);
  KV_LOG(kLogInfo, "finish restore one mapstore[%s]", key.c_str());
  return ok;
}

bool MapStore::backupStore(const std::string& id, const Path& destinationFolder, const Path* sourceFolder) {
  if (id.empty() || destinationFolder.empty()) return false;
  const Path source = sourceFolder ? canonicalFolder(*sourceFolder) : rootFolder();
  if (source.empty()) return false;
  if (canonicalFolder(destinationFolder) == source) return true;
  makeDirs(destinationFolder);
  const Path destination = canonicalFolder(destinationFolder);
  const Path name = fileNameForId(id, &destination);
  const Path* keyRoot = source == rootFolder() ? nullptr : &source;
  return backupOne(instanceKeyFor(id, keyRoot), destination + "/" + name, source + "/" + name, LookUp::ByKey);
}

bool MapStore::restoreStore(const std::string& id, const Path& sourceFolder, const Path* destinationFolder) {
  if (id.empty() || sourceFolder.empty()) return false;
  const Path source = canonicalFolder(sourceFolder);
  Path destination = destinationFolder ? canonicalFolder(*destinationFolder) : rootFolder();
  if (destination.empty()) return false;
  if (destination == source) return true;
  makeDirs(destination);
  destination = canonicalFolder(destination);
  const Path name = fileNameForId(id, &destination);
  const Path* keyRoot = destination == rootFolder() ? nullptr : &destination;
  return restoreOne(instanceKeyFor(id, keyRoot), source + "/" + name, destination + "/" + name, LookUp::ByKey);
}

size_t MapStore::folderPass(const Path& from, const Path& to, bool backup, LookUp mode) {
  std::unordered_set<Path> metas;
  std::unordered_set<Path> others;
  listFolder(from, kWalkFiles, [&](const Path& path, WalkType) {
    if (endsWith(path, ".crc")) {
      metas.insert(path);
    } else {
      others.insert(path);
    }
  });
  if (others.empty()) return 0;
  makeDirs(to);
  const Path target = canonicalFolder(to);
  const Path storeFolder = backup ? canonicalFolder(from) : target;
  const Path* keyRoot = storeFolder == rootFolder() ? nullptr : &storeFolder;
  size_t copied = 0;
  for (const Path& path : others) {
    if (isWorkFile(path)) continue;
    if (metas.count(path + ".crc") == 0) {
      KV_LOG(kLogWarning, "crc not exist [%s]", (path + ".crc").c_str());
      continue;
    }
    const std::string name = pathToUtf8(baseName(path));
    const std::string key = mode == LookUp::ByPath ? name : instanceKeyFor(name, keyRoot);
    const Path other = target + "/" + name;
    const bool ok = backup ? backupOne(key, other, path, mode) : restoreOne(key, path, other, mode);
    if (ok) ++copied;
  }
  return copied;
}

size_t MapStore::backupFolder(const Path& destinationFolder, const Path* sourceFolder) {
  if (destinationFolder.empty()) return 0;
  const Path source = sourceFolder ? canonicalFolder(*sourceFolder) : rootFolder();
  if (source.empty()) return 0;
  const Path destination = canonicalFolder(destinationFolder);
  if (destination == source) return 1;
  size_t copied = folderPass(source, destination, true, LookUp::ByKey);
  const Path hashed = source + "/" + kHashedIds;
  if (fileExists(hashed)) copied += folderPass(hashed, destination + "/" + kHashedIds, true, LookUp::ByPath);
  return copied;
}

size_t MapStore::restoreFolder(const Path& sourceFolder, const Path* destinationFolder) {
  if (sourceFolder.empty()) return 0;
  const Path source = canonicalFolder(sourceFolder);
  const Path destination = destinationFolder ? canonicalFolder(*destinationFolder) : rootFolder();
  if (destination.empty()) return 0;
  if (destination == source) return 1;
  size_t copied = folderPass(source, destination, false, LookUp::ByPath);
  const Path hashed = source + "/" + kHashedIds;
  if (fileExists(hashed)) copied += folderPass(hashed, destination + "/" + kHashedIds, false, LookUp::ByPath);
  return copied;
}

}  // namespace mapstore
