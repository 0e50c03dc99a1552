/*
 * Keeps the device's fingerprint current in two steps started from a one-thread pool: a GET for
 * the attribute names the service wants, then a POST with their values, whose reply is stored in
 * the registry. Each step ends in a reply or a time-out handler, and unless the second request is
 * sent the handler finishes by giving the host the stored fingerprint. Setup has to come before
 * Refresh for anything to be requested. m_stateLock guards the set-up record, engine name and
 * callback, and is released before the host is called.
 */
#include "DeviceFpEngine.h"

#include <cstdlib>
#include <cstring>

#include "DebugLog.h"
#include "DeviceAttributes.h"
#include "Endpoints.h"
#include "Json.h"
#include "NetworkEngine.h"
#include "RegistryStorage.h"
#include "StoredValues.h"
#include "StringUtils.h"

namespace corvalo_sdk {
namespace {

std::string field(const char* data, size_t width) { return std::string(data, strnlen(data, width)); }

// Fingerprints identify a device: the log shows only their start.
std::string shortened(const std::string& fp) { return fp.size() <= 4 ? fp : fp.substr(0, 4) + "..."; }

// Gives the first member with this key, or null when there is none or the node is missing or not
// an object, so callers can pass a root unchecked.
const fpjson::JsonNode* member(const fpjson::JsonNode* object, const char* key) {
  if (!object || object->type != fpjson::JsonObjectType) return nullptr;
  for (const fpjson::JsonNode* m = object->firstChild; m; m = m->next) {
    if (fpjson::CompareKeys(m->key ? m->key->c_str() : nullptr, key) == 0) return m;
  }
  return nullptr;
}

}  // namespace

DeviceFpEngine::DeviceFpEngine()
    : m_requestPool(std::make_unique<ThreadPool>(1, "")), m_network(NerithNetworkEngine::Instance()) {
  // With no caFile configured, the network engine's certificate setting is left alone.
  const std::string ca = DeviceFpEndpoints().caFile;
  if (!ca.empty()) m_network->SetCaFile(ca);
}

// Members are destroyed in reverse order of declaration, so without the reset the pool would
// outlive the lock, callback and set-up record its tasks use.
DeviceFpEngine::~DeviceFpEngine() { m_requestPool.reset(); }

void DeviceFpEngine::Stop() {
  // The flag comes first so that handlers ending during the shutdown no longer call the host. The
  // network is stopped before the pool, because joining the worker first would mean waiting for
  // its request.
  m_stopped = true;
  if (m_network) m_network->Stop();
  if (m_requestPool) m_requestPool->stop();
  m_reports.Stop();
}

// Handlers work on a copy, so a Setup running meanwhile cannot give them a half-changed record,
// and no lock is held during a request.
DeviceFpConfig DeviceFpEngine::configCopy() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_config;
}

void DeviceFpEngine::Setup(const DeviceFpConfig* config) {
  if (!config) return;
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_config = *config;
  // The texts end inside their fields whatever the caller left there.
  m_config.appName[sizeof m_config.appName - 1] = '\0';
  m_config.deviceId[sizeof m_config.deviceId - 1] = '\0';
  m_config.appVersion[sizeof m_config.appVersion - 1] = '\0';
  m_config.company[sizeof m_config.company - 1] = '\0';
  m_config.product[sizeof m_config.product - 1] = '\0';
  m_config.engineName[sizeof m_config.engineName - 1] = '\0';
  // An empty name keeps the one set before, for example through SetEngineName.
  if (m_config.engineName[0]) m_engineName = m_config.engineName;
  m_setupDone = true;
}

void DeviceFpEngine::Refresh(RefreshCallback callback) {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // There is one callback slot: a later Refresh replaces it, and a refresh still under way then
    // answers to the new callback.
    m_refreshCallback = std::move(callback);
  }
  start();
}

