#pragma once
// The remote switch configuration: named values that the remote-switch
// service hands out for the launcher, fetched once per start through the
// web API client and kept in memory. Listeners get the whole set each time a
// reply arrives without error. Everything runs on the web API client's
// thread (the host's main thread); nothing is locked.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {
class BoxConfigManager;
}

extern template class NR_BASE_EXPORT Nerith::Common::StackSingleton<Nerith::Base::BoxConfigManager>;

namespace Nerith::Base {

class NR_BASE_EXPORT BoxConfigManager : public Common::StackSingleton<BoxConfigManager> {
 public:
  using ConfigMap = std::unordered_map<std::string, nlohmann::json>;
  using Listener = std::function<void(const ConfigMap&)>;

  BoxConfigManager();
  ~BoxConfigManager();
  BoxConfigManager(const BoxConfigManager&) = delete;
  BoxConfigManager& operator=(const BoxConfigManager&) = delete;

  // Sends the request once; again only after unintialize.
  void initialize();
  // Reports "qlt_boxrequest" and sends the request; callable at any time.
  void requestAllBox();
  // A copy of the value under key, null when absent.
  nlohmann::json getConfig(const std::string& key);
  // Appended; called in registration order after every successful reply.
  void registerListener(Listener listener);
  // Clears the mark and the values; the listeners stay.
  void unintialize();

 private:
  void onBoxResult(int code, const nlohmann::json& vals);

  ConfigMap configs;
  bool initialized = false;
  std::vector<Listener> listeners;
};

}  // namespace Nerith::Base
