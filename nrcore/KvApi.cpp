/*
 * Offers MapStore through flat functions that take opaque handles and mostly answer with status
 * codes. Opening registers the engine's store in a process-wide registry and returns its token;
 * later calls build a Use, which looks the token up and holds the registry lock shared until the
 * call ends. Opening, closing and uninitialising take the lifecycle mutex first and then the
 * registry lock exclusively, an order that must stay the same everywhere. The typed getters and
 * setters only supply a lambda to getTyped and setTyped, which check the handle and the pointers.
 */
#include "KvApi.h"

#include <cstring>
#include <pthread.h>

#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/MapStore.h"

namespace nrcore {

using mapstore::ByteBuffer;
using mapstore::MapStore;

const char kKvDefaultStoreId[] = "nerithkv.default";

namespace {

// A reader/writer lock that lets a waiting writer in before new readers, so
// that closing a store is never starved by a steady stream of calls.
// Readers must not nest.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // In glibc the default kind favours readers, and the plain PREFER_WRITER_NP kind does so too,
    // which leaves this one to favour writers. A thread that took the shared lock twice could
    // deadlock with a writer waiting between the two.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The handles given out, with their open counts. A handle is a token of
// the registry, never reused, so that a handle from before a close or an
// uninitialisation cannot reach a later store that the allocator placed at
// the same address. Calls on a handle hold the registry shared from the
// look-up to their end; closing and uninitialising change it exclusively,
// so they wait for calls in flight and never free a store still in use.
struct Registry {
  // A null store marks a closed handle; count is the number of opens still to be matched by a
  // close.
  struct Entry {
    MapStore* store;
    int32_t count;
  };
  RwLock mutex;
  // Token n is slot n - 1; a closed handle's slot stays, empty.
  std::vector<Entry> byToken;
  // The reverse of byToken for open stores, so that opening one again finds its token. Both change
  // together under the exclusive lock.
  std::unordered_map<MapStore*, uintptr_t> byStore;
  // Serialises opening, closing and uninitialising, so that an instance the
  // engine hands to an open cannot be closed before it is registered.
  std::mutex lifecycle;
  std::mutex rootMutex;
  std::string root;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives to the end of the process
  return *r;
}

// A registered store for the length of one call.
class Use {
 public:
  explicit Use(KvHandle handle) : lock_(registry().mutex) {
    const uintptr_t token = reinterpret_cast<uintptr_t>(handle);
    const std::vector<Registry::Entry>& slots = registry().byToken;
    // A null handle is token 0, and 0 - 1 wraps to the largest uintptr_t, so it fails the range
    // test with no check of its own. Token 1 reads slot 0; a closed slot yields null.
    if (token - 1 < slots.size()) store_ = slots[token - 1].store;
  }
  MapStore* store() const { return store_; }

 private:
  std::shared_lock<RwLock> lock_;
  MapStore* store_ = nullptr;
};

template <typename T, typename Get>
int32_t getTyped(KvHandle handle, const char* key, T* out, T def, Get get) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key) return KvNoKey;
  if (!out) return KvNoOutput;
  // Tells a stored value that equals def from a missing key. When the key is missing, *out is left
  // as it was.
  bool has = false;
  const T value = get(use.store(), std::string(key), def, &has);
  if (!has) return KvNoKey;
  *out = value;
  return KvOk;
}

template <typename Set>
int32_t setTyped(KvHandle handle, const char* key, Set set) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key) return KvNoKey;
  return set(use.store(), std::string(key)) ? KvOk : KvFailed;
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

bool kvInitialize(const char* rootDir, int32_t logLevel, KvLogSink sink) {
  const mapstore::Path root = mapstore::utf8ToPath(text(rootDir));
  if (root.empty()) return false;
  MapStore::initEngine(root, logLevel, sink);
  return true;
}

void kvUninitialize() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lifecycle(r.lifecycle);
  {
    std::unique_lock<RwLock> lock(r.mutex);
    // Slots are emptied, not removed: after three stores the next token is still 4, and old
    // handles find null.
    for (Registry::Entry& entry : r.byToken) entry = Registry::Entry{nullptr, 0};
    r.byStore.clear();
  }
  // Runs with the registry lock released but lifecycle held: calls on old handles return at once,
  // and no open can start before the engine is down.
  MapStore::shutdownAll();
}

