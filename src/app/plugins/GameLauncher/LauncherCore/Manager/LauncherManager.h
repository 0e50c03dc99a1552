#pragma once
// The launcher-wide manager: owner of the process's one HttpRequestManager
// and of the error reporter its network errors go to; starts and stops the
// AB-test service with the launcher.
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

#include "LauncherExport.h"
#include "Network/HttpRequestManagerEx.h"

class Reporter;

class NR_LAUNCHER_EXPORT LauncherManager : public QObject {
  Q_OBJECT
 public:
  // Created on first use (safe from any thread), never freed before exit.
  static LauncherManager* instance();

  // Makes the AB-test service, registered with the adaptor. Always true.
  bool initialize();
  // Detaches the AB-test service from the adaptor and deletes the request
  // manager (a later GetHttpRequestManager makes a new one). Always true.
  bool uninitialize();

  // The shared request manager, made on the first call with cookies off and
  // its error signal connected to onReportNetworkError.
  HttpRequestManager* GetHttpRequestManager();
  // The manager's error reporter, made on the first call.
  Reporter* GetReporter();

  // For programs without an application configuration (benchmarks): the
  // settings the request manager is made with, in place of the configured
  // ones. Only before the first GetHttpRequestManager.
  void SetHttpRequestSettings(const HttpRequestManager::Settings& settings);

 public slots:
  // Logs the error and sends it as an error report.
  void onReportNetworkError(int type, int errorCode, QString msg, QString url, int statusCode, int qtErrorCode);

 private:
  LauncherManager();
  QMutex m_mutex;
  HttpRequestManager* m_httpRequestManager = nullptr;
  Reporter* m_reporter = nullptr;
  std::unique_ptr<HttpRequestManager::Settings> m_settings;
};
