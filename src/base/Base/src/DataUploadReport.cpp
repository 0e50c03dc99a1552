/*
 * Builds telemetry records and hands them to the telemetry manager for upload. The constructor
 * gathers device, application and version data once into a common record; a report starts from a
 * copy, merges in what registered providers supply, and adds times, a message id and the event's
 * own members. Reports by event name use a cached text of the record with gaps, so that only the
 * changing members need dumping while the rest stays the same. m_providerMutex guards the
 * providers and that template, m_commonLock the common data and its generation.
 */
#include "Base/DataUploadReport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <tuple>
#include <vector>

#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Base/RegistryManager.h"
#include "Base/TelemetryManager.h"
#include "Common/DeviceInfo.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/MultiLang.h"
#include "Common/UUID.h"
#include "Common/Version.h"
#include "UiKit/Screen.h"

namespace Nerith::Common {
template <>
Nerith::Base::DataUploadReport& StackSingleton<Nerith::Base::DataUploadReport>::getInstance() {
  // Built on the first call, and the language runs that initialization once even when several
  // threads arrive together. The constructor reads configuration, registry and device data, so
  // those managers must be ready by then.
  static Nerith::Base::DataUploadReport instance;
  return instance;
}
}  // namespace Nerith::Common

namespace Nerith::Base {

using nlohmann::json;

namespace {

RegistryManager& registry() { return Common::StackSingleton<RegistryManager>::getInstance(); }
DeviceManager& device() { return Common::StackSingleton<DeviceManager>::getInstance(); }

std::string registryText(const std::string& name, const std::string& subKey) {
  std::string value;
  // A value that cannot be read becomes empty text; clearing also drops anything a failed read may
  // have left behind.
  if (!registry().getStringValue(name, value, subKey)) value.clear();
  return value;
}

// Sub keys of the application key by the part of their name before the
// first "_"; a name without "_" gives the empty member name.
std::vector<std::pair<std::string, std::string>> subKeyMembers() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& key : registry().subKeys()) {
    const size_t cut = key.find('_');
    // For example "ab_cd" gives the pair "ab" and "ab_cd". Sub keys with the same first part all
    // stay in this list, but in the constructor's JSON maps the last of them wins.
    out.emplace_back(cut == std::string::npos ? std::string() : key.substr(0, cut), key);
  }
  return out;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dpiText() {
  char text[64] = {0};
  // %f writes six decimals, so 96 becomes "96.000000". snprintf cuts the text to the buffer and
  // ends it with a zero.
  std::snprintf(text, sizeof text, "%f", UiKit::Screen::GetLogicalDotsPerInch());
  return text;
}

std::string currentLanguage() { return Common::StackSingleton<Common::MultiLang>::getInstance().currentLanguage(); }

// Copies members of `data` over members that `target` already has.
void replaceExisting(json& target, const json& data) {
  if (!target.is_object() || !data.is_object()) return;
  for (auto it = data.begin(); it != data.end(); ++it) {
    // Members that target lacks are skipped, so an update cannot add names: target {"a":1} with
    // data {"a":2,"b":3} becomes {"a":2}. A value is replaced whole; nested objects are not
    // merged.
    const auto existing = target.find(it.key());
    if (existing != target.end()) *existing = it.value();
  }
}

}  // namespace

DataUploadReport::DataProvider::~DataProvider() = default;

std::shared_ptr<const json> DataUploadReport::DataProvider::sharedProviderData() {
  // Makes a new object on each call, so the template check has to compare contents. A provider
  // that hands out the same object again spares that comparison, but must then never change an
  // object it has handed out, because equal pointers count as equal data.
  return std::make_shared<const json>(getProviderData());
}

