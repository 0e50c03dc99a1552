#pragma once
// The launcher-wide manager: owner of the process's one HttpRequestManager.
#include <QMutex>
#include <QObject>

#include <memory>

#include "LauncherExport.h"
#include "Network/HttpRequestManagerEx.h"

class NR_LAUNCHER_EXPORT LauncherManager : public QObject {
  Q_OBJECT
 public:
  // Created on first use (safe from any thread), never freed before exit.
  static LauncherManager* instance();

  // The shared request manager, made on the first call with cookies off.
  HttpRequestManager* GetHttpRequestManager();
  // For programs without an application configuration (benchmarks): the
  // settings the request manager is made with, in place of the configured
  // ones. Only before the first GetHttpRequestManager.
  void SetHttpRequestSettings(const HttpRequestManager::Settings& settings);

 private:
  LauncherManager();
  QMutex m_mutex;
  HttpRequestManager* m_httpRequestManager = nullptr;
  std::unique_ptr<HttpRequestManager::Settings> m_settings;
};
