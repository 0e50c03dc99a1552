/*
 * Sends one HTTP request at a time, with a silence time-out, a size bound and retries, and reports
 * the outcome through signals. Send drops what is running and calls StartAttempt, which builds the
 * request from the current settings; the finished signal, the time-out and the size check all lead
 * to OnReplyFinished. That either starts the retry timer, which leads back to StartAttempt, or
 * emits apiSucceed or apiFailed followed by apiFinished. The member reply_ marks the attempt that
 * still counts, and generation_ does the same for a queued failure.
 */
#include "NRQComm/BaseHttpApi.h"

#include "NRQComm/HttpNetworkManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

// Text of a parameter for the query string: JSON arrays and objects become compact JSON, a string
// list is joined with commas, and the rest relies on QVariant's own conversion.
QByteArray variantText(const QVariant& v) {
  switch (static_cast<QMetaType::Type>(v.userType())) {
    case QMetaType::QJsonArray:
      return QJsonDocument(v.toJsonArray()).toJson(QJsonDocument::Compact);
    case QMetaType::QJsonObject:
      return QJsonDocument(v.toJsonObject()).toJson(QJsonDocument::Compact);
    case QMetaType::QJsonValue: {
      QJsonValue j = v.toJsonValue();
      if (j.isArray()) return QJsonDocument(j.toArray()).toJson(QJsonDocument::Compact);
      if (j.isObject()) return QJsonDocument(j.toObject()).toJson(QJsonDocument::Compact);
      return j.toVariant().toString().toUtf8();
    }
    case QMetaType::Bool:
      return v.toBool() ? "true" : "false";
    case QMetaType::QStringList:
      return v.toStringList().join(',').toUtf8();
    default:
      return v.toString().toUtf8();
  }
}

bool retryableStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// True when a reply without error carries less (or more) than the body it
// announced: Qt at times ends a reply whose connection closed early without
// an error (after sending the request once more). Qt drops the header when
// it unpacks a compressed body; 204 and 304 carry no body.
bool cutShort(QNetworkReply* reply, int status, qint64 received) {
  if (status == 204 || status == 304) return false;
  // A chunked body announces no length up front, so there is nothing to compare.
  if (reply->rawHeader("Transfer-Encoding").toLower().contains("chunked")) return false;
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  return length.isValid() && length.toLongLong() != received;
}

}  // namespace

BaseHttpApi::BaseHttpApi(QObject* parent)
    : BaseHttpApiInterface(parent), timer_(new QTimer(this)), retryTimer_(new QTimer(this)) {
  timer_->setSingleShot(true);
  retryTimer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (reply_) OnReplyFinished(reply_, true);
  });
  connect(retryTimer_, &QTimer::timeout, this, [this] { StartAttempt(); });
}

BaseHttpApi::~BaseHttpApi() { Abort(); }

void BaseHttpApi::SetBaseUrl(const QString& url) { baseUrl_ = url; }
void BaseHttpApi::SetRequestPath(const QString& path) { path_ = path; }
QString BaseHttpApi::GetUrl() const { return baseUrl_ + path_; }
void BaseHttpApi::SetNetworkManager(HttpNetworkManager* manager) { manager_ = manager; }
void BaseHttpApi::SetTimeout(int ms) { timeoutMs_ = ms; }
void BaseHttpApi::SetRequestHeaders(const QMap<QString, QString>& headers) { headers_ = headers; }
void BaseHttpApi::SetRequestType(BaseHttpApiInterface::TYPE type) { type_ = type; }
void BaseHttpApi::SetRequestParams(const QMap<QString, QVariant>& params) { params_ = params; }
void BaseHttpApi::SetParamsString(const QString& body) {
  body_ = body;
  hasBody_ = true;
}
void BaseHttpApi::SetRetryTimes(int times, bool serverErrors) {
  retryTimes_ = times < 0 ? 0 : times;
  retryServerErrors_ = serverErrors;
}
void BaseHttpApi::SetRetryDelay(int ms) { retryDelayMs_ = ms < 0 ? 0 : ms; }
void BaseHttpApi::SetMaxReplyBytes(qint64 bytes) { maxReplyBytes_ = bytes; }
// Stays true during the pause between two attempts, when there is no reply but the retry timer
// runs.
bool BaseHttpApi::IsRunning() const { return reply_ || retryTimer_->isActive(); }
int BaseHttpApi::GetAttempts() const { return attempts_; }

