/*
 * Stores the application's settings below one root key of the current user. initialize() builds
 * the key's path from the configuration and opens it as m_key, which the getters and setters then
 * use directly or as the parent of a named sub key. The typed methods only supply a small lambda;
 * read() and write() choose the key, run the lambda and turn its status into a bool, where status
 * 0 means success. Values therefore need a successful initialize() first.
 */
#include "Base/RegistryManager.h"

#include "Common/Logger.h"

template class Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>;

namespace Nerith::Base {

using Common::WinRegistry;

namespace {
constexpr unsigned kReadWrite = WinRegistry::AccessRead | WinRegistry::AccessWrite;
}

RegistryManager::RegistryManager() = default;
RegistryManager::~RegistryManager() = default;

// A second call keeps the open key, even if the model differs; uninitialize() must come first to
// change it.
bool RegistryManager::initialize(const AppConfigManager::Model& model) {
  if (m_initialized) return true;
  const AppSection& app = model.App;
  // An empty slug would leave an empty component in the path and no level of its own for the game.
  if (app.Standalone && app.PrimaryGame.empty()) {
    NR_LOG_ERROR << "";
    return false;
  }
  // Uses the same levels as the data folder of FilesystemManager. Company "co", product "pr",
  // environment "test", standalone on, channel "1", sub-channel "2", game "g" and launcher id "x"
  // give Software\co\pr\test\standalone\1_2\g\x.
  std::string path = "Software\\" + app.Company + "\\" + app.Product;
  if (app.ClientEnv != "production") path += "\\" + app.ClientEnv;
  if (app.Standalone) path += "\\standalone";
  path += "\\" + app.Channel + "_" + app.SubChannel;
  if (app.Standalone) path += "\\" + app.PrimaryGame + "\\" + app.LauncherId;

  const long status = m_key.create(WinRegistry::KeyCurrentUser, path, kReadWrite, false, nullptr);
  if (status != 0) {
    NR_LOG_ERROR << "Failed to create/open root registry key  space:" << status;
    return false;
  }
  // Set only after the key is open, so a failed attempt leaves the manager uninitialized and can
  // be repeated.
  m_keyPath = path;
  m_initialized = true;
  return true;
}

void RegistryManager::uninitialize() {
  m_key.close();
  m_keyPath.clear();
  m_initialized = false;
}

std::vector<std::string> RegistryManager::subKeys() { return m_key.subKeys(); }

// An empty subKey means the root key itself. A named one is opened, not created, so reading leaves
// no new keys behind. A value that is absent also ends as an ERROR line and false, even where the
// caller can do without it. The log gets the name and the status but not the value.
template <typename Query>
bool RegistryManager::read(const std::string& name, const std::string& subKey, Query query) {
  long status = 0;
  if (subKey.empty()) {
    status = query(m_key);
  } else {
    WinRegistry sub;
    status = sub.open(m_key, subKey, kReadWrite);
    if (status != 0) {
      NR_LOG_ERROR << "Failed to open registry sub key:" << subKey << ", error:" << status;
      return false;
    }
    // The query runs while `sub` is still in scope, because the key exists only for this one call.
    status = query(sub);
  }
  if (status != 0) {
    NR_LOG_ERROR << "Failed to read registry value:" << name << ", error:" << status;
    return false;
  }
  return true;
}

// The counterpart of read(), with one difference: a missing sub key is created, so a caller can
// write to a new one without preparing it.
template <typename Write>
bool RegistryManager::write(const std::string& name, const std::string& subKey, Write write) {
  long status = 0;
  if (subKey.empty()) {
    status = write(m_key);
  } else {
    WinRegistry sub;
    status = sub.create(m_key, subKey, kReadWrite, false, nullptr);
    if (status != 0) {
      NR_LOG_ERROR << "Failed to create/open registry sub key:" << subKey << ", error:" << status;
      return false;
    }
    status = write(sub);
  }
  if (status != 0) {
    NR_LOG_ERROR << "Failed to write registry value:" << name << ", error:" << status;
    return false;
  }
  return true;
}

bool RegistryManager::getBinaryValue(const std::string& name, std::vector<uint8_t>& value,
                                     const std::string& subKey) {
  return read(name, subKey, [&](const WinRegistry& key) { return key.queryBinaryValue(name, value); });
}

bool RegistryManager::getStringValue(const std::string& name, std::string& value, const std::string& subKey) {
  // The lambda captures by reference, which holds because read() runs it before it returns.
  return read(name, subKey, [&](const WinRegistry& key) { return key.queryStringValue(name, value); });
}

bool RegistryManager::getUint32Value(const std::string& name, uint32_t& value, const std::string& subKey) {
  return read(name, subKey, [&](const WinRegistry& key) { return key.queryDWORDValue(name, value); });
}

bool RegistryManager::getUint64Value(const std::string& name, uint64_t& value, const std::string& subKey) {
  return read(name, subKey, [&](const WinRegistry& key) { return key.queryQWORDValue(name, value); });
}

bool RegistryManager::setBinaryValue(const std::string& name, const uint8_t* data, size_t size,
                                     const std::string& subKey) {
  return write(name, subKey, [&](WinRegistry& key) { return key.setBinaryValue(name, data, size); });
}

// Writes the value as REG_SZ, the plain string type.
bool RegistryManager::setStringValue(const std::string& name, const std::string& value, const std::string& subKey) {
  return write(name, subKey,
               [&](WinRegistry& key) { return key.setStringValue(name, value, WinRegistry::REG_SZ); });
}

bool RegistryManager::setUint32Value(const std::string& name, const uint32_t& value, const std::string& subKey) {
  return write(name, subKey, [&](WinRegistry& key) { return key.setDWORDValue(name, value); });
}

bool RegistryManager::setUint64Value(const std::string& name, const uint64_t& value, const std::string& subKey) {
  return write(name, subKey, [&](WinRegistry& key) { return key.setQWORDValue(name, value); });
}

}  // namespace Nerith::Base
