// Typed values, key queries and sizes of a MapStore.
#include <cstring>
#include <exception>

#include "Core/EngineClock.h"
#include "Core/LittleEndian.h"
#include "Core/MapStore.h"

namespace mapstore {

// Turns typed values into record bytes and back, and answers queries about keys and sizes. Reads
// get their bytes through this choice between a dated and an undated value, apart from a direct
// path for plain stores without expiry, and treat an empty buffer as a missing key. Writes build
// the complete value, add the due date when expiry is on and hand it to putValue. Setters without
// a lifetime pass the store's default, and a lifetime has no effect while expiry is off. Values
// carry no type tag, so the caller must read a key with the type it was written with.
ByteBuffer MapStore::findValue(const std::string& key) {
  return m_enableExpire ? valueWithoutDueDate(key) : valueCopy(key);
}

// Runs `use` while both locks are held. The pointer it receives belongs to a buffer local to this
// call, so `use` must copy what it wants to keep. The result is false for a missing or empty
// value, a lock that was not obtained, or a `use` that returns false.
template <typename Use>
bool MapStore::withValue(const std::string& key, Use use) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  if (!shared.locked()) return false;
  syncWithFiles();
  // The direct path needs bytes that are neither encrypted nor followed by a due date. Syncing
  // first matters, since the map and the expiry flag tested here must match the current files.
  if (m_plainMap && !m_enableExpire && isDataMapped()) {
    auto found = m_plainMap->find(key);
    if (found == m_plainMap->end()) return false;
    const ByteBuffer view = found->second.value(dataArea());
    return !view.empty() && use(view.data(), view.length());
  }
  const ByteBuffer bytes = findValue(key);
  return !bytes.empty() && use(bytes.data(), bytes.length());
}

// Decodes one value with `read` and falls back to `def` for an empty key, a missing value or a
// failed decode. Bytes left over after `read` are not checked.
template <typename T, typename Read>
T MapStore::readTyped(const std::string& key, T def, bool* has, const char* function, Read read) {
  // Cleared up front so that each early return reports a missing value; it turns true only after
  // the decode has succeeded.
  if (has) *has = false;
  if (key.empty()) return def;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  const ByteBuffer bytes = findValue(key);
  if (bytes.empty()) return def;
  try {
    RecordReader reader(bytes.data(), bytes.length());
    const T value = read(reader);
    if (has) *has = true;
    return value;
  } catch (const std::exception& e) {
    KV_LOG_AS(kLogError, function, "%s", e.what());
    return def;
  }
}

bool MapStore::getBool(const std::string& key, bool def, bool* has) {
  return readTyped<bool>(key, def, has, "getBool", [](RecordReader& r) { return r.readBool(); });
}

int32_t MapStore::getInt32(const std::string& key, int32_t def, bool* has) {
  return readTyped<int32_t>(key, def, has, "getInt32", [](RecordReader& r) { return r.readInt32(); });
}

uint32_t MapStore::getUInt32(const std::string& key, uint32_t def, bool* has) {
  return readTyped<uint32_t>(key, def, has, "getUInt32", [](RecordReader& r) { return r.readUInt32(); });
}

int64_t MapStore::getInt64(const std::string& key, int64_t def, bool* has) {
  return readTyped<int64_t>(key, def, has, "getInt64", [](RecordReader& r) { return r.readInt64(); });
}

uint64_t MapStore::getUInt64(const std::string& key, uint64_t def, bool* has) {
  return readTyped<uint64_t>(key, def, has, "getUInt64", [](RecordReader& r) { return r.readUInt64(); });
}

float MapStore::getFloat(const std::string& key, float def, bool* has) {
  return readTyped<float>(key, def, has, "getFloat", [](RecordReader& r) { return r.readFloat(); });
}

double MapStore::getDouble(const std::string& key, double def, bool* has) {
  return readTyped<double>(key, def, has, "getDouble", [](RecordReader& r) { return r.readDouble(); });
}

// A failed read leaves `out` as it was, because the assignment happens only after readData has
// returned.
bool MapStore::getBytes(const std::string& key, ByteBuffer& out) {
  if (key.empty()) return false;
  return withValue(key, [&out](const uint8_t* bytes, size_t length) {
    try {
      RecordReader reader(bytes, length);
      out = reader.readData();
      return true;
    } catch (const std::exception& e) {
      KV_LOG_AS(kLogError, "getBytes", "%s", e.what());
      return false;
    }
  });
}

