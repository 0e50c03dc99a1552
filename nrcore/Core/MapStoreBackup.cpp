// Backup and restore of store file pairs, one store or all stores of a
// folder, whether or not the store is open in this process.
//
// A pair is first copied whole to temporary files in the target folder and
// then renamed into place; the target's old data file stays linked under a
// third name until the new meta file is in place, so that a failed rename
// puts the old pair back. A target is therefore always a matching pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "Core/EngineState.h"
#include "Core/MapStore.h"

namespace mapstore {

namespace {

const char kHashedIds[] = "hashed-ids";
const char kTempPrefix[] = "MapStore";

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

void removeFile(Path& path) {
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

// A whole, synced copy of `source` under a new name in `folder`.
bool copyToTemp(const Path& source, const Path& folder, Path& temp) {
  TempFile file = makeTempFile(folder, kTempPrefix);
  if (file.handle < 0) return false;
  bool ok = copyInto(source, file.handle, false);
  if (ok && ::fsync(file.handle) != 0) {
    KV_LOG(kLogError, "fail to write fd [%d], %d", file.handle, errno);
    ok = false;
  }
  ::close(file.handle);
  temp = file.path;
  if (!ok) removeFile(temp);
  return ok;
}

// The copied pair; whatever has not been renamed into place is removed.
struct PairCopy {
  Path data;
  Path meta;
  ~PairCopy() {
    removeFile(data);
    removeFile(meta);
  }
};

// Copies both files of a pair beside `target` (its data path).
bool copyPair(const Path& sourceData, const Path& sourceMeta, const Path& target, PairCopy& copy) {
  const Path folder = folderOf(target);
  return copyToTemp(sourceData, folder, copy.data) && copyToTemp(sourceMeta, folder, copy.meta);
}

bool renameFile(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  KV_LOG(kLogError, "fail to rename [%s] to [%s], %d", from.c_str(), to.c_str(), errno);
  return false;
}

void syncFolder(const Path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Renames the copied pair onto `target` and `target` + ".crc".
bool installPair(PairCopy& copy, const Path& target) {
  const Path targetMeta = target + ".crc";
  Path saved;
  if (fileExists(target)) {
    saved = copy.data + ".old";
    if (::link(target.c_str(), saved.c_str()) != 0) {
      KV_LOG(kLogError, "fail to keep [%s] as [%s], %d", target.c_str(), saved.c_str(), errno);
      return false;
    }
  }
  if (!renameFile(copy.data, target)) {
    removeFile(saved);
    return false;
  }
  copy.data.clear();
  if (!renameFile(copy.meta, targetMeta)) {
    // The old data file goes back beside its old meta file.
    if (saved.empty()) {
      ::unlink(target.c_str());
    } else if (renameFile(saved, target)) {
      saved.clear();
    }
    removeFile(saved);
    return false;
  }
  copy.meta.clear();
  removeFile(saved);
  syncFolder(folderOf(target));
  return true;
}

// Raises the change counter of a meta file that was just replaced, through
// a descriptor still open on it: processes that have the store open see
// the change and open the files now under the names.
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
  if (::pwrite(metaHandle, bytes, 4, 8) != 4) KV_LOG(kLogError, "fail to write fd [%d], %d", metaHandle, errno);
}

}  // namespace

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
  if (ok && !store->m_needLoad && store->isDataMapped()) {
    // Written back first, so the copy holds every byte written through the
    // mapping.
    store->m_dataFile->msync(true);
    store->m_metaFile->msync(true);
  }
  PairCopy copy;
  ok = ok && copyPair(store->m_dataPath, store->m_metaPath, destination, copy) && installPair(copy, destination);
  KV_LOG(kLogInfo, "finish backup one mapstore[%s], ret: %d", key.c_str(), int(ok));
  return ok;
}

bool MapStore::backupStoreByPath(const std::string& key, const Path& destination, const Path& source) {
  DiskFile meta(source + ".crc", kOpenRead);
  if (!meta.isOpen()) return false;
  KV_LOG(kLogInfo, "backup one mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(), destination.c_str());
  FileByteLock fileLock(meta.handle(), 0);
  PairCopy copy;
  const bool ok = fileLock.lock(LockKind::Shared) && copyPair(source, source + ".crc", destination, copy) &&
                  installPair(copy, destination);
  KV_LOG(kLogInfo, "finish backup one mapstore[%s]", key.c_str());
  fileLock.unlock(LockKind::Shared);
  return ok;
}

bool MapStore::restoreInPlace(const Path& tempData, const Path& tempMeta) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  flush(true);
  // Unmapped first; the store maps the renamed pair when it loads again.
  dropLoadedState();
  m_dataFile->closeAll();
  m_metaFile->closeAll();
  m_needLoad = true;
  PairCopy copy{tempData, tempMeta};
  const bool ok = installPair(copy, m_dataPath);
  if (ok) markReplaced(m_fileLock->handle());
  // Loads the restored pair, or the old one after a failure; the process
  // locks move to the new meta file.
  syncWithFiles();
  return ok;
}

bool MapStore::restoreOne(const std::string& key, const Path& source, const Path& destination, LookUp mode) {
  ThreadLockGuard table(engine().tableLock);
  // The source pair is copied beside the destination under a shared lock
  // on its meta file before the destination is touched.
  PairCopy copy;
  {
    DiskFile sourceMeta(source + ".crc", kOpenRead);
    if (!sourceMeta.isOpen()) return false;
    FileByteLock sourceLock(sourceMeta.handle(), 0);
    if (!sourceLock.lock(LockKind::Shared)) return false;
    const bool copied = copyPair(source, source + ".crc", destination, copy);
    sourceLock.unlock(LockKind::Shared);
    if (!copied) return false;
  }
  MapStore* store = findOpen(key, destination, mode);
  if (!store) return restoreStoreByPath(key, source, destination, copy.data, copy.meta);
  KV_LOG(kLogInfo, "restore one cached mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(),
         destination.c_str());
  const bool ok = store->restoreInPlace(copy.data, copy.meta);
  copy.data.clear();
  copy.meta.clear();
  if (store->m_multiProcess) store->notifyChanged();
  KV_LOG(kLogInfo, "finish restore one mapstore[%s], ret: %d", key.c_str(), int(ok));
  return ok;
}

bool MapStore::restoreStoreByPath(const std::string& key, const Path& source, const Path& destination,
                                  const Path& tempData, const Path& tempMeta) {
  PairCopy copy{tempData, tempMeta};
  DiskFile meta(destination + ".crc", kOpenStoreFile);
  if (!meta.isOpen()) return false;
  KV_LOG(kLogInfo, "restore one mapstore[%s] from [%s] to [%s]", key.c_str(), source.c_str(),
         destination.c_str());
  FileByteLock fileLock(meta.handle(), 0);
  const bool ok = fileLock.lock(LockKind::Exclusive) && installPair(copy, destination);
  if (ok) markReplaced(meta.handle());
  KV_LOG(kLogInfo, "finish restore one mapstore[%s]", key.c_str());
  fileLock.unlock(LockKind::Exclusive);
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
