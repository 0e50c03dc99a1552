#include "NRQComm/DownloadController.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <vector>

namespace {

constexpr int kProgressIntervalMs = 100;
constexpr qint64 kHashReportBytes = 16 << 20;
// Bytes a reply holds before the socket waits for them to be written, and
// the most taken from it at a time: memory stays bounded whatever the size.
constexpr qint64 kReplyBufferBytes = 2 << 20;
constexpr qint64 kReadBytes = 256 << 10;

// An MD5 fed as bytes are written.
class StreamMd5 {
 public:
  StreamMd5() : ctx_(EVP_MD_CTX_new()) {}
  ~StreamMd5() { EVP_MD_CTX_free(ctx_); }
  StreamMd5(const StreamMd5&) = delete;
  StreamMd5& operator=(const StreamMd5&) = delete;
  void reset() { valid_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; bytes_ = 0; }
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }
  qint64 bytes() const { return bytes_; }
  void add(const char* data, qint64 n) {
    if (!valid_) return;
    valid_ = EVP_DigestUpdate(ctx_, data, size_t(n)) == 1;
    bytes_ += n;
  }
  // Lower-case hex; the stream is used up.
  QString finish() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool ok = valid_ && EVP_DigestFinal_ex(ctx_, d, &n) == 1;
    valid_ = false;
    return ok ? QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(d), int(n)).toHex()) : QString();
  }

 private:
  EVP_MD_CTX* ctx_;
  bool valid_ = false;
  qint64 bytes_ = 0;
};
// A transfer that brings fewer bytes than this within one stall window
// (SetTransferTimeout) counts as stalled.
constexpr qint64 kStallMinBytes = 1024;

QString speedText(qint64 bps) {
  if (bps >= (1 << 20)) return QString::number(double(bps) / (1 << 20), 'f', 2) + QStringLiteral(" MB/s");
  return QString::number(double(bps) / 1024, 'f', 2) + QStringLiteral(" KB/s");
}

QString timeText(qint64 remaining, qint64 bps) {
  if (bps <= 0 || remaining < 0) return QStringLiteral("--:--:--");
  const qint64 s = remaining / bps + (remaining % bps != 0 ? 1 : 0);
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600, 2, 10, QLatin1Char('0'))
      .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

bool retryableStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// "bytes a-b/total" of a Content-Range header.
bool parseContentRange(const QByteArray& v, qint64* first, qint64* last, qint64* total) {
  const QByteArray t = v.trimmed();
  if (!t.startsWith("bytes ")) return false;
  const int dash = t.indexOf('-'), slash = t.indexOf('/');
  if (dash < 0 || slash < dash) return false;
  bool a = false, b = false, c = true;
  *first = t.mid(6, dash - 6).toLongLong(&a);
  *last = t.mid(dash + 1, slash - dash - 1).toLongLong(&b);
  const QByteArray tot = t.mid(slash + 1);
  *total = tot == "*" ? -1 : tot.toLongLong(&c);
  return a && b && c && *first <= *last;
}

// Sizes come from outside: their sums stop at the largest value.
qint64 addSize(qint64 a, qint64 b) {
  qint64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}

qint64 sizeOf(const QString& path) {
  QFileInfo fi(path);
  return fi.exists() ? fi.size() : -1;
}


// A StreamMd5 fed on a thread of its own, so that hashing runs beside the
// transfer: add hands the bytes over (shared, not copied) and waits only
// while more than kQueuedBytes are still to hash; finish waits for the rest.
// A small file is hashed on the caller's thread: handing it over would cost
// more than hashing it.
class HashPipe {
 public:
  static constexpr qint64 kQueuedBytes = 8 << 20;
  static constexpr qint64 kHandOverFrom = 1 << 20;

