#pragma once
// One open store of the engine: a data file of records and a ".crc" meta
// file, both mapped whole, with the in-memory key map over the mapping, and
// the process-wide table that holds one instance per store.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/AesCfb.h"
#include "Core/ByteBuffer.h"
#include "Core/EngineLog.h"
#include "Core/FileRangeLock.h"
#include "Core/MappedFile.h"
#include "Core/MetaInfo.h"
#include "Core/MiniCoder.h"
#include "Core/StoreMutex.h"

namespace mapstore {

enum OpenStoreMode : unsigned { kSingleProcess = 1, kMultiProcess = 2 };
enum ErrorKind : int { kErrorChecksum = 0, kErrorLength = 1 };
enum RecoverStrategy : int { kRecoverDiscard = 0, kRecoverRecover = 1 };

using RecoveryHandler = std::function<int(const std::string& id, int kind)>;
using ChangeListener = std::function<void(const std::string& id)>;

class MapStore {
 public:
  // ---- engine ----
  static void initEngine(const Path& root, int logThreshold, LogSink sink);
  // Null for an empty id, for a second open of a store with another
  // cipher key, before initEngine() and after shutdownAll() until the next
  // initEngine().
  static MapStore* openStore(const std::string& id, unsigned mode, const std::string* cryptKey = nullptr,
                             const Path* root = nullptr);
  static MapStore* openDefault(unsigned mode, const std::string* cryptKey = nullptr);
  static void close(MapStore* store);
  // Flushes and destroys every instance.
  static void shutdownAll();
  static Path rootFolder();
  static void setLogThreshold(int level);
  static void setLogSink(LogSink sink);
  static void clearLogSink();
  static void setRecoveryHandler(RecoveryHandler handler);
  static void clearRecoveryHandler();
  static void setChangeListener(ChangeListener listener);
  static void clearChangeListener();

  // Naming: the table key, the file name below the root, the two paths.
  static std::string instanceKeyFor(const std::string& id, const Path* root);
  static Path fileNameForId(const std::string& id, const Path* root);
  static Path dataPathForId(const std::string& id, const Path* root);
  static Path metaPathForId(const std::string& id, const Path* root);

  // ---- one store ----
  ~MapStore();
  MapStore(const MapStore&) = delete;
  MapStore& operator=(const MapStore&) = delete;

  const std::string& storeId() const { return m_id; }
  const Path& dataPath() const { return m_dataPath; }
  const Path& metaPath() const { return m_metaPath; }
  bool isMultiProcess() const { return m_multiProcess; }
  bool isDataMapped() const;
  std::string cipherKey() const;

  void dropLoadedState();
  // Writes the mapped files back; with `sync`, durably: false when they
  // could not be.
  bool flush(bool sync);
  void replaceCipherInMemory(const std::string* key);

  // Appends one record. `noPrefix`: `value` is the bare bytes of a string
  // or byte array, and its length prefix is written in front of it.
  bool putValue(const ByteBuffer& value, const std::string& key, bool noPrefix);
  // Appends a removal record; false when the key is absent.
  bool removeValue(const std::string& key);
  // A copy of the stored value field; empty when absent.
  ByteBuffer valueCopy(const std::string& key);
  bool containsKey(const std::string& key);
  size_t count();
  // Bytes of the data area in use.
  size_t actualSize();

  bool compactAll();
  void clearAll();
  void trim();
  bool changeCipherKey(const std::string& key);

  // The exclusive process lock, held until unlockProcesses(); nothing in
  // a single-process store (tryLockProcesses() is false there).
  void lockProcesses();
  void unlockProcesses();
  bool tryLockProcesses();

  // Reads another process's writes; called first by every access.
  void syncWithFiles();

  // ---- typed values (MapStoreValues.cpp) ----
  // Reads give `def` and clear `*has` for an empty or absent key and for
  // a value that does not decode as the type.
  bool getBool(const std::string& key, bool def = false, bool* has = nullptr);
  int32_t getInt32(const std::string& key, int32_t def = 0, bool* has = nullptr);
  uint32_t getUInt32(const std::string& key, uint32_t def = 0, bool* has = nullptr);
  int64_t getInt64(const std::string& key, int64_t def = 0, bool* has = nullptr);
  uint64_t getUInt64(const std::string& key, uint64_t def = 0, bool* has = nullptr);
  float getFloat(const std::string& key, float def = 0, bool* has = nullptr);
  double getDouble(const std::string& key, double def = 0, bool* has = nullptr);
  // The payload of a string or byte value (without its length prefix).
  ByteBuffer getBytes(const std::string& key);
  bool getBytes(const std::string& key, ByteBuffer& out);
  bool getString(const std::string& key, std::string& out);
  bool getVector(const std::string& key, std::vector<std::string>& out);
  // Copies the first min(capacity, length) payload bytes of a string or
  // byte value into `dst` and sets `*length` to the payload's length, in
  // one look-up; false when the key is absent or holds no byte run.
  bool copyBytes(const std::string& key, void* dst, size_t capacity, size_t* length);
  // `actualSize`: the payload length of a string or byte value; otherwise
  // the length of the stored value.
  size_t getValueSize(const std::string& key, bool actualSize);
  // The payload (or the whole value when it is no byte run) copied into
  // `dst`; -1 when it does not fit or the key is absent.
  int32_t writeValueToBuffer(const std::string& key, void* dst, int32_t capacity);

