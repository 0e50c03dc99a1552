#pragma once
// A handle to one persistent key-value store of the process.
//
// KVStore::initialize() sets the folder every store keeps its files in;
// getStore() opens a store by id (or joins it when it is already open) and
// the handle then reads and writes typed values by text key. A store stays
// open until KVStore::uninitialize(); handles given out before answer with
// their defaults (0, false, "", empty) and false afterwards.
//
// Handles are cheap to copy (copies share one store reference) and may be
// used from any thread. No member throws for store failures.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/CommonExport.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT KVStore {
 public:
  // `rootFolder` is a UTF-8 path; the second argument is not used. False
  // when the folder is empty.
  static bool initialize(const std::string& rootFolder, const std::string& unused = std::string());
  static void uninitialize();
  // The engine's current root folder.
  static const std::string& getRoot();
  // An empty id is the default store "nerithkv.default", an empty crypt key
  // an unenciphered store, an empty root folder the one given to
  // initialize(). A store that cannot be opened gives a handle whose
  // operations answer with their defaults.
  static KVStore getStore(const std::string& id, const std::string& cryptKey = std::string(),
                          const std::string& rootFolder = std::string(), bool multiProcess = false);
  // One process-wide handle on the default store, opened by the first
  // call with its arguments; later calls ignore theirs.
  static KVStore& defaultStore(const std::string& cryptKey = std::string(), bool multiProcess = false);

  KVStore();
  KVStore(const KVStore& other);
  KVStore& operator=(const KVStore& other);
  ~KVStore();

  // Whether both handles reach the same open store.
  bool operator==(const KVStore& other) const;
  bool operator!=(const KVStore& other) const { return !(*this == other); }

  bool getBoolean(const std::string& key) const;
  int32_t getInt32(const std::string& key) const;
  uint32_t getUInt32(const std::string& key) const;
  int64_t getInt64(const std::string& key) const;
  uint64_t getUInt64(const std::string& key) const;
  float getFloat(const std::string& key) const;
  double getDouble(const std::string& key) const;
  std::string getString(const std::string& key) const;
  std::vector<uint8_t> getByteArray(const std::string& key) const;

  bool setBoolean(const std::string& key, bool value);
  bool setInt32(const std::string& key, int32_t value);
  bool setUInt32(const std::string& key, uint32_t value);
  bool setInt64(const std::string& key, int64_t value);
  bool setUInt64(const std::string& key, uint64_t value);
  bool setFloat(const std::string& key, float value);
  bool setDouble(const std::string& key, double value);
  // Texts and byte arrays are stored as byte runs; zero bytes survive.
  bool setString(const std::string& key, const std::string& value);
  bool setByteArray(const std::string& key, const std::vector<uint8_t>& value);

  bool contains(const std::string& key) const;
  // True when a value was present and has been removed.
  bool remove(const std::string& key);
  void deleteAll();
  // Makes what the store holds durable: true when it is on disk.
  bool sync();
  // In the store's own order.
  std::vector<std::string> allKeys() const;

  class Implementation;

 private:
  std::shared_ptr<Implementation> m_impl;
};

}  // namespace Nerith::Common