  HashPipe() = default;
  ~HashPipe() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Starts a new stream of about `expected` bytes (-1: not known).
  void reset(qint64 expected) {
    valid_ = true;
    bytes_ = 0;
    here_ = expected >= 0 && expected < kHandOverFrom;
    if (here_)
      local_.reset();
    else
      push({Item::Reset, QByteArray()});
  }
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }
  qint64 bytes() const { return bytes_; }
  void add(const QByteArray& data) {
    if (!valid_ || data.isEmpty()) return;
    bytes_ += data.size();
    if (here_)
      local_.add(data.constData(), data.size());
    else
      push({Item::Data, data});
  }
  // Lower-case hex of the stream; "" when it failed. The stream is used up.
  QString finish() {
    if (!valid_) return QString();
    valid_ = false;
    if (here_) return local_.finish();
    push({Item::Finish, QByteArray()});
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return haveResult_; });
    haveResult_ = false;
    return result_;
  }

 private:
  struct Item {
    enum Kind { Reset, Data, Finish } kind;
    QByteArray data;
  };

  void push(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
    changed_.wait(lock, [&] { return queuedBytes_ <= kQueuedBytes; });
    queuedBytes_ += item.data.size();
    queue_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
  }

  void work() {
    StreamMd5 md5;
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      QString digest;
      if (item.kind == Item::Reset) md5.reset();
      if (item.kind == Item::Data) md5.add(item.data.constData(), item.data.size());
      if (item.kind == Item::Finish) digest = md5.finish();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queuedBytes_ -= item.data.size();
        if (item.kind == Item::Finish) {
          result_ = digest;
          haveResult_ = true;
        }
      }
      changed_.notify_all();
    }
  }

  bool valid_ = false;  // the producer's side
  qint64 bytes_ = 0;
  bool here_ = false;  // this stream is hashed on the caller's thread
  StreamMd5 local_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  qint64 queuedBytes_ = 0;
  bool quit_ = false;
  bool haveResult_ = false;
  QString result_;
  std::thread thread_;
};

}  // namespace

struct DownloadController::Group {
  enum Phase { Pending = 0, Downloaded = 1, Done = 2 };

  DownloadController* c;
  int id;
  QVector<DownloadTaskModel> tasks;  // folders resolved at start
  QVector<DownloadTaskModel> given;
  QVector<TaskInfo> infos;
  QVector<int> phase;
  // Files before these are past the phase looked for: each file is looked
  // at once per pass, whatever the number of files.
  int pendingFrom = 0, downloadedFrom = 0;
  // MD5 of each downloaded file, taken as it was written ("" when it was
  // not seen whole), with the size it covers.
  QVector<QString> digests;
  QVector<qint64> digestSizes;
  bool running = false;
  bool checking = false;
  bool noResume = false;
  int current = -1;
  quint64 gen = 0;  // bumped by every stop: stale callbacks see another value

  // The current transfer.
  QNetworkReply* reply = nullptr;
  QFile file;
  qint64 offset = 0, received = 0, expected = -1;
  bool writing = false, badRange = false, fileSignalsSent = false;
  QElapsedTimer progressClock;
  HashPipe md5;
  int md5For = -1;  // the file md5 is taken of
  quint64 transfer = 0;     // bumped by every request: stale stall checks see another value
  QTimer* stallTimer = nullptr;  // owned; on the controller's thread
  quint64 stallFor = 0;          // the transfer it checks
  qint64 windowMark = 0;    // `received` when the current stall window began

  // Totals of the group.
  qint64 baseDone = 0, totalBytes = 0;
  // Their exact sums, kept up file by file; the totals above stop at the
  // largest value.
  __int128 baseExact = 0, totalExact = 0;
  qint64 tickBytes = 0, tickWritten = 0, lastSpeed = 0;
  qint64 hashDone = 0, hashTotal = 0, hashBase = 0;
  std::shared_ptr<std::atomic<bool>> hashCancel;

  Group(DownloadController* ctl, int gid, const QVector<DownloadTaskModel>& t) : c(ctl), id(gid), given(t) {
    infos.resize(t.size());
    phase.fill(Pending, t.size());
    digests.resize(t.size());
    digestSizes.fill(-1, t.size());
    for (int i = 0; i < t.size(); ++i) {
      infos[i].groupId = id;
      infos[i].url = t[i].GetUrl();
      infos[i].fileSize = t[i].GetSize();
      infos[i].ip = QUrl(t[i].GetUrl()).host();
    }
  }
  ~Group() {
    dropReply();
    if (hashCancel) hashCancel->store(true);
    delete stallTimer;
  }

