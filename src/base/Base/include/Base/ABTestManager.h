#pragma once
// AB tests: signs and sends test requests through the web API client,
// reports each request and outcome as telemetry events, keeps the last
// accepted configuration of every result key in the application-data store
// ("abtest-result") and asks again for every registered test every 30
// minutes. Requests, replies and the pending count live on the main thread:
// calls from other threads, the refresh timer's included, are posted there.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"
#include "Base/WebApiClient.h"
#include "Common/Singleton.h"
#include "Common/Timer.h"

namespace Nerith::Base {
class ABTestManager;
}

extern template class NR_BASE_EXPORT Nerith::Common::StackSingleton<Nerith::Base::ABTestManager>;

namespace Nerith::Base {

class NR_BASE_EXPORT ABTestManager : public Common::StackSingleton<ABTestManager> {
  friend class Common::StackSingleton<ABTestManager>;

 public:
  struct ABTestParam {
    std::string app_id;
    std::string key;  // signing key: enters the signature, never sent or logged
    std::string uid;
    std::string scene_id;
    std::string experiment_id;
  };

  struct ABTestResult {
    bool success = false;
    bool updated = false;
    std::string configs;  // compact JSON of the accepted entry's "configs"
  };

  using Callback = std::function<void(ABTestResult)>;

  static constexpr uint64_t kRefreshIntervalMs = 1800000;

  // Sends every registered test now and every refresh interval. Always true.
  bool initialize();
  void registerABTest(const std::string& key, const ABTestParam& param);
  void requestABTest(const ABTestParam& param, const std::string& key,
                     const std::unordered_map<std::string, std::string>& params, Callback callback);
  // Sends every registration, unless any request is still pending.
  void requestAllABTest();
  // The stored configuration of key as compact JSON, "" when none.
  std::string loadResult(const std::string& key);

 protected:
  ABTestManager();
  ~ABTestManager();
  ABTestManager(const ABTestManager&) = delete;
  ABTestManager& operator=(const ABTestManager&) = delete;

  // "experiment_id=…&scene_id=…&uid=…&key=…" as lower-case MD5 hex.
  static std::string sign(const ABTestParam& param);

  uint64_t m_refreshIntervalMs = kRefreshIntervalMs;  // shortened by tests

 private:
  struct State;
  class Ticket;

  void send(const ABTestParam& param, const std::string& key,
            const std::unordered_map<std::string, std::string>& params, Callback callback);
  void onGetABResult(WebApiError error, const std::string& key,
                     const std::vector<ApiMessage::GetABTestResultMessage::CustomValue>& entries,
                     const Callback& callback);
  void onGetABTimeOut(const Callback& callback);
  void saveResult(const std::string& key, const nlohmann::json& configs);

  Common::Timer m_timer;
  std::shared_ptr<State> m_state;  // pending count (main thread only)
  std::mutex m_registrationsMutex;
  std::unordered_map<std::string, ABTestParam> m_registrations;
};

}  // namespace Nerith::Base
