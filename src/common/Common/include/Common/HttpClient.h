#pragma once
// Asynchronous HTTP requests over Qt Network. A client belongs to the thread
// that constructs it: that thread issues the requests, runs a Qt event loop
// and receives every callback. Each request ends in exactly one callback
// (result or time-out) unless the client is destroyed first, in which case
// none runs. A callback must not destroy the client that calls it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "Common/CommonExport.h"
#include "Common/Json.h"

namespace Nerith::Common {

// Only GET, POST and HEAD are performed; any other value makes send throw.
enum class HttpMethod : int {
  GET = 2,
  POST = 3,
  HEAD = 4,
};

namespace detail {
// The type of the second parameter of a callable with three parameters
// (lambda, function object or function pointer), decayed; void otherwise.
template <class T>
struct ResultBodyOf {
  using type = void;
};
template <class C, class R, class A, class B, class H>
struct ResultBodyOf<R (C::*)(A, B, H) const> {
  using type = std::decay_t<B>;
};
template <class C, class R, class A, class B, class H>
struct ResultBodyOf<R (C::*)(A, B, H)> {
  using type = std::decay_t<B>;
};
template <class R, class A, class B, class H>
struct ResultBodyOf<R (*)(A, B, H)> {
  using type = std::decay_t<B>;
};
template <class F, class = void>
struct CallbackBody : ResultBodyOf<F> {};
template <class F>
struct CallbackBody<F, std::void_t<decltype(&F::operator())>> : ResultBodyOf<decltype(&F::operator())> {};

template <class F>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

// True for a lambda or function whose body parameter is a json or a string:
// it picks the JSON or the text form of a request by itself.
template <class F>
constexpr bool isResultCallable =
    !IsStdFunction<std::decay_t<F>>::value &&
    (std::is_same_v<typename CallbackBody<std::decay_t<F>>::type, json> ||
     std::is_same_v<typename CallbackBody<std::decay_t<F>>::type, std::string>);
}  // namespace detail

class NR_COMMON_EXPORT HttpClient {
 public:
  using StringMap = std::multimap<std::string, std::string>;
  using JsonCallback = std::function<void(int code, const json& body, const StringMap& headers)>;
  using TextCallback = std::function<void(int code, const std::string& body, const StringMap& headers)>;
  using TimeoutCallback = std::function<void()>;
  using DownloadCallback = std::function<void(int code)>;

  // Transfer time-out callers pass when they have no reason for another.
  static constexpr int kDefaultTimeOutMS = 5000;
  // Bounds of every reply unless setReplyLimits says otherwise.
  static constexpr long long kDefaultMaxReplyBytes = 32ll << 20;
  static constexpr const char* kPartSuffix = ".part";
  static constexpr int kDefaultExchangeTimeOutMS = 60000;
  // Status of a reply whose body grew past the size bound: 0x80000000 |
  // QNetworkReply::UnknownContentError.
  static constexpr int kTooLargeCode = static_cast<int>(0x80000000u | 299u);

  // One trailing "/" of baseUrl is dropped.
  explicit HttpClient(const std::string& baseUrl);
  HttpClient();
  // Ends every request in flight without calling its callbacks.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Default headers go with every later request. A repeated name joins the
  // values with ","; an empty name or value changes nothing.
  void addHeader(const std::string& name, const std::string& value);
  void removeHeader(const std::string& name);
  void clearHeader();

  // Bounds of the requests started later: a body of more than maxReplyBytes
  // ends the request as a failure (kTooLargeCode), an exchange that lasts
  // longer than exchangeTimeoutMs as a time-out; downloads keep the exchange
  // bound too (QNetworkReply::OperationCanceledError). 0 or less: no bound.
  void setReplyLimits(long long maxReplyBytes, int exchangeTimeoutMs);

  // url: absolute (with a host), or a path below the base URL. query items
  // follow the URL's own; headers replace default headers of the same name
  // (case ignored). timeoutMs: abort after that long without data (0 or
  // less: no limit). Throws std::runtime_error for an unsupported method.
  void send(const std::string& url, const HttpMethod& method, const std::string& body, JsonCallback onResult,
            TimeoutCallback onTimeout, const StringMap& query = {}, const StringMap& headers = {},
            int timeoutMs = kDefaultTimeOutMS);
  void send(const std::string& url, const HttpMethod& method, const std::string& body, TextCallback onResult,
            TimeoutCallback onTimeout, const StringMap& query = {}, const StringMap& headers = {},
            int timeoutMs = kDefaultTimeOutMS);
  void send(const std::string& url, const HttpMethod& method, const json& body, JsonCallback onResult,
            TimeoutCallback onTimeout, const StringMap& query = {}, const StringMap& headers = {},
            int timeoutMs = kDefaultTimeOutMS);
  void send(const std::string& url, const HttpMethod& method, const json& body, TextCallback onResult,
            TimeoutCallback onTimeout, const StringMap& query = {}, const StringMap& headers = {},
            int timeoutMs = kDefaultTimeOutMS);