// Copies at most `capacity` bytes but reports the full length, so a caller can detect a cut: 10
// stored bytes with a capacity of 4 copy 4 and set `length` to 10. A null `dst` just asks for the
// length.
bool MapStore::copyBytes(const std::string& key, void* dst, size_t capacity, size_t* length) {
  if (key.empty()) return false;
  return withValue(key, [=](const uint8_t* bytes, size_t size) {
    try {
      RecordReader reader(bytes, size);
      const int32_t run = reader.readRawVarint32();
      // The sign is tested before the cast, and the length is compared with the bytes remaining
      // after the prefix, so no addition can overflow.
      if (run < 0 || size_t(run) > size - reader.position()) {
        KV_LOG_AS(kLogError, "getBytes", "record: length past end");
        return false;
      }
      const size_t n = size_t(run);
      if (dst && capacity > 0) std::memcpy(dst, bytes + reader.position(), n < capacity ? n : capacity);
      if (length) *length = n;
      return true;
    } catch (const std::exception& e) {
      KV_LOG_AS(kLogError, "getBytes", "%s", e.what());
      return false;
    }
  });
}

// An empty result does not tell a missing key from a stored empty value; the overload with a bool
// result does.
ByteBuffer MapStore::getBytes(const std::string& key) {
  ByteBuffer out;
  getBytes(key, out);
  return out;
}

bool MapStore::getString(const std::string& key, std::string& out) {
  ByteBuffer bytes;
  if (!getBytes(key, bytes)) return false;
  // Assigned with an explicit length, so NUL bytes inside the value survive.
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.length());
  return true;
}

bool MapStore::getVector(const std::string& key, std::vector<std::string>& out) {
  if (key.empty()) return false;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  const ByteBuffer bytes = findValue(key);
  if (bytes.empty()) return false;
  try {
    out = MiniCoder::decodeStringList(bytes);
    return true;
  } catch (const std::exception& e) {
    KV_LOG_AS(kLogError, "getVector", "%s", e.what());
    return false;
  }
}

// Without `actualSize` the result is the encoded length, including any length prefix but not the
// due date. With it, the payload length is returned when the value looks like a prefixed run of
// bytes.
size_t MapStore::getValueSize(const std::string& key, bool actualSize) {
  if (key.empty()) return 0;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  const ByteBuffer bytes = findValue(key);
  if (!actualSize) return bytes.length();
  try {
    RecordReader reader(bytes.data(), bytes.length());
    const int32_t length = reader.readRawVarint32();
    // The prefix counts only if it and its payload fill the value exactly: five characters behind
    // a one-byte prefix give 1 + 5 = 6, so the result is 5. Otherwise the whole length is
    // returned.
    if (length >= 0 && reader.position() + size_t(length) == bytes.length()) return size_t(length);
  } catch (const std::exception& e) {
    KV_LOG_AS(kLogError, "getValueSize", "%s", e.what());
  }
  return bytes.length();
}

// Returns the number of bytes written, or -1. Nothing is cut to fit: a value larger than
// `capacity` is refused before `dst` is touched.
int32_t MapStore::writeValueToBuffer(const std::string& key, void* dst, int32_t capacity) {
  if (key.empty() || capacity < 0) return -1;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  const ByteBuffer bytes = findValue(key);
  try {
    RecordReader reader(bytes.data(), bytes.length());
    const int32_t length = reader.readRawVarint32();
    if (length < 0) return -1;
    const size_t prefix = reader.position();
    // On an exact fit only the payload is copied, without its prefix; other values are copied as
    // their encoded bytes.
    if (prefix + size_t(length) == bytes.length()) {
      if (length > capacity) return -1;
      if (length > 0) std::memcpy(dst, bytes.data() + prefix, size_t(length));
      return length;
    }
    if (bytes.length() > size_t(capacity)) return -1;
    std::memcpy(dst, bytes.data(), bytes.length());
    // The cast cannot overflow, because the length was just found to be no greater than an int32_t
    // capacity.
    return int32_t(bytes.length());
  } catch (const std::exception& e) {
    KV_LOG_AS(kLogError, "writeValueToBuffer", "%s", e.what());
    return -1;
  }
}

// ---- writes ----

