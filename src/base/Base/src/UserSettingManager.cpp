/*
 * Keeps user settings in a memory cache backed by a key-value store, with the language and the
 * autorun entry held in the registry. Loading fills the cache; getters then read only the cache,
 * and setters write a change through to its backing place. JSON updates are checked by key and
 * type, go through the same setters, and answer with the value read back. One mutex guards cache
 * and store, another the listener table, and listeners are called only after the first is
 * released. initialize must run first, since it opens the store the setters write to.
 */
#include "Base/UserSettingManager.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "Base/AppConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Base/RegistryManager.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/WinUtils.h"

using Nerith::Common::Log::Outside;

namespace Nerith::Common {

template <>
Nerith::Base::UserSettingManager& StackSingleton<Nerith::Base::UserSettingManager>::getInstance() {
  static Nerith::Base::UserSettingManager instance;
  return instance;
}

}  // namespace Nerith::Common

namespace Nerith::Base {

using nlohmann::json;

// Filled by position, so the order must match the members of SettingFields. The same strings serve
// as storage keys, JSON keys and listener keys, so renaming one loses the value saved under the
// old name.
const UserSettingManager::SettingFields UserSettingManager::Fields = {
    "language",             "enableDownloadSpeedLimit",     "downloadSpeedLimit",
    "enableNotification",   "autorunAtSystemStart",         "windowCloseAction",
    "enableDownloadDuringGamePlay", "enableSilentUpdate",   "gameLibraryFolder"};

// The initial values here are also the defaults: loadSettingCache writes them to the store for a
// key that is not there yet.
struct UserSettingManager::Cache {
  std::string language;
  int32_t windowCloseAction = 0;
  bool autorunAtSystemStart = false;
  bool enableDownloadDuringGamePlay = true;
  bool enableNotification = true;
  bool enableSilentUpdate = false;
  bool enableDownloadSpeedLimit = false;
  unsigned long long downloadSpeedLimit = 0;
  std::string gameLibraryFolder;
};

namespace {

const char* const kStoreId = "usersettings.dat";

RegistryManager& registry() { return Common::StackSingleton<RegistryManager>::getInstance(); }

std::string launcherPath() { return FilesystemManager::appLauncherExeFilePath().u8string(); }

// Under the lock: when the cached field differs from value, takes value and
// writes it through write. True when it changed.
template <typename T, typename Write>
bool changeField(std::mutex& mutex, T& field, const T& value, Write write) {
  // Comparing, caching and writing share one lock, so two setters cannot leave the cache and the
  // backing store with different values. The lock ends with this function, before the caller
  // notifies listeners.
  std::lock_guard<std::mutex> lock(mutex);
  if (field == value) return false;
  field = value;
  write(value);
  return true;
}

// The value as an unsigned 64-bit number; a floating number is cut toward
// zero. Nothing for other kinds and for numbers out of range.
std::optional<unsigned long long> toUInt64(const json& value) {
  // Must come before the is_number_integer test, which is also true for unsigned numbers; reading
  // a value above 2^63 - 1 as signed would turn it negative and reject it.
  if (value.is_number_unsigned()) return value.get<unsigned long long>();
  if (value.is_number_integer()) {
    const long long v = value.get<long long>();
    if (v < 0) return std::nullopt;
    return static_cast<unsigned long long>(v);
  }
  if (value.is_number_float()) {
    // Truncation comes before the range test, so 2.9 gives 2 and -0.5 gives negative zero, which
    // is not below 0 and passes as 0, while -1.0 is refused.
    const double v = std::trunc(value.get<double>());
    // 2^64 is the first value that does not fit.
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return std::nullopt;
    return static_cast<unsigned long long>(v);
  }
  return std::nullopt;
}

// The value as a signed 32-bit number (true is 1); a floating number is cut
// toward zero. Nothing for other kinds and for numbers out of range.
std::optional<int> toInt32(const json& value) {
  constexpr long long kMin = std::numeric_limits<int32_t>::min();
  constexpr long long kMax = std::numeric_limits<int32_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const unsigned long long v = value.get<unsigned long long>();
    // Compared as unsigned, before narrowing: 2147483647 passes and 2147483648 is refused instead
    // of wrapping to a negative number.
    if (v > static_cast<unsigned long long>(kMax)) return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    const long long v = value.get<long long>();
    if (v < kMin || v > kMax) return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // Both limits are exact as doubles, so the comparison does not round. 2147483647.9 has already
    // been cut to 2147483647 and passes; 2147483648.0 is refused.
    if (!std::isfinite(v) || v < static_cast<double>(kMin) || v > static_cast<double>(kMax)) return std::nullopt;
    return static_cast<int>(v);
  }
  return std::nullopt;
}

}  // namespace

