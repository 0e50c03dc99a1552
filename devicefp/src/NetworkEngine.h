#pragma once
// The library's HTTP engine over libcurl: blocking and queued GET and POST
// with retries, streamed downloads, the proxy of the user's Internet
// settings, the adapter address and the URL helpers. One engine per
// process, never destroyed.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Json.h"
#include "ThreadPool.h"

namespace corvalo_sdk {

using ResponseHandler = std::function<void(const char* text)>;
using FailureHandler = std::function<void()>;
using RequestReportHandler = std::function<void(const char* url, int curlCode, const char* errorMessage,
                                                const char* responseData, long httpStatus, const char* traceId,
                                                const char* extra)>;
using ErrorMessageHandler = std::function<std::string(int httpStatus)>;
using StreamProgressHandler = std::function<void(int id, long long total, long long received)>;
using StreamDataHandler = std::function<void(int id, std::vector<char> bytes)>;
using StreamCompleteHandler = std::function<void(int id, std::map<std::string, std::string> headers)>;
using StreamErrorHandler = std::function<void(int id, const char* message)>;
using StreamStartHandler = std::function<void(int id)>;

struct UrlParts {
  std::string scheme, host, port, authority, path, query, fragment;
};

enum StreamRequestState : int32_t { StreamRegistered = 0, StreamRunning = 1, StreamCancelled = 3 };

struct StreamRequestEntry {
  StreamProgressHandler onProgress;
  StreamDataHandler onData;
  StreamCompleteHandler onComplete;
  StreamErrorHandler onError;
  int32_t state = StreamRegistered;
};

class INerithNetworkEngine {
 public:
  virtual void SetErrorMessageHandler(ErrorMessageHandler handler) = 0;
  virtual void SetRequestReportHandler(RequestReportHandler handler) = 0;
  virtual std::string UrlEncode(const char* text) = 0;
  virtual std::string UrlDecode(const char* text) = 0;
  virtual UrlParts ParseUrl(const char* url) = 0;
  virtual bool HasQuery(const char* url) = 0;
  virtual std::string BuildQuery(const char* jsonObjectText, bool encode, bool sorted) = 0;
  virtual int Post(const char* url, const char* body, const size_t* bodyLength, ResponseHandler onResponse,
                   FailureHandler onFailure, const char* headersJson, int timeoutSeconds, int retries) = 0;
  virtual int Get(const char* url, ResponseHandler onResponse, FailureHandler onFailure, const char* headersJson,
                  int timeoutSeconds, int retries) = 0;
  virtual int PostAsync(const char* url, const char* body, const size_t* bodyLength, ResponseHandler onResponse,
                        FailureHandler onFailure, const char* headersJson, int timeoutSeconds, int retries) = 0;
  virtual int GetAsync(const char* url, ResponseHandler onResponse, FailureHandler onFailure, const char* headersJson,
                       int timeoutSeconds, int retries) = 0;
  virtual std::string GetMacAddress() = 0;
  virtual bool ParseQuery(const char* url, std::map<std::string, std::string>* out) = 0;
  virtual int StartStreamRequest(const char* url, StreamProgressHandler onProgress, StreamDataHandler onData,
                                 StreamCompleteHandler onComplete, StreamErrorHandler onError, bool runOnCaller,
                                 StreamStartHandler onStart) = 0;
  virtual void CancelStreamRequest(int id) = 0;
  virtual bool ParseResponse(const char* text, fpjson::JsonObject* whole, int* retcode, std::string* message,
                             fpjson::JsonObject* data) = 0;

 protected:
  ~INerithNetworkEngine() = default;
};

class NerithNetworkEngine final : public INerithNetworkEngine {
 public:
  // The most a reply body of Post and Get, or the headers of any reply, may
  // hold: the service's replies are a few hundred bytes. A reply over it
  // ends the request at once as a failure without a reply (onFailure).
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

  // The process's engine, created on first use.
  static NerithNetworkEngine* Instance();

