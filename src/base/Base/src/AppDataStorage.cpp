/*
 * Keeps small pieces of application state in a key-value store and mirrors two of them in memory.
 * initialize opens the store and fills the mirror; after that the two typed getters answer from
 * memory, while their setters write through to the store when the value differs. The calls that
 * take a key go straight to the store and leave the mirror as it is.
 */
#include "Base/AppDataStorage.h"

template class Nerith::Common::StackSingleton<Nerith::Base::AppDataStorage>;

namespace Nerith::Base {

namespace {
const char* const kStoreId = "appstore.dat";
}

struct AppDataStorage::Cache {
  std::string feLastRoute;
  bool feShowUpdateToast = false;
};

const AppDataStorage::DataFields AppDataStorage::Fields;

AppDataStorage::AppDataStorage() : m_cache(std::make_unique<Cache>()) {}
AppDataStorage::~AppDataStorage() = default;

bool AppDataStorage::initialize() {
  // No crypt key, the process-wide root folder, shared with other processes.
  m_store = Common::KVStore::getStore(kStoreId, "", "", true);
  // Must follow the assignment of m_store, since the load reads from it.
  loadDataStoreCache();
  return true;
}

void AppDataStorage::unintialize() {}

void AppDataStorage::loadDataStoreCache() {
  m_cache->feShowUpdateToast = m_store.getBoolean(Fields.feShowUpdateToast);
  m_cache->feLastRoute = m_store.getString(Fields.feLastRoute);
}

std::string AppDataStorage::feLastRoute() { return m_cache->feLastRoute; }

void AppDataStorage::feLastRoute(const std::string& route) {
  // An unchanged route costs no store write. The comparison is with the mirror, so it relies on
  // initialize having loaded it.
  if (route == m_cache->feLastRoute) return;
  m_cache->feLastRoute = route;
  m_store.setString(Fields.feLastRoute, route);
}

bool AppDataStorage::feShowUpdateToast() const { return m_cache->feShowUpdateToast; }

void AppDataStorage::feShowUpdateToast(const bool& show) {
  if (show == m_cache->feShowUpdateToast) return;
  m_cache->feShowUpdateToast = show;
  m_store.setBoolean(Fields.feShowUpdateToast, show);
}

std::string AppDataStorage::loadStringData(const std::string& key) { return m_store.getString(key); }

void AppDataStorage::storeStringData(const std::string& key, const std::string& value) {
  m_store.setString(key, value);
}

bool AppDataStorage::removeKey(const std::string& key) { return m_store.remove(key); }

}  // namespace Nerith::Base