const char* kvRootDir() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.rootMutex);
  // The returned pointer is into this shared string, so it lasts until the next kvRootDir call on
  // any thread.
  r.root = mapstore::pathToUtf8(MapStore::rootFolder());
  return r.root.c_str();
}

KvHandle kvOpenWithMode(const char* id, const char* cryptKey, const char* rootDir, int32_t mode) {
  std::string storeId = text(id);
  if (storeId.empty()) storeId = kKvDefaultStoreId;
  const std::string key = text(cryptKey);
  const mapstore::Path root = mapstore::utf8ToPath(text(rootDir));
  Registry& r = registry();
  std::lock_guard<std::mutex> lifecycle(r.lifecycle);
  // An empty key or folder is passed as null. The registry lock is not yet taken, so calls on
  // other stores go on while this one opens.
  MapStore* store =
      MapStore::openStore(storeId, unsigned(mode), key.empty() ? nullptr : &key, root.empty() ? nullptr : &root);
  if (!store) return nullptr;
  std::unique_lock<RwLock> lock(r.mutex);
  auto found = r.byStore.find(store);
  if (found != r.byStore.end()) {
    // The engine handed back an instance already registered: the same handle is returned and needs
    // one more kvClose.
    ++r.byToken[found->second - 1].count;
    return reinterpret_cast<KvHandle>(found->second);
  }
  r.byToken.push_back(Registry::Entry{store, 1});
  // The size after the push is the token: the first store gets 1, which keeps 0 for the null
  // handle of a failed open.
  const uintptr_t token = r.byToken.size();
  r.byStore[store] = token;
  return reinterpret_cast<KvHandle>(token);
}

KvHandle kvOpen(const char* id, const char* cryptKey, const char* rootDir, bool multiProcess) {
  return kvOpenWithMode(id, cryptKey, rootDir, multiProcess ? mapstore::kMultiProcess : mapstore::kSingleProcess);
}

KvHandle kvOpenDefault(const char* cryptKey, bool multiProcess) {
  return kvOpen(kKvDefaultStoreId, cryptKey, nullptr, multiProcess);
}

void kvClose(KvHandle handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lifecycle(r.lifecycle);
  MapStore* store = nullptr;
  {
    std::unique_lock<RwLock> lock(r.mutex);
    const uintptr_t token = reinterpret_cast<uintptr_t>(handle);
    if (token - 1 >= r.byToken.size() || !r.byToken[token - 1].store) return;
    Registry::Entry& entry = r.byToken[token - 1];
    // After two opens the first close takes the count from 2 to 1 and stops here; the second goes
    // on to close the store.
    if (--entry.count > 0) return;
    store = entry.store;
    r.byStore.erase(store);
    entry = Registry::Entry{nullptr, 0};
  }
  // No call can still be using the store, since the exclusive lock waited for them and the slot is
  // now empty. lifecycle is still held, so an open cannot receive this instance while it is being
  // closed.
  MapStore::close(store);
}

bool kvContains(KvHandle handle, const char* key) {
  Use use(handle);
  return use.store() && key && use.store()->hasKey(key);
}

int32_t kvRemove(KvHandle handle, const char* key) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key || !use.store()->hasKey(key)) return KvNoKey;
  return use.store()->removeKey(key) ? KvOk : KvFailed;
}

void kvClearAll(KvHandle handle) {
  Use use(handle);
  if (use.store()) use.store()->clearAll();
}

void kvDropLoadedState(KvHandle handle) {
  Use use(handle);
  if (use.store()) use.store()->dropLoadedState();
}

int32_t kvSync(KvHandle handle) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  return use.store()->flush(true) ? KvOk : KvFailed;
}

const char* const* kvAllKeys(KvHandle handle, size_t* count) {
  // Per thread, so a result stays valid until the same thread's next call that lists keys,
  // whatever other threads do.
  thread_local std::vector<std::string> keys;
  thread_local std::vector<const char*> pointers;
  Use use(handle);
  if (!use.store() || !count) return nullptr;
  std::vector<std::string> listed = use.store()->listKeys();
  // *count is written only along with a non-null result, so callers look at the pointer first.
  if (listed.empty()) return nullptr;
  keys = std::move(listed);
  pointers.clear();
  pointers.reserve(keys.size());
  for (const std::string& k : keys) pointers.push_back(k.c_str());
  *count = pointers.size();
  return pointers.data();
}

