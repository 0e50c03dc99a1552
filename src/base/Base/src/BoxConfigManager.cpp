/*
 * Fetches remote configuration and hands it to registered listeners. A successful reply is folded
 * into a map from key to JSON value, reported as telemetry and passed to the listeners; getConfig
 * reads the same map. A listener added after a reply is not called for it. unintialize empties the
 * map but keeps the listeners.
 */
#include "Base/BoxConfigManager.h"

#include <utility>

#include "Base/DataUploadReport.h"
#include "Base/WebApiClient.h"
#include "Common/Logger.h"

template class Nerith::Common::StackSingleton<Nerith::Base::BoxConfigManager>;

namespace Nerith::Base {

using nlohmann::json;

BoxConfigManager::BoxConfigManager() = default;

BoxConfigManager::~BoxConfigManager() {
  listeners.clear();
  configs.clear();
}

void BoxConfigManager::initialize() {
  // Repeated calls send no further request until unintialize clears the flag.
  if (initialized) return;
  initialized = true;
  requestAllBox();
}

void BoxConfigManager::requestAllBox() {
  NR_LOG_TRACE << " == ";
  Common::StackSingleton<DataUploadReport>::getInstance().report("qlt_boxrequest", json{{"game_key", "qlt"}});
  Common::StackSingleton<WebApiClient>::getInstance().getBoxResult(
      [this](WebApiError code, const std::string&, const ApiMessage::GetBoxResultMessage::Response& response) {
        onBoxResult(static_cast<int>(code), response.vals);
      },
      []() { NR_LOG_INFO << "request box config timeout"; });
}

void BoxConfigManager::onBoxResult(int code, const json& vals) {
  // A failed request leaves earlier values in place and calls no listener.
  if (code != 0) return;
  if (vals.is_object() || vals.is_array()) {
    // Array items get their index as key, "0", "1" and so on. Keys missing from this reply keep
    // their earlier values.
    for (const auto& item : vals.items()) configs[item.key()] = item.value();
  } else if (!vals.is_null()) {
    configs[std::string()] = vals;
  }
  configs["game_key"] = "qlt";
  json all = json::object();
  for (const auto& [key, value] : configs) all[key] = value;
  Common::StackSingleton<DataUploadReport>::getInstance().report("qlt_boxrequestresult", all);
  // The listeners present when the walk began, each once.
  const std::vector<Listener> due = listeners;
  // Walking a copy lets a listener register another without upsetting the loop.
  for (const Listener& listener : due)
    if (listener) listener(configs);
}

json BoxConfigManager::getConfig(const std::string& key) {
  // A null result can mean a missing key or a stored null.
  const auto it = configs.find(key);
  return it == configs.end() ? json() : it->second;
}

void BoxConfigManager::registerListener(Listener listener) { listeners.push_back(std::move(listener)); }

void BoxConfigManager::unintialize() {
  initialized = false;
  configs.clear();
}

}  // namespace Nerith::Base