// Parameters come in key order, with both sides percent-encoded, so a value "a&b" becomes "a%26b"
// and cannot split the query.
QByteArray BaseHttpApi::QueryString() const {
  QByteArray q;
  for (auto it = params_.cbegin(); it != params_.cend(); ++it) {
    if (!q.isEmpty()) q += '&';
    q += QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(QString::fromUtf8(variantText(it.value())));
  }
  return q;
}

void BaseHttpApi::Abort() {
  // Makes a bad-request failure that is still queued in StartAttempt recognise that it is out of
  // date.
  ++generation_;
  timer_->stop();
  retryTimer_->stop();
  if (QNetworkReply* r = reply_.data()) {
    // The reply is forgotten and disconnected before abort(), because abort() emits finished at
    // once and would otherwise report a result for a request that was given up.
    reply_ = nullptr;
    r->disconnect(this);
    r->abort();
    r->deleteLater();
  }
}

void BaseHttpApi::Send() {
  Abort();
  attempts_ = 0;
  StartAttempt();
}

void BaseHttpApi::StartAttempt() {
  QUrl url(GetUrl(), QUrl::StrictMode);
  // These failures end the request without counting as an attempt and without a retry, since
  // waiting would not mend them.
  if (!manager_ || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    const QString msg = !manager_ ? QStringLiteral("no network manager") : QStringLiteral("invalid url: ") + GetUrl();
    const quint64 gen = generation_;
    // Queued, so a caller connecting after Send still hears it.
    QTimer::singleShot(0, this, [this, gen, msg] {
      if (gen != generation_) return;
      emit apiFailed(kBadRequest, 0, 0, msg);
      emit apiFinished();
    });
    return;
  }
  ++attempts_;
  QByteArray body;
  if (type_ == GET) {
    const QByteArray q = QueryString();
    if (!q.isEmpty()) {
      // A query already in the URL is kept in front: "/p?a=1" with the parameter b=2 becomes
      // "/p?a=1&b=2", and a fragment is dropped. The pieces are joined in encoded form so that
      // escapes such as "%26" survive.
      const QByteArray base = url.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
      const QByteArray old = url.query(QUrl::FullyEncoded).toLatin1();
      url = QUrl::fromEncoded(base + '?' + (old.isEmpty() ? q : old + '&' + q));
    }
  } else {
    // A body given through SetParamsString takes precedence over the parameters, which are
    // otherwise sent as one JSON object.
    body = hasBody_ ? body_.toUtf8() : QJsonDocument(QJsonObject::fromVariantMap(QVariantMap(params_))).toJson(QJsonDocument::Compact);
  }
  QNetworkRequest req(url);
  bool hasType = false;
  for (auto it = headers_.cbegin(); it != headers_.cend(); ++it) {
    // Header names are case-insensitive, so a caller's "content-type" in any spelling keeps the
    // JSON default below from replacing it.
    if (it.key().compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0) hasType = true;
    req.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  }
  if (type_ == POST && !hasType) req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkAccessManager* nam = manager_->GetAccessManager();
  QNetworkReply* r = type_ == GET ? nam->get(req) : nam->post(req, body);
  reply_ = r;
  tooLarge_ = false;
  connect(r, &QNetworkReply::finished, this, [this, r] { OnReplyFinished(r, false); });
  if (maxReplyBytes_ > 0) {
    connect(r, &QNetworkReply::downloadProgress, this, [this, r](qint64 received, qint64 total) {
      // The announced total is checked as well, so with a bound of 1000 a reply announcing 5000
      // bytes ends at its first progress signal. An unknown total is -1 and passes, which leaves
      // the received count to decide.
      if (r != reply_ || (received <= maxReplyBytes_ && total <= maxReplyBytes_)) return;
      tooLarge_ = true;
      OnReplyFinished(r, false);
    });
  }
  if (timeoutMs_ > 0) {
    // The time-out counts from the last bytes that arrived, so a large
    // answer that keeps coming is not cut off.
    connect(r, &QNetworkReply::downloadProgress, timer_, [this] { timer_->start(timeoutMs_); });
    // Started here too, so that a server which never sends a byte also runs into the time-out.
    timer_->start(timeoutMs_);
  }
}

