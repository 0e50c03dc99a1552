/*
 * Offers Windows registry calls on top of the platform layer's registry, with status codes where 0
 * means success. A successful open or create turns a parent handle and a sub-key name into a hive,
 * a full path and access bits, and files that record in a process-wide table guarded by one mutex.
 * Value calls look the record up again, check its access bits and pass its hive and path on. A
 * record holds only a path, so the key it names can be deleted while held, and "not found" results
 * are checked against the key itself to report that case.
 */
#include "Common/WinRegistry.h"

#include "Common/Logger.h"
#include "Common/StringHelper.h"
#include "nrplatform/Registry.h"

#include <mutex>
#include <unordered_map>

namespace Nerith::Common {
namespace {

namespace reg = nr::platform::registry;

constexpr long kInvalidHandle = 6;
constexpr long kInsufficientBuffer = 122;

void* predefined(uint32_t value) {
  // The Windows values are 32-bit and sign-extended in a 64-bit handle.
  return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}

// An open key: what a handle stands for.
struct OpenKey {
  reg::Hive hive;
  std::string path;
  // Holds the low two bits of the access the caller asked for; the predefined roots get both.
  unsigned access;
};

// The handles of every open key of the process (a handle is the address of
// its record), so that a stale or foreign pointer is refused rather than
// followed.
std::mutex& handleLock() {
  static std::mutex m;
  return m;
}
std::unordered_map<const void*, std::unique_ptr<OpenKey>>& handles() {
  static std::unordered_map<const void*, std::unique_ptr<OpenKey>> h;
  return h;
}

// The hive and path a parent handle names; false for an unknown handle.
bool resolve(void* parent, OpenKey& out) {
  if (parent == WinRegistry::KeyCurrentUser) {
    out = {reg::Hive::CurrentUser, "", 3};
    return true;
  }
  if (parent == WinRegistry::KeyLocalMachine) {
    out = {reg::Hive::LocalMachine, "", 3};
    return true;
  }
  // This root is an alias for a path in the current user's hive, so ".txt" under it reaches
  // Software\Classes\.txt. Its path isn't empty, so the deleted-parent checks in open() and
  // create() apply to it too.
  if (parent == WinRegistry::KeyClassesRoot) {
    out = {reg::Hive::CurrentUser, "Software\\Classes", 3};
    return true;
  }
  std::lock_guard<std::mutex> g(handleLock());
  auto it = handles().find(parent);
  if (it == handles().end()) return false;
  // Copied under the lock, so the caller's parent data stays usable after the parent key is closed
  // or replaced.
  out = *it->second;
  return true;
}

// Leaves out the separator when either side is empty, so a hive root adds no leading backslash and
// an empty sub-key name means the parent itself.
std::string join(const std::string& path, const std::string& sub) {
  if (path.empty()) return sub;
  if (sub.empty()) return path;
  return path + "\\" + sub;
}

// Names pass through UTF-16 as they do on Windows (malformed UTF-8 becomes
// U+FFFD).
std::string nameOf(const std::string& utf8) { return StringHelper::Utf16ToUtf8(StringHelper::Utf8ToUtf16(utf8)); }

// Writes the low byte first whatever the host's byte order, the layout unitsOf() reads back:
// U+20AC becomes AC 20.
std::vector<uint8_t> bytesOf(const std::u16string& units) {
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// The data must hold at least 2 * count bytes, which callers ensure by passing size / 2.
std::u16string unitsOf(const std::vector<uint8_t>& data, size_t count) {
  std::u16string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8));
  return out;
}

}  // namespace

void* const WinRegistry::KeyClassesRoot = predefined(0x80000000u);
void* const WinRegistry::KeyCurrentUser = predefined(0x80000001u);
void* const WinRegistry::KeyLocalMachine = predefined(0x80000002u);
// resolve() has no branch for this root or the next one, so open() and create() under them return
// status 6.
void* const WinRegistry::KeyUsers = predefined(0x80000003u);
void* const WinRegistry::KeyCurrentConfig = predefined(0x80000005u);

struct WinRegistry::Key {
  void* handle = nullptr;

  // The open key, or null with status 6.
  const OpenKey* get() const {
    if (!handle) return nullptr;
    // The lock covers only the lookup, so the returned record is valid only until this key is
    // released or replaced.
    std::lock_guard<std::mutex> g(handleLock());
    auto it = handles().find(handle);
    return it == handles().end() ? nullptr : it->second.get();
  }

