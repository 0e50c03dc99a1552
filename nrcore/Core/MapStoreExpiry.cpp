// Due dates at the end of every value: reading them, dropping expired
// keys, and switching the trailer on and off for a whole store.
#include <cstring>
#include <vector>

#include "Core/EngineClock.h"
#include "Core/LittleEndian.h"
#include "Core/MapStore.h"

namespace mapstore {

namespace {

// Keeps a due date as four little-endian bytes at the end of a value; zero means no expiry, and a
// date equal to the current time already counts as past. Single-key reads cut the date off and
// delete an expired key on the way, while a full pass erases expired keys from the loaded map.
// Switching dates on or off builds new values from the map, encodes them as one image and rewrites
// the store. Bit 0 of the metadata flags tells whether stored values carry the date, so it changes
// along with that rewrite.
bool isExpired(uint32_t due, uint32_t now) { return due != 0 && due <= now; }

}  // namespace

// An expired key is removed during the read and gives an empty buffer. For a 9-byte value the date
// is read at offset 5 and the first 5 bytes are returned. The last four bytes are cut off even
// when expiry is off, so the caller must know that values carry dates.
ByteBuffer MapStore::valueWithoutDueDate(const std::string& key) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  syncWithFiles();
  ByteBuffer value = valueCopy(key);
  if (value.length() < 4) return value;
  const size_t length = value.length() - 4;
  const uint32_t due = getLe32(value.data() + length);
  if (m_enableExpire && isExpired(due, engineNow32())) {
    KV_LOG(kLogInfo, "deleting expired key [%s] in mapstore [%s], due date %u", key.c_str(), m_id.c_str(), due);
    removeKey(key);
    return ByteBuffer();
  }
  return ByteBuffer(std::move(value), length);
}

// Reports the raw date, even one already past, and deletes nothing. Zero covers an empty key,
// expiry switched off, a value too short for a date and a key without expiry.
uint32_t MapStore::expireDateOf(const std::string& key) {
  if (key.empty()) return 0;
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard shared(m_sharedLock.get());
  syncWithFiles();
  if (!m_enableExpire) return 0;
  const ByteBuffer value = valueCopy(key);
  if (value.length() < 4) return 0;
  return getLe32(value.data() + value.length() - 4);
}

