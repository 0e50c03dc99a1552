/*
 * Runs a request around one piece of state, `reply`, which is set while the request is in flight
 * and null when idle. Send() gets the reply from GetRequest() or PostRequest(), connects its
 * signals and starts the timer. The request then ends by finishing, by timing out or by passing
 * the size bound, and these three paths call ForgetReply() before they report, so a receiver may
 * call Send() again at once. A network manager and a non-empty URL must be set before Send().
 */
#include "BaseHttpApi.h"

#include "ErrorDefine.h"
#include "HttpNetworkManager.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {

// True when a reply without error carries another length than the body it
// announced: Qt at times ends a reply whose connection closed early without
// an error (after sending the request once more). Qt drops the header when
// it unpacks a compressed body; 204 and 304 carry no body.
bool cutShort(const QNetworkReply* reply, int status, qint64 received) {
  if (status == 204 || status == 304) return false;
  // A chunked body announces no total length, so there is nothing to compare.
  if (reply->rawHeader("Transfer-Encoding").toLower().contains("chunked")) return false;
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  // Without a length header the value is invalid and the reply counts as complete.
  return length.isValid() && length.toLongLong() != received;
}

}  // namespace

BaseHttpApi::BaseHttpApi(QObject* parent) : QObject(parent) {
  timer.setInterval(kTimeoutMs);
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, this, &BaseHttpApi::OnTimeout);
}

BaseHttpApi::~BaseHttpApi() {
  // Disconnecting first keeps a late signal of the reply from reaching an object being destroyed.
  // The network manager is not owned here, so its pointer is just dropped.
  if (reply) {
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    reply = nullptr;
  }
  timer.stop();
  networkManager = nullptr;
}

void BaseHttpApi::SetBaseUrl(const QString& url) { baseUrl = url; }
void BaseHttpApi::SetNetworkManager(HttpNetworkManager* manager) { networkManager = manager; }
void BaseHttpApi::SetParamsString(const QString& text) { paramsText = text; }
void BaseHttpApi::SetRequestHeaders(QMap<QString, QString> map) { headers = std::move(map); }
void BaseHttpApi::SetRequestType(int type) { requestType = type; }
void BaseHttpApi::SetTimeout(int ms) { timer.setInterval(ms); }

void BaseHttpApi::Send() {
  const QString url = UrlText();
  // A call during a running request is dropped without a signal, and the running one goes on.
  if (reply) {
    qDebug() << url << " networkReplay is running";
    return;
  }
  if (url.isEmpty()) {
    qDebug() << url << " http url is empty";
    return;
  }
  QNetworkReply* sent = nullptr;
  if (requestType == 0)
    sent = GetRequest();
  else if (requestType == 1)
    sent = PostRequest();
  else
    return;
  if (!sent) {
    qDebug() << "Send() networkReplay is nullptr";
    return;
  }
  reply = sent;
  // Whoever owns the reply may delete it before it finishes; without this `reply` would dangle and
  // the timer would still fire. Comparing with `sent` keeps the end of an old reply from clearing
  // a newer one.
  connect(reply, &QObject::destroyed, this, [this, sent] {
    if (reply == sent) {
      reply = nullptr;
      timer.stop();
    }
  });
  connect(reply, &QNetworkReply::finished, this, &BaseHttpApi::OnReplyFinished);
  if (maxReplyBytes > 0) {
    connect(reply, &QNetworkReply::downloadProgress, this, [this, sent](qint64 received, qint64 total) {
      // `total` is the announced size, or -1 when unknown. With a bound of 1000, a reply
      // announcing 5000 ends at the first progress report, while one of unknown size ends once
      // more than 1000 bytes have come.
      if (reply != sent || (received <= maxReplyBytes && total <= maxReplyBytes)) return;
      const int status = sent->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      // abort() emits finished() at once; were it still connected, OnReplyFinished() would report
      // a second failure.
      disconnect(sent, nullptr, this, nullptr);
      sent->abort();
      ForgetReply();
      emit apiFailed(ErrorDefine::HTTP_REQUEST_FAILED, status,
                     QStringLiteral("reply larger than %1 bytes").arg(maxReplyBytes));
    });
  }
  timer.start();
}

