#include "Common/HttpClient.h"

#include "nrplatform/Durable.h"
#include "Common/Logger.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <stdexcept>
#include <unordered_map>
#include <unistd.h>

namespace Nerith::Common {

namespace {

// Code for a request the network layer created no reply object for.
constexpr int kNoReplyCode = static_cast<int>(0x80000063u);

int errorCode(QNetworkReply::NetworkError error) {
  return static_cast<int>(0x80000000u | static_cast<unsigned>(error));
}

bool isTimeout(QNetworkReply::NetworkError error) {
  return error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError;
}

// Code for a request refused before anything was sent.
constexpr int kRefusedCode = static_cast<int>(0x80000000u | QNetworkReply::ProtocolInvalidOperationError);

// What a finished reply hands to a result callback.
struct Outcome {
  bool timedOut = false;
  bool replied = false;      // a reply object or a refusal: body holds its text
  bool transferred = false;  // no network error: body holds the reply's bytes
  int code = kNoReplyCode;
  std::string body;
  HttpClient::StringMap headers;
};

// Set on a reply that was ended for growing past the size bound.
const char* const kTooLargeProperty = "nrReplyTooLarge";

// The length a reply without error announced and did not deliver, or -1.
// Qt at times ends a reply whose connection closed early without an error
// (after sending the request once more), so the body's length is checked
// against the announced one here. Qt drops the header when it unpacks a
// compressed body; HEAD, 204 and 304 announce a body they never carry.
long long missingLength(QNetworkReply* reply, long long received) {
  if (reply->operation() == QNetworkAccessManager::HeadOperation) return -1;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 204 || status == 304) return -1;
  if (reply->rawHeader("Transfer-Encoding").toLower().contains("chunked")) return -1;
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  if (!length.isValid() || length.toLongLong() == received) return -1;
  return length.toLongLong();
}

Outcome readOutcome(QNetworkReply* reply) {
  Outcome out;
  if (!reply) return out;
  out.replied = true;
  if (reply->property(kTooLargeProperty).isValid()) {
    out.code = HttpClient::kTooLargeCode;
    out.body = "reply larger than " + std::to_string(reply->property(kTooLargeProperty).toLongLong()) + " bytes";
    return out;
  }
  const QNetworkReply::NetworkError error = reply->error();
  if (isTimeout(error)) {
    out.timedOut = true;
    return out;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (error != QNetworkReply::NoError) {
    out.code = status.isValid() ? status.toInt() : errorCode(error);
    out.body = reply->errorString().toStdString();
    return out;
  }
  const QByteArray body = reply->readAll();
  if (const long long announced = missingLength(reply, body.size()); announced >= 0) {
    // As when the close is reported: the status, and the reason as body.
    out.code = status.isValid() ? status.toInt() : errorCode(QNetworkReply::RemoteHostClosedError);
    out.body = "reply cut short after " + std::to_string(body.size()) + " of " + std::to_string(announced) + " bytes";
    return out;
  }
  out.transferred = true;
  out.code = status.isValid() ? status.toInt() : 0;
  out.body = body.toStdString();
  for (const auto& header : reply->rawHeaderPairs())
    out.headers.emplace(header.first.toStdString(), header.second.toStdString());
  return out;
}

// Runs once per request with the outcome of its finished reply.
using ReplyHandler = std::function<void(const Outcome&)>;

ReplyHandler makeHandler(HttpClient::JsonCallback onResult, HttpClient::TimeoutCallback onTimeout) {
  return [onResult = std::move(onResult), onTimeout = std::move(onTimeout)](const Outcome& out) {
    if (out.timedOut) {
      if (onTimeout) onTimeout();
      return;
    }
    json body;
    if (out.transferred)
      body = Json::Safe::sparse(out.body);
    else if (out.replied)
      body = out.body;
    if (onResult) onResult(out.code, body, out.headers);
  };
}

ReplyHandler makeHandler(HttpClient::TextCallback onResult, HttpClient::TimeoutCallback onTimeout) {
  return [onResult = std::move(onResult), onTimeout = std::move(onTimeout)](const Outcome& out) {
    if (out.timedOut) {
      if (onTimeout) onTimeout();
      return;
    }
    if (onResult) onResult(out.code, out.body, out.headers);
  };
}

QUrl parseUrl(const std::string& text) {
  return QUrl(QString::fromUtf8(text.c_str()), QUrl::TolerantMode);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A query key or value as it goes on the wire: existing %XX escapes and "+"
// stay, a space is %20, a lone "%", "&", "=", "#" and every byte that may
// not stand in a query are escaped.
QByteArray encodeQueryText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  static const std::string kKept = "-._~!$'()*+,;:@/?";
  QByteArray out;
  out.reserve(static_cast<int>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(c) != std::string::npos;
    const bool escape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
    if (plain || escape) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// A header name as it may go to the log: control bytes as \xNN.
std::string nameForLog(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// CR, LF or NUL in a header name or value would end the header line early
// and let the text write headers or requests of its own.
bool isSafeHeaderText(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

template <typename Map>
const std::string* findUnsafeHeader(const Map& headers) {
  for (const auto& [name, value] : headers)
    if (!isSafeHeaderText(name) || !isSafeHeaderText(value)) return &name;
  return nullptr;
}

// The bytes and content type of a POST body.
struct Body {
  QByteArray bytes;
  QByteArray contentType;
};

Body textBody(const std::string& text) {
  return {QByteArray::fromStdString(text), QByteArrayLiteral("text/plain; charset=utf-8")};
}

Body jsonBody(const json& value) {
  return {QByteArray::fromStdString(Json::Safe(value).sdump()), QByteArrayLiteral("application/json")};
}

// Download state shared by the reply's notifications.
struct Download {
  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  // A download that never finished (its client went) leaves no part file.
  ~Download() {
    if (!file) return;
    file->close();
    std::error_code ec;
    std::filesystem::remove(part, ec);
  }
  std::unique_ptr<QFile> file;  // at part, beside the target, while it runs
  std::filesystem::path target;
  std::filesystem::path part;
  HttpClient::DownloadCallback onDone;
  int error = 0;  // first write failure
  long long written = 0;
  long long maxBytes = 0;
};

// Ends the reply when the whole exchange outlasts exchangeMs (it then ends
// as cancelled) and, for a bound maxBytes, when the body announced or
// received grows past it (marked with kTooLargeProperty).
void boundReply(QNetworkReply* reply, long long maxBytes, int exchangeMs) {
  if (exchangeMs > 0) {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply]() {
      if (reply->isRunning()) reply->abort();
    });
    timer->start(exchangeMs);
  }
  if (maxBytes > 0) {
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64 total) {
      if (received <= maxBytes && total <= maxBytes) return;
      if (reply->property(kTooLargeProperty).isValid()) return;
      // Also when the whole body came at once and the reply is done.
      reply->setProperty(kTooLargeProperty, QVariant::fromValue<qlonglong>(maxBytes));
      if (reply->isRunning()) reply->abort();
    });
  }
}

}  // namespace

class HttpClient::Implementation {
 public:
  explicit Implementation(std::string baseUrl)
      : m_manager(std::make_unique<QNetworkAccessManager>()),
        m_baseUrl(std::move(baseUrl)),
        m_context(std::make_unique<QObject>()) {
    if (!m_baseUrl.empty() && m_baseUrl.back() == '/') m_baseUrl.pop_back();
  }

