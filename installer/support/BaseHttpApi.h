#pragma once
// One HTTP request at a time with a time-out: GET with query items or POST
// with a JSON text, sent through an HttpNetworkManager. The outcome arrives
// as apiSucceed(body) for status 200, else apiFailed(code, status, text):
// 1026 for a network error or another status, 1025 with status 638 when no
// reply came within the time-out.
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class HttpNetworkManager;
class QNetworkReply;

class BaseHttpApi : public QObject {
  Q_OBJECT

 public:
  static constexpr int kTimeoutMs = 10000;
  static constexpr int kTimeoutStatus = 638;

  explicit BaseHttpApi(QObject* parent = nullptr);
  ~BaseHttpApi() override;

  void SetBaseUrl(const QString& url);
  void SetNetworkManager(HttpNetworkManager* manager);
  void SetParamsString(const QString& text);
  void SetRequestHeaders(QMap<QString, QString> headers);
  void SetRequestType(int type);
  // The time-out of later sends (10000 ms unless changed; tests).
  void SetTimeout(int ms);
  // A reply body of more than `bytes` (0: no bound) ends the request with
  // apiFailed(1026, status, text).
  void SetMaxReplyBytes(qint64 bytes) { maxReplyBytes = bytes; }

  // Whether a request is in flight.
  bool IsRunning() const { return reply != nullptr; }
  QString ParamsString() const { return paramsText; }

 public slots:
  virtual void Send();

 signals:
  void apiSucceed(QByteArray data);
  void apiFailed(int errorCode, int statusCode, QString msg);

 protected slots:
  void OnReplyFinished();
  void OnTimeout();

 protected:
  virtual void parseReceiveData(const QByteArray& data);
  virtual QNetworkReply* GetRequest();
  virtual QNetworkReply* PostRequest();

  QString UrlText() const { return baseUrl + path; }

  int requestType = 0;
  QString baseUrl;
  QString path;
  QTimer timer;
  QNetworkReply* reply = nullptr;
  HttpNetworkManager* networkManager = nullptr;
  QMap<QString, QString> headers;
  QMap<QString, QVariant> params;
  QMap<QByteArray, QByteArray> cookies;
  QString paramsText;
  qint64 maxReplyBytes = 0;

 private:
  void ForgetReply();
};
