#pragma once
// The user's launcher preferences, shared by every program of the product
// that starts through the application host: the store "usersettings.dat"
// (opened for several processes), the application key's "language" value
// and, for start with Windows, the per-user Run value. Each process reads
// them once at initialize() and answers every getter from its own cache.
//
// Getters and setters may be called from any thread. Listeners of a key are
// held weakly, counted once however often added, and called on the thread
// that changed the value; they must not add or remove listeners or change a
// notifying setting from inside fieldUpdated().
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"
#include "Common/KVStore.h"
#include "Common/Singleton.h"

namespace Nerith::Base {
class UserSettingManager;
}

namespace Nerith::Common {
// One manager for every library of the process: defined once, in NRBase.
template <>
NR_BASE_EXPORT Nerith::Base::UserSettingManager& StackSingleton<Nerith::Base::UserSettingManager>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT UserSettingManager : public Common::StackSingleton<UserSettingManager> {
 public:
  // The setting keys.
  struct SettingFields {
    std::string language;
    std::string enableDownloadSpeedLimit;
    std::string downloadSpeedLimit;
    std::string enableNotification;
    std::string autorunAtSystemStart;
    std::string windowCloseAction;
    std::string enableDownloadDuringGamePlay;
    std::string enableSilentUpdate;
    std::string gameLibraryFolder;
  };
  static const SettingFields Fields;

  // Told with the key after that key's value changed (only "language",
  // "enableDownloadSpeedLimit", "downloadSpeedLimit", "enableNotification").
  class NR_BASE_EXPORT SettingFieldListener {
   public:
    virtual ~SettingFieldListener();
    virtual void fieldUpdated(const std::string& key) = 0;
  };

  UserSettingManager();
  ~UserSettingManager();
  UserSettingManager(const UserSettingManager&) = delete;
  UserSettingManager& operator=(const UserSettingManager&) = delete;

  // Opens the store and loads the cache: stored values, defaults written
  // for missing keys, start with Windows from the Run value and the default
  // game folder. Expects the key-value root, the registry manager and the
  // folder layout to be set up. Always true.
  bool initialize();
  void unintialize();

  std::string language() const;
  bool enableDownloadSpeedLimit() const;
  unsigned long long downloadSpeedLimit() const;
  bool enableNotification() const;
  bool autorunAtSystemStart() const;
  int windowCloseAction() const;
  bool enableDownloadDuringGamePlay();
  bool enableSilentUpdate() const;
  std::string gameLibraryFolder() const;

  // A value equal to the cached one changes nothing. autorunAtSystemStart
  // writes the Run value first (also when unchanged) and keeps the old state
  // when that fails.
  void language(const std::string& value);
  void enableDownloadSpeedLimit(const bool& value);
  void downloadSpeedLimit(const unsigned long long& value);
  void enableNotification(const bool& value);
  void autorunAtSystemStart(const bool& value);
  void windowCloseAction(const int& value);
  void enableDownloadDuringGamePlay(const bool& value);
  void enableSilentUpdate(const bool& value);
  void gameLibraryFolder(const std::string& value);

  // Every value, plus "clientInstallRootFolder".
  nlohmann::json getAllSettings() const;
  // Applies an object of changes in key order; the result holds, for every
  // member, the value now cached, or null for an unknown key or a value of
  // the wrong type. Never throws for the content of `settings`.
  nlohmann::json updateSetting(const nlohmann::json& settings);

  void addFieldListener(const std::string& key, std::shared_ptr<SettingFieldListener> listener);
  void removeFieldListener(const std::string& key, std::shared_ptr<SettingFieldListener> listener);

 protected:
  std::string autoRunValueName();
  bool updateAutorunAtSystemStartToRegistry(bool enable);
  void initAutorunAtSystemStartFromRegistry();
  void initGameLibraryFolder();
  void loadSettingCache();
  void triggerFieldUpdated(const std::string& key);
  nlohmann::json updateSettingByKey(const std::string& key, const nlohmann::json& value);

 private:
  struct Cache;
  using ListenerSet =
      std::set<std::weak_ptr<SettingFieldListener>, std::owner_less<std::weak_ptr<SettingFieldListener>>>;

  Cache* m_cache;
  Common::KVStore m_store;
  std::mutex m_mutex;              // the listener table
  mutable std::mutex m_dataMutex;  // the cache and the store handle
  std::unordered_map<std::string, ListenerSet> m_listeners;
};

}  // namespace Nerith::Base