  ~Implementation() {
    // Dropping the context first disconnects every reply, so no callback
    // runs while the manager takes its replies down.
    m_context.reset();
    m_manager.reset();
  }

  void addHeader(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    auto it = m_headers.find(name);
    if (it == m_headers.end())
      m_headers.emplace(name, value);
    else
      it->second += "," + value;
  }

  void setReplyLimits(long long maxReplyBytes, int exchangeTimeoutMs) {
    m_maxReplyBytes = maxReplyBytes;
    m_exchangeTimeoutMs = exchangeTimeoutMs;
  }

  void removeHeader(const std::string& name) { m_headers.erase(name); }
  void clearHeader() { m_headers.clear(); }

  void send(const std::string& url, HttpMethod method, const Body& body, ReplyHandler handler,
            const StringMap& query, const StringMap& headers, int timeoutMs) {
    if (method != HttpMethod::GET && method != HttpMethod::POST && method != HttpMethod::HEAD)
      throw std::runtime_error("unsupported method");
    const std::string* unsafe = findUnsafeHeader(m_headers);
    if (!unsafe) unsafe = findUnsafeHeader(headers);
    if (unsafe) {
      NR_LOG_ERROR << "Header holds CR, LF or NUL, request not sent: " << nameForLog(*unsafe);
      Outcome refused;
      refused.replied = true;
      refused.code = kRefusedCode;
      refused.body = "header name or value holds CR, LF or NUL";
      handler(refused);
      return;
    }
    QNetworkRequest request = buildRequest(url, query, headers, timeoutMs);
    QNetworkReply* reply = nullptr;
    switch (method) {
      case HttpMethod::HEAD:
        reply = m_manager->head(request);
        break;
      case HttpMethod::GET:
        reply = m_manager->get(request);
        break;
      case HttpMethod::POST:
        request.setHeader(QNetworkRequest::ContentTypeHeader, body.contentType);
        reply = m_manager->post(request, body.bytes);
        break;
    }
    if (!reply) {
      handler(Outcome{});
      return;
    }
    boundReply(reply, m_maxReplyBytes, m_exchangeTimeoutMs);
    QObject::connect(
        reply, &QNetworkReply::finished, m_context.get(),
        [reply, handler = std::move(handler)]() {
          handler(readOutcome(reply));
          reply->deleteLater();
        },
        Qt::DirectConnection);
  }

