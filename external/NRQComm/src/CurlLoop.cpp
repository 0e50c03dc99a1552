/*
 * Lets libcurl's multi interface run on Qt's event loop. curl names the sockets and the timeout it
 * waits for; notifiers and a timer watch them, and when one fires, act hands the event to curl and
 * then collects the transfers that ended. start takes an easy handle and launch adds it; curl then
 * feeds the header and body callbacks, which fill the transfer and pass it to its sink. An ended
 * transfer is sent on to a redirect's target, or reported with a Qt error and retired. While
 * depth_ is above zero, cancel and release only leave a mark, which is acted on once curl's own
 * call has returned.
 */
#include "CurlLoop.h"

#include <QLocale>
#include <QNetworkReply>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace {

// Bytes a connection is read in at a time; also what a transfer holds at most.
constexpr long kReceiveBuffer = 256 << 10;
// Easy handles kept for reuse: one per transfer running side by side.
constexpr size_t kIdleHandles = 8;
// Redirects followed before the transfer fails, as Qt Network does.
constexpr int kMaxRedirects = 50;

// 300 and 304 are not in the list, so they end as plain responses and no Location is followed.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// What Qt Network makes of an HTTP error status.
int httpNetError(int status) {
  switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: break;
  }
  // Codes without a case of their own: 502 gives UnknownServerError, 418 UnknownContentError. The
  // test for 500 comes first, as 502 would pass the other one too.
  if (status >= 500) return QNetworkReply::UnknownServerError;
  if (status >= 400) return QNetworkReply::UnknownContentError;
  return QNetworkReply::NoError;
}

// The Accept-Language Qt Network sends for the system's locale.
QByteArray acceptLanguage() {
  // A system locale "de_DE" gives "de-DE,en,*"; "en_US" gives "en-US,*", as English is named
  // already.
  QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
  if (locale == QLatin1String("C")) return "en,*";
  if (locale.startsWith(QLatin1String("en-"))) return (locale + QLatin1String(",*")).toLatin1();
  return (locale + QLatin1String(",en,*")).toLatin1();
}

// The caller owns the list. curl does not copy it when it is set on a handle, so it must outlive
// the transfer that uses it.
curl_slist* requestHeaders(const QByteArray& range) {
  const QByteArray lines[] = {"Accept-Encoding: identity",
                              range.isEmpty() ? QByteArray() : "Range: " + range,
                              "Connection: Keep-Alive",
                              "Accept-Language: " + acceptLanguage(),
                              "User-Agent: Mozilla/5.0",
                              "Accept:"};  // curl's own, which Qt does not send
  curl_slist* list = nullptr;
  // The Range line is empty for a whole file and is left out. curl_slist_append copies the text,
  // so the local arrays may go.
  for (const QByteArray& l : lines)
    if (!l.isEmpty()) list = curl_slist_append(list, l.constData());
  return list;
}

}  // namespace

QByteArray CurlTransfer::header(const char* name) const {
  const QByteArray want(name);
  // onHeaderLine keeps one entry per name, so the first match is the only one.
  for (const auto& h : headers_)
    if (h.first.compare(want, Qt::CaseInsensitive) == 0) return h.second;
  return QByteArray();
}

// curl calls this once per header line, the status line and the closing empty line included. Any
// result other than the line's length makes curl end the transfer, which is how a cancelled one
// (no sink) stops early.
size_t CurlTransfer::onHeaderLine(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const size_t len = size * n;
  if (!t->sink_) return 0;
  // Wraps curl's buffer without copying it, so the line must not be kept past this call; what is
  // stored below is cut out into arrays of its own.
  const QByteArray line = QByteArray::fromRawData(data, int(len)).trimmed();
  // A status line opens a new response, perhaps after an interim one: what the earlier one left is
  // dropped, so the two do not mix.
  if (line.startsWith("HTTP/")) {
    const QList<QByteArray> parts = line.split(' ');
    t->status_ = parts.size() > 1 ? parts[1].toInt() : 0;
    // The reason follows the second space: "HTTP/1.1 404 Not Found" has it at 12 and gives "Not
    // Found". Without a second space indexOf gives -1 and the reason is empty.
    const int reasonAt = line.indexOf(' ', line.indexOf(' ') + 1);
    t->reason_ = reasonAt > 0 ? QString::fromLatin1(line.mid(reasonAt + 1).trimmed()) : QString();
    t->headers_.clear();
    t->swallowBody_ = false;
    t->inBody_ = false;
    return len;
  }
  if (t->inBody_) return len;  // trailers of a chunked body
  if (line.isEmpty()) {
    if (t->status_ < 200) return len;  // an interim response
    t->inBody_ = true;
    // Set before the sink is told, as body bytes may follow at once.
    t->swallowBody_ = isRedirect(t->status_);
    t->sink_->responseHeaders(*t);
    return len;
  }
  const int colon = line.indexOf(':');
  if (colon <= 0) return len;
  const QByteArray name = line.left(colon).trimmed();
  QByteArray value = line.mid(colon + 1).trimmed();
  // "Vary: A" followed by "vary: B" leaves one entry, "vary" with "A, B", at the end of the list.
  // An empty earlier value adds no separator.
  for (int i = 0; i < t->headers_.size(); ++i) {
    if (t->headers_[i].first.compare(name, Qt::CaseInsensitive) != 0) continue;
    QByteArray joined = t->headers_[i].second;
    if (!joined.isEmpty()) joined += name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
    value = joined + value;
    t->headers_.removeAt(i);
    break;
  }
  t->headers_.append(qMakePair(name, value));
  return len;
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const size_t len = size * n;
  if (!t->sink_) return 0;
  // Counted as taken, so that the transfer ends normally: collect follows a redirect only after
  // CURLE_OK.
  if (t->swallowBody_) return len;
  if (!t->sink_->responseData(data, len)) {
    // Returning 0 makes curl fail with a write error; the flag lets collect report it as cancelled
    // instead.
    t->aborted_ = true;
    return 0;
  }
  return len;
}

