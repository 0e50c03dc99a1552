/*
 * A typed key-value store that hands each call to the nrcore engine through a handle. initialize()
 * sets up the engine with a root folder and sends its log lines to the process log; getStore() and
 * defaultStore() then open handles. Copies of a store share one Implementation and so one handle.
 * Numbers are read through typedValue(), strings and byte arrays through readBytes(), and the
 * setters turn the engine's result code into true or false.
 */
#include "Common/KVStore.h"

#include <mutex>
#include <vector>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "KvApi.h"

namespace Nerith::Common {

// The state that copies share. The handle is null until getStore() or defaultStore() fills it in.
class KVStore::Implementation {
 public:
  nrcore::KvHandle handle = nullptr;
};

namespace {

// The engine logs at error level only, into the process log.
constexpr int32_t kEngineLogLevel = 3;

// Called by the engine for a line of its log. Levels up to 0 become DEBUG, 1 INFO, 2 WARN and
// anything higher ERROR; a null message is logged as empty text.
void engineLine(int level, const char* file, int line, const char* function, const char* message) {
  LogLevel ours = LogLevel::ERROR;
  if (level <= 0) ours = LogLevel::DEBUG;
  else if (level == 1) ours = LogLevel::INFO;
  else if (level == 2) ours = LogLevel::WARN;
  if (!Logger::isEnabled(ours)) return;
  Logger(file, line, function, ours).Stream() << Log::Outside(message ? message : "");
}

// The result starts as T(), which is also passed as the default, and the outcome of the call is
// not reported. A missing key thus reads as 0 or false, just like a stored 0; contains() tells
// them apart.
template <typename T, typename Get>
T typedValue(const std::shared_ptr<KVStore::Implementation>& impl, const std::string& key, Get get) {
  T value = T();
  get(impl->handle, key.c_str(), &value, T());
  return value;
}

// Copies by length and not up to a NUL, so zero bytes inside a value are kept.
void assignBytes(std::string& result, const uint8_t* bytes, size_t n) {
  result.assign(reinterpret_cast<const char*>(bytes), n);
}

void assignBytes(std::vector<uint8_t>& result, const uint8_t* bytes, size_t n) { result.assign(bytes, bytes + n); }

// Tries a buffer on the stack first and allocates to the exact size only when the value is longer.
// A value of 300 bytes fails the first call with n at 300, and the second reads it straight into
// result. On failure result is left empty.
template <typename T>
bool readBytes(nrcore::KvHandle handle, const std::string& key, T& result) {
  // Most values fit here. Length and bytes come from one look-up; a value
  // that another writer made longer is read again at its new length.
  uint8_t room[256];
  size_t n = 0;
  int32_t code = nrcore::kvReadBytes(handle, key.c_str(), room, sizeof room, &n);
  if (code == nrcore::KvOk) {
    assignBytes(result, room, n);
    return true;
  }
  // A loop and not a single retry, since the value may grow again between two calls; each failed
  // call puts the length now needed into n.
  while (code == nrcore::KvTooSmall) {
    result.resize(n);  // longer than the room: never empty
    code = nrcore::kvReadBytes(handle, key.c_str(), &result[0], result.size(), &n);
  }
  if (code != nrcore::KvOk) {
    result.clear();
    return false;
  }
  result.resize(n);  // it may have become shorter
  return true;
}

}  // namespace

bool KVStore::initialize(const std::string& rootFolder, const std::string&) {
  return nrcore::kvInitialize(rootFolder.c_str(), kEngineLogLevel, engineLine);
}

void KVStore::uninitialize() { nrcore::kvUninitialize(); }

// Each call refills one static string, so a reference from an earlier call shows the newest root
// as well.
const std::string& KVStore::getRoot() {
  static std::string root;
  root = nrcore::kvRootDir();
  return root;
}

KVStore KVStore::getStore(const std::string& id, const std::string& cryptKey, const std::string& rootFolder,
                          bool multiProcess) {
  // Each call makes an Implementation of its own, so two stores opened with the same id are equal
  // only if the engine returns the same handle for both.
  KVStore store;
  store.m_impl->handle = nrcore::kvOpen(id.c_str(), cryptKey.c_str(), rootFolder.c_str(), multiProcess);
  return store;
}

KVStore& KVStore::defaultStore(const std::string& cryptKey, bool multiProcess) {
  static KVStore* store = new KVStore;  // lives to the end of the process
  static std::once_flag once;
  // Only the first call opens the store: the key and mode passed by later calls have no effect.
  // Threads that arrive during the opening wait for it, so none sees the handle before it is set.
  std::call_once(once, [&] { store->m_impl->handle = nrcore::kvOpenDefault(cryptKey.c_str(), multiProcess); });
  return *store;
}

// Makes a fresh Implementation with a null handle, while the copy operations below share the
// existing one.
KVStore::KVStore() : m_impl(std::make_shared<Implementation>()) {}
KVStore::KVStore(const KVStore& other) = default;
KVStore& KVStore::operator=(const KVStore& other) = default;
KVStore::~KVStore() = default;

bool KVStore::operator==(const KVStore& other) const {
  // Null handles do not count as the same store: two stores made separately and never opened
  // differ, but a copy equals its source.
  return m_impl == other.m_impl || (m_impl->handle && m_impl->handle == other.m_impl->handle);
}

bool KVStore::getBoolean(const std::string& key) const { return typedValue<bool>(m_impl, key, nrcore::kvGetBool); }
int32_t KVStore::getInt32(const std::string& key) const {
  return typedValue<int32_t>(m_impl, key, nrcore::kvGetInt32);
}
uint32_t KVStore::getUInt32(const std::string& key) const {
  return typedValue<uint32_t>(m_impl, key, nrcore::kvGetUInt32);
}
int64_t KVStore::getInt64(const std::string& key) const {
  return typedValue<int64_t>(m_impl, key, nrcore::kvGetInt64);
}
uint64_t KVStore::getUInt64(const std::string& key) const {
  return typedValue<uint64_t>(m_impl, key, nrcore::kvGetUInt64);
}
float KVStore::getFloat(const std::string& key) const { return typedValue<float>(m_impl, key, nrcore::kvGetFloat); }
double KVStore::getDouble(const std::string& key) const {
  return typedValue<double>(m_impl, key, nrcore::kvGetDouble);
}

// A missing key or a failed read gives an empty string, the same as a stored empty value.
std::string KVStore::getString(const std::string& key) const {
  std::string result;
  readBytes(m_impl->handle, key, result);
  return result;
}

std::vector<uint8_t> KVStore::getByteArray(const std::string& key) const {
  std::vector<uint8_t> result;
  readBytes(m_impl->handle, key, result);
  return result;
}

// This and the setters below return true only for KvOk; the engine's reason for a failure is not
// passed on.
bool KVStore::setBoolean(const std::string& key, bool value) {
  return nrcore::kvSetBool(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setInt32(const std::string& key, int32_t value) {
  return nrcore::kvSetInt32(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setUInt32(const std::string& key, uint32_t value) {
  return nrcore::kvSetUInt32(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setInt64(const std::string& key, int64_t value) {
  return nrcore::kvSetInt64(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setUInt64(const std::string& key, uint64_t value) {
  return nrcore::kvSetUInt64(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setFloat(const std::string& key, float value) {
  return nrcore::kvSetFloat(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setDouble(const std::string& key, double value) {
  return nrcore::kvSetDouble(m_impl->handle, key.c_str(), value) == nrcore::KvOk;
}
bool KVStore::setString(const std::string& key, const std::string& value) {
  // The value goes with its length and may hold NUL bytes, but the key goes as a C string and ends
  // at its first NUL. setByteArray() uses the same engine call, so either getter can read what
  // either setter wrote.
  return nrcore::kvSetBytes(m_impl->handle, key.c_str(), value.data(), value.size()) == nrcore::KvOk;
}
bool KVStore::setByteArray(const std::string& key, const std::vector<uint8_t>& value) {
  return nrcore::kvSetBytes(m_impl->handle, key.c_str(), value.data(), value.size()) == nrcore::KvOk;
}

bool KVStore::contains(const std::string& key) const { return nrcore::kvContains(m_impl->handle, key.c_str()); }

bool KVStore::remove(const std::string& key) {
  return nrcore::kvRemove(m_impl->handle, key.c_str()) == nrcore::KvOk;
}

void KVStore::deleteAll() { nrcore::kvClearAll(m_impl->handle); }

bool KVStore::sync() { return nrcore::kvSync(m_impl->handle) == nrcore::KvOk; }

std::vector<std::string> KVStore::allKeys() const {
  std::vector<std::string> keys;
  size_t count = 0;
  const char* const* list = nrcore::kvAllKeys(m_impl->handle, &count);
  // No list gives an empty result, whatever count says.
  if (!list) return keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Null entries are skipped, so the result may hold fewer than count keys.
    if (list[i]) keys.emplace_back(list[i]);
  }
  return keys;
}

}  // namespace Nerith::Common