void DeviceFpEngine::start() {
  bool setupDone = false;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    setupDone = m_setupDone;
  }
  if (m_stopped.load()) {
    // After Stop nothing is queued and nobody called back.
  } else if (m_network && setupDone && m_requestPool) {
    try {
      m_requestPool->commit([this] { requestExtList(); });
    } catch (const std::runtime_error&) {
      // stopped meanwhile
    }
  } else {
    // Nothing can be requested before set-up, so the host gets the stored fingerprint at once, on
    // the calling thread.
    notifyRefreshCallback();
  }
  // Set on every path, so DeviceFp() starts a refresh by itself only if none was tried before;
  // Refresh() can still start more.
  m_started = true;
}

char* DeviceFpEngine::DeviceFp() {
  if (!m_started.load()) start();
  // Reads what is stored now. The refresh started above runs on the pool, so its result usually
  // shows only in a later call.
  const std::string fp = LoadDeviceFp(&m_reports);
  if (fp.empty()) return nullptr;
  // Allocated with malloc because Release() uses free; the extra byte holds the closing zero.
  char* copy = static_cast<char*>(std::malloc(fp.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, fp.c_str(), fp.size() + 1);
  return copy;
}

void DeviceFpEngine::Release(char* text) { std::free(text); }

void DeviceFpEngine::RegisterNetworkReportHandler(ReportHandler handler) {
  // The qualified name picks the free function; unqualified, the member of the same name would
  // hide it.
  if (m_network) corvalo_sdk::RegisterNetworkReportHandler(m_network, std::move(handler));
}

void DeviceFpEngine::RegisterReportLogHandler(ReportHandler handler) {
  m_reports.RegisterReportLogHandler(std::move(handler));
}

void DeviceFpEngine::SetEngineName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_engineName = name;
}

std::string DeviceFpEngine::GetEngineName() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_engineName.empty() ? std::string("Qt") : m_engineName;
}

// The lock covers only the set-up record; the endpoint table does not change once built and is
// read without it.
std::string DeviceFpEngine::GetServiceUrl(int kind) {
  int environment = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_setupDone) return {};
    environment = m_config.environment;
  }
  const auto& endpoints = DeviceFpEndpoints().endpoints;
  const auto it = endpoints.find(environment);
  if (it == endpoints.end()) return {};
  return kind == 0 ? it->second.attrListUrl : it->second.fingerprintUrl;
}

void DeviceFpEngine::requestExtList() {
  const DeviceFpConfig config = configCopy();
  // Platform 3 adds "?platform=3" to the list address.
  const std::string url = FormatString("%s?%s=%d", GetServiceUrl(0).c_str(), "platform", config.platform);
  m_reports.ReportEvent("get_attr_list_start", 2, 0, nullptr);
  m_network->Get(
      url.c_str(), [this](const char* text) { onGetExtListResponse(text); }, [this] { onGetExtResponseTimeout(); },
      nullptr, 5, 3);
}

std::vector<std::string> DeviceFpEngine::ParseExtList(const fpjson::JsonObject& data) {
  std::vector<std::string> keys;
  const fpjson::JsonNode* list = member(data.Root(), "attr_list");
  if (!list || list->type != fpjson::JsonArray) return keys;
  for (const fpjson::JsonNode* e = list->firstChild; e; e = e->next)
    keys.push_back(e->type == fpjson::JsonString ? e->text : std::string());
  return keys;
}

bool DeviceFpEngine::replaceLocalDefault() {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  // The length alone marks the local default. The replacement has 11 digits, so it is not replaced
  // again. The lock joins check and write, so a fingerprint stored by another holder of the lock
  // in between is not overwritten.
  if (LoadDeviceFp(&m_reports).size() != 10) return false;
  WriteStoredValue(kDeviceFpValue, RandomString(11, 10));
  return true;
}