UserSettingManager::SettingFieldListener::~SettingFieldListener() = default;

UserSettingManager::UserSettingManager() : m_cache(new Cache()) {}

UserSettingManager::~UserSettingManager() { delete m_cache; }

// Opens the store, then fills the cache from it. The inner block matters: loadSettingCache takes
// the same non-recursive mutex, so the lock must be released before that call.
bool UserSettingManager::initialize() {
  {
    Common::KVStore store = Common::KVStore::getStore(kStoreId, "", "", true);
    std::lock_guard<std::mutex> lock(m_dataMutex);
    m_store = store;
  }
  loadSettingCache();
  return true;
}

void UserSettingManager::unintialize() {}

void UserSettingManager::loadSettingCache() {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  // The language lives in the registry and not in the store, so it has no default written back
  // like the fields below.
  registry().getStringValue(Fields.language, m_cache->language, "");

  // A stored value wins over the cached default; a missing key gets the default written back. With
  // no entry yet, windowCloseAction is stored as 0 and later loads read that 0. The fields below
  // follow the same pattern.
  if (m_store.contains(Fields.windowCloseAction))
    m_cache->windowCloseAction = m_store.getInt32(Fields.windowCloseAction);
  else
    m_store.setInt32(Fields.windowCloseAction, m_cache->windowCloseAction);
  if (m_store.contains(Fields.enableDownloadSpeedLimit))
    m_cache->enableDownloadSpeedLimit = m_store.getBoolean(Fields.enableDownloadSpeedLimit);
  else
    m_store.setBoolean(Fields.enableDownloadSpeedLimit, m_cache->enableDownloadSpeedLimit);
  if (m_store.contains(Fields.downloadSpeedLimit))
    m_cache->downloadSpeedLimit = m_store.getUInt64(Fields.downloadSpeedLimit);
  else
    m_store.setUInt64(Fields.downloadSpeedLimit, m_cache->downloadSpeedLimit);
  if (m_store.contains(Fields.enableDownloadDuringGamePlay))
    m_cache->enableDownloadDuringGamePlay = m_store.getBoolean(Fields.enableDownloadDuringGamePlay);
  else
    m_store.setBoolean(Fields.enableDownloadDuringGamePlay, m_cache->enableDownloadDuringGamePlay);
  if (m_store.contains(Fields.enableSilentUpdate))
    m_cache->enableSilentUpdate = m_store.getBoolean(Fields.enableSilentUpdate);
  else
    m_store.setBoolean(Fields.enableSilentUpdate, m_cache->enableSilentUpdate);
  if (m_store.contains(Fields.enableNotification))
    m_cache->enableNotification = m_store.getBoolean(Fields.enableNotification);
  else
    m_store.setBoolean(Fields.enableNotification, m_cache->enableNotification);

  // These two work the other way round: they take the value from elsewhere and write it over the
  // store entry. Both rely on the lock taken above and must not take it again.
  initAutorunAtSystemStartFromRegistry();
  initGameLibraryFolder();
}

// Called with the data lock held.
void UserSettingManager::initAutorunAtSystemStartFromRegistry() {
  // The system's autorun entry decides, and the store only mirrors it, so a change made outside
  // this class is picked up at the next load.
  m_cache->autorunAtSystemStart = Common::WinUtils::IsAutoRunOnUserLoginEnabled(autoRunValueName(), launcherPath());
  m_store.setBoolean(Fields.autorunAtSystemStart, m_cache->autorunAtSystemStart);
}