static void setRawHeaders(QNetworkRequest& request, const QMap<QString, QString>& headers) {
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    if (it.key().isEmpty()) continue;
    request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
  }
}

static void setCookies(QNetworkRequest& request, const QMap<QByteArray, QByteArray>& cookies) {
  if (cookies.isEmpty()) return;
  QList<QNetworkCookie> list;
  for (auto it = cookies.cbegin(); it != cookies.cend(); ++it) list << QNetworkCookie(it.key(), it.value());
  request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(list));
}

QNetworkReply* BaseHttpApi::GetRequest() {
  QUrl url(UrlText(), QUrl::TolerantMode);
  QNetworkRequest request;
  setRawHeaders(request, headers);
  if (!params.isEmpty()) {
    QUrlQuery query;
    for (auto it = params.cbegin(); it != params.cend(); ++it) query.addQueryItem(it.key(), it.value().toString());
    // Replaces a query already in the URL; with no params that query stays.
    url.setQuery(query);
  }
  setCookies(request, cookies);
  // Follows redirects, but not from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setUrl(url);
  // Null without a manager, which makes Send() give up and stay idle.
  return networkManager ? networkManager->Get(request) : nullptr;
}

QNetworkReply* BaseHttpApi::PostRequest() {
  QNetworkRequest request(QUrl(UrlText(), QUrl::TolerantMode));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Set after the content type, so a caller's header of the same name replaces it.
  setRawHeaders(request, headers);
  // A text from SetParamsString() wins over `params`. The JSON built here is stored, so
  // ParamsString() returns what was sent.
  if (paramsText.isEmpty())
    paramsText = QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(params)).toJson(QJsonDocument::Indented));
  setCookies(request, cookies);
  return networkManager ? networkManager->Post(request, paramsText.toUtf8()) : nullptr;
}

// Makes the object idle. It is called from slots of the reply's own signals, hence deleteLater()
// and not delete; does nothing harmful when already idle.
void BaseHttpApi::ForgetReply() {
  if (reply) {
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    reply = nullptr;
  }
  timer.stop();
}

void BaseHttpApi::OnReplyFinished() {
  // Ignores a finished() from a reply other than the current one.
  if (!reply || sender() != reply) return;
  QNetworkReply::NetworkError error = reply->error();
  QString errorText = reply->errorString();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->readAll();
  // Turns a short body into a failure: status 200 with 600 of 1000 announced bytes ends in
  // apiFailed, not in parseReceiveData().
  if (error == QNetworkReply::NoError && cutShort(reply, status, body.size())) {
    error = QNetworkReply::RemoteHostClosedError;
    errorText = QStringLiteral("reply cut short after %1 of %2 bytes")
                    .arg(body.size())
                    .arg(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
  }
  ForgetReply();
  if (error != QNetworkReply::NoError) {
    qDebug() << path << " network status code :" << status << ", error : " << errorText;
    emit apiFailed(ErrorDefine::HTTP_REQUEST_FAILED, status, errorText);
  } else if (status == 200) {
    qDebug() << path << " receive data: " << body;
    parseReceiveData(body);
  } else {
    // Qt reports 4xx and 5xx as network errors, so this branch gets codes such as 204.
    qDebug() << path << " status code: " << status;
    emit apiFailed(ErrorDefine::HTTP_REQUEST_FAILED, status, errorText);
  }
}

void BaseHttpApi::OnTimeout() {
  // Idle again before the signal, so a receiver may send the next request.
  ForgetReply();
  emit apiFailed(ErrorDefine::HTTP_REQUEST_TIMEOUT, kTimeoutStatus, QStringLiteral("ErrorDefine::HTTP_REQUEST_TIMEOUT"));
}

// A subclass can override this to decode the body before it signals.
void BaseHttpApi::parseReceiveData(const QByteArray& data) { emit apiSucceed(data); }