// Gathers the values that are queried once and shared by later records. Members left empty or null
// are placeholders: some are filled for each report, others wait for updateCommonData, which
// replaces only names that already exist. A new common member therefore has to be listed here
// first.
DataUploadReport::DataUploadReport() {
  const AppConfigManager::Model& model = AppConfigManager::model();
  const AppSection& app = model.App;
  m_uploadUrl = model.DataUpload.Url;

  const std::string deviceId = device().getDeviceId();
  json launcherDeviceIds = json::object();
  json gameDeviceIds = json::object();
  for (const auto& [member, subKey] : subKeyMembers()) {
    // Both maps get the same member names: the launcher map holds the DeviceID stored under each
    // sub key, the game map repeats this device's one id.
    launcherDeviceIds[member] = registryText("DeviceID", subKey);
    gameDeviceIds[member] = deviceId;
  }

  const std::string launcherExe = FilesystemManager::appLauncherExeFilePath().string();
  const int mediaType = static_cast<int>(Common::DeviceInfo::GetDiskType(launcherExe));
  const auto [diskTotal, diskFree] = Common::DeviceInfo::GetDiskSpaceInfo(registryText("InstallPath", ""));
  const auto [memoryTotal, memoryAvailable] = Common::DeviceInfo::GetMemoryInfo();

  // Shifting right by 20 divides by 1048576, so a byte count of 8589934592 is sent as 8192. The
  // sizes are therefore whole mebibytes, rounded down.
  const json deviceInfo = {
      {"ip", Common::DeviceInfo::GetIPAddress()},
      {"platform", "pc"},
      {"system_info", Common::DeviceInfo::GetSystemInfo()},
      {"device_model", Common::DeviceInfo::GetDeviceModel()},
      {"device_name", Common::DeviceInfo::GetDeviceName()},
      {"env", app.ClientEnv},
      {"lang", currentLanguage()},
      {"bundle_id", "com." + app.Company + "." + app.Product},
      {"dpi", dpiText()},
      {"sci_x", UiKit::Screen::GetScreenWidth()},
      {"sci_y", UiKit::Screen::GetScreenHeight()},
      {"scn", UiKit::Screen::GetScreenCount()},
      {"ost", Common::DeviceInfo::GetSystemType()},
      {"osv", Common::DeviceInfo::GetSystemVersion()},
      {"osb", Common::DeviceInfo::GetSystemKernelVersion()},
      {"remain_memory", memoryAvailable >> 20},
      {"total_memory", memoryTotal >> 20},
      {"disk_space", {{"qlt", diskTotal >> 20}}},
      {"remain_space", {{"qlt", diskFree >> 20}}},
      {"cpu", Common::DeviceInfo::GetCPUInfo()},
      {"gpu", Common::DeviceInfo::GetGPUInfo()},
      {"game_device_id", deviceId},
      {"v2_game_device_id", gameDeviceIds},
      {"device_id", deviceId},
      {"device_fp", device().getDeviceFp()},
  };

  // In this JSON library a brace list made up of pairs that start with a text becomes an object,
  // so {{"qlt", app.CPS}} is an object with one member and not an array.
  const json uploadContent = {
      {"event_time_ms", ""},
      {"qlt_source", registryText("Source", "")},
      {"u_tag", {{"qlt", app.UTAG}}},
      {"register_cps", {{"qlt", app.CPS}}},
      {"channel", {{"qlt", app.Channel}}},
      {"sub_channel", {{"qlt", app.SubChannel}}},
      {"running_game", ""},
      {"now_game", ""},
      {"v2_already_game", nullptr},
      {"v2_launcher_device_id", launcherDeviceIds},
      {"game_version", nullptr},
      {"media_type", {{"qlt", mediaType}}},
      {"downloading_game", ""},
      {"deviceInfo", deviceInfo},
      {"versionInfo",
       {{"client_version", Common::GetAppVersion().str()}, {"appid", app.LauncherId}, {"log_version", "1.0.0"}}},
      {"userInfo", {{"aid", ""}}},
      {"logInfo",
       {{"log_time", ""},
        {"session_id", Common::StackSingleton<TelemetryManager>::getInstance().launchTraceId()},
        {"action_name", ""}}},
  };

  m_commonData = {
      {"applicationId", 900021}, {"applicationName", "qlt"}, {"eventName", "qlt"},           {"eventId", 100019},
      {"msgId", ""},             {"eventTime", ""},          {"uploadContent", uploadContent},
  };
}

DataUploadReport::~DataUploadReport() = default;

// The mutex is held while the providers are called, so none can be removed halfway. In turn a
// provider must not add, remove or report from within its callback: std::mutex is not recursive,
// and the thread would wait for itself.
json DataUploadReport::makeRecord() const {
  std::lock_guard<std::mutex> lock(m_providerMutex);
  return makeRecord(collectProviderData());
}

json DataUploadReport::makeRecord(const ProviderData& providers) const {
  json record;
  {
    // Shared, so several readers may copy at once. The merging below works on the copy and needs
    // no lock on the common data.
    std::shared_lock<std::shared_mutex> lock(m_commonLock);
    record = m_commonData;
  }
  for (const auto& [name, data] : providers) {
    json& target = record[name];
    // A name the record does not have yet starts as null; that, like any other value that is not
    // an object, gives way to an empty object to merge into.
    if (!target.is_object()) target = json::object();
    // Merge patch semantics: nested objects are merged and a null removes the member.
    // {"a":1,"b":2} patched with {"b":null,"c":3} gives {"a":1,"c":3}. With several providers
    // under one name, the later one wins.
    target.merge_patch(*data);
  }
  // Times and id are set after the merge, so provider data cannot replace them.
  record["eventTime"] = std::to_string(nowSeconds());
  record["msgId"] = Common::UUID::CreateUuid(false);
  json& content = record["uploadContent"];
  content["event_time_ms"] = std::to_string(nowMs());
  content["logInfo"]["log_time"] = std::to_string(nowSeconds());
  return record;
}