CurlLoop::CurlLoop() : host_(new QObject), timer_(new QTimer(host_)) {
  // A function's static is set up once, so several loops share one global initialisation.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
  // Shared by the transfers without a range, so it is freed only after their handles are gone.
  baseHeaders_ = requestHeaders(QByteArray());
}

CurlLoop::~CurlLoop() {
  for (auto& t : live_) {
    if (t->added_) curl_multi_remove_handle(multi_, t->easy_);
    curl_easy_cleanup(t->easy_);
    curl_slist_free_all(t->extraHeaders_);
  }
  live_.clear();
  for (CURL* e : idle_) curl_easy_cleanup(e);
  // This closes the kept connections, which can call back into onClose: watches_ and the notifiers
  // under host_ must still be there.
  curl_multi_cleanup(multi_);
  curl_slist_free_all(baseHeaders_);
  if (released_) {
    // Deleted from inside one of its own notifiers or its timer: those go
    // once that signal returned.
    timer_->stop();
    // Their lambdas hold a pointer to this loop, which is gone before host_ is, so no signal may
    // reach them in between.
    for (QObject* o : host_->children()) {
      o->disconnect();
      if (auto* sn = qobject_cast<QSocketNotifier*>(o)) sn->setEnabled(false);
    }
    host_->deleteLater();
  } else {
    delete host_;
  }
}

void CurlLoop::release(CurlLoop* loop) {
  if (!loop) return;
  if (loop->depth_ > 0) {
    loop->released_ = true;
    // The sinks' owners may go before the loop does. The loop itself is deleted in leave.
    for (auto& t : loop->live_) t->sink_ = nullptr;
    return;
  }
  delete loop;
}

// Only adds the transfer: its sink hears nothing before kick or the event loop lets curl run.
CurlTransfer* CurlLoop::start(const QUrl& url, const QByteArray& range, CurlSink* sink) {
  std::unique_ptr<CurlTransfer> t(new CurlTransfer);
  t->sink_ = sink;
  t->url_ = url;
  if (!range.isEmpty()) t->extraHeaders_ = requestHeaders(range);
  // An idle handle still has the options set below; launch sets those that change from one
  // transfer to the next.
  if (!idle_.empty()) {
    t->easy_ = idle_.back();
    idle_.pop_back();
  } else {
    CURL* e = curl_easy_init();
    // Keeps curl from using signals, which do not suit a process with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy from the environment, as Qt
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, as Qt does
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeaderLine);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    t->easy_ = e;
  }
  // live_ holds pointers, so the transfer stays at its address when the vector grows; curl and the
  // sink's owner both keep that address.
  CurlTransfer* raw = t.get();
  live_.push_back(std::move(t));
  launch(raw);
  return raw;
}

// Used for the first request and again for each redirect. The response's state is cleared, but
// redirects_ and extraHeaders_ stay: the count goes on and a Range is sent to the new target too.
void CurlLoop::launch(CurlTransfer* t) {
  CURL* e = t->easy_;
  t->status_ = 0;
  t->reason_.clear();
  t->headers_.clear();
  t->swallowBody_ = t->inBody_ = t->aborted_ = false;
  t->errorBuffer_[0] = 0;
  curl_easy_setopt(e, CURLOPT_URL, t->url_.toEncoded().constData());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->extraHeaders_ ? t->extraHeaders_ : baseHeaders_);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  // Lets collect find the transfer from the handle curl reports.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer_);
  t->added_ = curl_multi_add_handle(multi_, e) == CURLM_OK;
}

