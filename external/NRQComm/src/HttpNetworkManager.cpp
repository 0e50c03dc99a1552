/*
 * Owns one Qt network manager, which follows redirects except from https to http and, as a child,
 * is deleted with this object.
 */
#include "NRQComm/HttpNetworkManager.h"

#include <QNetworkAccessManager>

HttpNetworkManager::HttpNetworkManager(QObject* parent)
    : QObject(parent), access_(new QNetworkAccessManager(this)) {
  access_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

HttpNetworkManager::~HttpNetworkManager() = default;

QNetworkAccessManager* HttpNetworkManager::GetAccessManager() const { return access_; }