namespace {

// The members that every report(eventName, content) sets anew, in the
// order they are set.
enum Member { kEventTime, kMsgId, kEventTimeMs, kLogTime, kDeviceFp, kLang, kActionName, kCBody, kMembers };

// Gives a reference to the member and creates it when absent. The parents must be objects or null,
// since indexing any other JSON value by name throws; updateCommonData refuses other types for
// deviceInfo and logInfo for that reason.
json& memberOf(json& record, int member) {
  json& upload = record["uploadContent"];
  switch (member) {
    case kEventTime: return record["eventTime"];
    case kMsgId: return record["msgId"];
    case kEventTimeMs: return upload["event_time_ms"];
    case kLogTime: return upload["logInfo"]["log_time"];
    case kDeviceFp: return upload["deviceInfo"]["device_fp"];
    case kLang: return upload["deviceInfo"]["lang"];
    case kActionName: return upload["logInfo"]["action_name"];
    default: return upload["logInfo"]["c_body"];
  }
}

// A text no record holds, dumped as the member's stand-in in the template.
std::string markerOf(int member) { return std::string("\x01nr-report-member-") + std::to_string(member) + "\x01"; }

// The pointer test spares a deep comparison when a provider returned the same object. Neither
// pointer may be null; collectProviderData drops such results.
bool sameData(const json* a, const json* b) { return a == b || *a == *b; }

}  // namespace

// Brings the cached template up to date. It builds a full record with a marker text in each
// changing member, dumps it once and cuts the text at the markers; recordText later fills the
// gaps. The caller must hold m_providerMutex, because m_template is changed here without a lock of
// its own.
void DataUploadReport::refreshTemplate(const ProviderData& providers) const {
  uint64_t generation = 0;
  {
    std::shared_lock<std::shared_mutex> lock(m_commonLock);
    // Read before the record is built. An update slipping in between makes the record newer than
    // the noted generation, which costs one more rebuild at the next report but never leaves old
    // data in use.
    generation = m_commonGeneration;
  }
  Template& t = m_template;
  // The sizes are compared first because std::equal reads as many items from the second range as
  // the first one holds.
  if (t.commonGeneration == generation && t.providers.size() == providers.size() &&
      std::equal(providers.begin(), providers.end(), t.providers.begin(), [](const auto& a, const auto& b) {
        return a.first == b.first && sameData(a.second.get(), b.second.get());
      })) {
    t.providers = providers;  // keeps the newer objects alive instead
    return;
  }
  // Generation and providers are noted before the attempt, so a build that fails is not tried
  // again until one of them changes; until then recordText takes the long way.
  t = Template();
  t.commonGeneration = generation;
  t.providers = providers;
  try {
    json record = makeRecord(providers);
    for (int m = 0; m < kMembers; ++m) memberOf(record, m) = markerOf(m);
    const std::string text = Common::Json::Safe(record).sdump();
    if (text.empty()) return;
    // Each marker's place; a marker found twice (data holding its text)
    // leaves the template unusable.
    std::vector<std::pair<size_t, int>> cuts;
    for (int m = 0; m < kMembers; ++m) {
      // Searched in its dumped form, with quotes and escaped control characters, as that is how it
      // stands in the text.
      const std::string marker = json(markerOf(m)).dump();
      const size_t at = text.find(marker);
      if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) return;
      cuts.emplace_back(at, m);
    }
    // The cuts were found in enum order, but the dump has an order of its own; cutting from front
    // to back needs ascending positions.
    std::sort(cuts.begin(), cuts.end());
    size_t from = 0;
    for (const auto& [at, m] : cuts) {
      // A text A, marker 2, B, marker 0, C gives the pieces A, B, C and the members 2, 0. There is
      // one piece more than there are members, and the last closes the record.
      t.pieces.push_back(text.substr(from, at - from));
      t.members.push_back(m);
      from = at + json(markerOf(m)).dump().size();
    }
    t.pieces.push_back(text.substr(from));
    t.usable = true;
  } catch (const std::exception&) {
    // The slow way names the failure.
  }
}