void CurlLoop::kick() {
  // The timer's work is done here instead. CURL_SOCKET_TIMEOUT gets newly added handles going, and
  // curl sets the timer again through onTimer when it needs it.
  timer_->stop();
  act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlLoop::cancel(CurlTransfer* t) {
  if (!t) return;
  t->sink_ = nullptr;
  // Inside a callback curl may be working on this very handle, so its removal waits for collect.
  if (depth_ > 0)
    dropped_.push_back(t);
  else
    retire(t);
}

void CurlLoop::retire(CurlTransfer* t) {
  // A sink may cancel the transfer whose end it is being told, and collect retires that one as
  // well. A pointer left here could later match a new transfer at the same address.
  dropped_.erase(std::remove(dropped_.begin(), dropped_.end(), t), dropped_.end());
  auto it = std::find_if(live_.begin(), live_.end(), [t](const auto& p) { return p.get() == t; });
  if (it == live_.end()) return;
  if (t->added_) curl_multi_remove_handle(multi_, t->easy_);
  // Freed after the handle left the multi handle, as curl reads the list until then. launch sets
  // another before the handle runs again.
  curl_slist_free_all(t->extraHeaders_);
  // The handle keeps its receive buffer for the next transfer.
  curl_easy_setopt(t->easy_, CURLOPT_ERRORBUFFER, nullptr);
  if (idle_.size() < kIdleHandles)
    idle_.push_back(t->easy_);
  else
    curl_easy_cleanup(t->easy_);
  live_.erase(it);
}

// A socket's notifiers live as long as the socket. One that curl stops
// watching (a kept connection between two transfers) stays on until it
// fires unwanted: the next transfer on the connection finds it on, and no
// notifier changes per transfer.
int CurlLoop::onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* loop = static_cast<CurlLoop*>(self);
  Watch& w = loop->watches_[s];
  // IN and OUT are bits, and INOUT is both, which arms both notifiers. REMOVE is a value of its
  // own and becomes 0: nothing wanted.
  w.wanted = what == CURL_POLL_REMOVE ? 0 : what;
  if (w.wanted & CURL_POLL_IN) loop->arm(s, w.read, QSocketNotifier::Read);
  if (w.wanted & CURL_POLL_OUT) loop->arm(s, w.write, QSocketNotifier::Write);
  return 0;
}

