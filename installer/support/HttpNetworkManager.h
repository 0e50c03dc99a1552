#pragma once
// Sends GET and POST requests through one network access manager, made on
// the first request.
#include <QByteArray>
#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

class HttpNetworkManager : public QObject {
  Q_OBJECT

 public:
  explicit HttpNetworkManager(QObject* parent = nullptr);
  ~HttpNetworkManager() override;

  QNetworkReply* Get(const QNetworkRequest& request);
  QNetworkReply* Post(const QNetworkRequest& request, const QByteArray& body);

 private:
  QNetworkAccessManager* Manager();

  QNetworkAccessManager* manager = nullptr;
};
