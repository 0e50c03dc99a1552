/*
 * Builds one process-wide manager under a double-checked lock and, on demand, the
 * HttpRequestManager it shares; settings given beforehand are read only when that object is made.
 */
#include "Control/LauncherManager.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <atomic>

#include "Network/HttpRequestManagerEx.h"

LauncherManager* LauncherManager::instance() {
  static std::atomic<LauncherManager*> manager{nullptr};
  static QMutex mutex;
  LauncherManager* m = manager.load(std::memory_order_acquire);
  if (m) return m;
  QMutexLocker lock(&mutex);
  m = manager.load(std::memory_order_relaxed);
  if (!m) {
    m = new LauncherManager;
    // The first caller may be on a worker thread, so the object is moved to the application's
    // thread. Without an application object it stays on the thread that made it.
    if (QCoreApplication* app = QCoreApplication::instance()) m->moveToThread(app->thread());
    manager.store(m, std::memory_order_release);
  }
  return m;
}

LauncherManager::LauncherManager() : QObject(nullptr) {}

HttpRequestManager* LauncherManager::GetHttpRequestManager() {
  QMutexLocker lock(&m_mutex);
  if (!m_httpRequestManager) {
    m_httpRequestManager = m_settings ? new HttpRequestManager(*m_settings, this) : new HttpRequestManager(this);
    m_httpRequestManager->DisableCookies();
  }
  return m_httpRequestManager;
}

void LauncherManager::SetHttpRequestSettings(const HttpRequestManager::Settings& settings) {
  QMutexLocker lock(&m_mutex);
  m_settings = std::make_unique<HttpRequestManager::Settings>(settings);
}
