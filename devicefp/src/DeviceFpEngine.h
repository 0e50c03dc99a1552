#pragma once
// The library's one fingerprint engine: the set-up record, the online
// refresh against the device-fp service (attribute list, then fingerprint)
// on its request worker, and the fingerprint current in the registry.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NerithDeviceFpSDK/NerithDeviceFpSDK.h"
#include "ReportEvents.h"
#include "ThreadPool.h"

namespace fpjson {
class JsonObject;
}

namespace corvalo_sdk {

class NerithNetworkEngine;

using RefreshCallback = std::function<void(const char* deviceFp)>;

class IDeviceFpEngine {
 public:
  virtual void Setup(const DeviceFpConfig* config) = 0;
  virtual void Refresh(RefreshCallback callback) = 0;
  virtual char* DeviceFp() = 0;
  virtual void Release(char* text) = 0;
  virtual void RegisterNetworkReportHandler(ReportHandler handler) = 0;
  virtual void RegisterReportLogHandler(ReportHandler handler) = 0;
  virtual void SetEngineName(const std::string& name) = 0;
  virtual ~IDeviceFpEngine() = default;
};

class DeviceFpEngine final : public IDeviceFpEngine {
 public:
  DeviceFpEngine();
  ~DeviceFpEngine() override;

  void Setup(const DeviceFpConfig* config) override;
  void Refresh(RefreshCallback callback) override;
  char* DeviceFp() override;
  void Release(char* text) override;
  void RegisterNetworkReportHandler(ReportHandler handler) override;
  void RegisterReportLogHandler(ReportHandler handler) override;
  void SetEngineName(const std::string& name) override;

  // Ends the engine's work for the process's exit, before anything it uses
  // is destroyed: the refresh under way is aborted, queued refreshes and
  // events are dropped, both workers are joined, and the host is not
  // called back any more. Later calls only read the registry.
  void Stop();

  // 0: the attribute list, 1: the fingerprint; "" before set-up or for an
  // environment without endpoints.
  std::string GetServiceUrl(int kind);
  std::string GetEngineName();
  static std::vector<std::string> ParseExtList(const fpjson::JsonObject& data);

 private:
  void start();
  void requestExtList();
  void onGetExtListResponse(const char* text);
  void onGetFpResponse(const char* text);
  void onGetExtResponseTimeout();
  void onGetFpResponseTimeout();
  void notifyRefreshCallback();
  // The stored fingerprint turns into 11 new digits when it is the 10-digit
  // local default; true when it did.
  bool replaceLocalDefault();
  DeviceFpConfig configCopy();

  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopped{false};
  ReportChannel m_reports;
  std::unique_ptr<ThreadPool> m_requestPool;
  std::mutex m_stateLock;  // the fields below
  std::string m_engineName;
  RefreshCallback m_refreshCallback;
  DeviceFpConfig m_config{};
  bool m_setupDone = false;
  NerithNetworkEngine* m_network;
};

}  // namespace corvalo_sdk