  // Reads one value of the held key.
  long query(const std::string& name, reg::Value& v) const {
    const OpenKey* k = get();
    if (!k) return kInvalidHandle;
    if (!(k->access & AccessRead)) return reg::kAccessDenied;
    long st = reg::queryValue(k->hive, k->path, nameOf(name), v);
    // "Not found" can mean a missing value or a missing key; gone() looks the key up to tell them
    // apart.
    return st == reg::kNotFound ? gone(*k, st) : st;
  }

  long write(const std::string& name, uint32_t type, const void* data, size_t size) const {
    const OpenKey* k = get();
    if (!k) return kInvalidHandle;
    if (!(k->access & AccessWrite)) return reg::kAccessDenied;
    long st = reg::setValue(k->hive, k->path, nameOf(name), type, data, size);
    return st == reg::kNotFound ? gone(*k, st) : st;
  }

  // 1018 when the held key itself was deleted, else `st`.
  static long gone(const OpenKey& k, long st) {
    return reg::openKey(k.hive, k.path) == reg::kNotFound ? reg::kKeyDeleted : st;
  }

  // Registers a copy of the new record before dropping the old one, so both are alive at once and
  // their handles differ. open() and create() call this only after the platform call has
  // succeeded, so a failure leaves the old key held.
  long replace(const OpenKey& key) {
    auto record = std::make_unique<OpenKey>(key);
    void* h = record.get();
    {
      // The block ends before release() is called because that locks the same std::mutex, which
      // isn't recursive; holding it longer would deadlock.
      std::lock_guard<std::mutex> g(handleLock());
      handles().emplace(h, std::move(record));
    }
    long st = release();
    handle = h;
    return st;
  }

  // Does nothing when no key is held, so the destructor may follow an explicit close().
  long release() {
    if (!handle) return 0;
    std::lock_guard<std::mutex> g(handleLock());
    handles().erase(handle);
    handle = nullptr;
    return 0;
  }
};

WinRegistry::WinRegistry() : m_key(std::make_unique<Key>()) {}

WinRegistry::~WinRegistry() { m_key->release(); }

// The parent may be a predefined root or an open key's handle, even this object's own, since
// resolve() copies the record before replace() drops it. An empty sub-key name opens the parent's
// path again with the access asked for here.
long WinRegistry::open(void* const& parent, const std::string& subKey, unsigned access) {
  OpenKey p;
  if (!resolve(parent, p)) return kInvalidHandle;
  OpenKey key{p.hive, join(p.path, nameOf(subKey)), access & 3u};
  long st = reg::openKey(key.hive, key.path, (access & AccessWrite) != 0);
  // A hive root has an empty path and isn't checked. For other parents a second lookup separates a
  // missing sub-key from a deleted parent.
  if (st == reg::kNotFound && !p.path.empty() && reg::openKey(p.hive, p.path) == reg::kNotFound)
    st = reg::kKeyDeleted;
  if (st != 0) return st;
  return m_key->replace(key);
}

long WinRegistry::create(void* const& parent, const std::string& subKey, unsigned access, bool isVolatile,
                         bool* created) {
  // Cleared first so that the early returns below leave it false.
  if (created) *created = false;
  OpenKey p;
  if (!resolve(parent, p)) return kInvalidHandle;
  OpenKey key{p.hive, join(p.path, nameOf(subKey)), access & 3u};
  bool isNew = false;
  // An existing key is opened as it is, so isVolatile and the parent's write access matter only
  // when the key is missing.
  long st = reg::openKey(key.hive, key.path, (access & AccessWrite) != 0);
  if (st == reg::kNotFound) {
    // A new sub-key needs a parent that still exists and was opened for write.
    if (!p.path.empty() && reg::openKey(p.hive, p.path) == reg::kNotFound) return reg::kKeyDeleted;
    if (!(p.access & AccessWrite)) return reg::kAccessDenied;
    st = reg::createKey(key.hive, key.path, (access & AccessWrite) != 0, &isNew, isVolatile);
  }
  if (st != 0) return st;
  if (created) *created = isNew;
  return m_key->replace(key);
}

long WinRegistry::close() { return m_key->release(); }

long WinRegistry::flush() {
  // Every write is already in the hive file.
  return m_key->get() ? 0 : kInvalidHandle;
}

// Lends the handle, for example as a parent for another open(), without giving up ownership; it is
// null when no key is held.
WinRegistry::operator void*() const { return m_key->handle; }