// Called with the data lock held.
void UserSettingManager::initGameLibraryFolder() {
  // The default folder is taken on each load and written to the store without reading the entry
  // already there.
  m_cache->gameLibraryFolder = Common::StackSingleton<FilesystemManager>::getInstance().defaultGameFolderPath().u8string();
  m_store.setString(Fields.gameLibraryFolder, m_cache->gameLibraryFolder);
}

// Builds the name of the autorun entry so that different products, channels and environments do
// not share one. With Product "P", Channel "1" and SubChannel "0", a normal product build gives
// "P_1_0". A standalone one with PrimaryGame "G", LauncherId "L" and ClientEnv "test" outside the
// product environment gives "P_standalone_1_0_G_L_test". Changing the format means an entry
// written under the old name is no longer found.
std::string UserSettingManager::autoRunValueName() {
  const AppSection& app = AppConfigManager::model().App;
  std::string name = app.Product + "_";
  if (app.Standalone) name += "standalone_";
  name += app.Channel + "_" + app.SubChannel;
  if (app.Standalone) name += "_" + app.PrimaryGame + "_" + app.LauncherId;
  if (!AppConfigManager::isProductEnv()) name += "_" + app.ClientEnv;
  return name;
}

// Uses the same name and path as the check at load time, so both refer to the same entry.
bool UserSettingManager::updateAutorunAtSystemStartToRegistry(bool enable) {
  return Common::WinUtils::SetEnableAutoRunOnUserLogin(autoRunValueName(), enable, launcherPath());
}

// Like the other getters, returns a copy made under the lock; a reference would let the caller
// read the string while a setter changes it.
std::string UserSettingManager::language() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->language;
}
bool UserSettingManager::enableDownloadSpeedLimit() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->enableDownloadSpeedLimit;
}
unsigned long long UserSettingManager::downloadSpeedLimit() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->downloadSpeedLimit;
}
bool UserSettingManager::enableNotification() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->enableNotification;
}
bool UserSettingManager::autorunAtSystemStart() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->autorunAtSystemStart;
}
int UserSettingManager::windowCloseAction() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->windowCloseAction;
}
// Not const, unlike the other getters, so its address does not fit the flag helper in
// updateSettingByKey, which handles this field by hand.
bool UserSettingManager::enableDownloadDuringGamePlay() {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->enableDownloadDuringGamePlay;
}
bool UserSettingManager::enableSilentUpdate() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->enableSilentUpdate;
}
std::string UserSettingManager::gameLibraryFolder() const {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  return m_cache->gameLibraryFolder;
}

// Written to the registry, where loadSettingCache reads it. An unchanged value causes neither a
// write nor a notification. The notification runs after the data lock is released, so a listener
// can call language() and see the new value.
void UserSettingManager::language(const std::string& value) {
  if (changeField(m_dataMutex, m_cache->language, value,
                  [](const std::string& v) { registry().setStringValue(Fields.language, v, ""); }))
    triggerFieldUpdated(Fields.language);
}

void UserSettingManager::enableDownloadSpeedLimit(const bool& value) {
  if (changeField(m_dataMutex, m_cache->enableDownloadSpeedLimit, value,
                  [this](bool v) { m_store.setBoolean(Fields.enableDownloadSpeedLimit, v); }))
    triggerFieldUpdated(Fields.enableDownloadSpeedLimit);
}

void UserSettingManager::downloadSpeedLimit(const unsigned long long& value) {
  if (changeField(m_dataMutex, m_cache->downloadSpeedLimit, value,
                  [this](unsigned long long v) { m_store.setUInt64(Fields.downloadSpeedLimit, v); }))
    triggerFieldUpdated(Fields.downloadSpeedLimit);
}

void UserSettingManager::enableNotification(const bool& value) {
  if (changeField(m_dataMutex, m_cache->enableNotification, value,
                  [this](bool v) { m_store.setBoolean(Fields.enableNotification, v); }))
    triggerFieldUpdated(Fields.enableNotification);
}

