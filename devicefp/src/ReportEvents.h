#pragma once
// The library's report events: its own events, delivered in order on one
// report worker, and one "network_request" event per HTTP try of the
// network engine, delivered on the thread of the try.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ThreadPool.h"

namespace corvalo_sdk {

class INerithNetworkEngine;

// (event, code, message, extra): the texts are valid only during the call.
using ReportHandler = std::function<void(const char* event, int code, const char* message, const char* extra)>;

class ReportChannel {
 public:
  ReportChannel();
  ~ReportChannel();

  // Replaces the handler of the library's own events (empty: none).
  void RegisterReportLogHandler(ReportHandler handler);
  // Queues one event; returns at once. An empty event name is dropped.
  void ReportEvent(const char* event, int level, int code, const char* message);
  // Drops the queued events and waits for the report worker; later events
  // are dropped.
  void Stop();
  // Reports the thread's last system error, when set, as
  // "get_sys_attr_failed" for the attribute key.
  void ReportSysAttrError(const std::string& key);

 private:
  void deliver(const std::string& event, int level, int code, const std::string& message);

  std::mutex m_handlerLock;
  ReportHandler m_handler;
  std::unique_ptr<ThreadPool> m_pool;
};

// Installs on the network engine a report callback that turns every try
// into a "network_request" event for the handler.
void RegisterNetworkReportHandler(INerithNetworkEngine* network, ReportHandler handler);

// The code and extra text of the "network_request" event of one try.
int NetworkRequestCode(long httpStatus);
std::string NetworkRequestExtra(const char* url, int curlCode, const char* errorMessage, const char* responseData,
                                long httpStatus, const char* traceId);

}  // namespace corvalo_sdk