  // Runs fn on the controller's thread later, unless the group was stopped
  // or removed in between.
  static void post(DownloadController* ctl, int gid, quint64 g, std::function<void(Group&)> fn, int delayMs = 0) {
    auto call = [ctl, gid, g, fn] {
      auto it = ctl->groups_.find(gid);
      if (it == ctl->groups_.end() || it->second->gen != g) return;
      fn(*it->second);
    };
    if (delayMs > 0)
      QTimer::singleShot(delayMs, ctl, call);
    else
      QMetaObject::invokeMethod(ctl, call, Qt::QueuedConnection);
  }
  void later(std::function<void(Group&)> fn, int delayMs = 0) { post(c, id, gen, std::move(fn), delayMs); }

  qint64 knownSize(int i) const { return tasks[i].GetSize() > 0 ? tasks[i].GetSize() : infos[i].fileSize; }

  ProgressInfo progress(qint64 done, qint64 total, qint64 speed) const {
    ProgressInfo p;
    p.groupId = id;
    p.done = done;
    p.total = total;
    p.speed = speed;
    return p;
  }
  void emitDownloadProgress() {
    progressClock.restart();
    const qint64 done = addSize(baseDone, addSize(offset, received));
    emit c->downloadProgress(progress(done, std::max(totalBytes, done), lastSpeed));
  }

  void start(const QString& folder) {
    running = true;
    checking = false;
    ++gen;
    noResume = c->disableResume_;
    tasks = given;
    for (DownloadTaskModel& t : tasks) {
      const QString f = t.GetFolder();
      if (!folder.isEmpty() && QDir::isRelativePath(f))
        t.Init(t.GetUrl(), f.isEmpty() ? folder : folder + QLatin1Char('/') + f, t.GetMd5(), t.GetName(), t.GetSize());
    }
    for (int i = 0; i < tasks.size(); ++i) {
      infos[i].filePath = tasks[i].GetFilePath();
      // A downloaded file whose _tmp went away is fetched again.
      if (phase[i] == Downloaded && sizeOf(tasks[i].GetTempFilePath()) < 0) phase[i] = Pending;
    }
    recountTotals();
    pendingFrom = 0;
    later([](Group& g) { g.nextFile(); });
  }

  qint64 counted(int i) const { return std::max<qint64>(0, knownSize(i)); }

  void setTotals() {
    constexpr __int128 kMax = std::numeric_limits<qint64>::max();
    totalBytes = qint64(std::min(totalExact, kMax));
    baseDone = qint64(std::min(baseExact, kMax));
  }

  void recountTotals() {
    baseDone = 0;
    totalBytes = 0;
    baseExact = totalExact = 0;
    for (int i = 0; i < tasks.size(); ++i) {
      const qint64 s = std::max<qint64>(0, knownSize(i));
      totalBytes = addSize(totalBytes, s);
      totalExact += s;
      if (phase[i] != Pending) {
        baseDone = addSize(baseDone, s);
        baseExact += s;
      }
    }
    offset = received = 0;
  }

  void nextFile() {
    while (pendingFrom < phase.size() && phase[pendingFrom] != Pending) ++pendingFrom;
    const int i = pendingFrom < phase.size() ? pendingFrom : -1;
    if (i < 0) {
      startCheck();
      return;
    }
    current = i;
    TaskInfo& info = infos[i];
    info.errorCode = TaskInfo::NoError;
    info.httpStatus = info.netError = 0;
    info.errorString.clear();
    info.retryTimes = 0;
    info.state = TaskInfo::Downloading;
    fileSignalsSent = false;
    const QUrl url(tasks[i].GetUrl());
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
      return fail(TaskInfo::BadTask, QStringLiteral("not an HTTP URL: %1").arg(tasks[i].GetUrl()));
    if (tasks[i].GetFilePath().isEmpty())
      return fail(TaskInfo::BadTask, QStringLiteral("no file name inside the folder for %1").arg(tasks[i].GetUrl()));
    const QString dir = QFileInfo(tasks[i].GetFilePath()).absolutePath();
    if (!QDir().mkpath(dir)) return fail(TaskInfo::WriteError, QStringLiteral("cannot make the folder %1").arg(dir));
    if (noResume) QFile::remove(tasks[i].GetTempFilePath());
    emit c->taskStart(id, info);
    emit c->taskDownloadStart(id, info);
    fileSignalsSent = true;
    sendRequest();
  }