// Holds the lock across the registry write, the cache and the store, so concurrent calls cannot
// mix their steps. The registry goes first: when it fails, cache and store keep the old value, and
// a caller reading back sees that nothing changed.
void UserSettingManager::autorunAtSystemStart(const bool& value) {
  std::lock_guard<std::mutex> lock(m_dataMutex);
  // The Run value is written even when the cache already agrees.
  if (!updateAutorunAtSystemStartToRegistry(value)) {
    NR_LOG_ERROR << "Failed to SetEnableAutoRunOnUserLogin:" << value;
    return;
  }
  // Reached after a successful registry write; only the store write is skipped when the cache
  // already agrees.
  if (m_cache->autorunAtSystemStart == value) return;
  m_cache->autorunAtSystemStart = value;
  m_store.setBoolean(Fields.autorunAtSystemStart, value);
}

// Stores a change without notifying listeners, so one registered for this key gets no call from
// here.
void UserSettingManager::windowCloseAction(const int& value) {
  changeField(m_dataMutex, m_cache->windowCloseAction, value,
              [this](int v) { m_store.setInt32(Fields.windowCloseAction, v); });
}

void UserSettingManager::enableDownloadDuringGamePlay(const bool& value) {
  changeField(m_dataMutex, m_cache->enableDownloadDuringGamePlay, value,
              [this](bool v) { m_store.setBoolean(Fields.enableDownloadDuringGamePlay, v); });
}

void UserSettingManager::enableSilentUpdate(const bool& value) {
  changeField(m_dataMutex, m_cache->enableSilentUpdate, value,
              [this](bool v) { m_store.setBoolean(Fields.enableSilentUpdate, v); });
}

void UserSettingManager::gameLibraryFolder(const std::string& value) {
  changeField(m_dataMutex, m_cache->gameLibraryFolder, value,
              [this](const std::string& v) { m_store.setString(Fields.gameLibraryFolder, v); });
}

// Copies the cached fields under a single lock, so the result never mixes values from before and
// after a concurrent setter call.
json UserSettingManager::getAllSettings() const {
  json all = json::object();
  {
    std::lock_guard<std::mutex> lock(m_dataMutex);
    all[Fields.language] = m_cache->language;
    all[Fields.windowCloseAction] = m_cache->windowCloseAction;
    all[Fields.autorunAtSystemStart] = m_cache->autorunAtSystemStart;
    all[Fields.enableDownloadDuringGamePlay] = m_cache->enableDownloadDuringGamePlay;
    all[Fields.enableNotification] = m_cache->enableNotification;
    all[Fields.enableSilentUpdate] = m_cache->enableSilentUpdate;
    all[Fields.enableDownloadSpeedLimit] = m_cache->enableDownloadSpeedLimit;
    all[Fields.downloadSpeedLimit] = m_cache->downloadSpeedLimit;
    all[Fields.gameLibraryFolder] = m_cache->gameLibraryFolder;
  }
  // Not a cached setting, so it is added outside the lock. updateSettingByKey does not accept this
  // key.
  all["clientInstallRootFolder"] = FilesystemManager::appRootFolderPath().u8string();
  return all;
}

// Applies each key on its own, and a rejected one does not undo or stop the others. The answer has
// one entry per key, null when refused: {"language": "en", "windowCloseAction": "x"} gives
// {"language": "en", "windowCloseAction": null}. Input that is not an object gives an empty
// object.
json UserSettingManager::updateSetting(const json& settings) {
  json result = json::object();
  if (!settings.is_object()) {
    NR_LOG_ERROR << "Invalid setting data: object expect";
    return result;
  }
  for (auto it = settings.begin(); it != settings.end(); ++it) result[it.key()] = updateSettingByKey(it.key(), it.value());
  return result;
}