  // Setters: the first form gives the value the store's default lifetime.
  bool setBool(bool value, const std::string& key);
  bool setBool(bool value, const std::string& key, uint32_t lifetime);
  bool setInt32(int32_t value, const std::string& key);
  bool setInt32(int32_t value, const std::string& key, uint32_t lifetime);
  bool setUInt32(uint32_t value, const std::string& key);
  bool setUInt32(uint32_t value, const std::string& key, uint32_t lifetime);
  bool setInt64(int64_t value, const std::string& key);
  bool setInt64(int64_t value, const std::string& key, uint32_t lifetime);
  bool setUInt64(uint64_t value, const std::string& key);
  bool setUInt64(uint64_t value, const std::string& key, uint32_t lifetime);
  bool setFloat(float value, const std::string& key);
  bool setFloat(float value, const std::string& key, uint32_t lifetime);
  bool setDouble(double value, const std::string& key);
  bool setDouble(double value, const std::string& key, uint32_t lifetime);
  bool setBytes(const ByteBuffer& value, const std::string& key);
  bool setBytes(const ByteBuffer& value, const std::string& key, uint32_t lifetime);
  bool setString(const std::string& value, const std::string& key);
  bool setString(const std::string& value, const std::string& key, uint32_t lifetime);
  // A null text removes the key.
  bool setText(const char* value, const std::string& key);
  bool setText(const char* value, const std::string& key, uint32_t lifetime);
  bool setStringList(const std::vector<std::string>& value, const std::string& key);
  bool setStringList(const std::vector<std::string>& value, const std::string& key, uint32_t lifetime);

  bool hasKey(const std::string& key);
  // In the map's own order; expired keys not yet read are still listed.
  std::vector<std::string> listKeys();
  size_t keyCount();
  // False when the key is absent or its removal could not be written.
  bool removeKey(const std::string& key);
  // Removes the keys from the map and rewrites the store once.
  void removeKeys(const std::vector<std::string>& keys);
  size_t fileSize();
  size_t usedSize();
  void checkForChanges();

  // ---- expiry (MapStoreExpiry.cpp) ----
  // Every value then ends with a 4-byte due date (seconds since 1970, 0 =
  // never); expired values read as absent.
  bool enableExpiry(uint32_t defaultLifetime);
  bool disableExpiry();
  bool expiryEnabled() const { return m_enableExpire; }
  uint32_t defaultLifetime() const { return m_defaultLifetime; }
  // The value without its due date; empty (and the key removed) when it
  // has expired.
  ByteBuffer valueWithoutDueDate(const std::string& key);
  uint32_t expireDateOf(const std::string& key);
  // Drops expired keys from the map (not from the file).
  size_t dropExpiredKeys();

  // ---- backup and restore (MapStoreBackup.cpp) ----
  // A null folder is the global root folder. Both files of a store are
  // copied to temporary names first and renamed into place together.
  static bool backupStore(const std::string& id, const Path& destination, const Path* source = nullptr);
  static size_t backupFolder(const Path& destination, const Path* source = nullptr);
  static bool restoreStore(const std::string& id, const Path& source, const Path* destination = nullptr);
  static size_t restoreFolder(const Path& source, const Path* destination = nullptr);

  // Whether the data file's first leading-size bytes after its size word
  // match the CRC in the meta file; true when there is no data file.
  static bool storeFilesMatch(const std::string& id, const Path* root = nullptr);

  // Damaged copies kept per store.
  static constexpr size_t kKeptCorruptCopies = 3;

 private:
  MapStore(const std::string& id, unsigned mode, const std::string* cryptKey, const Path* root);

  uint8_t* dataArea() const;
  size_t dataAreaSize() const;
  uint64_t fileSizeOnDisk() const;
  bool isEmptyMap() const;

  // Loading (StoreIo.cpp).
  void readMetaRecord();
  void loadStore();
  void validateDataArea(bool& load, bool& recover);
  bool tryLastConfirmedState(bool& recover);
  // The size a recovery decodes up to: the meta actual size, else the
  // leading size, when it lies within the file; else 0.
  size_t recordedLimit() const;
  // Whether the data area starts with a size placeholder the engine writes
  // (deciphered first in an enciphered store).
  bool placeholderIsOurs();
  // Records that do not decode with the store's cipher key (or its lack
  // of one): nothing is loaded, and nothing is written until a reload.
  void refuseRecords();
  bool decodeArea(size_t start, bool greedy);
  void loadAppendedRecords();
  bool dataCrcMatches(size_t size, uint32_t expected);
  uint32_t readUsedSize();
  // The data file's leading size word; 0 when the file is not mapped.
  uint32_t leadingSize() const;
  bool writeUsedSize(size_t size, uint32_t crc, const uint8_t* iv, bool raiseSequence);
  void writeLeadingSize(size_t size);
  // Copies the damaged pair aside, keeping the newest few copies.
  void saveCorruptCopy();
  // Completes the write-back a killed writer left in the journal, or drops
  // a journal whose sizes do not fit the data file (WriteBackJournal.cpp).
  void replayWriteBack();
  // Maps the files under the store's names again when another process
  // replaced them, and finishes a restore that was cut short.
  void reopenReplacedFiles();
  int recoveryChoice(int kind);
  void notifyChanged();

