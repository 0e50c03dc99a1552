/*
 * Sends JSON requests to the service and turns their replies into typed results for the caller's
 * callback. The thread that calls initialize owns the HTTP client; runOnOwner brings sends, header
 * changes and limits there, straight away or through a queued call. SendApiMessage is the common
 * path of the JSON requests, and deliver unpacks retcode, message and data of a reply. A
 * generation number, raised by initialize, unintialize and the destructor, voids tasks and replies
 * that belong to an earlier client. Without an initialized client a request is dropped with a
 * warning and no callback runs.
 */
#include "Base/WebApiClient.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Base/AppConfigManager.h"
#include "Base/DeviceManager.h"
#include "Base/LanguageManager.h"
#include "Base/UserSettingManager.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/Version.h"
#include "WebApi/JsonRead.h"
#include "nrplatform/HandOff.h"

using Nerith::Common::Log::Outside;

template class Nerith::Common::StackSingleton<Nerith::Base::WebApiClient>;

namespace Nerith::Base {

using nlohmann::json;
using Common::HttpClient;
using Common::LogLevel;
using ApiMessage::GetABTestResultMessage;
using ApiMessage::GetBoxResultMessage;
using ApiMessage::GetFEPackageMessage;
using ApiMessage::GetNotificationMessage;
using ApiMessage::UpdaterReportMessage;

namespace {

const char* const kFEPackagePath = "/api/getFEPackage";
const char* const kNotificationPath = "/api/getNotification";
constexpr int kApiTimeoutMs = 5000;
constexpr int kNoReplyStatus = static_cast<int>(0x80000063u);
const char* const kLanguageHeader = "x-nr-language";
const char* const kDeviceFpHeader = "x-nr-device_fp";

// The user's interface language setting.
std::string languageSetting() { return Common::StackSingleton<UserSettingManager>::getInstance().language(); }

// Members of a JSON object as text pairs: a string as it is, anything else
// as its compact JSON text. A value that is not an object gives nothing.
WebApiClient::StringMap toPairs(const json& value) {
  // For example {"a":1,"b":"x"} gives the pairs a=1 and b=x, the latter without JSON quotes.
  WebApiClient::StringMap pairs;
  if (!value.is_object()) return pairs;
  for (const auto& item : value.items()) {
    const json& member = item.value();
    pairs.emplace(item.key(), member.is_string() ? member.get<std::string>() : Common::Json::Safe(member).sdump());
  }
  return pairs;
}

// Pairs as a JSON object of strings; the first value of a repeated key wins.
json firstValues(const WebApiClient::StringMap& pairs) {
  // Starts as an empty object, not null, so that no pairs give {}. The pairs k=1 and k=2 give
  // {"k":"1"}.
  json object = json::object();
  for (const auto& [key, value] : pairs)
    if (!object.contains(key)) object[key] = value;
  return object;
}

// What follows "Network Error:" for a reply other than 200.
std::string networkErrorText(int status, const std::string& text, const HttpClient::StringMap& replyHeaders) {
  // Reply headers are the sign that a server answered, so the text is then a body; without them it
  // is a description of what went wrong and is written as a JSON string.
  if (!replyHeaders.empty()) {
    // An HTTP answer that came through: its body as JSON, null when it is not.
    const json body = Common::Json::parseBounded(text);
    return body.is_discarded() ? std::string("null") : Common::Json::Safe(body).sdump();
  }
  if (status == kNoReplyStatus && text.empty()) return "null";
  return Common::Json::Safe(json(text)).sdump();  // the error description
}

// The general case leaves the reading to the from_json found for the type; lists and plain strings
// have their own versions below.
template <class Response>
Response convertData(const json& data) {
  Response response;
  from_json(data, response);
  return response;
}

// Refuses anything but an array by throwing, which deliver turns into a ResponseError. An empty
// array is a valid, empty result.
template <>
std::vector<GetABTestResultMessage::CustomValue> convertData(const json& data) {
  if (!data.is_array())
    throw std::runtime_error(std::string("[json.exception.type_error.302] type must be array, but is ") +
                             data.type_name());
  std::vector<GetABTestResultMessage::CustomValue> entries;
  entries.reserve(data.size());
  for (const json& element : data) {
    GetABTestResultMessage::CustomValue entry;
    from_json(element, entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

template <>
std::string convertData(const json& data) {
  // Throws when data is not a JSON string, null included, so such a reply ends as a ResponseError
  // in deliver.
  return data.get<std::string>();
}

void logParseFailure(const std::string& reply, const std::string& url, const char* reason) {
  Common::Logger(__FILE__, __LINE__, "Nerith::Base::WebApiClient::SendApiMessage", LogLevel::ERROR).Stream()
      << "Failed to parse response:" << Outside(reply) << " of request:" << Outside(url) << ", error:" << reason;
}

// Turns one reply into exactly one call of callback.
template <class Response>
void deliver(const std::string& url, const WebApiClient::Callback<Response>& callback, int status,
             const std::string& text, const HttpClient::StringMap& replyHeaders) {
  // The HTTP status itself becomes the error code, so a 404 reaches the callback as the value 404
  // of WebApiError.
  if (status != 200) {
    callback(static_cast<WebApiError>(status), "Network Error:" + networkErrorText(status, text, replyHeaders),
             Response());
    return;
  }
  // A reply longer or nested deeper than any envelope would be is no JSON
  // here, nor is a 200 answer that does not parse: no success.
  std::string why;
  // The parser reports failure through a discarded value and the reason in why, which is checked
  // next.
  const json reply = nr::platform::parseJsonBounded(text, {}, false, nullptr, &why);
  if (reply.is_discarded()) {
    // These reasons lack a subject: one starting with "nested" becomes "reply nested ...".
    if (why.rfind("nested", 0) == 0 || why.rfind("longer", 0) == 0) why = "reply " + why;
    logParseFailure(text, url, why.c_str());
    callback(WebApiError::ResponseError, "Response Error:" + why, Response());
    return;
  }
  if (!reply.is_object()) {
    // Nor is one whose JSON is not an envelope at all ([1,2], null, 42).
    const std::string reason = std::string("reply is not a JSON object but ") + reply.type_name();
    logParseFailure(Common::Json::Safe(reply).sdump(), url, reason.c_str());
    callback(WebApiError::ResponseError, "Response Error:" + reason, Response());
    return;
  }
  // A "retcode" that is no number says nothing about success.
  const auto retcode = reply.find("retcode");
  // A missing retcode passes this check, and so do true and false. The text "0" does not, although
  // it looks like success.
  if (retcode != reply.end() && !retcode->is_number() && !retcode->is_boolean()) {
    const std::string reason = std::string("retcode is not a number but ") + retcode->type_name();
    logParseFailure(Common::Json::Safe(reply).sdump(), url, reason.c_str());
    callback(WebApiError::ResponseError, "Response Error:" + reason, Response());
    return;
  }
  WebApiResponse envelope;
  from_json(reply, envelope);
  // The service's own code and message are handed on as they are, and data is not converted, so
  // the callback gets a default Response.
  if (envelope.retcode != 0) {
    callback(static_cast<WebApiError>(envelope.retcode), envelope.message, Response());
    return;
  }
  Response response;
  // Only the conversion is inside the try. Were the success call in it too, a callback that throws
  // would be called a second time with ResponseError.
  try {
    response = convertData<Response>(envelope.data);
  } catch (const std::exception& e) {
    logParseFailure(Common::Json::Safe(reply).sdump(), url, e.what());
    callback(WebApiError::ResponseError, std::string("Response Error:") + e.what(), Response());
    return;
  }
  callback(WebApiError::Success, envelope.message, response);
}

}  // namespace

void from_json(const json& value, WebApiResponse& response) {
  static const char* const kFunction = "Nerith::Base::from_json";
  // The reset comes before the object check, so a reused envelope never keeps values of an earlier
  // reply.
  response = WebApiResponse();
  if (!value.is_object()) return;
  Details::readInt32(value, "retcode", response.retcode, kFunction);
  Details::readText(value, "message", response.message, kFunction);
  Details::readValue(value, "data", response.data);
}

// The thread that owns the HTTP client and a receiver on it for requests
// handed over from other threads.
struct WebApiClient::Dispatcher {
  // Compared with the current thread in runOnOwner to choose between a direct and a queued call.
  QThread* thread = nullptr;
  // Queued tasks run on the thread this object lives on, which is the one that created it in
  // initialize.
  QObject* context = nullptr;
  // The value of m_generation when this dispatcher was made; its tasks run only while the two are
  // still equal.
  uint64_t generation = 0;

  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // The last reference may go on another thread, because runOnOwner holds a copy while it posts a
  // task. The receiver is then left to its own thread to delete.
  ~Dispatcher() {
    // Deleting the receiver drops the tasks still queued to it.
    if (QThread::currentThread() == context->thread())
      delete context;
    else
      context->deleteLater();
  }
};

WebApiClient::WebApiClient() = default;

// The listener goes first, so that no language change starts new work, and the generation is
// raised before the client is destroyed, so that a callback arriving during its destruction finds
// itself outdated.
WebApiClient::~WebApiClient() {
  m_languageListener.reset();
  ++m_generation;
  m_dispatcher.reset();
  m_httpClient.reset();
}

// Makes the calling thread the owner; it must run an event loop for requests from other threads to
// be carried out. May be called again, also from within a callback, to replace the client. Headers
// added through addHeader are not carried over to the new client.
bool WebApiClient::initialize(const std::string& baseUrl) {
  // Fully set up before the dispatcher is published, so that the first task finds limits and
  // default headers in place.
  auto client = std::make_unique<HttpClient>(baseUrl);
  client->setReplyLimits(m_maxReplyBytes, m_exchangeTimeoutMs);
  addDefaultHeaders(*client);

  auto dispatcher = std::make_shared<Dispatcher>();
  dispatcher->thread = QThread::currentThread();
  dispatcher->context = new QObject();
  // From here on, replies and tasks of the former client fail their generation check.
  dispatcher->generation = ++m_generation;
  std::shared_ptr<Dispatcher> previous;
  {
    std::lock_guard<std::mutex> lock(m_dispatcherMutex);
    previous = std::exchange(m_dispatcher, dispatcher);
  }
  // Released after the lock is gone: deleting the receiver destroys its queued tasks with all they
  // captured, and the mutex is not recursive.
  previous.reset();
  dropClient();
  m_httpClient = std::move(client);

  // A listener of an earlier initialize is released without unbinding; the
  // manager holds it weakly.
  m_languageListener = std::make_shared<LanguageListener>([this]() { languageChanged(); });
  Common::HeapSingleton<LanguageManager>::getInstance().addUpdateListener(m_languageListener);
  return true;
}

// Must run on the owner thread, since m_httpClient is used without a lock. Pending requests end
// silently: neither their result nor their timeout callback is called.
void WebApiClient::unintialize() {
  if (m_languageListener) {
    // Unlike a repeated initialize, stopping also cuts the listener's tie explicitly before
    // letting go of it.
    m_languageListener->unbind();
    m_languageListener.reset();
  }
  ++m_generation;
  std::shared_ptr<Dispatcher> previous;
  {
    std::lock_guard<std::mutex> lock(m_dispatcherMutex);
    // Moving out leaves m_dispatcher null, which is what runOnOwner tests to drop later requests.
    previous = std::move(m_dispatcher);
  }
  previous.reset();
  dropClient();
}

// While a callback runs, the client that called it is still on the stack, so deleting it here
// would pull it from under its own code. Its deletion then waits for the next turn of the event
// loop; with no callback running it is immediate.
void WebApiClient::dropClient() {
  if (!m_httpClient) return;
  if (m_callbackDepth > 0) {
    HttpClient* old = m_httpClient.release();
    QTimer::singleShot(0, [old]() { delete old; });
  } else {
    m_httpClient.reset();
  }
}

void WebApiClient::addDefaultHeaders(HttpClient& client) {
  const AppConfigManager::Model& model = AppConfigManager::model();
  client.addHeader("x-nr-app_id", model.App.LauncherId);
  client.addHeader(kLanguageHeader, languageSetting());
  client.addHeader("x-nr-client_version", Common::GetAppVersion().str());
  DeviceManager& device = Common::StackSingleton<DeviceManager>::getInstance();
  client.addHeader("x-nr-device_id", device.getDeviceId());
  // Left out while the fingerprint library has delivered none.
  m_deviceFpHeader = device.getDeviceFp();
  client.addHeader(kDeviceFpHeader, m_deviceFpHeader);
  if (model.App.preview) client.addHeader("x-nr-preview", "true");
}

// Runs before each API request, because the fingerprint may arrive or change after initialize. An
// empty one keeps the header as it is, and m_deviceFpHeader spares the exchange when nothing
// changed.
void WebApiClient::followDeviceFp(HttpClient& client) {
  const std::string fp = Common::StackSingleton<DeviceManager>::getInstance().getDeviceFp();
  if (fp.empty() || fp == m_deviceFpHeader) return;
  client.removeHeader(kDeviceFpHeader);
  client.addHeader(kDeviceFpHeader, fp);
  m_deviceFpHeader = fp;
}

// The setting is read on the notifying thread and travels as a copy to the owner thread. An empty
// language leaves the former header in place.
void WebApiClient::languageChanged() {
  const std::string language = languageSetting();
  if (language.empty()) return;
  runOnOwner([language](HttpClient& client) {
    client.removeHeader(kLanguageHeader);
    client.addHeader(kLanguageHeader, language);
  });
}

// On the owner thread the task has run by the time this returns; from any other thread it is only
// queued. Either way it gets a client that exists at that moment, so tasks need no null check.
void WebApiClient::runOnOwner(std::function<void(HttpClient&)> task) {
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lock(m_dispatcherMutex);
    // The copy keeps the receiver alive until the task is posted, even if initialize or
    // unintialize replaces the dispatcher meanwhile. The mutex is held for the copy only, so a
    // task may itself call runOnOwner.
    dispatcher = m_dispatcher;
  }
  if (!dispatcher) {
    NR_LOG_WARN << "Web api client is not initialized, request dropped";
    return;
  }
  const uint64_t generation = dispatcher->generation;
  if (QThread::currentThread() == dispatcher->thread) {
    if (m_httpClient && m_generation.load() == generation) task(*m_httpClient);
    return;
  }
  // The generation is tested when the task runs, not when it is posted, as the client may be
  // replaced in between.
  QMetaObject::invokeMethod(
      dispatcher->context,
      nr::platform::handedOff([this, generation, task = std::move(task)]() {
        if (m_httpClient && m_generation.load() == generation) task(*m_httpClient);
      }),
      Qt::QueuedConnection);
}

void WebApiClient::setReplyLimits(long long maxReplyBytes, int exchangeTimeoutMs) {
  // Kept for the next initialize too, so limits set before the first one still take effect
  // although the task below is dropped.
  m_maxReplyBytes = maxReplyBytes;
  m_exchangeTimeoutMs = exchangeTimeoutMs;
  runOnOwner([maxReplyBytes, exchangeTimeoutMs](HttpClient& client) {
    client.setReplyLimits(maxReplyBytes, exchangeTimeoutMs);
  });
}

void WebApiClient::addHeader(const std::string& name, const std::string& value) {
  runOnOwner([name, value](HttpClient& client) { client.addHeader(name, value); });
}

void WebApiClient::removeHeader(const std::string& name) {
  runOnOwner([name](HttpClient& client) { client.removeHeader(name); });
}

// Headers and query are turned into pairs before the hand-over, so the task owns all it needs and
// the caller's objects may go. A null or non-object value for either simply adds nothing.
template <class Response>
void WebApiClient::SendApiMessage(std::string url, HttpMethod method, const json& headers, const json& query,
                                  const json& body, Callback<Response> callback, TimeoutCallback timeoutCallback,
                                  int timeoutMs) {
  // Refused here, on the caller's thread, also when the request is handed over.
  if (method != HttpMethod::GET && method != HttpMethod::POST && method != HttpMethod::HEAD)
    throw std::runtime_error("unsupported method");
  runOnOwner([this, url = std::move(url), method, headerMap = toPairs(headers), queryMap = toPairs(query), body,
              callback = std::move(callback), timeoutCallback = std::move(timeoutCallback),
              timeoutMs](HttpClient& client) {
    const uint64_t generation = m_generation.load();
    // Runs only while this client is the current one; a callback may
    // re-initialize or stop the client.
    auto current = [this, generation]() { return m_generation.load() == generation; };
    HttpClient::TextCallback onResult = [this, current, url, callback](int status, const std::string& text,
                                                                        const HttpClient::StringMap& replyHeaders) {
      if (!current()) return;
      // A depth above zero tells dropClient that client code is on the stack. It is a count, not a
      // flag, because a callback may run an event loop in which another reply arrives.
      ++m_callbackDepth;
      deliver<Response>(url, callback, status, text, replyHeaders);
      --m_callbackDepth;
    };
    HttpClient::TimeoutCallback onTimeout = [this, current, timeoutCallback]() {
      if (!current()) return;
      ++m_callbackDepth;
      timeoutCallback();
      --m_callbackDepth;
    };
    // Sees the URL just before the request goes out, on the owner thread.
    if (m_sendProbe) m_sendProbe(url);
    followDeviceFp(client);
    client.send(url, method, body, std::move(onResult), std::move(onTimeout), queryMap, headerMap, timeoutMs);
  });
}

// The template's body is in this source file, so other sources rely on the instance made here.
template void WebApiClient::SendApiMessage<std::string>(std::string, HttpMethod, const json&, const json&,
                                                        const json&, Callback<std::string>, TimeoutCallback, int);

// The body is sent as one JSON string value and is not parsed. The reply must be a normal envelope
// whose data is a string, which the callback gets unchanged.
void WebApiClient::requestGameApi(const std::string& url, const HttpMethod& method, const std::string& body,
                                  const StringMap& query, const StringMap& headers, Callback<std::string> callback,
                                  TimeoutCallback timeoutCallback, int timeoutMs) {
  SendApiMessage<std::string>(url, method, firstValues(headers), firstValues(query), json(body),
                              std::move(callback), std::move(timeoutCallback), timeoutMs);
}

// Bypasses deliver: the callback gets the client's plain code instead of an envelope's. After a
// re-initialize or a stop it is not called.
void WebApiClient::downloadFile(const std::string& url, const std::filesystem::path& path,
                                std::function<void(int)> callback) {
  runOnOwner([this, url, path, callback = std::move(callback)](HttpClient& client) {
    const uint64_t generation = m_generation.load();
    client.downloadFile(
        url, path,
        [this, generation, callback](int code) {
          if (m_generation.load() != generation) return;
          ++m_callbackDepth;
          callback(code);
          --m_callbackDepth;
        },
        kApiTimeoutMs, m_maxDownloadBytes);
  });
}

void WebApiClient::getABTestResult(std::string app_id, std::string app_sign, std::string uid, std::string scene_id,
                                   std::string experiment_id, std::unordered_map<std::string, std::string> params,
                                   Callback<std::vector<GetABTestResultMessage::CustomValue>> callback,
                                   TimeoutCallback timeoutCallback) {
  GetABTestResultMessage message;
  message.app_id = std::move(app_id);
  message.app_sign = std::move(app_sign);
  message.uid = std::move(uid);
  message.scene_id = std::move(scene_id);
  message.experiment_id = std::move(experiment_id);
  // The source map is unordered, so the order of the parameters in the request is not fixed.
  message.params.assign(params.begin(), params.end());
  SendApiMessage<std::vector<GetABTestResultMessage::CustomValue>>(
      AppConfigManager::model().ABTest.Url, HttpMethod::POST, json(), json(), json(message), std::move(callback),
      std::move(timeoutCallback), kApiTimeoutMs);
}

// The query consists of what a default-constructed message writes as JSON.
void WebApiClient::getBoxResult(Callback<GetBoxResultMessage::Response> callback, TimeoutCallback timeoutCallback) {
  SendApiMessage<GetBoxResultMessage::Response>(AppConfigManager::model().Box.Url, HttpMethod::GET, json(),
                                                json(GetBoxResultMessage()), json(), std::move(callback),
                                                std::move(timeoutCallback), kApiTimeoutMs);
}

void WebApiClient::getFEPackage(const std::string& launcherId, Callback<GetFEPackageMessage::Response> callback,
                                TimeoutCallback timeoutCallback) {
  GetFEPackageMessage message;
  message.launcher_id = launcherId;
  // The message goes into the query, since this is a GET; the body stays null.
  SendApiMessage<GetFEPackageMessage::Response>(kFEPackagePath, HttpMethod::GET, json(), json(message), json(),
                                                std::move(callback), std::move(timeoutCallback), kApiTimeoutMs);
}

void WebApiClient::getNotifications(const std::string& launcherId, const std::string& language,
                                    const std::string& type, Callback<GetNotificationMessage::Response> callback,
                                    TimeoutCallback timeoutCallback) {
  GetNotificationMessage message;
  message.launcher_id = launcherId;
  // This language is a query field of its own, independent of the language header that the client
  // sends from the user's setting.
  message.language = language;
  message.type = type;
  SendApiMessage<GetNotificationMessage::Response>(kNotificationPath, HttpMethod::GET, json(), json(message),
                                                   json(), std::move(callback), std::move(timeoutCallback),
                                                   kApiTimeoutMs);
}

void WebApiClient::updaterReport(int strategyId, int step, const StringMap& headers,
                                 Callback<UpdaterReportMessage::Response> callback,
                                 TimeoutCallback timeoutCallback) {
  UpdaterReportMessage message;
  message.strategy_id = strategyId;
  message.step = step;
  // Whole seconds since the epoch of the system clock; the cast cuts off fractions, so 1999 ms
  // counts as 1.
  message.time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  SendApiMessage<UpdaterReportMessage::Response>(AppConfigManager::model().Updater.ReportUrl, HttpMethod::POST,
                                                 firstValues(headers), json(), json(message), std::move(callback),
                                                 std::move(timeoutCallback), kApiTimeoutMs);
}

}  // namespace Nerith::Base
