/*
 * Gives the process one shared owner for the HTTP request manager and the reporter, each created
 * on first request under m_mutex. Network errors from the request manager arrive at
 * onReportNetworkError, which logs them and hands them to the reporter. HTTP settings are read
 * only when the request manager is created, so they must be set before its first use.
 */
#include "Manager/LauncherManager.h"

#include <QCoreApplication>
#include <QMap>
#include <QMutexLocker>

#include <atomic>

#include "ABTest/ABTestService.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Network/HttpRequestManagerEx.h"
#include "Report/ReportDefine.h"
#include "Report/Reporter.h"

using Nerith::Common::Log::Outside;

LauncherManager* LauncherManager::instance() {
  static std::atomic<LauncherManager*> manager{nullptr};
  static QMutex mutex;
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object, without taking the lock.
  LauncherManager* m = manager.load(std::memory_order_acquire);
  if (m) return m;
  QMutexLocker lock(&mutex);
  m = manager.load(std::memory_order_relaxed);
  if (!m) {
    m = new LauncherManager;
    // The first caller may be on any thread. The move ties the object's queued slots to the
    // application's event loop, and it happens before other threads can see the pointer.
    if (QCoreApplication* app = QCoreApplication::instance()) m->moveToThread(app->thread());
    manager.store(m, std::memory_order_release);
  }
  return m;
}

LauncherManager::LauncherManager() : QObject(nullptr) {}

bool LauncherManager::initialize() {
  Nerith::Launcher::ABTestService::instance().initialize();
  return true;
}

bool LauncherManager::uninitialize() {
  Nerith::Launcher::ABTestService::instance().uninitialize();
  HttpRequestManager* old = nullptr;
  {
    QMutexLocker lock(&m_mutex);
    old = m_httpRequestManager;
    m_httpRequestManager = nullptr;
  }
  // Deleted after the lock is released, so m_mutex is not held while the destructor runs. A later
  // GetHttpRequestManager call would create a new one.
  delete old;
  return true;
}

HttpRequestManager* LauncherManager::GetHttpRequestManager() {
  QMutexLocker lock(&m_mutex);
  if (!m_httpRequestManager) {
    m_httpRequestManager = m_settings ? new HttpRequestManager(*m_settings, this) : new HttpRequestManager(this);
    m_httpRequestManager->DisableCookies();
    connect(m_httpRequestManager, &HttpRequestManager::error, this, &LauncherManager::onReportNetworkError);
  }
  return m_httpRequestManager;
}

Reporter* LauncherManager::GetReporter() {
  QMutexLocker lock(&m_mutex);
  if (!m_reporter) m_reporter = new Reporter(this);
  return m_reporter;
}

void LauncherManager::SetHttpRequestSettings(const HttpRequestManager::Settings& settings) {
  QMutexLocker lock(&m_mutex);
  m_settings = std::make_unique<HttpRequestManager::Settings>(settings);
}

void LauncherManager::onReportNetworkError(int type, int errorCode, QString msg, QString url, int statusCode,
                                           int qtErrorCode) {
  QMap<QString, QString> extra;
  extra.insert(QStringLiteral("url"), url);
  // -1 stands for no value and is sent as an empty string; 404 is sent as "404".
  extra.insert(QStringLiteral("statusCode"), statusCode == -1 ? QString() : QString::number(statusCode));
  extra.insert(QStringLiteral("internalErrorCode"), qtErrorCode == -1 ? QString() : QString::number(qtErrorCode));
  extra.insert(QStringLiteral("errorString"), msg);
  NR_LOG_ERROR << " http network error, type: " << type << ", statusCode: " << statusCode
               << ", errorString: " << Outside(msg.toStdString());
  // GetReporter takes m_mutex itself, so this slot does not hold it.
  GetReporter()->reportError(static_cast<int>(ReportDefine::ReportLogLevel::Error), msg, static_cast<uint>(errorCode),
                             QStringLiteral(__FILE__), __LINE__, extra);
}
