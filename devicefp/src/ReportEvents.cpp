/*
 * Turns library events and HTTP tries into calls of a ReportHandler. ReportEvent copies its texts
 * and queues them on a one-worker pool, where deliver takes the handler set at that moment and
 * passes it the level inside a JSON text. Network events go another way: the engine's callback
 * builds the code and extra text and calls the handler captured at installation, so Stop and
 * RegisterReportLogHandler have no effect on them.
 */
#include "ReportEvents.h"

#include "Json.h"
#include "NetworkEngine.h"
#include "StringUtils.h"
#include "SystemInfo.h"

namespace corvalo_sdk {

ReportChannel::ReportChannel() : m_pool(std::make_unique<ThreadPool>(1, "")) {}

ReportChannel::~ReportChannel() { m_pool.reset(); }

void ReportChannel::RegisterReportLogHandler(ReportHandler handler) {
  std::lock_guard<std::mutex> lock(m_handlerLock);
  m_handler = std::move(handler);
}

void ReportChannel::ReportEvent(const char* event, int level, int code, const char* message) {
  std::string name = event ? event : "";
  std::string text = message ? message : "";
  if (name.empty() || !m_pool->running()) return;
  try {
    // The strings are captured by value because the caller's pointers may be gone when the worker
    // runs. The unused future does not block, and an exception from the handler stays in the
    // packaged task instead of ending the worker.
    m_pool->commit([this, name, level, code, text] { deliver(name, level, code, text); });
  } catch (const std::runtime_error&) {
    // stopped meanwhile
  }
}

void ReportChannel::Stop() { m_pool->stop(); }

void ReportChannel::deliver(const std::string& event, int level, int code, const std::string& message) {
  // A copy, so that the handler may be replaced while it runs.
  ReportHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_handlerLock);
    handler = m_handler;
  }
  if (!handler) return;
  fpjson::JsonObject extra;
  extra.Add("log_level", level);
  handler(event.c_str(), code, message.c_str(), extra.ToString().c_str());
}

void ReportChannel::ReportSysAttrError(const std::string& key) {
  const uint32_t error = GetLastSystemError();
  // The error is kept per thread, so this must run on the thread whose call failed.
  if (error == 0 || key.empty()) return;
  ReportEvent("get_sys_attr_failed", 3, -3,
              FormatString("get sys attr (%s) failed, err no is:%d", key.c_str(), static_cast<int>(error)).c_str());
}

// 404 gives -1, 503 gives -2 and 101 gives -3. Statuses outside these ranges give 0, including
// 200, 302 and 0, so a failed transfer shows in the curl code of the extra text instead.
int NetworkRequestCode(long status) {
  if (status >= 400 && status <= 499) return -1;
  if (status >= 500 && status <= 599) return -2;
  if (status >= 100 && status <= 199) return -3;
  return 0;
}

std::string NetworkRequestExtra(const char* url, int curlCode, const char* errorMessage, const char* responseData,
                                long httpStatus, const char* traceId) {
  const std::string target = url ? url : "";
  std::string message = errorMessage ? errorMessage : "";
  if (message.empty())
    message = FormatString("status_code:%d, url:%s, curl_code:%d", static_cast<int>(httpStatus), target.c_str(), curlCode);
  std::string data = responseData ? responseData : "";
  if (!data.empty()) {
    fpjson::JsonObject parsed;
    // A body that parses goes out unchanged as a string; any other is replaced by a small object
    // holding the parse error. The error is copied out before Clear reuses the object.
    if (!parsed.Parse(data)) {
      const std::string error = parsed.LastError();
      parsed.Clear();
      parsed.Add("json_error", error);
      data = parsed.ToString();
    }
  }
  fpjson::JsonObject extra;
  extra.Add("tk_request_id", traceId ? traceId : "");
  extra.Add("tk_message", message);
  extra.Add("network_url", target);
  extra.Add("network_status_code", static_cast<int32_t>(httpStatus));
  extra.Add("network_error_code", curlCode);
  extra.Add("network_data", data);
  return extra.ToString();
}

void RegisterNetworkReportHandler(INerithNetworkEngine* network, ReportHandler handler) {
  if (!network) return;
  // The lambda holds its own copy of the handler, so the caller's may go away after this call.
  network->SetRequestReportHandler([handler](const char* url, int curlCode, const char* errorMessage,
                                             const char* responseData, long httpStatus, const char* traceId,
                                             const char*) {
    if (!handler) return;
    const std::string extra = NetworkRequestExtra(url, curlCode, errorMessage, responseData, httpStatus, traceId);
    handler("network_request", NetworkRequestCode(httpStatus), "network request end", extra.c_str());
  });
}

}  // namespace corvalo_sdk
