#pragma once
// The one client of the launcher web API in a process. It owns the HTTP
// client bound to the web API base URL, keeps the "x-nr-" identification
// headers on it and turns a request described as JSON (headers, query, body)
// into an HTTP request, and the reply envelope {"retcode", "message",
// "data"} into a typed result with a WebApiError code.
//
// Threads: requests belong to the thread that called initialize (the host's
// main thread), which must run a Qt event loop; every callback runs there.
// A request or header change made on another thread is handed over to that
// thread first. initialize and unintialize are called on that thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/BaseExport.h"
#include "Base/WebApi/Message/GetABTestResultMessage.h"
#include "Base/WebApi/Message/GetBoxResultMessage.h"
#include "Base/WebApi/Message/GetFEPackageMessage.h"
#include "Base/WebApi/Message/GetNotificationMessage.h"
#include "Base/WebApi/Message/UpdaterReportMessage.h"
#include "Common/HttpClient.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class LanguageListener;
class WebApiClient;

}  // namespace Nerith::Base

// One instance for every library of the process: instantiated in NRBase.
extern template class NR_BASE_EXPORT Nerith::Common::StackSingleton<Nerith::Base::WebApiClient>;

namespace Nerith::Base {

// First argument of every result callback of the web API: 0 success; for a
// reply with HTTP status 200 the server's "retcode", or -1 when the reply
// could not be read; otherwise the HTTP client's status number (the HTTP
// status, 0x80000000 | network error number without an HTTP answer,
// 0x80000063 when no reply object was made).
enum class WebApiError : int32_t {
  Success = 0,
  ResponseError = -1,
  NoReply = static_cast<int32_t>(0x80000063u),
};

// The reply envelope.
struct WebApiResponse {
  int32_t retcode = 0;
  std::string message;
  nlohmann::json data;
};

// Never fails: a non-object gives the defaults, a member of the wrong type
// keeps its default (with a DEBUG line).
NR_BASE_EXPORT void from_json(const nlohmann::json& value, WebApiResponse& response);

class NR_BASE_EXPORT WebApiClient : public Common::StackSingleton<WebApiClient> {
  friend class Common::StackSingleton<WebApiClient>;

 public:
  using HttpMethod = Common::HttpMethod;
  using StringMap = std::multimap<std::string, std::string>;
  template <class Response>
  using Callback = std::function<void(WebApiError, const std::string& message, const Response& response)>;
  using TimeoutCallback = std::function<void()>;

  // Starts over with a new HTTP client on baseUrl (requests of an earlier
  // client are dropped without callbacks), sets the default headers and
  // listens for language changes. Always true.
  bool initialize(const std::string& baseUrl);
  // Stops listening and drops the HTTP client with every request in flight;
  // none of their callbacks runs. A second call does nothing.
  void unintialize();

  // Default headers of every later request. A repeated name joins the
  // values with ","; an empty name or value changes nothing.
  void addHeader(const std::string& name, const std::string& value);
  void removeHeader(const std::string& name);

  // A caller-described request: query and header pairs go out once per key
  // (the first value), the body as a JSON string; "data" of the reply must
  // be a JSON string.
  void requestGameApi(const std::string& url, const HttpMethod& method, const std::string& body,
                      const StringMap& query, const StringMap& headers, Callback<std::string> callback,
                      TimeoutCallback timeoutCallback, int timeoutMs);
  // GETs an absolute URL into path: no base URL, no default headers. Bounded
  // like every request: 5 s of silence or the whole exchange's time-out end
  // it with 5, more than 32 MiB with 299. callback(0) on success, else a
  // network or file error number.
  void downloadFile(const std::string& url, const std::filesystem::path& path, std::function<void(int)> callback);

  void getABTestResult(std::string app_id, std::string app_sign, std::string uid, std::string scene_id,
                       std::string experiment_id, std::unordered_map<std::string, std::string> params,
                       Callback<std::vector<ApiMessage::GetABTestResultMessage::CustomValue>> callback,
                       TimeoutCallback timeoutCallback);
  void getBoxResult(Callback<ApiMessage::GetBoxResultMessage::Response> callback, TimeoutCallback timeoutCallback);
  void getFEPackage(const std::string& launcherId, Callback<ApiMessage::GetFEPackageMessage::Response> callback,
                    TimeoutCallback timeoutCallback);
  void getNotifications(const std::string& launcherId, const std::string& language, const std::string& type,
                        Callback<ApiMessage::GetNotificationMessage::Response> callback,
                        TimeoutCallback timeoutCallback);
  void updaterReport(int strategyId, int step, const StringMap& headers,
                     Callback<ApiMessage::UpdaterReportMessage::Response> callback,
                     TimeoutCallback timeoutCallback);

 protected:
  WebApiClient();
  ~WebApiClient();
  WebApiClient(const WebApiClient&) = delete;
  WebApiClient& operator=(const WebApiClient&) = delete;

  // Target of the language listener: replaces "x-nr-language".
  void languageChanged();

  // Bounds of later replies (see HttpClient::setReplyLimits); a call of
  // their own only for checks.
  void setReplyLimits(long long maxReplyBytes, int exchangeTimeoutMs);
  long long m_maxDownloadBytes = 32ll << 20;

  // Called on the owning thread right before a request is handed to the
  // HTTP client (a seam for checks; empty by default).
  std::function<void(const std::string& url)> m_sendProbe;

  // Sends one request and reports through exactly one of the callbacks.
  // Members of headers and query go out as text (strings unquoted, other
  // values as compact JSON), query items in ascending key order. Defined
  // for the response types of the calls above (text included).
  template <class Response>
  void SendApiMessage(std::string url, HttpMethod method, const nlohmann::json& headers,
                      const nlohmann::json& query, const nlohmann::json& body, Callback<Response> callback,
                      TimeoutCallback timeoutCallback, int timeoutMs);

 private:
  struct Dispatcher;


  // Runs task with the HTTP client on the owning thread: at once when called
  // there, else queued. Dropped (task destroyed unrun) when the client is
  // gone or was replaced meanwhile.
  void runOnOwner(std::function<void(Common::HttpClient&)> task);
  // Deletes the HTTP client; from inside one of its callbacks only after
  // that callback has returned.
  void dropClient();
  void addDefaultHeaders(Common::HttpClient& client);
  // Sets "x-nr-device_fp" when the fingerprint library has delivered a new
  // value since the header was set (it may arrive after initialize).
  void followDeviceFp(Common::HttpClient& client);

  std::unique_ptr<Common::HttpClient> m_httpClient;
  std::shared_ptr<LanguageListener> m_languageListener;

  std::mutex m_dispatcherMutex;  // guards m_dispatcher for other threads
  std::shared_ptr<Dispatcher> m_dispatcher;
  std::atomic<uint64_t> m_generation{0};
  int m_callbackDepth = 0;  // owning thread only
  std::string m_deviceFpHeader;  // owning thread only: the value the header carries
  // Replies of the web API are small by nature; a download (an update
  // manifest, a front-end package) may be larger.
  long long m_maxReplyBytes = 4ll << 20;
  int m_exchangeTimeoutMs = 30000;
};

}  // namespace Nerith::Base