template <typename Encode>
bool MapStore::putTyped(size_t size, const std::string& key, uint32_t lifetime, Encode encode) {
  if (key.empty()) return false;
  // Read the expiry flag only once the files are current and no other
  // thread or process can change it before the record is appended.
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  const bool expiry = m_enableExpire;
  // `size` must equal what `encode` writes. The date is later read from the last four bytes, so
  // spare room after it would shift it out of place. A bool takes 1 byte, or 5 with the date.
  ByteBuffer buffer(size + (expiry ? 4 : 0));
  try {
    RecordWriter writer(buffer.data(), buffer.length());
    encode(writer);
    if (expiry) writer.writeFixed32(dueDateAfter(lifetime));
  } catch (const std::exception& e) {
    KV_LOG(kLogError, "%s", e.what());
    return false;
  }
  // False tells putValue that the buffer is already complete and needs no length prefix.
  return putValue(buffer, key, false);
}

bool MapStore::setBool(bool value, const std::string& key) { return setBool(value, key, m_defaultLifetime); }
bool MapStore::setBool(bool value, const std::string& key, uint32_t lifetime) {
  return putTyped(1, key, lifetime, [value](RecordWriter& w) { w.writeBool(value); });
}

bool MapStore::setInt32(int32_t value, const std::string& key) { return setInt32(value, key, m_defaultLifetime); }
bool MapStore::setInt32(int32_t value, const std::string& key, uint32_t lifetime) {
  // The size comes from the signed helper, unlike the unsigned setter, and has to match what
  // writeInt32 produces.
  return putTyped(varintSizeInt32(value), key, lifetime, [value](RecordWriter& w) { w.writeInt32(value); });
}

bool MapStore::setUInt32(uint32_t value, const std::string& key) {
  return setUInt32(value, key, m_defaultLifetime);
}
bool MapStore::setUInt32(uint32_t value, const std::string& key, uint32_t lifetime) {
  // A varint holds seven bits per byte, so 300 needs 2 bytes and the buffer is 6 bytes with expiry
  // on.
  return putTyped(varintSize32(value), key, lifetime, [value](RecordWriter& w) { w.writeUInt32(value); });
}

bool MapStore::setInt64(int64_t value, const std::string& key) { return setInt64(value, key, m_defaultLifetime); }
bool MapStore::setInt64(int64_t value, const std::string& key, uint32_t lifetime) {
  // Sized by its unsigned bit pattern, so a negative number needs the longest varint, ten bytes.
  return putTyped(varintSize64(uint64_t(value)), key, lifetime, [value](RecordWriter& w) { w.writeInt64(value); });
}

bool MapStore::setUInt64(uint64_t value, const std::string& key) {
  return setUInt64(value, key, m_defaultLifetime);
}
bool MapStore::setUInt64(uint64_t value, const std::string& key, uint32_t lifetime) {
  return putTyped(varintSize64(value), key, lifetime, [value](RecordWriter& w) { w.writeUInt64(value); });
}

bool MapStore::setFloat(float value, const std::string& key) { return setFloat(value, key, m_defaultLifetime); }
bool MapStore::setFloat(float value, const std::string& key, uint32_t lifetime) {
  return putTyped(4, key, lifetime, [value](RecordWriter& w) { w.writeFloat(value); });
}

bool MapStore::setDouble(double value, const std::string& key) { return setDouble(value, key, m_defaultLifetime); }
bool MapStore::setDouble(double value, const std::string& key, uint32_t lifetime) {
  return putTyped(8, key, lifetime, [value](RecordWriter& w) { w.writeDouble(value); });
}

// Stores a run of bytes behind a length prefix. Who writes the prefix depends on expiry: the
// record writer without it, this method with it, because the date must come after the payload.
bool MapStore::putBytes(const uint8_t* data, size_t length, const std::string& key, uint32_t lifetime) {
  if (key.empty()) return false;
  // Read the expiry flag only once the files are current and no other
  // thread or process can change it before the record is appended.
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  if (!m_enableExpire) {
    // The record writer puts the length prefix in front.
    return putValue(ByteBuffer(data, length, ByteBuffer::Mode::Borrow), key, true);
  }
  if (length == 0) return putValue(ByteBuffer(), key, false);
  // The 9 covers the longest 32-bit varint prefix, 5 bytes, plus the 4-byte date, so the total
  // still fits an int32_t.
  if (length > size_t(INT32_MAX) - 9) {
    KV_LOG(kLogError, "%s: value of %zu bytes too long", m_id.c_str(), length);
    return false;
  }
  // Sized exactly: 300 bytes of data need 2 + 300 + 4 = 306, which leaves just the date's four
  // bytes after writeData.
  ByteBuffer buffer(varintSize32(uint32_t(length)) + length + 4);
  RecordWriter writer(buffer.data(), buffer.length());
  writer.writeData(data, length);
  putLe32(writer.current(), dueDateAfter(lifetime));
  return putValue(buffer, key, false);
}