  void get(const std::string& url, JsonCallback onResult, TimeoutCallback onTimeout, const StringMap& query = {},
           const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);
  void get(const std::string& url, TextCallback onResult, TimeoutCallback onTimeout, const StringMap& query = {},
           const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);
  void head(const std::string& url, TextCallback onResult, TimeoutCallback onTimeout, const StringMap& query = {},
            const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);
  void post(const std::string& url, const std::string& body, JsonCallback onResult, TimeoutCallback onTimeout,
            const StringMap& query = {}, const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);
  void post(const std::string& url, const std::string& body, TextCallback onResult, TimeoutCallback onTimeout,
            const StringMap& query = {}, const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);
  void post(const std::string& url, const json& body, JsonCallback onResult, TimeoutCallback onTimeout,
            const StringMap& query = {}, const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);
  void post(const std::string& url, const json& body, TextCallback onResult, TimeoutCallback onTimeout,
            const StringMap& query = {}, const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS);

  // Lambdas pick the JSON or the text form from their body parameter.
  template <class F, std::enable_if_t<detail::isResultCallable<F>, int> = 0>
  void send(const std::string& url, const HttpMethod& method, const std::string& body, F&& onResult,
            TimeoutCallback onTimeout, const StringMap& query = {}, const StringMap& headers = {},
            int timeoutMs = kDefaultTimeOutMS) {
    send(url, method, body, callback(std::forward<F>(onResult)), std::move(onTimeout), query, headers, timeoutMs);
  }
  template <class F, std::enable_if_t<detail::isResultCallable<F>, int> = 0>
  void send(const std::string& url, const HttpMethod& method, const json& body, F&& onResult,
            TimeoutCallback onTimeout, const StringMap& query = {}, const StringMap& headers = {},
            int timeoutMs = kDefaultTimeOutMS) {
    send(url, method, body, callback(std::forward<F>(onResult)), std::move(onTimeout), query, headers, timeoutMs);
  }
  template <class F, std::enable_if_t<detail::isResultCallable<F>, int> = 0>
  void get(const std::string& url, F&& onResult, TimeoutCallback onTimeout, const StringMap& query = {},
           const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS) {
    get(url, callback(std::forward<F>(onResult)), std::move(onTimeout), query, headers, timeoutMs);
  }
  template <class F, std::enable_if_t<detail::isResultCallable<F>, int> = 0>
  void post(const std::string& url, const std::string& body, F&& onResult, TimeoutCallback onTimeout,
            const StringMap& query = {}, const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS) {
    post(url, body, callback(std::forward<F>(onResult)), std::move(onTimeout), query, headers, timeoutMs);
  }
  template <class F, std::enable_if_t<detail::isResultCallable<F>, int> = 0>
  void post(const std::string& url, const json& body, F&& onResult, TimeoutCallback onTimeout,
            const StringMap& query = {}, const StringMap& headers = {}, int timeoutMs = kDefaultTimeOutMS) {
    post(url, body, callback(std::forward<F>(onResult)), std::move(onTimeout), query, headers, timeoutMs);
  }

  // GETs url as given (no base URL, no default headers) into file, through
  // the part file file + kPartSuffix in the same folder, which replaces file
  // only when the whole body arrived and was written and is removed when
  // the download fails. onDone gets 0 on success, else a
  // file error number (QFileDevice::FileError; called before this returns
  // when the file cannot be created) or a network error number
  // (QNetworkReply::NetworkError, 5 when no data came for timeoutMs). After
  // a failure file is left as it was.
  // A body of more than maxBytes (0 or less: no bound) ends the download
  // with QNetworkReply::UnknownContentError.
  void downloadFile(const std::string& url, const std::filesystem::path& file, DownloadCallback onDone,
                    int timeoutMs = kDefaultTimeOutMS, long long maxBytes = kDefaultMaxReplyBytes);

 private:
  template <class F>
  static auto callback(F&& f) {
    if constexpr (std::is_same_v<typename detail::CallbackBody<std::decay_t<F>>::type, json>)
      return JsonCallback(std::forward<F>(f));
    else
      return TextCallback(std::forward<F>(f));
  }

  class Implementation;
  std::unique_ptr<Implementation> m_impl;
};

}  // namespace Nerith::Common
