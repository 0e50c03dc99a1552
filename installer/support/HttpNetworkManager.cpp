/*
 * Sends every request through one manager made on demand. If that manager reports the network as
 * not accessible, it is reset before use, so that an earlier offline spell does not fail the next
 * request.
 */
#include "HttpNetworkManager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

HttpNetworkManager::HttpNetworkManager(QObject* parent) : QObject(parent) {}

HttpNetworkManager::~HttpNetworkManager() {
  if (manager) manager->deleteLater();
}

QNetworkAccessManager* HttpNetworkManager::Manager() {
  if (!manager) manager = new QNetworkAccessManager(this);
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
  if (manager->networkAccessible() == QNetworkAccessManager::NotAccessible) {
    // Only the not accessible state gets here.
    manager->clearAccessCache();
    manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
  }
QT_WARNING_POP
  return manager;
}

QNetworkReply* HttpNetworkManager::Get(const QNetworkRequest& request) { return Manager()->get(request); }

QNetworkReply* HttpNetworkManager::Post(const QNetworkRequest& request, const QByteArray& body) {
  return Manager()->post(request, body);
}