  void sendRequest() {
    const int i = current;
    const QString tmp = tasks[i].GetTempFilePath();
    offset = std::max<qint64>(0, sizeOf(tmp));
    if (noResume) offset = 0;
    const qint64 known = knownSize(i);
    if (known > 0 && offset == known) return fileDownloaded();  // complete from an earlier run
    if (known > 0 && offset > known) offset = 0;
    // The MD5 goes on across a resume of the bytes it has seen; bytes of an
    // earlier run are read when the file is checked.
    if (offset == 0)
      md5.reset(known > 0 ? known : -1);
    else if (!md5.valid() || md5For != i || md5.bytes() != offset)
      md5.invalidate();
    md5For = i;
    digests[i].clear();
    file.setFileName(tmp);
    // Unbuffered: a full disk shows at the write that hits it.
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (offset > 0 ? QIODevice::Append : QIODevice::Truncate);
    if (!file.open(mode)) return fail(TaskInfo::WriteError, QStringLiteral("cannot open %1: %2").arg(tmp, file.errorString()));
    QNetworkRequest req{QUrl(tasks[i].GetUrl())};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setRawHeader("Accept-Encoding", "identity");
    if (offset > 0) req.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
    received = 0;
    windowMark = 0;
    expected = -1;
    writing = badRange = false;
    progressClock.start();
    reply = c->nam_->get(req);
    reply->setReadBufferSize(kReplyBufferBytes);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] { onHeaders(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] { onData(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this] { onFinished(); });
    scheduleStallCheck(++transfer);
  }

  // One timer per group, set again for every window: pending checks do not
  // pile up with the number of files.
  void scheduleStallCheck(quint64 t) {
    if (c->transferTimeoutMs_ <= 0) return;
    if (!stallTimer) {
      stallTimer = new QTimer();
      stallTimer->setSingleShot(true);
      QObject::connect(stallTimer, &QTimer::timeout, [this] { stallCheck(stallFor); });
    }
    stallFor = t;
    stallTimer->start(c->transferTimeoutMs_);
  }

  // A trickle keeps a connection alive but gets nowhere: fewer than
  // kStallMinBytes in a window ends the transfer as a network fault.
  void stallCheck(quint64 t) {
    if (t != transfer || !reply) return;
    if (received - windowMark >= kStallMinBytes) {
      windowMark = received;
      scheduleStallCheck(t);
      return;
    }
    TaskInfo& info = infos[current];
    info.netError = QNetworkReply::TimeoutError;
    const qint64 got = received - windowMark;
    dropReply();
    retry(TaskInfo::NetworkError,
          QStringLiteral("transfer stalled: %1 bytes in %2 ms").arg(got).arg(c->transferTimeoutMs_));
  }

