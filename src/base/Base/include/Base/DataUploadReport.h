#pragma once
// Event records for the log-upload service of the telemetry module. A record
// is the common record collected when the reporter is created, merged with
// the data of every registered provider (JSON Merge Patch into the member of
// the provider's name), stamped with the report's times, message id, event
// name and content, and handed over on the caller's thread.
//
// Locks: a reader/writer lock over the common record and a plain mutex over
// the providers, never held together. Providers run under the mutex, so
// getProviderData must not call back into the reporter.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class DataUploadReport;

}  // namespace Nerith::Base

namespace Nerith::Common {
template <>
NR_BASE_EXPORT Nerith::Base::DataUploadReport& StackSingleton<Nerith::Base::DataUploadReport>::getInstance();
}  // namespace Nerith::Common

namespace Nerith::Base {

class NR_BASE_EXPORT DataUploadReport {
 public:
  class NR_BASE_EXPORT DataProvider {
   public:
    virtual ~DataProvider();
    // An object, merged into the record's member of the registered name.
    virtual nlohmann::json getProviderData() = 0;
  };

  ~DataUploadReport();
  DataUploadReport(const DataUploadReport&) = delete;
  DataUploadReport& operator=(const DataUploadReport&) = delete;

  // The event's name goes to "uploadContent"."logInfo"."action_name", the
  // content (any JSON value) to "c_body".
  void report(const std::string& eventName, const nlohmann::json& content) const;
  // Merges `data` (an object) over a fresh record; anything else is refused.
  void report(const nlohmann::json& data) const;

  // A null provider is ignored; a provider may stand under several names.
  void addDataProvider(const std::string& name, DataProvider* provider);
  void removeDataProvider(const std::string& name, DataProvider* provider);

  // Replaces members that the common record's "logInfo", "deviceInfo" and
  // "uploadContent" already have; other keys are ignored. Data that is not
  // an object, or whose "deviceInfo" or "logInfo" is not one, is refused
  // whole (ERROR line).
  void updateCommonData(const nlohmann::json& data);

  void start();
  void stop();

 private:
  friend class Nerith::Common::StackSingleton<DataUploadReport>;
  DataUploadReport();

  // A copy of the common record with the providers' data and this report's
  // times, message id and language.
  nlohmann::json makeRecord() const;
  void mergeProviderData(nlohmann::json& record) const;
  void updateLogInfo(const nlohmann::json& data);
  void updateDeviceInfo(const nlohmann::json& data);
  void updateUploadContent(const nlohmann::json& data);

  std::string m_uploadUrl;
  nlohmann::json m_commonData;
  mutable std::shared_mutex m_commonLock;
  std::unordered_map<std::string, std::unordered_set<DataProvider*>> m_providers;
  mutable std::mutex m_providerMutex;
};

}  // namespace Nerith::Base