// Checks the type before calling the setter, then returns what the getter reports and not the
// input. A refused autorun change therefore answers with the old value. Null means an unknown key
// or a wrong type.
json UserSettingManager::updateSettingByKey(const std::string& key, const json& value) {
  NR_LOG_DEBUG << "update setting:" << key << ", value:" << Outside(Common::Json::Safe(value).sdump());
  const auto wrongType = [&]() -> json {
    NR_LOG_ERROR << "Invalid setting value:" << key << ", value:" << Outside(Common::Json::Safe(value).sdump());
    return json();
  };
  // Setter and getter share one name; the two parameter types pick the right overload when the
  // same name is passed twice.
  const auto flag = [&](void (UserSettingManager::*set)(const bool&), bool (UserSettingManager::*get)() const) -> json {
    if (!value.is_boolean()) return wrongType();
    (this->*set)(value.get<bool>());
    return (this->*get)();
  };

  if (key == Fields.language) {
    if (!value.is_string()) return wrongType();
    language(value.get<std::string>());
    return language();
  }
  if (key == Fields.enableDownloadSpeedLimit)
    return flag(&UserSettingManager::enableDownloadSpeedLimit, &UserSettingManager::enableDownloadSpeedLimit);
  if (key == Fields.enableNotification)
    return flag(&UserSettingManager::enableNotification, &UserSettingManager::enableNotification);
  if (key == Fields.enableSilentUpdate)
    return flag(&UserSettingManager::enableSilentUpdate, &UserSettingManager::enableSilentUpdate);
  if (key == Fields.autorunAtSystemStart)
    return flag(&UserSettingManager::autorunAtSystemStart, &UserSettingManager::autorunAtSystemStart);
  if (key == Fields.enableDownloadDuringGamePlay) {
    if (!value.is_boolean()) return wrongType();
    enableDownloadDuringGamePlay(value.get<bool>());
    return enableDownloadDuringGamePlay();
  }
  if (key == Fields.downloadSpeedLimit) {
    const std::optional<unsigned long long> number = toUInt64(value);
    if (!number) return wrongType();
    downloadSpeedLimit(*number);
    return downloadSpeedLimit();
  }
  if (key == Fields.windowCloseAction) {
    // Looser than the flag fields: true is taken as 1 and 2.7 as 2, while a string or an
    // out-of-range number is refused.
    const std::optional<int> number = toInt32(value);
    if (!number) return wrongType();
    windowCloseAction(*number);
    return windowCloseAction();
  }
  // gameLibraryFolder also ends here, although getAllSettings reports it; it can be set only
  // through its own method.
  NR_LOG_ERROR << "Invalid setting field:" << key;
  return json();
}

// The table keeps weak references, so registering does not keep a listener alive; the caller must
// hold its own shared_ptr for as long as it wants calls.
void UserSettingManager::addFieldListener(const std::string& key, std::shared_ptr<SettingFieldListener> listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listeners[key].insert(listener);
}

void UserSettingManager::removeFieldListener(const std::string& key, std::shared_ptr<SettingFieldListener> listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_listeners.find(key);
  if (it == m_listeners.end()) return;
  it->second.erase(listener);
  // Drops the key with its last listener, so the table holds no empty sets.
  if (it->second.empty()) m_listeners.erase(it);
}

// Calls the listeners of one key while holding m_mutex. A listener must not add or remove
// listeners, or change a notifying setting, from inside fieldUpdated, since that would lock the
// same non-recursive mutex again. Reading settings is fine, as those use the data mutex.
void UserSettingManager::triggerFieldUpdated(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_listeners.find(key);
  if (it == m_listeners.end()) return;
  ListenerSet& listeners = it->second;
  for (auto ref = listeners.begin(); ref != listeners.end();) {
    // The shared_ptr from lock() keeps the listener alive during its call, even if its owner lets
    // go meanwhile.
    if (std::shared_ptr<SettingFieldListener> listener = ref->lock()) {
      listener->fieldUpdated(key);
      ++ref;
    } else {
      // Expired listeners are cleared out here; erase returns the next entry, so the loop must not
      // advance as well.
      ref = listeners.erase(ref);
    }
  }
  if (listeners.empty()) m_listeners.erase(it);
}

}  // namespace Nerith::Base