// The size is tested before the type, so an 8-byte value gives kMoreData whatever its type. A
// shorter value is zero-extended, and the output is written only on success.
long WinRegistry::queryDWORDValue(const std::string& name, uint32_t& value) const {
  reg::Value v;
  long st = m_key->query(name, v);
  if (st != 0) return st;
  if (v.data.size() > 4) return reg::kMoreData;
  if (v.type != REG_DWORD) return reg::kInvalidData;
  uint32_t x = 0;
  // Starts at the last byte because the least significant one is stored first: bytes 34 12 give
  // 0x12, then 0x1234. Empty data skips the loop and gives 0.
  for (size_t i = v.data.size(); i-- > 0;) x = x << 8 | v.data[i];
  value = x;
  return 0;
}

long WinRegistry::queryQWORDValue(const std::string& name, uint64_t& value) const {
  reg::Value v;
  long st = m_key->query(name, v);
  if (st != 0) return st;
  if (v.data.size() > 8) return reg::kMoreData;
  if (v.type != REG_QWORD) return reg::kInvalidData;
  uint64_t x = 0;
  for (size_t i = v.data.size(); i-- > 0;) x = x << 8 | v.data[i];
  value = x;
  return 0;
}

long WinRegistry::queryBinaryValue(const std::string& name, std::vector<uint8_t>& value) const {
  reg::Value v;
  long st = m_key->query(name, v);
  if (st != 0) return st;
  if (v.type != REG_BINARY) return reg::kInvalidData;
  value = std::move(v.data);
  return 0;
}

long WinRegistry::queryStringValue(const std::string& name, std::string& value) const {
  reg::Value v;
  long st = m_key->query(name, v);
  if (st != 0) return st;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return reg::kInvalidData;
  const size_t size = v.data.size();
  // Too short for even one UTF-16 unit, which counts as an empty string and not as an error.
  if (size < 2) {
    value.clear();
    return 0;
  }
  // Whole UTF-16 units ending in a NUL unit.
  if (size % 2 != 0 || v.data[size - 1] != 0 || v.data[size - 2] != 0) return reg::kInvalidData;
  std::u16string units = unitsOf(v.data, size / 2);
  // The last unit is known to be NUL, so find() succeeds, and text after an earlier NUL is
  // dropped. Bytes 61 00 62 00 00 00 make three units and give "ab".
  value = StringHelper::Utf16ToUtf8(units.substr(0, units.find(u'\0')));
  return 0;
}

long WinRegistry::queryMultiStringValue(const std::string& name, std::string& value) const {
  reg::Value v;
  long st = m_key->query(name, v);
  if (st != 0) return st;
  if (v.type != REG_MULTI_SZ) return reg::kInvalidData;
  const size_t size = v.data.size();
  if (size < 2) {
    value.clear();
    return 0;
  }
  // Only 2 or 3 bytes are left here, fewer than the two NUL units that must end a list. This also
  // keeps units.size() - 2 below in range.
  if (size < 4) return kInsufficientBuffer;
  if (size % 2 != 0) return reg::kInvalidData;
  std::u16string units = unitsOf(v.data, size / 2);
  if (units[units.size() - 1] != 0 || units[units.size() - 2] != 0) return reg::kInvalidData;
  // Yields the first string of the list: units a, NUL, b, NUL, NUL give "a".
  value = StringHelper::Utf16ToUtf8(units.substr(0, units.find(u'\0')));
  return 0;
}

// Hands over the type and raw bytes with none of the checks the typed queries make.
long WinRegistry::queryValue(const std::string& name, ValueType& type, std::vector<uint8_t>& data) const {
  reg::Value v;
  long st = m_key->query(name, v);
  if (st != 0) return st;
  type = static_cast<ValueType>(v.type);
  data = std::move(v.data);
  return 0;
}

long WinRegistry::setDWORDValue(const std::string& name, uint32_t value) {
  uint8_t b[4];
  // Shifting fixes the byte order on any host: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return m_key->write(name, REG_DWORD, b, sizeof b);
}

long WinRegistry::setQWORDValue(const std::string& name, uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return m_key->write(name, REG_QWORD, b, sizeof b);
}

long WinRegistry::setBinaryValue(const std::string& name, const uint8_t* data, size_t size) {
  return m_key->write(name, REG_BINARY, data, size);
}

long WinRegistry::setValue(const std::string& name, ValueType type, const uint8_t* data, size_t size) {
  return m_key->write(name, type, data, size);
}