  // Values (MapStoreValues.cpp, MapStoreExpiry.cpp).
  ByteBuffer findValue(const std::string& key);
  // Calls `use(bytes, length)` with the stored value under the store's
  // locks: in place where the map refers to the mapping, else on a copy.
  template <typename Use>
  bool withValue(const std::string& key, Use use);
  template <typename T, typename Read>
  T readTyped(const std::string& key, T def, bool* has, const char* function, Read read);
  template <typename Encode>
  bool putTyped(size_t size, const std::string& key, uint32_t lifetime, Encode encode);
  bool putBytes(const uint8_t* data, size_t length, const std::string& key, uint32_t lifetime);
  bool rewriteWithValues(const KeyValueList& values);

  // Backup and restore (MapStoreBackup.cpp).
  enum class LookUp { ByKey, ByPath };
  static MapStore* findOpen(const std::string& key, const Path& dataPath, LookUp mode);
  static bool backupOne(const std::string& key, const Path& destination, const Path& source, LookUp mode);
  static bool backupStoreByPath(const std::string& key, const Path& destination, const Path& source);
  static bool restoreOne(const std::string& key, const Path& source, const Path& destination, LookUp mode);
  static bool restoreStoreByPath(const std::string& key, const Path& source, const Path& destination,
                                 int lockedMeta);
  static size_t folderPass(const Path& from, const Path& to, bool backup, LookUp mode);
  bool restoreInPlace(const Path& sourceData, const Path& sourceMeta);
  // After another process replaced the meta file: the process locks move
  // to the file now under the name, keeping the holds taken.
  void followReplacedMetaFile();

  // Writing (StoreIo.cpp).
  struct Prepared {
    ByteBuffer encoded;  // encoded in-memory values (enciphered stores)
    size_t total = 0;    // size of the compact layout, placeholder included
    size_t placeholder = 4;
  };
  bool appendRecordBytes(const ByteBuffer& value, const std::string& key, bool noPrefix, ValueRef* ref,
                         AesCfbState* state);
  bool reserveRoom(size_t n);
  bool growAndCompact(size_t n, Prepared& prepared, AesCfbCipher* newCipher = nullptr, bool noCipher = false);
  void prepareRewrite(Prepared& prepared);
  bool writeBackAll(Prepared& prepared, AesCfbCipher* newCipher, bool noCipher);
  // Lay the live records out into `out` (prepared.total bytes).
  void compactPlain(uint8_t* out, size_t& end);
  void compactCrypt(AesCfbCipher* encrypting, const Prepared& prepared, uint8_t* out, size_t& end);
  // The meta record after a write of the size and checksum.
  MetaInfo metaAfter(size_t size, uint32_t crc, const uint8_t* iv, bool raiseSequence, bool* whole) const;
  // A full write-back of `image` as the new data area (sequence raised):
  // the image and its meta record go to the journal first, then the meta
  // file, the data area and the file size are changed in place. `fileSize`
  // is the data file's size, or one page for the empty image of a clearing;
  // anything else is refused.
  bool commitImage(const uint8_t* image, size_t size, const uint8_t* iv, uint64_t fileSize);
  Path journalPath() const;
  bool compactWith(AesCfbCipher* newCipher, bool noCipher);
  void extendChecksum(const uint8_t* bytes, size_t length);
  bool exclusiveWasClean(uint64_t gapsBefore);

  std::string m_instanceKey;
  std::string m_id;
  Path m_dataPath;
  Path m_metaPath;
  std::unique_ptr<PlainMap> m_plainMap;
  std::unique_ptr<CryptMap> m_cryptMap;
  std::unique_ptr<MemoryFile> m_dataFile;
  size_t m_actualSize = 0;
  std::unique_ptr<RecordWriter> m_writer;
  bool m_needLoad = true;
  bool m_hasFullWriteBack = false;
  uint32_t m_dataCrc = 0;
  std::unique_ptr<MemoryFile> m_metaFile;
  MetaInfo m_meta;
  std::unique_ptr<AesCfbCipher> m_cipher;
  ThreadLock m_lock;
  std::unique_ptr<FileByteLock> m_fileLock;
  std::unique_ptr<InterProcessLock> m_sharedLock;
  std::unique_ptr<InterProcessLock> m_exclusiveLock;
  bool m_enableExpire = false;
  uint32_t m_defaultLifetime = 0;
  bool m_multiProcess = false;
  unsigned m_openMode = 1;
  bool m_corruptSaved = false;
  bool m_refused = false;
  bool m_verified = false;  // a checksum vouched for the bytes loaded

  friend struct EngineState;
};

}  // namespace mapstore