  void SetErrorMessageHandler(ErrorMessageHandler handler) override;
  void SetRequestReportHandler(RequestReportHandler handler) override;
  std::string UrlEncode(const char* text) override;
  std::string UrlDecode(const char* text) override;
  UrlParts ParseUrl(const char* url) override;
  bool HasQuery(const char* url) override;
  std::string BuildQuery(const char* jsonObjectText, bool encode, bool sorted) override;
  int Post(const char* url, const char* body, const size_t* bodyLength, ResponseHandler onResponse,
           FailureHandler onFailure, const char* headersJson, int timeoutSeconds, int retries) override;
  int Get(const char* url, ResponseHandler onResponse, FailureHandler onFailure, const char* headersJson,
          int timeoutSeconds, int retries) override;
  int PostAsync(const char* url, const char* body, const size_t* bodyLength, ResponseHandler onResponse,
                FailureHandler onFailure, const char* headersJson, int timeoutSeconds, int retries) override;
  int GetAsync(const char* url, ResponseHandler onResponse, FailureHandler onFailure, const char* headersJson,
               int timeoutSeconds, int retries) override;
  std::string GetMacAddress() override;
  bool ParseQuery(const char* url, std::map<std::string, std::string>* out) override;
  int StartStreamRequest(const char* url, StreamProgressHandler onProgress, StreamDataHandler onData,
                         StreamCompleteHandler onComplete, StreamErrorHandler onError, bool runOnCaller,
                         StreamStartHandler onStart) override;
  void CancelStreamRequest(int id) override;
  bool ParseResponse(const char* text, fpjson::JsonObject* whole, int* retcode, std::string* message,
                     fpjson::JsonObject* data) override;

  // The proxy for the URL under the user's Internet settings: 0 when
  // detection ran (out untouched when it found none), -2 / -3 when the
  // WinHTTP session could not be had.
  int DetectProxy(const std::string& url, std::string& out);

  // A PEM file of trusted roots for every transfer, in place of the
  // machine's (empty: the machine's).
  void SetCaFile(const std::string& path);

  // Ends the engine's work for the rest of the process (at its exit): a
  // transfer under way is aborted and a retry wait cut short, no request
  // starts and no handler is called afterwards; waits for the workers of
  // GetAsync and PostAsync.
  void Stop();
  bool Stopped() const;

  // Streamed requests still in the table.
  size_t StreamRequestCount();
  // A copy of a table entry (an empty one for an unknown id).
  StreamRequestEntry FindStreamRequest(int id);

 private:
  NerithNetworkEngine();
  struct StreamTask;
  int request(bool post, const char* url, const char* body, size_t bodyLength, const ResponseHandler& onResponse,
              const FailureHandler& onFailure, const char* headersJson, int timeoutSeconds, int retries);
  void runStreamRequest(StreamTask* task);
  void applyCommonOptions(void* handle, const std::string& url);
  RequestReportHandler reportHandler();

  std::recursive_mutex m_lock;
  std::map<int, StreamRequestEntry> m_streamRequests;
  int32_t m_lastRequestId = 0;
  std::unique_ptr<ThreadPool> m_workerPool;
  ErrorMessageHandler m_errorMessageHandler;
  RequestReportHandler m_requestReportHandler;
  std::string m_caFile;
};

// The reply headers of a transfer by exact name; a later line replaces an
// earlier one with the same name.
std::map<std::string, std::string> ParseResponseHeaders(const std::string& text);
// The header lines of one try: "Expect:" first for a body over 1024 bytes,
// then "name: value" for each member of the JSON object text.
std::vector<std::string> BuildRequestHeaders(bool post, size_t bodyLength, const char* headersJson);

namespace detail {
// Called with each retry delay (ms) before the wait, when set.
void SetRetryWaitHook(std::function<void(int)> hook);
// The next n easy handles are not created.
void FailEasyHandles(int n);
}  // namespace detail

}  // namespace corvalo_sdk