long WinRegistry::setStringValue(const std::string& name, const std::string& value, ValueType type) {
  std::u16string units = StringHelper::Utf8ToUtf16(value);
  // Without an embedded NUL, find() returns npos and substr() keeps the whole text. The terminator
  // that queryStringValue() demands is added next, so "ab" is stored as 6 bytes.
  units = units.substr(0, units.find(u'\0'));
  units.push_back(u'\0');
  std::vector<uint8_t> data = bytesOf(units);
  return m_key->write(name, type, data.data(), data.size());
}

// Strings in the input are separated by NULs, and a NUL after the last one is optional. Units a,
// NUL, b are written as a, NUL, b, NUL, NUL, which is 10 bytes.
long WinRegistry::setMultiStringValue(const std::string& name, const std::string& value) {
  std::u16string all = StringHelper::Utf8ToUtf16(value), units;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find(u'\0', start);
    if (end == start) break;  // an empty string ends the list
    if (end == std::u16string::npos) end = all.size();
    units.append(all, start, end - start);
    units.push_back(u'\0');
    // After an unterminated last string this is one past the size, which ends the loop.
    start = end + 1;
  }
  units.push_back(u'\0');
  std::vector<uint8_t> data = bytesOf(units);
  return m_key->write(name, REG_MULTI_SZ, data.data(), data.size());
}

// Uses a second, short-lived WinRegistry so that the key held here stays open. A missing sub-key
// is created, which needs write access on the held key.
long WinRegistry::setKeyValue(const std::string& keyName, const std::string& value, const std::string& valueName) {
  WinRegistry sub;
  long st = sub.create(m_key->handle, keyName, AccessRead | AccessWrite, false, nullptr);
  if (st != 0) return st;
  st = sub.setStringValue(valueName, value, REG_SZ);
  sub.close();
  return st;
}

long WinRegistry::deleteValue(const std::string& name) {
  const OpenKey* k = m_key->get();
  if (!k) return kInvalidHandle;
  if (!(k->access & AccessWrite)) return reg::kAccessDenied;
  long st = reg::deleteValue(k->hive, k->path, nameOf(name));
  return st == reg::kNotFound ? Key::gone(*k, st) : st;
}

long WinRegistry::deleteSubKey(const std::string& name) {
  const OpenKey* k = m_key->get();
  if (!k) return kInvalidHandle;
  std::string sub = nameOf(name);
  // Catches an empty name too, for which join() would return the held key's own path.
  if (sub.find_first_not_of('\\') == std::string::npos) return reg::kAccessDenied;  // the key itself
  long st = reg::deleteKey(k->hive, join(k->path, sub));
  return st == reg::kNotFound ? Key::gone(*k, st) : st;
}

// Deletes depth first: for a key with sub-keys B and C, B and its tree go, then C, then the key. A
// failure part way returns at once, and what was already deleted stays deleted.
long WinRegistry::recurseDeleteKey(const std::string& name) {
  const OpenKey* k = m_key->get();
  if (!k) return kInvalidHandle;
  WinRegistry child;
  long st = child.open(m_key->handle, name, AccessRead | AccessWrite);
  if (st != 0) return st;
  for (;;) {
    // Listed afresh on each pass, since the recursive call has just removed the first name.
    std::vector<std::string> names;
    const OpenKey* c = child.m_key->get();
    if (reg::subKeys(c->hive, c->path, names) != 0 || names.empty()) break;
    st = child.recurseDeleteKey(names.front());
    if (st != 0) return st;
  }
  child.close();
  return deleteSubKey(name);
}

std::vector<std::string> WinRegistry::subKeys() const {
  std::vector<std::string> out, names;
  const OpenKey* k = m_key->get();
  long st = !k ? kInvalidHandle : !(k->access & AccessRead) ? reg::kAccessDenied : reg::subKeys(k->hive, k->path, names);
  if (st == reg::kNotFound) st = reg::kKeyDeleted;
  if (st != 0) NR_LOG_WARN << "Failed to get key info:" << st;
  int failures = 0;
  // The status doesn't change inside the loop. On success the names are copied; after a failure it
  // warns at indexes 0 to 3, gives up when the count reaches 4 and returns an empty list.
  for (size_t index = 0;; ++index) {
    if (st == 0 && index >= names.size()) break;  // ERROR_NO_MORE_ITEMS
    if (st == 0) {
      out.push_back(names[index]);
      continue;
    }
    NR_LOG_WARN << "Failed to enum sub key at:" << index << ", skip";
    if (++failures > 3) {
      NR_LOG_ERROR << "Failed to enum sub key too many times, abort";
      break;
    }
  }
  return out;
}

}  // namespace Nerith::Common