// Returns the finished record as text, or an empty text when part of it cannot be dumped. With a
// usable template only the changing members are dumped; otherwise the whole record is built and
// dumped. Both ways must set the same members, so one added to the enum needs a place in memberOf
// and in each branch here.
std::string DataUploadReport::recordText(const std::string& eventName, const json& content) const {
  std::lock_guard<std::mutex> lock(m_providerMutex);
  const ProviderData providers = collectProviderData();
  refreshTemplate(providers);
  if (!m_template.usable) {
    json record = makeRecord(providers);
    json& upload = record["uploadContent"];
    upload["deviceInfo"]["device_fp"] = device().getDeviceFp();
    upload["deviceInfo"]["lang"] = currentLanguage();
    upload["logInfo"]["action_name"] = eventName;
    upload["logInfo"]["c_body"] = content;
    return Common::Json::Safe(record).sdump();
  }
  // A gap took the marker's quotes with it, so each value must be complete JSON, quotes included.
  std::string values[kMembers];
  values[kEventTime] = json(std::to_string(nowSeconds())).dump();
  values[kMsgId] = json(Common::UUID::CreateUuid(false)).dump();
  values[kEventTimeMs] = json(std::to_string(nowMs())).dump();
  values[kLogTime] = json(std::to_string(nowSeconds())).dump();
  // This text and the three after it come from elsewhere and may not be valid UTF-8, for which a
  // plain dump throws. The times and the id above are plain ASCII.
  values[kDeviceFp] = Common::Json::Safe(json(device().getDeviceFp())).sdump();
  values[kLang] = Common::Json::Safe(json(currentLanguage())).sdump();
  values[kActionName] = Common::Json::Safe(json(eventName)).sdump();
  values[kCBody] = Common::Json::Safe(content).sdump();
  size_t size = 0;
  for (const std::string& piece : m_template.pieces) size += piece.size();
  for (const std::string& value : values) {
    if (value.empty()) return std::string();  // not valid UTF-8, as a whole record would be
    size += value.size();
  }
  std::string text;
  // The sum is exact, so the text is built with a single allocation.
  text.reserve(size);
  for (size_t i = 0; i < m_template.members.size(); ++i) {
    text += m_template.pieces[i];
    text += values[m_template.members[i]];
  }
  text += m_template.pieces.back();
  return text;
}

namespace {

// Each text of a record (a server's among them) is cut to the bound; the
// record's JSON escapes it.
bool holdsLongText(const json& j) {
  // The size is in bytes, not characters, and a text of exactly the limit still passes. Looking
  // first spares the full copy that cutTexts makes when nothing needs cutting.
  if (j.is_string()) return j.get_ref<const std::string&>().size() > Common::Log::kOutsideTextLimit;
  if (!j.is_structured()) return false;
  if (j.is_object())
    for (const auto& [key, value] : j.items())
      if (key.size() > Common::Log::kOutsideTextLimit || holdsLongText(value)) return true;
  if (j.is_array())
    for (const json& value : j)
      if (holdsLongText(value)) return true;
  return false;
}

// Returns a copy of the same shape in which numbers, booleans and nulls are unchanged. Keys are
// cut as well, so of two keys that come out equal only the later value remains.
json cutTexts(const json& j) {
  if (j.is_string()) return Common::Log::CutOutside(j.get_ref<const std::string&>());
  if (j.is_array()) {
    json out = json::array();
    for (const json& value : j) out.push_back(cutTexts(value));
    return out;
  }
  if (!j.is_object()) return j;
  json out = json::object();
  for (const auto& [key, value] : j.items()) out[Common::Log::CutOutside(key)] = cutTexts(value);
  return out;
}

}  // namespace

// Failures that arrive as std::exception are logged and end here, so a caller needs no handler
// around a report. The upload call is made after recordText has released the provider mutex.
void DataUploadReport::report(const std::string& eventName, const json& content) const {
  try {
    const std::string text =
        holdsLongText(content) ? recordText(eventName, cutTexts(content)) : recordText(eventName, content);
    if (text.empty()) return;  // named by the dump's own error line
    Common::StackSingleton<TelemetryManager>::getInstance().reportTextToLogUpload(m_uploadUrl, text, 0, true);
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Failed to build report record: " << e.what();
  }
}

