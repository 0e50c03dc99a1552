/*
 * Opens, shares and closes the stores of the process and turns store ids into file paths. One
 * table, guarded by the engine's table lock, holds the open stores: initEngine() creates it,
 * openStore() finds or adds an entry, close() removes one and shutdownAll() empties and deletes
 * it. Each store pairs a data file with a ".crc" meta file, on which its inter-process lock is
 * taken. Locks are taken in the order table, store, process; taking them the other way round risks
 * a deadlock.
 */
#include "Core/MapStore.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Core/Checksum.h"
#include "Core/EngineState.h"
#include "Core/FaultPoint.h"
#include "Core/LittleEndian.h"

namespace mapstore {

namespace {

const char kHashedIds[] = "hashed-ids";

}  // namespace

EngineState& engine() {
  static EngineState* state = new EngineState;  // lives to the end of the process
  return *state;
}

void setUpEngine() {
  ThreadLock::ThreadOnce(&engine().setupToken, [] {
    engine().tableLock = new ThreadLock;
    engine().tableLock->initialize();
    engine().pageSize = pageSize();
    KV_LOG(kLogInfo, "engine %s, page size %d, arch %s", "1.0.0", int(engine().pageSize), "x86_64");
  });
}

// Two spellings of one folder name one store.
Path canonicalFolder(const Path& folder) {
  if (folder.empty()) return folder;
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved)) return Path(resolved);
  return folder;
}