void BaseHttpApi::OnReplyFinished(QNetworkReply* r, bool timedOut) {
  // Lets each reply be handled once: a signal from a reply that has ended or been replaced finds
  // another value in reply_.
  if (r != reply_) return;
  timer_->stop();
  // Clearing and disconnecting come before abort(), whose finished signal would otherwise enter
  // here again. deleteLater keeps the reply alive for the reads below and for the signal of its
  // own that may be running now.
  reply_ = nullptr;
  r->disconnect(this);
  if (timedOut || tooLarge_) r->abort();
  r->deleteLater();

  const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // An aborted reply reports a cancellation as its error, so a time-out is given its own code
  // here.
  QNetworkReply::NetworkError err = timedOut    ? QNetworkReply::TimeoutError
                                   : tooLarge_ ? QNetworkReply::OperationCanceledError
                                               : r->error();
  QByteArray data;
  QString cutShortMsg;
  // The body is read only from a reply without error; the text a server sends with an error status
  // is not passed on.
  if (!timedOut && !tooLarge_ && err == QNetworkReply::NoError) {
    data = r->readAll();
    if (cutShort(r, status, data.size())) {
      err = QNetworkReply::RemoteHostClosedError;
      cutShortMsg = QStringLiteral("reply cut short after %1 of %2 bytes: %3")
                        .arg(data.size())
                        .arg(r->header(QNetworkRequest::ContentLengthHeader).toLongLong())
                        .arg(GetUrl());
    }
  }
  // The order matters. A reply that grew too large or stalled may already have status 200, so
  // those causes come first. Qt also sets an error for statuses such as 404, so the status is
  // tested before the error; otherwise a 404 would count as a network fault and be retried.
  int failure = 0;
  if (tooLarge_) {
    failure = kTooLarge;
  } else if (timedOut) {
    failure = kTimeout;
  } else if (status == 0) {
    failure = kNetworkFault;
  } else if (status < 200 || status > 299) {
    failure = kHttpStatus;
  } else if (err != QNetworkReply::NoError) {
    failure = kNetworkFault;  // the answer began but its body was cut short
  }
  if (failure == 0) {
    emit apiSucceed(data);
    emit apiFinished();
    return;
  }
  const bool retry = failure == kNetworkFault || failure == kTimeout || (retryServerErrors_ && retryableStatus(status));
  // The first attempt is not a retry: with retryTimes_ 2, attempts 1 and 2 may be followed by
  // another and the third is final. No signal is emitted in between, and the next attempt reads
  // the settings afresh.
  if (retry && attempts_ <= retryTimes_) {
    retryTimer_->start(retryDelayMs_);
    return;
  }
  QString msg;
  if (failure == kTooLarge) {
    msg = QStringLiteral("reply larger than %1 bytes: %2").arg(maxReplyBytes_).arg(GetUrl());
  } else if (failure == kTimeout) {
    msg = QStringLiteral("timed out after %1 ms: %2").arg(timeoutMs_).arg(GetUrl());
  } else if (failure == kHttpStatus) {
    msg = QStringLiteral("HTTP %1: %2").arg(status).arg(GetUrl());
  } else if (!cutShortMsg.isEmpty()) {
    msg = cutShortMsg;
  } else {
    msg = r->errorString();
  }
  emit apiFailed(failure, status, static_cast<int>(err), msg);
  emit apiFinished();
}
