/*
 * Holds the login values in one lazily created object that registers itself with the report
 * service as a data provider for as long as it lives. The service's calls reach the account id
 * through the locked getter.
 */
#include "DataCenter/GlobalDataCenter.h"

#include <QMutexLocker>

#include <atomic>

namespace {
Nerith::Base::DataUploadReport& Reporter() {
  return Nerith::Common::StackSingleton<Nerith::Base::DataUploadReport>::getInstance();
}
}  // namespace

GlobalDataCenter* GlobalDataCenter::instance() {
  static std::atomic<GlobalDataCenter*> center{nullptr};
  static QMutex mutex;
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished object; the lock is needed only until then.
  GlobalDataCenter* current = center.load(std::memory_order_acquire);
  if (!current) {
    QMutexLocker lock(&mutex);
    current = center.load(std::memory_order_relaxed);
    if (!current) {
      current = new GlobalDataCenter();
      center.store(current, std::memory_order_release);
    }
  }
  return current;
}

GlobalDataCenter::GlobalDataCenter(QObject* parent) : QObject(parent) { Reporter().addDataProvider("uploadContent", this); }

GlobalDataCenter::~GlobalDataCenter() { Reporter().removeDataProvider("uploadContent", this); }

nlohmann::json GlobalDataCenter::getProviderData() {
  return nlohmann::json{{"userInfo", {{"aid", aid().toStdString()}}}};
}

QString GlobalDataCenter::aid() const {
  QMutexLocker lock(&m_aidMutex);
  return m_aid;
}

void GlobalDataCenter::setAid(const QString& aid) {
  QMutexLocker lock(&m_aidMutex);
  m_aid = aid;
}