const char* kvStoreId(KvHandle handle) {
  Use use(handle);
  return use.store() ? use.store()->storeId().c_str() : nullptr;
}

int32_t kvGetBool(KvHandle handle, const char* key, bool* out, bool def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, bool d, bool* has) { return s->getBool(k, d, has); });
}

int32_t kvGetInt32(KvHandle handle, const char* key, int32_t* out, int32_t def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, int32_t d, bool* has) { return s->getInt32(k, d, has); });
}

int32_t kvGetUInt32(KvHandle handle, const char* key, uint32_t* out, uint32_t def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, uint32_t d, bool* has) { return s->getUInt32(k, d, has); });
}

int32_t kvGetInt64(KvHandle handle, const char* key, int64_t* out, int64_t def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, int64_t d, bool* has) { return s->getInt64(k, d, has); });
}

int32_t kvGetUInt64(KvHandle handle, const char* key, uint64_t* out, uint64_t def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, uint64_t d, bool* has) { return s->getUInt64(k, d, has); });
}

int32_t kvGetFloat(KvHandle handle, const char* key, float* out, float def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, float d, bool* has) { return s->getFloat(k, d, has); });
}

int32_t kvGetDouble(KvHandle handle, const char* key, double* out, double def) {
  return getTyped(handle, key, out, def,
                  [](MapStore* s, const std::string& k, double d, bool* has) { return s->getDouble(k, d, has); });
}

int32_t kvGetValueSize(KvHandle handle, const char* key, size_t* size) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key) return KvNoKey;
  if (!size) return KvNoOutput;
  size_t length = 0;
  // With no buffer and capacity 0 the call serves only to ask for the length.
  if (!use.store()->copyBytes(key, nullptr, 0, &length)) return KvNoKey;
  *size = length;
  return KvOk;
}

int32_t kvGetBytes(KvHandle handle, const char* key, void* dst, size_t capacity, size_t* copied) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key) return KvNoKey;
  if (!dst && capacity > 0) return KvNoOutput;
  size_t length = 0;
  if (!use.store()->copyBytes(key, dst, capacity, &length)) return KvNoKey;
  // Reading a 10-byte value into 4 bytes reports 4 and KvOk; the cut does not show in the status.
  if (copied) *copied = capacity < length ? capacity : length;
  return KvOk;
}

int32_t kvReadBytes(KvHandle handle, const char* key, void* dst, size_t capacity, size_t* length) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key) return KvNoKey;
  if (!length || (!dst && capacity > 0)) return KvNoOutput;
  size_t n = 0;
  if (!use.store()->copyBytes(key, dst, capacity, &n)) return KvNoKey;
  *length = n;
  // Unlike kvGetBytes, the same read reports the full length 10 and KvTooSmall, so a caller can
  // retry with enough room.
  return n > capacity ? KvTooSmall : KvOk;
}

int32_t kvSetBool(KvHandle handle, const char* key, bool value) {
  // The value travels in the closure, since setTyped handles only the key; the MapStore setters
  // take value before key.
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setBool(value, k); });
}

int32_t kvSetInt32(KvHandle handle, const char* key, int32_t value) {
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setInt32(value, k); });
}

int32_t kvSetUInt32(KvHandle handle, const char* key, uint32_t value) {
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setUInt32(value, k); });
}

int32_t kvSetInt64(KvHandle handle, const char* key, int64_t value) {
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setInt64(value, k); });
}

int32_t kvSetUInt64(KvHandle handle, const char* key, uint64_t value) {
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setUInt64(value, k); });
}

int32_t kvSetFloat(KvHandle handle, const char* key, float value) {
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setFloat(value, k); });
}

int32_t kvSetDouble(KvHandle handle, const char* key, double value) {
  return setTyped(handle, key, [value](MapStore* s, const std::string& k) { return s->setDouble(value, k); });
}

int32_t kvSetBytes(KvHandle handle, const char* key, const void* bytes, size_t length) {
  Use use(handle);
  if (!use.store()) return KvBadHandle;
  if (!key) return KvNoKey;
  if (!bytes && length > 0) return KvNoOutput;
  // Null gets this far only with length 0, meaning an empty value; the literal gives ByteBuffer a
  // non-null pointer for it.
  const ByteBuffer value(bytes ? bytes : "", length);
  return use.store()->setBytes(value, key) ? KvOk : KvFailed;
}

}  // namespace nrcore
