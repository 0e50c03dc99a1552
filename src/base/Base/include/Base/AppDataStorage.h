#pragma once
// Small values of the application (not of the user) kept across restarts and
// shared by every program of the product: the store "appstore.dat", opened
// for several processes, in the key-value root folder the host set before.
// The two front-end values are cached at initialize(): their getters never
// read the store, so a change another process makes later is seen only
// through loadStringData(). The string records go straight to the store.
//
// No lock of its own: the cached setters and getters are used by one thread
// at a time; loadStringData, storeStringData and removeKey rely on the store.
#include <memory>
#include <string>

#include "Base/BaseExport.h"
#include "Common/KVStore.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class AppDataStorage;

}  // namespace Nerith::Base

extern template class NR_BASE_EXPORT Nerith::Common::StackSingleton<Nerith::Base::AppDataStorage>;

namespace Nerith::Base {

class NR_BASE_EXPORT AppDataStorage : public Common::StackSingleton<AppDataStorage> {
 public:
  // Key texts of the cached values.
  struct DataFields {
    std::string feLastRoute = "feLastRoute";
    std::string feShowUpdateToast = "feShowUpdateToast";
  };
  static const DataFields Fields;

  // Opens nothing; the cache holds "" and false.
  AppDataStorage();
  ~AppDataStorage();

  // Opens "appstore.dat" and loads the cache; always true.
  bool initialize();
  // Does nothing: the store closes with the process's key-value stores.
  void unintialize();

  std::string feLastRoute();
  // Writes only when the text differs from the cached one.
  void feLastRoute(const std::string& route);
  bool feShowUpdateToast() const;
  // Writes only when the flag differs from the cached one.
  void feShowUpdateToast(const bool& show);

  // The stored text, "" when absent; read from the store each time.
  std::string loadStringData(const std::string& key);
  void storeStringData(const std::string& key, const std::string& value);
  bool removeKey(const std::string& key);

 protected:
  void loadDataStoreCache();

 private:
  struct Cache;
  std::unique_ptr<Cache> m_cache;
  Common::KVStore m_store;
};

}  // namespace Nerith::Base
