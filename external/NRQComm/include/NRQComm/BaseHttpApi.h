#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class HttpNetworkManager;
class QNetworkReply;
class QTimer;

// The signals of a request object. Each Send ends in exactly one of
// apiSucceed or apiFailed, followed by apiFinished, on the object's thread.
class NRQCOMM_EXPORT BaseHttpApiInterface : public QObject {
  Q_OBJECT
 public:
  enum TYPE { GET = 0, POST = 1 };
  Q_ENUM(TYPE)

  // First number of apiFailed.
  enum Failure {
    kNetworkFault = 1,  // no HTTP answer (refused, reset, DNS, TLS...)
    kTimeout = 2,       // an attempt got nothing within the time-out
    kHttpStatus = 3,    // an answer with a status outside 200..299
    kBadRequest = 4,    // no network manager or no valid URL: nothing sent
    kTooLarge = 5,      // the answer outgrew SetMaxReplyBytes (never retried)
  };

  explicit BaseHttpApiInterface(QObject* parent = nullptr) : QObject(parent) {}

 signals:
  // The body of a 2xx answer.
  void apiSucceed(const QByteArray& data);
  // (Failure, HTTP status or 0, QNetworkReply::NetworkError or 0, text).
  void apiFailed(int failure, int statusCode, int networkError, const QString& msg);
  void apiFinished();
};

// One HTTP request: URL (base URL + path), GET or POST, headers, parameters,
// a per-attempt time-out and retries. Reusable: every Send sends the
// settings as they are at that moment.
class NRQCOMM_EXPORT BaseHttpApi : public BaseHttpApiInterface {
  Q_OBJECT
 public:
  static constexpr int kDefaultTimeoutMs = 10000;
  static constexpr int kDefaultRetryDelayMs = 200;

  explicit BaseHttpApi(QObject* parent = nullptr);
  ~BaseHttpApi() override;

  void SetBaseUrl(const QString& url);
  void SetRequestPath(const QString& path);
  // The full URL the next Send uses.
  QString GetUrl() const;
  void SetNetworkManager(HttpNetworkManager* manager);
  // Milliseconds an attempt may wait for its answer or for more of its
  // body; 0 or less: no limit.
  void SetTimeout(int ms);
  void SetRequestHeaders(const QMap<QString, QString>& headers);
  void SetRequestType(BaseHttpApiInterface::TYPE type);
  // GET: the query. POST without a params string: a JSON object body.
  void SetRequestParams(const QMap<QString, QVariant>& params);
  // POST body sent as is (content type from the headers, else JSON).
  void SetParamsString(const QString& body);
  // `times` more attempts after the first on a network fault or a time-out;
  // with `serverErrors` also on HTTP 5xx, 408 and 429.
  void SetRetryTimes(int times, bool serverErrors);
  void SetRetryDelay(int ms);
  // An answer announced or grown beyond this many body bytes is dropped
  // and fails with kTooLarge; 0 or less: no limit (the default).
  void SetMaxReplyBytes(qint64 bytes);

  // Starts the exchange. An exchange still running is dropped first
  // without a signal, so only the last Send is answered.
  void Send();
  // Drops a running exchange without a signal.
  void Abort();
  bool IsRunning() const;
  // Attempts made by the last Send so far (1 + retries).
  int GetAttempts() const;

 private:
  void StartAttempt();
  void OnReplyFinished(QNetworkReply* reply, bool timedOut);
  QByteArray QueryString() const;

  QString baseUrl_;
  QString path_;
  QPointer<HttpNetworkManager> manager_;
  int timeoutMs_ = kDefaultTimeoutMs;
  QMap<QString, QString> headers_;
  TYPE type_ = GET;
  QMap<QString, QVariant> params_;
  QString body_;
  bool hasBody_ = false;
  int retryTimes_ = 0;
  bool retryServerErrors_ = false;
  int retryDelayMs_ = kDefaultRetryDelayMs;
  int attempts_ = 0;
  qint64 maxReplyBytes_ = 0;
  bool tooLarge_ = false;
  quint64 generation_ = 0;
  QPointer<QNetworkReply> reply_;
  QTimer* timer_;
  QTimer* retryTimer_;
};