  void onHeaders() {
    if (!reply || received > 0) return;
    TaskInfo& info = infos[current];
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    info.httpStatus = status;
    info.responseHeader.clear();
    for (const auto& h : reply->rawHeaderPairs())
      info.responseHeader += QString::fromLatin1(h.first + ": " + h.second + "\r\n");
    qint64 total = -1;
    writing = false;
    if (status == 206) {
      qint64 a = 0, b = 0;
      if (parseContentRange(reply->rawHeader("Content-Range"), &a, &b, &total) && a == offset) {
        writing = true;
        expected = b - a + 1;
      } else {
        badRange = true;  // not the bytes asked for: start over
      }
    } else if (status == 200) {
      if (offset > 0) {  // the server ignored Range
        file.resize(0);
        offset = 0;
        md5.reset(knownSize(current) > 0 ? knownSize(current) : -1);
      }
      writing = true;
      bool ok = false;
      const qint64 len = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
      expected = ok ? len : -1;
      total = expected;
    }
    if (writing && total >= 0 && infos[current].fileSize != total) {
      if (tasks[current].GetSize() <= 0) {
        const qint64 before = counted(current);
        info.fileSize = total;
        totalExact += counted(current) - before;
        setTotals();
        received = 0;
        offset = std::max<qint64>(0, file.size());
      }
      emit c->totalSize(info.url, total);
    }
  }

  void onData() {
    if (!reply) return;
    bool wrote = false;
    for (;;) {
      const QByteArray chunk = reply->read(kReadBytes);
      const qint64 n = chunk.size();
      if (n <= 0) break;
      if (!writing) continue;  // not the file's bytes
      if (file.write(chunk) != n) return writeFailed();
      md5.add(chunk);
      received += n;
      tickBytes += n;
      tickWritten += n;
      wrote = true;
    }
    if (wrote && progressClock.elapsed() >= kProgressIntervalMs) emitDownloadProgress();
  }

  void writeFailed() {
    const QString why = file.errorString();
    dropReply();
    fail(TaskInfo::WriteError, QStringLiteral("cannot write %1: %2").arg(file.fileName(), why));
  }

  void dropReply() {
    if (reply) {
      reply->disconnect();
      reply->abort();
      reply->deleteLater();
      reply = nullptr;
    }
    if (file.isOpen()) file.close();
  }