// UTF-16LE bytes of UTF-8 text (up to its first zero byte); invalid
// sequences become U+FFFD.
static std::string utf16leBytes(const std::string& text) {
  std::string out;
  auto put = [&out](uint32_t unit) {
    out.push_back(char(unit & 0xFF));
    out.push_back(char((unit >> 8) & 0xFF));
  };
  size_t i = 0;
  const size_t n = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
  while (i < n) {
    const uint8_t c = uint8_t(text[i]);
    // Stays in force when the lead byte fits none of the patterns below, such as a stray
    // continuation byte; one byte is then consumed.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      // A sequence cut off by the end of the text yields U+FFFD for its lead byte, and the bytes
      // after it are then examined on their own.
      if (i + len > n) {
        len = 1;
      } else {
        // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. For E2 82 AC
        // this gives 2, then 0x82, then 0x20AC.
        cp = c & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) {
          const uint8_t cc = uint8_t(text[i + k]);
          if ((cc & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = 1;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Code points above 16 bits need a surrogate pair: U+1F600 leaves 0xF600, which is written
      // as D83D DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

void MapStore::initEngine(const Path& root, int logThreshold, LogSink sink) {
  setEngineLogThreshold(logThreshold);
  setEngineLogSink(sink);
  setUpEngine();
  // The folder must exist before canonicalFolder() runs, because realpath() resolves only existing
  // paths and the spelling would otherwise stay as given.
  makeDirs(root);
  {
    ThreadLockGuard guard(engine().tableLock);
    engine().root = canonicalFolder(root);
    // First use, or the first after shutdownAll().
    if (!engine().table) engine().table = new std::unordered_map<std::string, MapStore*>;
  }
  KV_LOG(kLogInfo, "root dir: %s", engine().root.c_str());
}

Path MapStore::rootFolder() { return engine().root; }

void MapStore::setLogThreshold(int level) {
  setUpEngine();
  ThreadLockGuard guard(engine().tableLock);
  setEngineLogThreshold(level);
}

void MapStore::setLogSink(LogSink sink) {
  setUpEngine();
  ThreadLockGuard guard(engine().tableLock);
  setEngineLogSink(sink);
}

void MapStore::clearLogSink() { setLogSink(nullptr); }

void MapStore::setRecoveryHandler(RecoveryHandler handler) {
  setUpEngine();
  ThreadLockGuard guard(engine().tableLock);
  engine().recovery = std::move(handler);
}

void MapStore::clearRecoveryHandler() { setRecoveryHandler(nullptr); }

void MapStore::setChangeListener(ChangeListener listener) { engine().listener = std::move(listener); }

void MapStore::clearChangeListener() { engine().listener = nullptr; }

std::string MapStore::instanceKeyFor(const std::string& id, const Path* root) {
  // Under the engine's root the id itself is the key. Under another root the key is a hash of
  // folder and id, so equal ids in two folders stay two stores. The folders are compared as text,
  // so `root` should already be canonical.
  if (!root || *root == engine().root) return id;
  const std::string bytes = utf16leBytes(*root + "/" + id);
  uint8_t digest[16];
  md5(bytes.data(), bytes.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string key;
  for (uint8_t b : digest) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

// An id containing a character from `special` or a zero byte is replaced by its MD5 text: "a/b"
// becomes "hashed-ids/" and 32 digits, while "ab" stays "ab". For a hashed id the call also
// creates the subfolder if it is absent.
Path MapStore::fileNameForId(const std::string& id, const Path* root) {
  static const char special[] = "\\/:*?\"<>|";
  bool hashed = false;
  for (char c : id) {
    if (c == '\0' || std::strchr(special, c)) {
      hashed = true;
      break;
    }
  }
  if (!hashed) return id;
  // The root folder may change with each initEngine().
  const Path folder = (root ? *root : engine().root) + "/" + kHashedIds;
  if (!fileExists(folder)) makeDirs(folder);
  return std::string(kHashedIds) + "/" + md5Text(id);
}

Path MapStore::dataPathForId(const std::string& id, const Path* root) {
  return (root ? *root : engine().root) + "/" + fileNameForId(id, root);
}

Path MapStore::metaPathForId(const std::string& id, const Path* root) { return dataPathForId(id, root) + ".crc"; }

MapStore* MapStore::openStore(const std::string& id, unsigned mode, const std::string* cryptKey,
                              const Path* root) {
  if (id.empty()) return nullptr;
  setUpEngine();
  // Held until the new store is registered, so two threads opening the same id get the same object
  // instead of two objects over the same files.
  ThreadLockGuard guard(engine().tableLock);
  // Before initEngine() and after shutdownAll() there is no table.
  if (!engine().table) return nullptr;
  Path canonicalRoot;
  const Path* rootArg = nullptr;
  if (root && !root->empty()) {
    makeDirs(*root);
    canonicalRoot = canonicalFolder(*root);
    // A folder equal to the engine's root is treated as if none was given, so both ways of asking
    // lead to the same key.
    if (canonicalRoot != engine().root) rootArg = &canonicalRoot;
  }
  if (!rootArg && engine().root.empty()) {
    KV_LOG(kLogError, "no root folder for [%s]", id.c_str());
    return nullptr;
  }
  const std::string key = instanceKeyFor(id, rootArg);
  auto found = engine().table->find(key);
  if (found != engine().table->end()) {
    MapStore* store = found->second;
    // Brings the wanted key to the form cipherKey() returns: cut at the first zero byte, 16
    // characters at most. No key becomes the empty string, which is also what a store without a
    // cipher reports.
    const std::string wanted = cryptKey ? std::string(cryptKey->c_str()).substr(0, 16) : std::string();
    if (wanted != store->cipherKey()) {
      // Handing out the open store would give the caller other protection
      // than it asked for.
      KV_LOG(kLogError, "[%s] is already open with another cipher key", id.c_str());
      return nullptr;
    }
    // Unlike a different key, a different process mode is only logged; the caller gets the store
    // in the mode it was first opened with.
    if (((mode & kMultiProcess) != 0) != store->m_multiProcess) {
      KV_LOG(kLogError, "[%s] is already open with mode %u, not %u", id.c_str(), store->m_openMode, mode);
    }
    return store;
  }
  if (rootArg) {
    const Path hashedDir = *rootArg + "/" + kHashedIds;
    if (!fileExists(hashedDir)) makeDirs(hashedDir);
    KV_LOG(kLogInfo, "open %s (id %s) under %s", id.c_str(), key.c_str(), rootArg->c_str());
  }
  MapStore* store = new MapStore(id, mode, cryptKey, rootArg);
  // close() looks the store up by this key, so it must equal the one used in the table.
  store->m_instanceKey = key;
  (*engine().table)[key] = store;
  return store;
}

MapStore* MapStore::openDefault(unsigned mode, const std::string* cryptKey) {
  return openStore("mapstore.default", mode, cryptKey, nullptr);
}

MapStore::MapStore(const std::string& id, unsigned mode, const std::string* cryptKey, const Path* root)
    : m_id(id), m_dataPath(dataPathForId(id, root)), m_metaPath(m_dataPath + ".crc") {
  m_dataFile.reset(new MemoryFile(m_dataPath));
  m_metaFile.reset(new MemoryFile(m_metaPath));
  // The lock works on its own duplicate of the meta file's descriptor, so closing m_metaFile later
  // does not release a held lock.
  m_fileLock.reset(new FileByteLock(m_metaFile->handle(), 0));
  m_sharedLock.reset(new InterProcessLock(m_fileLock.get(), LockKind::Shared));
  m_exclusiveLock.reset(new InterProcessLock(m_fileLock.get(), LockKind::Exclusive));
  m_openMode = mode;
  m_multiProcess = (mode & kMultiProcess) != 0;
  // Exactly one of the two maps exists, and it follows the cipher. isEmptyMap() relies on this
  // when it picks a map by testing m_cipher.
  if (cryptKey && !cryptKey->empty()) {
    m_cryptMap.reset(new CryptMap);
    m_cipher.reset(new AesCfbCipher(cryptKey->data(), cryptKey->size()));
  } else {
    m_plainMap.reset(new PlainMap);
  }
  // Must come before the first guard on m_lock below, and the process locks must be switched on or
  // off before loadStore() runs under one.
  m_lock.initialize();
  m_sharedLock->setEnabled(m_multiProcess);
  m_exclusiveLock->setEnabled(m_multiProcess);
  faultPoint("store opened");
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  loadStore();
}

MapStore::~MapStore() {
  // Comes first because it still uses the maps, the cipher and both files.
  dropLoadedState();
  m_plainMap.reset();
  m_cryptMap.reset();
  m_cipher.reset();
  m_dataFile.reset();
  m_metaFile.reset();
  // The two lock holders point to m_fileLock without owning it, so they go before it.
  m_exclusiveLock.reset();
  m_sharedLock.reset();
  m_fileLock.reset();
  KV_LOG(kLogInfo, "destruct [%s]", m_id.c_str());
}

void MapStore::close(MapStore* store) {
  if (!store) return;
  KV_LOG(kLogInfo, "close [%s]", store->m_id.c_str());
  setUpEngine();
  // Stays held through the delete, so an openStore() of the same id waits until the old object has
  // let go of its files.
  ThreadLockGuard guard(engine().tableLock);
  store->m_lock.lock();
  if (engine().table) {
    auto found = engine().table->find(store->m_instanceKey);
    // The entry is erased only if it is this very object, so another store registered under the
    // key stays in the table.
    if (found != engine().table->end() && found->second == store) engine().table->erase(found);
  }
  // Released before the delete because the lock is a member of the store, and the destructor takes
  // it again. The caller's pointer is invalid afterwards.
  store->m_lock.unlock();
  delete store;
}

void MapStore::shutdownAll() {
  setUpEngine();
  ThreadLockGuard guard(engine().tableLock);
  if (!engine().table) return;
  for (auto& entry : *engine().table) {
    // Flushing has to come before dropLoadedState(), since flush() returns false without writing
    // once m_needLoad is set.
    entry.second->flush(true);
    entry.second->dropLoadedState();
    delete entry.second;
    entry.second = nullptr;
  }
  delete engine().table;
  // No store opens until the next initEngine().
  engine().table = nullptr;
}

bool MapStore::isDataMapped() const { return m_dataFile && m_dataFile->isValid(); }

std::string MapStore::cipherKey() const {
  // A store without a cipher or key gives the empty string; otherwise the 16-byte key is cut at
  // its first zero byte.
  if (!m_cipher || !m_cipher->hasKey()) return std::string();
  uint8_t key[16];
  m_cipher->copyKey(key);
  size_t n = 0;
  while (n < 16 && key[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(key), n);
}

// Skips the 4-byte length at the front of the data file. It does not check the mapping, so it may
// be called only while the data file is mapped.
uint8_t* MapStore::dataArea() const { return m_dataFile->memory() + 4; }

size_t MapStore::dataAreaSize() const { return isDataMapped() ? size_t(m_dataFile->size() - 4) : 0; }

uint64_t MapStore::fileSizeOnDisk() const {
  struct stat st;
  if (m_dataFile->handle() < 0 || ::fstat(m_dataFile->handle(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

bool MapStore::isEmptyMap() const { return m_cipher ? m_cryptMap->empty() : m_plainMap->empty(); }

void MapStore::dropLoadedState() {
  ThreadLockGuard lock(&m_lock);
  // A repeated call ends here, so the destructor can call this again after shutdownAll() has done
  // so.
  if (m_needLoad) return;
  KV_LOG(kLogInfo, "drop loaded state [%s]", m_id.c_str());
  m_needLoad = true;
  m_hasFullWriteBack = false;
  if (m_plainMap) m_plainMap->clear();
  if (m_cryptMap) m_cryptMap->clear();
  if (m_cipher) {
    // The cipher's running state belongs to the contents being dropped, so it is set back to a
    // starting point: the IV from the meta data from version 2 on, none before that.
    if (m_meta.version >= 2) {
      m_cipher->restartAt(m_meta.iv, 16);
    } else {
      m_cipher->restartAt(nullptr, 0);
    }
  }
  m_writer.reset();
  m_dataFile->closeAll();
  m_metaFile->closeAll();
  m_actualSize = 0;
  m_meta.crcDigest = 0;
}

bool MapStore::flush(bool sync) {
  ThreadLockGuard lock(&m_lock);
  if (m_needLoad || !isDataMapped()) return false;
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  // The data result is stored first and tested last, so the meta file is synced even when syncing
  // the data failed; true needs both.
  const bool data = m_dataFile->msync(sync);
  return m_metaFile->msync(sync) && data;
}

void MapStore::replaceCipherInMemory(const std::string* key) {
  ThreadLockGuard lock(&m_lock);
  const bool haveKey = key && !key->empty();
  if (m_cipher && haveKey) {
    // The key already in use changes nothing, so the loaded state is kept; the same holds when
    // there is neither a cipher nor a new key.
    if (std::string(key->c_str()).substr(0, 16) == cipherKey()) return;
    KV_LOG(kLogInfo, "setting new aes key");
    m_cipher.reset(new AesCfbCipher(key->data(), key->size()));
  } else if (m_cipher) {
    KV_LOG(kLogInfo, "reset aes key");
    m_cipher.reset();
  } else if (haveKey) {
    KV_LOG(kLogInfo, "setting new aes key");
    m_cipher.reset(new AesCfbCipher(key->data(), key->size()));
  } else {
    return;
  }
  // The map kind follows the cipher; the next access loads with it.
  dropLoadedState();
  // Replaces both maps so that again only the one matching the new cipher state exists, before
  // syncWithFiles() runs.
  m_plainMap.reset(m_cipher ? nullptr : new PlainMap);
  m_cryptMap.reset(m_cipher ? new CryptMap : nullptr);
  syncWithFiles();
}

void MapStore::lockProcesses() {
  ThreadLockGuard lock(&m_lock);
  // The thread lock protects the hold counts and ends with this call; the process hold lasts until
  // unlockProcesses(). Holds nest, so each needs its own release.
  m_exclusiveLock->lock();
}

void MapStore::unlockProcesses() {
  ThreadLockGuard lock(&m_lock);
  m_exclusiveLock->unlock();
}

bool MapStore::tryLockProcesses() {
  ThreadLockGuard lock(&m_lock);
  // A single-process store gets false here, although lockProcesses() on it passes without a lock.
  return m_exclusiveLock->tryLock();
}

int MapStore::recoveryChoice(int kind) {
  if (engine().recovery) return engine().recovery(m_id, kind);
  // Without a handler what can be read is kept (a copy of the damaged
  // files was saved first).
  return kRecoverRecover;
}

void MapStore::notifyChanged() {
  if (engine().listener) engine().listener(m_id);
}

}  // namespace mapstore

namespace mapstore {

// Checks the files on disk without opening a store. A missing data file counts as a match, whereas
// a data file without its meta file does not.
bool MapStore::storeFilesMatch(const std::string& id, const Path* root) {
  const Path data = dataPathForId(id, root);
  if (!fileExists(data)) return true;
  uint64_t metaLength = 0;
  {
    DiskFile probe(data + ".crc", kOpenRead);
    if (!probe.isOpen()) return false;
    metaLength = probe.fileSize();
  }
  uint32_t expected = 0;  // an empty meta file
  if (metaLength > 0) {
    std::unique_ptr<ByteBuffer> meta = readFile(data + ".crc");
    // One of 1 to 3 bytes holds no CRC.
    if (!meta || meta->length() < 4) return false;
    expected = getLe32(meta->data());
  }
  std::unique_ptr<ByteBuffer> bytes = readFile(data);
  // Too short to hold the length field, so there is no content, and only an expected CRC of 0
  // fits.
  if (!bytes || bytes->length() < 4) return expected == 0;
  const uint32_t leading = getLe32(bytes->data());
  // The check above guarantees at least 4 bytes, so the subtraction cannot wrap. A file of 100
  // bytes may declare at most 96.
  if (uint64_t(leading) > bytes->length() - 4) return false;
  // Only the declared bytes are summed; whatever follows them in the file has no influence. A
  // declared length of 0 gives CRC 0, which matches an empty meta file.
  return crc32(0, bytes->data() + 4, leading) == expected;
}

}  // namespace mapstore
