#pragma once
// The application's own registry key below HKEY_CURRENT_USER:
//   Software\Company\Product[\ClientEnv][\standalone]\Channel_SubChannel[\PrimaryGame\LauncherId]
// and typed values in it or in its sub keys. An empty `subKey` names the
// application key itself; otherwise a path below it. A read never creates a
// sub key, a write creates a missing one. Every failure returns false after
// one ERROR line with the Windows status.
//
// No lock of its own: sub keys are opened per call into a temporary object;
// each operation on the application key is one registry call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/AppConfigManager.h"
#include "Base/BaseExport.h"
#include "Common/Singleton.h"
#include "Common/WinRegistry.h"

namespace Nerith::Base {

class RegistryManager;

}  // namespace Nerith::Base

extern template class NR_BASE_EXPORT Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>;

namespace Nerith::Base {

class NR_BASE_EXPORT RegistryManager : public Common::StackSingleton<RegistryManager> {
 public:
  RegistryManager();
  ~RegistryManager();

  // Creates or opens the application key; true at once when already open.
  bool initialize(const AppConfigManager::Model& model);
  // Closes the key; value operations fail until initialize() runs again.
  void uninitialize();

  // The open application key, for reading values directly.
  const Common::WinRegistry& keyObject() const { return m_key; }
  // The application key's path below HKEY_CURRENT_USER; empty before initialize().
  const std::string& keyPath() const { return m_keyPath; }
  // Names of the application key's direct sub keys.
  std::vector<std::string> subKeys();

  bool getBinaryValue(const std::string& name, std::vector<uint8_t>& value, const std::string& subKey);
  bool getStringValue(const std::string& name, std::string& value, const std::string& subKey);
  bool getUint32Value(const std::string& name, uint32_t& value, const std::string& subKey);
  bool getUint64Value(const std::string& name, uint64_t& value, const std::string& subKey);

  bool setBinaryValue(const std::string& name, const uint8_t* data, size_t size, const std::string& subKey);
  bool setStringValue(const std::string& name, const std::string& value, const std::string& subKey);
  bool setUint32Value(const std::string& name, const uint32_t& value, const std::string& subKey);
  bool setUint64Value(const std::string& name, const uint64_t& value, const std::string& subKey);

 private:
  template <typename Query>
  bool read(const std::string& name, const std::string& subKey, Query query);
  template <typename Write>
  bool write(const std::string& name, const std::string& subKey, Write write);

  bool m_initialized = false;
  std::string m_keyPath;
  Common::WinRegistry m_key;
};

}  // namespace Nerith::Base