  void onFinished() {
    if (!reply) return;
    onData();
    if (!reply) return;  // a write failed
    QNetworkReply* r = reply;
    reply = nullptr;
    r->disconnect();
    r->deleteLater();
    file.close();
    TaskInfo& info = infos[current];
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError err = r->error();
    info.httpStatus = status;
    if (status >= 400) {
      info.netError = err;
      if (status == 416) {  // the partial file does not fit the server's: start over
        QFile::remove(tasks[current].GetTempFilePath());
        return retry(TaskInfo::HttpError, QStringLiteral("HTTP 416"));
      }
      if (retryableStatus(status)) return retry(TaskInfo::HttpError, QStringLiteral("HTTP %1").arg(status));
      return fail(TaskInfo::HttpError, QStringLiteral("HTTP %1 %2").arg(status).arg(
                                            r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    }
    if (err != QNetworkReply::NoError) {
      info.netError = err;
      return retry(TaskInfo::NetworkError, r->errorString());
    }
    if (badRange) {
      QFile::remove(tasks[current].GetTempFilePath());
      return retry(TaskInfo::HttpError, QStringLiteral("the server sent another range"));
    }
    if (!writing) return fail(TaskInfo::HttpError, QStringLiteral("unexpected HTTP status %1").arg(status));
    if (expected >= 0 && received < expected)
      return retry(TaskInfo::ShortBody, QStringLiteral("body ended after %1 of %2 bytes").arg(received).arg(expected));
    fileDownloaded();
  }

  void retry(int code, const QString& why) {
    TaskInfo& info = infos[current];
    if (info.retryTimes >= kMaxRetries) return fail(code, why);
    ++info.retryTimes;
    if (noResume) QFile::remove(tasks[current].GetTempFilePath());
    later([](Group& g) { g.sendRequest(); }, c->retryDelayMs_);
  }

  void fileDownloaded() {
    const int i = current;
    phase[i] = Downloaded;
    const qint64 size = std::max<qint64>(0, sizeOf(tasks[i].GetTempFilePath()));
    const qint64 before = counted(i);
    if (infos[i].fileSize <= 0) infos[i].fileSize = size;
    totalExact += counted(i) - before;
    baseExact += counted(i);
    setTotals();
    offset = received = 0;
    if (md5.valid() && md5.bytes() == size) {
      digests[i] = md5.finish();
      digestSizes[i] = size;
    } else {
      md5.invalidate();
    }
    emitDownloadProgress();
    emit c->taskDownloadStop(id, infos[i]);
    later([](Group& g) { g.nextFile(); });
  }

  void fail(int code, const QString& why) {
    dropReply();
    if (hashCancel) hashCancel->store(true);
    TaskInfo& info = infos[current];
    info.errorCode = code;
    info.errorString = why;
    info.state = TaskInfo::Failed;
    running = false;
    ++gen;
    if (fileSignalsSent) {
      if (checking)
        emit c->taskMd5Stop(id, info);
      else
        emit c->taskDownloadStop(id, info);
    }
    emit c->error(info);
  }

  void startCheck() {
    checking = true;
    hashTotal = hashDone = 0;
    for (int i = 0; i < tasks.size(); ++i)
      if (phase[i] == Downloaded) hashTotal += std::max<qint64>(0, sizeOf(tasks[i].GetTempFilePath()));
    emit c->md5Started(id);
    downloadedFrom = 0;
    nextCheck();
  }

  void nextCheck() {
    while (downloadedFrom < phase.size() && phase[downloadedFrom] != Downloaded) ++downloadedFrom;
    const int i = downloadedFrom < phase.size() ? downloadedFrom : -1;
    if (i < 0) {
      running = false;
      checking = false;
      emit c->finish(id);
      return;
    }
    current = i;
    infos[i].state = TaskInfo::Checking;
    fileSignalsSent = true;
    emit c->taskMd5Start(id, infos[i]);
    hashBase = hashDone;
    const QString want = tasks[i].GetMd5().trimmed().toLower();
    if (want.isEmpty()) return checked(QString(), true);
    // Taken as the file was written: checked at once.
    if (!digests[i].isEmpty() && digestSizes[i] == sizeOf(tasks[i].GetTempFilePath())) return checked(digests[i], true);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    hashCancel = cancel;
    const QString path = tasks[i].GetTempFilePath();
    DownloadController* ctl = c;
    const int gid = id;
    const quint64 g = gen;
    c->pool_->start([ctl, gid, g, cancel, path] {
      const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
      QString hex;
      bool ok = fd >= 0;
      if (ok) {
        StreamMd5 hash;
        hash.reset();
        constexpr size_t kBuffer = 1 << 20;
        std::unique_ptr<char[]> buf(new char[kBuffer]);
        qint64 done = 0, reported = 0;
        for (;;) {
          if (cancel->load()) break;
          const ssize_t n = ::read(fd, buf.get(), kBuffer);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) ok = false;
          if (n <= 0) break;
          hash.add(buf.get(), n);
          done += n;
          if (done - reported >= kHashReportBytes) {
            reported = done;
            post(ctl, gid, g, [done](Group& grp) { grp.hashProgress(done); });
          }
        }
        ::close(fd);
        hex = hash.finish();
      }
      if (cancel->load()) return;
      post(ctl, gid, g, [hex, ok](Group& grp) { grp.checked(hex, ok); });
    });
  }

  void hashProgress(qint64 doneInFile) {
    const qint64 now = hashBase + doneInFile;
    tickWritten += now - hashDone;
    hashDone = now;
    emit c->checkProgress(progress(hashDone, hashTotal, lastSpeed));
  }

  void checked(const QString& hex, bool readable) {
    const int i = current;
    hashCancel.reset();
    const QString tmp = tasks[i].GetTempFilePath();
    const qint64 size = std::max<qint64>(0, sizeOf(tmp));
    hashProgress(size);
    if (!readable) {
      phase[i] = Pending;
      return fail(TaskInfo::Md5Error, QStringLiteral("cannot read %1").arg(tmp));
    }
    const QString want = tasks[i].GetMd5().trimmed().toLower();
    if (!want.isEmpty() && hex != want) {
      // A bad file is fetched anew next time: resuming it cannot mend it.
      QFile::remove(tmp);
      phase[i] = Pending;
      pendingFrom = std::min(pendingFrom, i);
      digests[i].clear();
      return fail(TaskInfo::Md5Error, QStringLiteral("md5 mismatch for %1: expected %2, got %3").arg(tasks[i].GetFilePath(), want, hex));
    }
    const QByteArray from = QFile::encodeName(tmp), to = QFile::encodeName(tasks[i].GetFilePath());
    if (::rename(from.constData(), to.constData()) != 0)
      return fail(TaskInfo::WriteError, QStringLiteral("cannot rename %1: %2").arg(tmp, QString::fromLocal8Bit(std::strerror(errno))));
    phase[i] = Done;
    infos[i].state = TaskInfo::Finished;
    emit c->taskMd5Stop(id, infos[i]);
    emit c->taskFinish(id, infos[i]);
    later([](Group& g) { g.nextCheck(); });
  }

  bool stop() {
    if (!running) return false;
    dropReply();
    if (hashCancel) hashCancel->store(true);
    running = false;
    ++gen;
    if (current < 0 || !fileSignalsSent) return true;
    TaskInfo info = infos[current];
    info.state = TaskInfo::Cancelled;
    infos[current].state = TaskInfo::Cancelled;
    const bool wasChecking = checking;
    checking = false;
    DownloadController* ctl = c;
    const int gid = id;
    QMetaObject::invokeMethod(
        ctl,
        [ctl, gid, info, wasChecking] {
          if (wasChecking)
            emit ctl->taskMd5Stop(gid, info);
          else
            emit ctl->taskDownloadStop(gid, info);
        },
        Qt::QueuedConnection);
    return true;
  }
};

DownloadController::DownloadController(QObject* parent, const QString& name)
    : QObject(parent), name_(name), nam_(new QNetworkAccessManager(this)), pool_(new QThreadPool(this)),
      speedTimer_(new QTimer(this)) {
  qRegisterMetaType<TaskInfo>("TaskInfo");
  qRegisterMetaType<ProgressInfo>("ProgressInfo");
  qRegisterMetaType<DownloadTaskModel>("DownloadTaskModel");
  pool_->setMaxThreadCount(2);
  speedTimer_->setInterval(1000);
  connect(speedTimer_, &QTimer::timeout, this, &DownloadController::onSpeedTick);
}

DownloadController::~DownloadController() {
  groups_.clear();  // aborts transfers, cancels checks
  pool_->waitForDone();
}

int DownloadController::SetTask(const QVector<DownloadTaskModel>& tasks, DownloadPriority) {
  const int id = nextGroupId_++;
  groups_[id] = std::make_unique<Group>(this, id, tasks);
  return id;
}

bool DownloadController::StartDownloadTask(int groupId, const QString& folder) {
  auto it = groups_.find(groupId);
  if (it == groups_.end()) return false;
  if (it->second->running) return true;
  it->second->start(folder);
  if (!speedTimer_->isActive()) speedTimer_->start();
  return true;
}

void DownloadController::StopDownloadTask(int groupId) {
  auto it = groups_.find(groupId);
  if (it == groups_.end() || !it->second->stop()) return;
  QMetaObject::invokeMethod(this, [this, groupId] { emit cancelled(groupId); }, Qt::QueuedConnection);
}

void DownloadController::RemoveDownloadTask(int groupId) { groups_.erase(groupId); }

void DownloadController::onSpeedTick() {
  bool any = false;
  for (auto& [id, g] : groups_) {
    if (!g->running) continue;
    any = true;
    const qint64 speed = g->checking ? 0 : g->tickBytes;
    g->lastSpeed = g->checking ? g->tickWritten : g->tickBytes;
    const qint64 remaining = g->checking ? g->hashTotal - g->hashDone
                                         : g->totalBytes - addSize(g->baseDone, addSize(g->offset, g->received));
    emit speed2(speed, g->tickWritten, speedText(g->lastSpeed), timeText(remaining, g->lastSpeed), id);
    g->tickBytes = g->tickWritten = 0;
  }
  if (!any) speedTimer_->stop();
}
