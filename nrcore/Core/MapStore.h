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

#include "Core/AesCfb.h"
#include "Core/ByteBuffer.h"
#include "Core/EngineLog.h"
#include "Core/FileRangeLock.h"
#include "Core/MappedFile.h"
#include "Core/MiniCoder.h"
#include "Core/StoreMutex.h"

namespace mapstore {

// The 112-byte record at the start of the meta file.
struct MetaInfo {
  static constexpr size_t kSize = 112;

  uint32_t crcDigest = 0;
  uint32_t version = 1;
  uint32_t sequence = 0;
  uint8_t iv[16] = {};
  uint32_t actualSize = 0;
  uint32_t lastActualSize = 0;
  uint32_t lastCrcDigest = 0;
  uint32_t reserved[16] = {};
  uint64_t flags = 0;

  void read(const uint8_t* bytes);
  // Whole: all 112 bytes; otherwise only the crc digest and actual size.
  void write(uint8_t* bytes, bool whole) const;
};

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
  void flush(bool sync);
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
  bool tryLastConfirmedState();
  bool decodeArea(size_t start, bool greedy);
  void loadAppendedRecords();
  bool dataCrcMatches(size_t size, uint32_t expected);
  uint32_t readUsedSize();
  bool writeUsedSize(size_t size, uint32_t crc, const uint8_t* iv, bool raiseSequence);
  void writeLeadingSize(size_t size);
  void saveCorruptCopy();
  int recoveryChoice(int kind);
  void notifyChanged();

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
  void compactPlain(size_t& end);
  void compactCrypt(AesCfbCipher* encrypting, const Prepared& prepared, size_t& end);
  bool compactWith(AesCfbCipher* newCipher, bool noCipher);
  void recomputeChecksum(const uint8_t* iv);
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

  friend struct EngineState;
};

}  // namespace mapstore