  void downloadFile(const std::string& url, const std::filesystem::path& file, DownloadCallback onDone,
                    int timeoutMs, long long maxBytes) {
    auto state = std::make_shared<Download>();
    state->onDone = std::move(onDone);
    state->maxBytes = maxBytes;
    state->target = file;
    state->part = file;
    state->part += HttpClient::kPartSuffix;
    state->file = std::make_unique<QFile>(QString::fromStdString(state->part.u8string()));
    if (!state->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      int error = state->file->error();
      if (error == QFileDevice::NoError) error = QFileDevice::OpenError;
      finishDownload(*state, error);
      return;
    }
    QNetworkRequest request(parseUrl(url));
    request.setTransferTimeout(timeoutMs > 0 ? timeoutMs : 0);
    QNetworkReply* reply = m_manager->get(request);
    if (!reply) {
      finishDownload(*state, QNetworkReply::UnknownNetworkError);
      return;
    }
    // The size bound is kept by drain, on what is written.
    boundReply(reply, 0, m_exchangeTimeoutMs);
    QObject::connect(
        reply, &QNetworkReply::readyRead, m_context.get(), [state, reply]() { drain(*state, reply); },
        Qt::DirectConnection);
    QObject::connect(
        reply, &QNetworkReply::finished, m_context.get(),
        [state, reply]() {
          if (!state->file) return;
          drain(*state, reply);
          int code = state->error ? state->error : static_cast<int>(reply->error());
          if (code == 0 && missingLength(reply, state->written) >= 0) code = QNetworkReply::RemoteHostClosedError;
          finishDownload(*state, code);
          reply->deleteLater();
        },
        Qt::DirectConnection);
  }

 private:
  QNetworkRequest buildRequest(const std::string& url, const StringMap& query, const StringMap& headers,
                               int timeoutMs) const {
    QUrl target = parseUrl(url);
    if (!target.isValid() || target.host().isEmpty()) {
      target = parseUrl(m_baseUrl);
      QString path = target.path(QUrl::FullyDecoded);
      if (url.empty() || url.front() != '/') path += QLatin1Char('/');
      path += QString::fromUtf8(url.c_str());
      target.setPath(path, QUrl::DecodedMode);
    }
    QByteArray items = target.query(QUrl::FullyEncoded).toLatin1();
    for (const auto& [key, value] : query) {
      if (!items.isEmpty()) items += '&';
      items += encodeQueryText(key) + '=' + encodeQueryText(value);
    }
    if (items.isEmpty())
      target.setQuery(QString());
    else
      target.setQuery(QString::fromLatin1(items), QUrl::TolerantMode);

    QNetworkRequest request(target);
    for (const auto& [name, value] : m_headers)
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    for (const auto& [name, value] : headers)
      request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    request.setTransferTimeout(timeoutMs > 0 ? timeoutMs : 0);
    return request;
  }

  // Appends what the reply has buffered; a failed write stops the transfer.
  static void drain(Download& state, QNetworkReply* reply) {
    if (!state.file || state.error) return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty()) return;
    state.written += data.size();
    if (state.maxBytes > 0 && state.written > state.maxBytes) {
      state.error = QNetworkReply::UnknownContentError;
      reply->abort();
      return;
    }
    if (state.file->write(data) != data.size()) {
      state.error = state.file->error() != QFileDevice::NoError ? state.file->error() : QFileDevice::WriteError;
      reply->abort();
    }
  }

  // Replaces the target by the part file on success, removes the part file
  // otherwise, then reports.
  static void finishDownload(Download& state, int code) {
    if (!state.file) return;
    const bool opened = state.file->isOpen();
    if (opened && !state.file->flush() && code == 0)
      code = state.file->error() != QFileDevice::NoError ? state.file->error() : QFileDevice::WriteError;
    // The bytes are on disk before the target's name says the download is
    // whole, and the name after.
    if (opened && code == 0 && ::fdatasync(state.file->handle()) != 0) code = QFileDevice::WriteError;
    state.file->close();
    std::error_code ec;
    if (code == 0) {
      std::filesystem::rename(state.part, state.target, ec);
      if (ec) code = QFileDevice::RenameError;
      else nr::platform::syncFolder(state.target.parent_path().empty() ? std::string(".") : state.target.parent_path().string());
    }
    if (code != 0 && opened) std::filesystem::remove(state.part, ec);
    state.file.reset();
    DownloadCallback onDone = std::move(state.onDone);
    if (onDone) onDone(code);
  }