void CurlLoop::arm(curl_socket_t s, QSocketNotifier*& n, int type) {
  if (!n) {
    n = new QSocketNotifier(qintptr(s), QSocketNotifier::Type(type), host_);
    const int flag = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    QObject::connect(n, &QSocketNotifier::activated, [this, s, flag] {
      // Looked up by descriptor each time, as onClose may have erased the entry.
      auto it = watches_.find(s);
      if (it == watches_.end()) return;
      // A kept connection the server closes stays readable, so its notifier would fire without end
      // if it were left on. arm turns it on again when curl asks.
      if (!(it->second.wanted & (flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) {
        (flag == CURL_CSELECT_IN ? it->second.read : it->second.write)->setEnabled(false);
        return;
      }
      // Must stay last: act may delete the loop.
      act(s, flag);
    });
  }
  if (!n->isEnabled()) n->setEnabled(true);
}

// curl closes a socket: its notifiers go first (later, as one of them may be
// the one whose signal runs now).
int CurlLoop::onClose(void* self, curl_socket_t s) {
  auto* loop = static_cast<CurlLoop*>(self);
  auto it = loop->watches_.find(s);
  if (it != loop->watches_.end()) {
    for (QSocketNotifier* n : {it->second.read, it->second.write}) {
      if (!n) continue;
      n->setEnabled(false);
      n->disconnect();
      n->deleteLater();
    }
    // The system may give the same descriptor to the next socket, which must not find the old
    // notifiers.
    loop->watches_.erase(it);
  }
  return ::close(s);
}

int CurlLoop::onTimer(CURLM*, long ms, void* self) {
  auto* loop = static_cast<CurlLoop*>(self);
  // A wait of 0 also goes through the timer, as curl must not be entered again from its own
  // callback. The cap, about 12 days, keeps the wait within an int.
  if (ms < 0)
    loop->timer_->stop();
  else
    loop->timer_->start(int(std::min<long>(ms, 1 << 30)));
  return 0;
}

void CurlLoop::act(curl_socket_t s, int flags) {
  // Raised before curl runs, so that a cancel or release from a callback is put off.
  ++depth_;
  int running = 0;
  curl_multi_socket_action(multi_, s, flags, &running);
  collect();
  leave();
}

void CurlLoop::leave() {
  // act can run inside act, as when a sink starts and kicks its next transfer from transferDone;
  // only the outermost call may delete the loop. Nothing may touch the loop after this.
  if (--depth_ == 0 && released_) delete this;
}

void CurlLoop::collect() {
  // Cancelled transfers go first in every round, as the sink called in the last one may have
  // cancelled others. Removing a handle also drops its pending message, so none comes for a freed
  // transfer.
  for (;;) {
    while (!dropped_.empty()) retire(dropped_.back());
    int left = 0;
    CURLMsg* msg = curl_multi_info_read(multi_, &left);
    if (!msg) return;
    if (msg->msg != CURLMSG_DONE) continue;
    CurlTransfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    // Copied now: msg is no longer valid once the handle is removed.
    const CURLcode code = msg->data.result;
    if (!t) continue;
    curl_multi_remove_handle(multi_, t->easy_);
    t->added_ = false;
    // dropped_ was emptied above, so a missing sink here means the loop was released.
    if (!t->sink_) {
      retire(t);
      continue;
    }
    int netError = QNetworkReply::NoError;
    QString text;
    if (code == CURLE_OK) {
      // When followed, the transfer is running again and the sink is not told of an end.
      if (isRedirect(t->status_) && follow(t, &netError, &text)) continue;
      if (!netError && t->status_ >= 400) {
        netError = httpNetError(t->status_);
        if (t->status_ == 401)
          text = QStringLiteral("Host requires authentication");
        else if (t->status_ == 407)
          text = QStringLiteral("Proxy requires authentication");
        else
          text = QStringLiteral("Error transferring %1 - server replied: %2").arg(t->url_.toString(), t->reason_);
      }
    } else if (t->aborted_) {
      netError = QNetworkReply::OperationCanceledError;
      text = QStringLiteral("Operation canceled");
    } else {
      // curl gives one code for every failed connect; the system's error tells a refusal from a
      // timeout.
      long osError = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_OS_ERRNO, &osError);
      const QString detail = QString::fromLocal8Bit(t->errorBuffer_[0] ? t->errorBuffer_ : curl_easy_strerror(code));
      switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
          netError = QNetworkReply::HostNotFoundError;
          text = QStringLiteral("Host %1 not found").arg(t->url_.host());
          break;
        case CURLE_COULDNT_CONNECT:
          if (osError == ECONNREFUSED) {
            netError = QNetworkReply::ConnectionRefusedError;
            text = QStringLiteral("Connection refused");
          } else if (osError == ETIMEDOUT) {
            netError = QNetworkReply::TimeoutError;
            text = QStringLiteral("Connection timed out");
          } else {
            netError = QNetworkReply::UnknownNetworkError;
            text = detail;
          }
          break;
        case CURLE_OPERATION_TIMEDOUT:
          netError = QNetworkReply::TimeoutError;
          text = QStringLiteral("Socket operation timed out");
          break;
        case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 answer: no response
        case CURLE_WEIRD_SERVER_REPLY:
        // A body shorter than its Content-Length, say 600 of 1000 bytes, ends here as a closed
        // connection.
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
          netError = QNetworkReply::RemoteHostClosedError;
          text = QStringLiteral("Connection closed");
          break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
          netError = QNetworkReply::SslHandshakeFailedError;
          text = QStringLiteral("SSL handshake failed: %1").arg(detail);
          break;
        default:
          netError = QNetworkReply::UnknownNetworkError;
          text = detail;
          break;
      }
    }
    // Cleared before the call, so no later callback reaches a sink that was told of the end.
    CurlSink* sink = t->sink_;
    t->sink_ = nullptr;
    sink->transferDone(*t, netError, text);
    retire(t);
    // A sink may release the loop and still start a transfer before it returns; that one is
    // silenced too.
    if (released_) {
      for (auto& other : live_) other->sink_ = nullptr;
    }
  }
}

// A redirect that is followed starts the transfer again at its target and
// returns true; else *netError and *text say why the transfer ends here.
bool CurlLoop::follow(CurlTransfer* t, int* netError, QString* text) {
  const QByteArray location = t->header("Location");
  const QUrl target = location.isNull() ? QUrl() : t->url_.resolved(QUrl::fromEncoded(location));
  const QString scheme = target.scheme().toLower();
  if (location.isNull() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    *netError = QNetworkReply::ProtocolUnknownError;
    *text = QStringLiteral("Unknown protocol specified");
    return false;
  }
  // Only the step from https down to http is refused; http to https is followed.
  if (t->url_.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")) {
    *netError = QNetworkReply::InsecureRedirectError;
    *text = QStringLiteral("Insecure redirect");
    return false;
  }
  // The count covers the whole transfer: 50 redirects are followed and the 51st fails.
  if (t->redirects_ >= kMaxRedirects) {
    *netError = QNetworkReply::TooManyRedirectsError;
    *text = QStringLiteral("Too many redirects");
    return false;
  }
  ++t->redirects_;
  // The next relative Location, url() and the error texts then go by the new address.
  t->url_ = target;
  // collect has taken the handle out of the multi handle already, so it can be added again.
  launch(t);
  return true;
}