// Takes no lock itself and erases only from the loaded map; this pass does not touch the records
// in the file.
size_t MapStore::dropExpiredKeys() {
  if (!m_enableExpire || isEmptyMap()) return 0;
  // One clock reading serves the whole pass: at 1000 a date of 1000 is dropped, while 1001 and 0
  // stay.
  const uint32_t now = engineNow32();
  KV_LOG(kLogInfo, "filtering expired keys inside [%s] now: %u, m_defaultLifetime: %u", m_id.c_str(), now,
         m_defaultLifetime);
  size_t dropped = 0;
  auto expiredDate = [now](const ByteBuffer& value, uint32_t& due) {
    if (value.length() < 4) return false;
    due = getLe32(value.data() + value.length() - 4);
    return isExpired(due, now);
  };
  if (m_plainMap) {
    for (auto it = m_plainMap->begin(); it != m_plainMap->end();) {
      uint32_t due = 0;
      if (expiredDate(it->second.value(dataArea()), due)) {
        KV_LOG(kLogInfo, "deleting expired key [%s], due date %u", it->first.c_str(), due);
        // Erasing invalidates the iterator, so the loop continues from the returned one; the key
        // is logged first because its entry is gone afterwards.
        it = m_plainMap->erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  } else {
    for (auto it = m_cryptMap->begin(); it != m_cryptMap->end();) {
      uint32_t due = 0;
      if (expiredDate(it->second.value(dataArea(), *m_cipher), due)) {
        KV_LOG(kLogInfo, "deleting expired key [%s], due date %u", it->first.c_str(), due);
        it = m_cryptMap->erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  KV_LOG(kLogInfo, "deleted %zu expired keys inside [%s]", dropped, m_id.c_str());
  return dropped;
}

// The values must own their bytes, because the maps are cleared here and the file they came from
// is overwritten. A failed encoding returns before the maps are touched.
bool MapStore::rewriteWithValues(const KeyValueList& values) {
  Prepared prepared;
  prepared.encoded = MiniCoder::encodeObject(values);
  if (prepared.encoded.empty()) return false;
  RecordReader reader(prepared.encoded.data(), prepared.encoded.length());
  prepared.total = size_t(reader.readUInt32()) + 4;
  prepared.placeholder = 4;
  if (m_plainMap) m_plainMap->clear();
  if (m_cryptMap) m_cryptMap->clear();
  bool ok;
  // Four bytes are needed beyond the total. With a 4096-byte file, a total of 4092 still fits,
  // while 5000 asks for 908 more.
  if (m_dataFile->size() < prepared.total + 4) {
    ok = growAndCompact(size_t(prepared.total + 4 - m_dataFile->size()), prepared);
  } else {
    ok = writeBackAll(prepared, nullptr, false);
  }
  // The next access loads the rewritten file (or the old one again).
  dropLoadedState();
  return ok;
}

// Every value with `change` applied, in the key map's order; the buffers
// own their bytes.
template <typename Change>
static KeyValueList rewrittenValues(PlainMap* plain, CryptMap* crypt, const uint8_t* area, const AesCfbCipher* cipher,
                                    Change change) {
  KeyValueList values;
  if (plain) {
    for (const auto& entry : *plain) values.emplace_back(entry.first, change(entry.second.value(area)));
  } else {
    for (const auto& entry : *crypt) values.emplace_back(entry.first, change(entry.second.value(area, *cipher)));
  }
  return values;
}

bool MapStore::enableExpiry(uint32_t defaultLifetime) {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  if (!isDataMapped() || m_refused) {
    KV_LOG(kLogWarning, "[%s] file not valid", m_id.c_str());
    return false;
  }
  if (defaultLifetime != m_defaultLifetime) {
    KV_LOG(kLogInfo, "expiredInSeconds: %u", defaultLifetime);
    m_defaultLifetime = defaultLifetime;
  }
  m_enableExpire = true;
  // Values already carry dates, so a second pass would append another four bytes to each; only the
  // default lifetime and the switch in memory change.
  if (m_meta.flags & 1) return true;
  const uint32_t due = dueDateAfter(defaultLifetime);
  KV_LOG(kLogInfo, "turn on recording expire date for all keys inside [%s] from now %u", m_id.c_str(),
         engineNow32());
  m_meta.flags |= 1;
  m_meta.version = 4;
  if (m_dataFile->size() == pageSize() && m_actualSize == 0) {
    KV_LOG(kLogInfo, "file is new, don't need a full writeback [%s], just update meta file", m_id.c_str());
    return commitImage(nullptr, 0, nullptr, m_dataFile->size());
  }
  const KeyValueList values =
      rewrittenValues(m_plainMap.get(), m_cryptMap.get(), dataArea(), m_cipher.get(), [due](const ByteBuffer& v) {
        // A 5-byte value becomes 9 bytes with the date at offset 5. The date was computed once, so
        // existing keys all fall due together.
        ByteBuffer out(v.length() + 4);
        std::memcpy(out.data(), v.data(), v.length());
        putLe32(out.data() + v.length(), due);
        return out;
      });
  return rewriteWithValues(values);
}

bool MapStore::disableExpiry() {
  ThreadLockGuard lock(&m_lock);
  ProcessLockGuard exclusive(m_exclusiveLock.get());
  if (!exclusive.locked()) return false;
  syncWithFiles();
  if (!isDataMapped() || m_refused) {
    KV_LOG(kLogWarning, "[%s] file not valid", m_id.c_str());
    return false;
  }
  m_defaultLifetime = 0;
  m_enableExpire = false;
  if (!(m_meta.flags & 1)) return true;
  KV_LOG(kLogInfo, "erase previous recorded expire date for all keys inside [%s]", m_id.c_str());
  m_meta.flags &= ~uint64_t(1);
  m_meta.version = 4;
  if (m_dataFile->size() == pageSize() && m_actualSize == 0) {
    KV_LOG(kLogInfo, "file is new, don't need a full write-back [%s], just update meta file", m_id.c_str());
    return commitImage(nullptr, 0, nullptr, m_dataFile->size());
  }
  // A value shorter than a due date cannot come from a store with the
  // trailer on; it is kept as it is.
  const KeyValueList values =
      rewrittenValues(m_plainMap.get(), m_cryptMap.get(), dataArea(), m_cipher.get(), [](const ByteBuffer& v) {
        const size_t length = v.length() >= 4 ? v.length() - 4 : v.length();
        return ByteBuffer(v.data(), length);
      });
  return rewriteWithValues(values);
}

}  // namespace mapstore