  std::unique_ptr<QNetworkAccessManager> m_manager;
  std::unordered_map<std::string, std::string> m_headers;
  std::string m_baseUrl;
  long long m_maxReplyBytes = HttpClient::kDefaultMaxReplyBytes;
  int m_exchangeTimeoutMs = HttpClient::kDefaultExchangeTimeOutMS;
  // Receiver of every reply connection; owns the callbacks' copies.
  std::unique_ptr<QObject> m_context;
};

HttpClient::HttpClient(const std::string& baseUrl) : m_impl(std::make_unique<Implementation>(baseUrl)) {}

HttpClient::HttpClient() : HttpClient(std::string()) {}

HttpClient::~HttpClient() = default;

void HttpClient::downloadFile(const std::string& url, const std::filesystem::path& file, DownloadCallback onDone,
                              int timeoutMs, long long maxBytes) {
  m_impl->downloadFile(url, file, std::move(onDone), timeoutMs, maxBytes);
}

void HttpClient::addHeader(const std::string& name, const std::string& value) { m_impl->addHeader(name, value); }

void HttpClient::removeHeader(const std::string& name) { m_impl->removeHeader(name); }

void HttpClient::clearHeader() { m_impl->clearHeader(); }

void HttpClient::setReplyLimits(long long maxReplyBytes, int exchangeTimeoutMs) {
  m_impl->setReplyLimits(maxReplyBytes, exchangeTimeoutMs);
}

void HttpClient::send(const std::string& url, const HttpMethod& method, const std::string& body, JsonCallback onResult,
                      TimeoutCallback onTimeout, const StringMap& query, const StringMap& headers, int timeoutMs) {
  m_impl->send(url, method, textBody(body), makeHandler(std::move(onResult), std::move(onTimeout)), query, headers,
               timeoutMs);
}

void HttpClient::send(const std::string& url, const HttpMethod& method, const std::string& body, TextCallback onResult,
                      TimeoutCallback onTimeout, const StringMap& query, const StringMap& headers, int timeoutMs) {
  m_impl->send(url, method, textBody(body), makeHandler(std::move(onResult), std::move(onTimeout)), query, headers,
               timeoutMs);
}

void HttpClient::send(const std::string& url, const HttpMethod& method, const json& body, JsonCallback onResult,
                      TimeoutCallback onTimeout, const StringMap& query, const StringMap& headers, int timeoutMs) {
  m_impl->send(url, method, method == HttpMethod::POST ? jsonBody(body) : Body{},
               makeHandler(std::move(onResult), std::move(onTimeout)), query, headers, timeoutMs);
}

void HttpClient::send(const std::string& url, const HttpMethod& method, const json& body, TextCallback onResult,
                      TimeoutCallback onTimeout, const StringMap& query, const StringMap& headers, int timeoutMs) {
  m_impl->send(url, method, method == HttpMethod::POST ? jsonBody(body) : Body{},
               makeHandler(std::move(onResult), std::move(onTimeout)), query, headers, timeoutMs);
}

void HttpClient::get(const std::string& url, JsonCallback onResult, TimeoutCallback onTimeout, const StringMap& query,
                     const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::GET, json(), std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

void HttpClient::get(const std::string& url, TextCallback onResult, TimeoutCallback onTimeout, const StringMap& query,
                     const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::GET, json(), std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

void HttpClient::head(const std::string& url, TextCallback onResult, TimeoutCallback onTimeout, const StringMap& query,
                      const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::HEAD, json(), std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

void HttpClient::post(const std::string& url, const std::string& body, JsonCallback onResult,
                      TimeoutCallback onTimeout, const StringMap& query, const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::POST, body, std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

void HttpClient::post(const std::string& url, const std::string& body, TextCallback onResult,
                      TimeoutCallback onTimeout, const StringMap& query, const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::POST, body, std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

void HttpClient::post(const std::string& url, const json& body, JsonCallback onResult, TimeoutCallback onTimeout,
                      const StringMap& query, const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::POST, body, std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

void HttpClient::post(const std::string& url, const json& body, TextCallback onResult, TimeoutCallback onTimeout,
                      const StringMap& query, const StringMap& headers, int timeoutMs) {
  send(url, HttpMethod::POST, body, std::move(onResult), std::move(onTimeout), query, headers, timeoutMs);
}

}  // namespace Nerith::Common