bool MapStore::setBytes(const ByteBuffer& value, const std::string& key) {
  return setBytes(value, key, m_defaultLifetime);
}
bool MapStore::setBytes(const ByteBuffer& value, const std::string& key, uint32_t lifetime) {
  return putBytes(value.data(), value.length(), key, lifetime);
}

bool MapStore::setString(const std::string& value, const std::string& key) {
  return setString(value, key, m_defaultLifetime);
}
bool MapStore::setString(const std::string& value, const std::string& key, uint32_t lifetime) {
  return putBytes(reinterpret_cast<const uint8_t*>(value.data()), value.size(), key, lifetime);
}

bool MapStore::setText(const char* value, const std::string& key) { return setText(value, key, m_defaultLifetime); }
// A null text removes the key and reports true whether or not the key existed. Other text is
// stored like a string, up to its first NUL, so getString can read it back.
bool MapStore::setText(const char* value, const std::string& key, uint32_t lifetime) {
  if (!value) {
    removeKey(key);
    return true;
  }
  return putBytes(reinterpret_cast<const uint8_t*>(value), std::strlen(value), key, lifetime);
}

bool MapStore::setStringList(const std::vector<std::string>& value, const std::string& key) {
  return setStringList(value, key, m_defaultLifetime);
}
bool MapStore::setStringList(const std::vector<std::string>& value, const std::string& key, uint32_t lifetime) {
  if (key.empty()) return false;
  ByteBuffer encoded = MiniCoder::encodeObject(value);
  if (m_enableExpire && !encoded.empty()) {
    // The encoded list has no room for a date, so it is copied into a buffer four bytes longer.
    ByteBuffer withDate(encoded.length() + 4);
    std::memcpy(withDate.data(), encoded.data(), encoded.length());
    putLe32(withDate.data() + encoded.length(), dueDateAfter(lifetime));
    encoded = std::move(withDate);
  }
  return putValue(encoded, key, false);
}

// ---- keys and sizes ----

bool MapStore::hasKey(const std::string& key) {
  if (key.empty()) return false;
  ThreadLockGuard lock(&m_lock);
  syncWithFiles();
  if (!m_enableExpire) return containsKey(key);
  // With expiry on the value itself must be read, as its date decides. Asking about an expired key
  // therefore also deletes it, and a value that is empty without its date counts as absent.
  return !valueWithoutDueDate(key).empty();
}

// Due dates are not looked at, so an expired key is listed until something removes it. The cipher
// decides which of the two maps is in use.
std::vector<std::string> MapStore::listKeys() {
  ThreadLockGuard lock(&m_lock);
  syncWithFiles();
  std::vector<std::string> keys;
  if (m_cipher) {
    keys.reserve(m_cryptMap->size());
    for (const auto& entry : *m_cryptMap) keys.push_back(entry.first);
  } else {
    keys.reserve(m_plainMap->size());
    for (const auto& entry : *m_plainMap) keys.push_back(entry.first);
  }
  return keys;
}

size_t MapStore::keyCount() { return count(); }

bool MapStore::removeKey(const std::string& key) { return !key.empty() && removeValue(key); }

// A single key takes the ordinary removal path. Several keys are erased from the map first and the
// store is then compacted once for all of them.
void MapStore::removeKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  if (keys.size() == 1) {
    removeKey(keys.front());
    return;
  }
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return;
  syncWithFiles();
  size_t removed = 0;
  for (const std::string& key : keys) {
    // Erasing returns 0 for an absent key, so unknown or repeated names do not count, and a call
    // that removes nothing skips the rewrite.
    removed += m_cipher ? m_cryptMap->erase(key) : m_plainMap->erase(key);
  }
  if (removed == 0) return;
  // The map no longer matches the file, so the mark of a full write is cleared before compacting.
  m_hasFullWriteBack = false;
  compactAll();
}

// Gives the mapped length, which is in whole pages and so usually larger than usedSize; zero when
// nothing is mapped.
size_t MapStore::fileSize() {
  ThreadLockGuard lock(&m_lock);
  syncWithFiles();
  return isDataMapped() ? size_t(m_dataFile->size()) : 0;
}

size_t MapStore::usedSize() {
  ThreadLockGuard lock(&m_lock);
  syncWithFiles();
  return m_actualSize;
}

void MapStore::checkForChanges() {
  ThreadLockGuard lock(&m_lock);
  syncWithFiles();
}

}  // namespace mapstore
