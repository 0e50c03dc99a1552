#pragma once
// HTTP GETs through libcurl's multi interface, driven by the Qt event loop
// of the thread that made the CurlLoop: every callback comes on that thread.
// The transfers of one loop share its connections (kept alive and reused)
// and its receive buffers, so a transfer costs little more than its bytes.
// Replies are reported as Qt Network reports them: headers merged the same
// way, redirects followed when they are not less safe, and failures as a
// QNetworkReply::NetworkError with Qt's text.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <memory>
#include <unordered_map>
#include <vector>

class QObject;
class QSocketNotifier;

class CurlTransfer;

// The owner of a transfer; called on the loop's thread.
class CurlSink {
 public:
  virtual ~CurlSink() = default;
  // A response's header block is complete (a redirect's too).
  virtual void responseHeaders(const CurlTransfer& t) = 0;
  // Body bytes of the response; false stops the transfer, which then ends
  // with QNetworkReply::OperationCanceledError.
  virtual bool responseData(const char* data, size_t n) = 0;
  // The transfer ended: netError 0 for a whole response (whatever its
  // status). The transfer is gone when this returns.
  virtual void transferDone(const CurlTransfer& t, int netError, const QString& errorText) = 0;
};

class CurlTransfer {
 public:
  int status() const { return status_; }
  QString reason() const { return reason_; }
  // "Name: value" pairs of the last response, as Qt keeps them: a repeated
  // name is joined to the earlier value (", ", or a line break for
  // Set-Cookie) and moved to the end under the later spelling.
  const QList<QPair<QByteArray, QByteArray>>& headers() const { return headers_; }
  // The value of a header, name compared without regard to case; a null
  // array when absent.
  QByteArray header(const char* name) const;
  QUrl url() const { return url_; }

 private:
  friend class CurlLoop;
  CurlTransfer() = default;

  static size_t onHeaderLine(char* data, size_t size, size_t n, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);

  CURL* easy_ = nullptr;
  CurlSink* sink_ = nullptr;  // null once cancelled
  curl_slist* extraHeaders_ = nullptr;  // owned when set (a Range request)
  QUrl url_;
  int redirects_ = 0;
  int status_ = 0;
  QString reason_;
  QList<QPair<QByteArray, QByteArray>> headers_;
  bool swallowBody_ = false;  // a redirect's body
  bool inBody_ = false;       // the header block of the response is over
  bool aborted_ = false;      // the sink stopped the transfer
  bool added_ = false;        // in the multi handle
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

class CurlLoop {
 public:
  CurlLoop();
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Starts a GET of `url`; `range` ("bytes=N-") is sent as the Range header
  // when it is not empty. The transfer belongs to the loop: it ends with
  // sink->transferDone, or with cancel.
  CurlTransfer* start(const QUrl& url, const QByteArray& range, CurlSink* sink);
  // Lets curl go on with what start() added, now instead of from the event
  // loop: callbacks (a transfer's end too) may come before kick returns.
  // Not from inside a callback.
  void kick();
  // Ends a transfer without further callbacks. Also from inside a callback.
  void cancel(CurlTransfer* t);

  // Whether a callback of this loop is running (the loop cannot be deleted
  // then; see release).
  bool busy() const { return depth_ > 0; }
  // Deletes the loop now, or once its running callback returned.
  static void release(CurlLoop* loop);

 private:
  friend class CurlTransfer;
  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    int wanted = 0;  // CURL_POLL_* curl asked for last
  };

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* watch);
  static int onTimer(CURLM* multi, long ms, void* self);
  static int onClose(void* self, curl_socket_t s);
  void arm(curl_socket_t s, QSocketNotifier*& n, int type);
  void act(curl_socket_t s, int flags);
  void collect();
  void retire(CurlTransfer* t);
  bool follow(CurlTransfer* t, int* netError, QString* text);
  void launch(CurlTransfer* t);
  void leave();

  CURLM* multi_ = nullptr;
  QObject* host_ = nullptr;  // parent of the timer and the socket notifiers
  class QTimer* timer_ = nullptr;
  curl_slist* baseHeaders_ = nullptr;
  std::unordered_map<curl_socket_t, Watch> watches_;  // by descriptor; notifiers owned by host_
  std::vector<std::unique_ptr<CurlTransfer>> live_;
  std::vector<CURL*> idle_;      // easy handles for later transfers (their buffers stay)
  std::vector<CurlTransfer*> dropped_;  // cancelled inside a callback
  int depth_ = 0;
  bool released_ = false;
};