void DeviceFpEngine::onGetExtListResponse(const char* text) {
  // Starts at -1 so that a reply which sets no code counts as failed.
  int retcode = -1;
  std::string message;
  fpjson::JsonObject data;
  const bool parsed = m_network && m_network->ParseResponse(text, nullptr, &retcode, &message, &data);
  if (!parsed || retcode != 0) {
    m_reports.ReportEvent("get_attr_list_failed", 4, -1, message.c_str());
    if (replaceLocalDefault()) m_reports.ReportEvent("generate_failed_fp", 2, 0, nullptr);
    notifyRefreshCallback();
    return;
  }
  const std::vector<std::string> keys = ParseExtList(data);
  // With nothing to collect the refresh ends here: no fingerprint is requested and the stored one
  // stays.
  if (keys.empty()) {
    notifyRefreshCallback();
    return;
  }
  m_reports.ReportEvent("get_attr_list_success", 2, 0, nullptr);

  const DeviceFpConfig config = configCopy();
  fpjson::JsonObject body;
  body.Add("device_id", field(config.deviceId, sizeof config.deviceId));
  body.Add("seed_id", LoadSeedValue(kSeedIdValue, MakeSeedId));
  body.Add("seed_time", LoadSeedValue(kSeedTimeValue, MakeSeedTime));
  body.Add("platform", std::to_string(config.platform));
  body.Add("device_fp", LoadDeviceFp(&m_reports));
  body.Add("app_name", field(config.appName, sizeof config.appName));
  body.Add("attr_fields", BuildExtFields(keys, m_network, config.appVersion, GetEngineName(), &m_reports));
  const std::string text2 = body.ToString();

  const std::string url = GetServiceUrl(1);
  m_reports.ReportEvent("get_fp_start", 2, 0, nullptr);
  const size_t length = text2.size();
  m_network->Post(
      url.c_str(), text2.data(), &length, [this](const char* reply) { onGetFpResponse(reply); },
      [this] { onGetFpResponseTimeout(); }, nullptr, 5, 3);
}

void DeviceFpEngine::onGetFpResponse(const char* text) {
  int retcode = -1;
  std::string message;
  fpjson::JsonObject data;
  // Stays empty on each kind of failure (unreadable reply, nonzero code, missing, wrongly typed or
  // oversized value), so one test below separates success from failure.
  std::string fp;
  const bool parsed = NerithNetworkEngine::Instance()->ParseResponse(text, nullptr, &retcode, &message, &data);
  if (parsed && retcode == 0) {
    const fpjson::JsonNode* value = member(data.Root(), "device_fp");
    // Within the bound, or not a fingerprint at all: nothing of it is kept.
    if (value && value->type == fpjson::JsonString && value->text.size() <= kMaxStoredValueBytes) fp = value->text;
  }
  FPLOG(INFO) << "OnGetFpResponse " << shortened(fp);
  if (!fp.empty()) {
    m_reports.ReportEvent("get_fp_success", 2, 0, nullptr);
    m_reports.ReportEvent("generate_online_fp", 2, 0, nullptr);
    // Must precede notifyRefreshCallback(), which loads the fingerprint from the registry again
    // and so passes on the new one.
    WriteStoredValue(kDeviceFpValue, fp);
  } else {
    m_reports.ReportEvent("get_fp_failed", 4, -2, message.c_str());
    // Only the local default gives way; a fingerprint the service issued stays.
    if (replaceLocalDefault()) m_reports.ReportEvent("generate_failed_fp", 2, 0, nullptr);
  }
  notifyRefreshCallback();
}

// A time-out in this first step leaves the stored fingerprint untouched, even the 10-digit
// default; a failed reply or a time-out in the second step replaces that default.
void DeviceFpEngine::onGetExtResponseTimeout() {
  m_reports.ReportEvent("get_attr_list_failed", 4, -1, "OnGetExtResponseTimeout");
  FPLOG(ERROR) << "OnGetExtResponseTimeout";
  notifyRefreshCallback();
}

void DeviceFpEngine::onGetFpResponseTimeout() {
  replaceLocalDefault();
  m_reports.ReportEvent("get_fp_failed", 4, -2, "OnGetFpResponseTimeout");
  FPLOG(ERROR) << "OnGetFpResponseTimeout";
  notifyRefreshCallback();
}

void DeviceFpEngine::notifyRefreshCallback() {
  if (m_stopped.load()) return;
  RefreshCallback callback;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Copied under the lock but called without it, so the host may call Refresh() or
    // SetEngineName() from its callback without a deadlock.
    callback = m_refreshCallback;
  }
  if (!callback) return;
  const std::string fp = LoadDeviceFp(&m_reports);
  callback(fp.c_str());
}

}  // namespace corvalo_sdk