// Merges the given object over a full record, so the caller can set members at any depth:
// {"uploadContent":{"logInfo":{"action_name":"x"}}} changes that one member and keeps its
// neighbours. A null removes a member. Data that is not an object is refused, as merging it would
// replace the whole record.
void DataUploadReport::report(const json& data) const {
  if (!data.is_object()) {
    NR_LOG_ERROR << "Invalid report data, json_object expected, got " << data.type_name();
    return;
  }
  try {
    json record = makeRecord();
    record["uploadContent"]["deviceInfo"]["lang"] = currentLanguage();
    try {
      record.merge_patch(holdsLongText(data) ? cutTexts(data) : data);
    } catch (const std::exception& e) {
      NR_LOG_ERROR << "Failed to merge report data: " << e.what();
      return;
    }
    Common::StackSingleton<TelemetryManager>::getInstance().reportToLogUpload(m_uploadUrl, record, 0, true);
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Failed to build report record: " << e.what();
  }
}

// Asks the registered providers in turn; the caller must hold m_providerMutex. One that throws or
// returns no object is logged and skipped, so the record is still built from the others.
DataUploadReport::ProviderData DataUploadReport::collectProviderData() const {
  ProviderData out;
  for (const auto& [name, providers] : m_providers) {
    const std::unordered_set<DataProvider*> copy = providers;
    for (DataProvider* provider : copy) {
      std::shared_ptr<const json> data;
      try {
        data = provider->sharedProviderData();
      } catch (const std::exception& e) {
        NR_LOG_ERROR << "Data provider under " << name << " failed: " << e.what();
        continue;
      }
      if (!data || !data->is_object()) {
        Common::Logger(__FILE__, __LINE__, "Nerith::Base::DataUploadReport::mergeProviderData",
                       Common::LogLevel::ERROR)
                .Stream()
            << "Invalid uploadContent from data provider, json_object expected";
        continue;
      }
      out.emplace_back(name, std::move(data));
    }
  }
  return out;
}

// Keeps a plain pointer and takes no ownership, so a provider must be removed under each of its
// names before it is destroyed. Adding it twice under one name has no further effect.
void DataUploadReport::addDataProvider(const std::string& name, DataProvider* provider) {
  if (provider == nullptr) return;
  std::lock_guard<std::mutex> lock(m_providerMutex);
  m_providers[name].insert(provider);
}

// Waits while a record is collecting provider data, so after the return the provider is not called
// under this name unless it is added again. An unknown name or provider is ignored.
void DataUploadReport::removeDataProvider(const std::string& name, DataProvider* provider) {
  if (provider == nullptr) return;
  std::lock_guard<std::mutex> lock(m_providerMutex);
  const auto it = m_providers.find(name);
  if (it == m_providers.end()) return;
  it->second.erase(provider);
  if (it->second.empty()) m_providers.erase(it);
}

// Applies one flat object to three levels: a member replaces its namesake in logInfo, deviceInfo
// and uploadContent, wherever one exists. {"env":"test","now_game":"x"} changes env in deviceInfo
// and now_game in uploadContent; a name found in none of them has no effect. The checks run before
// the lock is taken, so refused data changes nothing.
void DataUploadReport::updateCommonData(const json& data) {
  if (!data.is_object()) {
    NR_LOG_ERROR << "Invalid common data, json_object expected, got " << data.type_name();
    return;
  }
  // Every later report writes members into these two.
  for (const char* key : {"deviceInfo", "logInfo"}) {
    const auto it = data.find(key);
    if (it != data.end() && !it->is_object()) {
      NR_LOG_ERROR << "Invalid common data, json_object expected for " << key << ", got " << it->type_name();
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lock(m_commonLock);
  // Raised under the exclusive lock together with the data, which makes refreshTemplate rebuild at
  // the next report by name.
  ++m_commonGeneration;
  updateLogInfo(data);
  updateDeviceInfo(data);
  // Runs last, so a whole deviceInfo or logInfo object in the data replaces what the two calls
  // above have set.
  updateUploadContent(data);
}

void DataUploadReport::updateLogInfo(const json& data) {
  json& upload = m_commonData["uploadContent"];
  if (upload.is_object() && upload.contains("logInfo")) replaceExisting(upload["logInfo"], data);
}

void DataUploadReport::updateDeviceInfo(const json& data) {
  json& upload = m_commonData["uploadContent"];
  if (upload.is_object() && upload.contains("deviceInfo")) replaceExisting(upload["deviceInfo"], data);
}

void DataUploadReport::updateUploadContent(const json& data) { replaceExisting(m_commonData["uploadContent"], data); }

void DataUploadReport::start() {
  Common::StackSingleton<TelemetryManager>::getInstance().startLogUploadService(m_uploadUrl);
}

// Uses the same url as start, which the constructor took from the configuration.
void DataUploadReport::stop() { Common::StackSingleton<TelemetryManager>::getInstance().stopLogUploadService(m_uploadUrl); }

}  // namespace Nerith::Base
