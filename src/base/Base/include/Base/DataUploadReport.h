#pragma once
// Event records for the log-upload service of the telemetry module. A record
// is the common record collected when the reporter is created, merged with
// the data of every registered provider (JSON Merge Patch into the member of
// the provider's name), stamped with the report's times, message id, event
// name and content, and handed over on the caller's thread.
//
// The record of a report is text made from a template: the common record
// with the providers' data, dumped once while neither changes, with the
// report's own members filled in. A provider whose data is large shares it
// (sharedProviderData) so that reports compare it by identity, not value.
//
// Locks: a reader/writer lock over the common record and a plain mutex over
// the providers and the template; the first may be taken inside the second,
// never the other way. Providers run under the mutex, so getProviderData
// must not call back into the reporter.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
    // The same data, shared and unchanged while the provider's state is;
    // by default a fresh copy of getProviderData().
    virtual std::shared_ptr<const nlohmann::json> sharedProviderData();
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
  // The providers' objects of this report, in merge order (invalid data
  // logged and left out). Under m_providerMutex.
  using ProviderData = std::vector<std::pair<std::string, std::shared_ptr<const nlohmann::json>>>;
  ProviderData collectProviderData() const;
  // The common record with `providers` merged in and the report's times.
  nlohmann::json makeRecord(const ProviderData& providers) const;
  // Rebuilds m_template when the common record or a provider's data changed.
  void refreshTemplate(const ProviderData& providers) const;
  // The text of report(eventName, content); empty when it cannot be made.
  std::string recordText(const std::string& eventName, const nlohmann::json& content) const;
  void updateLogInfo(const nlohmann::json& data);
  void updateDeviceInfo(const nlohmann::json& data);
  void updateUploadContent(const nlohmann::json& data);

  std::string m_uploadUrl;
  nlohmann::json m_commonData;
  mutable std::shared_mutex m_commonLock;
  uint64_t m_commonGeneration = 0;  // under m_commonLock; changes with m_commonData
  // The record of the last report with its per-report members cut out:
  // pieces[i] comes before member i. Under m_providerMutex.
  struct Template {
    uint64_t commonGeneration = ~uint64_t(0);
    ProviderData providers;
    std::vector<std::string> pieces;  // one more than members
    std::vector<int> members;         // the per-report member at each cut
    bool usable = false;
  };
  mutable Template m_template;
  std::unordered_map<std::string, std::unordered_set<DataProvider*>> m_providers;
  mutable std::mutex m_providerMutex;
};

}  // namespace Nerith::Base
