#include "NRQComm/DownloadController.h"

#include "CurlLoop.h"
#include "HashPipe.h"
#include "nrplatform/HandOff.h"
#include "nrplatform/RootedFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kProgressIntervalMs = 100;
constexpr qint64 kHashReportBytes = 16 << 20;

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

// One stat: the size of a file, -1 when there is none.
qint64 sizeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return qint64(st.st_size);
}

// The size of a regular file, -1 when there is none.
qint64 regularFileSize(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return qint64(st.st_size);
}

// The MD5 of a whole file in lower-case hex; false when it cannot be read
// or `cancel` was set. `progress` gets the bytes read so far now and then.
bool hashFile(const QString& path, const std::atomic<bool>& cancel, QString* hex,
              const std::function<void(qint64)>& progress) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  StreamMd5 hash;
  hash.reset();
  constexpr size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  qint64 done = 0, reported = 0;
  bool ok = true;
  for (;;) {
    if (cancel.load()) break;
    const ssize_t n = ::read(fd, buf.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    hash.add(buf.get(), n);
    done += n;
    if (progress && done - reported >= kHashReportBytes) {
      reported = done;
      progress(done);
    }
  }
  ::close(fd);
  *hex = hash.finish();
  return ok && !cancel.load();
}

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;

QString layerError(int err) { return QString::fromStdString(RootedFolder::errorText(err)); }

// Opens the folder `below` of `base` on the rooted folder layer: every part
// of `below` is walked without following a link; base's own path is
// resolved as the system does. With `create` the missing folders are made
// on the layer, base's own included.
int openFolderBelow(const std::string& base, std::string below, bool create, RootedFolder& out) {
  std::string top = base;
  int err = 0;
  RootedFolder folder = RootedFolder::open(top, &err);
  while (!folder.isOpen() && err == ENOENT && create) {
    // base is missing: it is made from the nearest folder that is there.
    const size_t slash = top.find_last_of('/');
    if (slash == std::string::npos || top == "/") return ENOENT;
    const std::string last = top.substr(slash + 1);
    top = slash == 0 ? std::string("/") : top.substr(0, slash);
    below = below.empty() ? last : last + "/" + below;
    folder = RootedFolder::open(top, &err);
  }
  if (!folder.isOpen()) return err ? err : EBADF;
  if (below.empty()) {
    out = std::move(folder);
    return 0;
  }
  if (create)
    if (const int made = folder.makeFolders(below)) return made;
  out = folder.openFolder(below, &err);
  return out.isOpen() ? 0 : (err ? err : EBADF);
}

// N of "bytes */N" (the Content-Range of a 416), -1 when it is not that.
qint64 unsatisfiedRangeTotal(const QByteArray& v) {
  const QByteArray t = v.trimmed();
  if (!t.startsWith("bytes */")) return -1;
  bool ok = false;
  const qint64 n = t.mid(8).toLongLong(&ok);
  return ok && n >= 0 ? n : -1;
}


}  // namespace

struct DownloadController::Group : CurlSink {
  enum Phase { Pending = 0, Downloaded = 1, Done = 2 };

  DownloadController* c;
  int id;
  QVector<DownloadTaskModel> tasks;  // folders resolved at start
  QVector<DownloadTaskModel> given;
  QVector<TaskInfo> infos;
  QVector<QString> tmpPaths;  // each file's "_tmp", set at start
  // The files go below this folder on the rooted layer (the group's
  // folder, absolute; empty: each file's own folder).
  QString groupFolder;
  RootedFolder here;  // the folder of the last file worked on
  QString hereFor;    // its path
  QVector<int> phase;
  // Files before these are past the phase looked for: each file is looked
  // at once per pass, whatever the number of files.
  int pendingFrom = 0, downloadedFrom = 0;
  // MD5 of each downloaded file, taken as it was written (a ticket of md5;
  // 0 when it was not seen whole), with the size it covers.
  QVector<quint64> digests;
  QVector<qint64> digestSizes;
  QVector<qint64> runSizes;  // size of each file downloaded since the start (-1: none)
  // Files found whole under their own name (an earlier run checked and
  // renamed them): their MD5 as read at the start, checked in place.
  QVector<bool> kept;
  QVector<QString> keptHex;
  bool running = false;
  bool checking = false;
  bool noResume = false;
  // The bounds of a file its task gives no size, taken at the start.
  qint64 maxBytes = 0;
  int maxMs = 0;
  int current = -1;
  quint64 gen = 0;  // bumped by every stop: stale callbacks see another value

  // The current transfer.
  CurlTransfer* reply = nullptr;  // owned by the controller's CurlLoop
  PartFile file;  // the current file's part file, opened on the layer
  qint64 offset = 0, received = 0, expected = -1;
  qint64 rangeTotal = -1;  // the file's size as a 416 tells it
  bool writing = false, badRange = false, fileSignalsSent = false;
  bool writeFailed = false;
  QString writeError;  // why
  QElapsedTimer progressClock;
  HashPipe md5;  // also writes a large file's bytes to `file`
  int md5For = -1;  // the file md5 is taken of
  quint64 transfer = 0;     // bumped by every request: stale stall checks see another value
  QTimer* stallTimer = nullptr;  // owned; on the controller's thread
  quint64 stallFor = 0;          // the transfer it checks
  qint64 windowMark = 0;    // `received` when the current stall window began
  bool tooLarge = false;    // the server sends more than the file's size or bound
  int exchangeOf = -1;      // the file whose exchange the timer below times
  QTimer* exchangeTimer = nullptr;  // owned; on the controller's thread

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
    kept.fill(false, t.size());
    keptHex.resize(t.size());
    for (int i = 0; i < t.size(); ++i) {
      infos[i].groupId = id;
      infos[i].url = t[i].GetUrl();
      infos[i].fileSize = t[i].GetSize();
      infos[i].ip = QUrl(t[i].GetUrl()).host();
    }
  }
  ~Group() override {
    dropReply();
    if (hashCancel) hashCancel->store(true);
    delete stallTimer;
    delete exchangeTimer;
  }

  // Runs fn on the controller's thread later, unless the group was stopped
  // or removed in between.
  static void post(DownloadController* ctl, int gid, quint64 g, std::function<void(Group&)> fn, int delayMs = 0) {
    auto call = nr::platform::handedOff([ctl, gid, g, fn] {
      auto it = ctl->groups_.find(gid);
      if (it == ctl->groups_.end() || it->second->gen != g) return;
      fn(*it->second);
    });
    if (delayMs > 0)
      QTimer::singleShot(delayMs, ctl, call);
    else
      QMetaObject::invokeMethod(ctl, call, Qt::QueuedConnection);
  }
  void later(std::function<void(Group&)> fn, int delayMs = 0) { post(c, id, gen, std::move(fn), delayMs); }

  // Whether a group met before a signal is still there and not stopped
  // since: what a call posted with later() would find. `this` is only
  // touched when it is.
  struct Mark {
    QPointer<DownloadController> ctl;
    int gid;
    quint64 g;
    const Group* self;
    bool present() const {
      if (!ctl) return false;
      auto it = ctl->groups_.find(gid);
      return it != ctl->groups_.end() && it->second.get() == self;
    }
    bool current() const { return present() && self->gen == g; }
  };
  Mark mark() const { return Mark{c, id, gen, this}; }

  qint64 knownSize(int i) const { return tasks[i].GetSize() > 0 ? tasks[i].GetSize() : infos[i].fileSize; }
  // The task gives no size: what the server sends is bounded instead.
  bool unbounded(int i) const { return tasks[i].GetSize() <= 0; }
  // The most a file may hold: the size its task gives, else the bound of a
  // file without a size (0: none).
  qint64 mostBytes(int i) const { return unbounded(i) ? maxBytes : tasks[i].GetSize(); }
  bool overBound(int i, qint64 bytes) const { return mostBytes(i) > 0 && bytes > mostBytes(i); }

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
    maxBytes = c->unknownSizeMaxBytes_;
    maxMs = c->unknownSizeMaxMs_;
    tasks = given;
    for (DownloadTaskModel& t : tasks) {
      const QString f = t.GetFolder();
      if (!folder.isEmpty() && QDir::isRelativePath(f))
        t.Init(t.GetUrl(), f.isEmpty() ? folder : folder + QLatin1Char('/') + f, t.GetMd5(), t.GetName(), t.GetSize());
    }
    tmpPaths.resize(tasks.size());
    runSizes.fill(-1, tasks.size());
    groupFolder = folder.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    here = RootedFolder();
    hereFor.clear();
    for (int i = 0; i < tasks.size(); ++i) {
      infos[i].filePath = tasks[i].GetFilePath();
      tmpPaths[i] = infos[i].filePath.isEmpty() ? QString() : infos[i].filePath + QStringLiteral("_tmp");
      // A file kept in place is looked at again.
      if (kept[i] && phase[i] == Downloaded) phase[i] = Pending;
      kept[i] = false;
      keptHex[i].clear();
      // A downloaded file whose _tmp went away is fetched again.
      if (phase[i] == Downloaded && sizeOf(tmpPaths[i]) < 0) phase[i] = Pending;
    }
    recountTotals();
    pendingFrom = 0;
    later([](Group& g) { g.nextFile(); });
  }

  qint64 counted(int i) const { return std::max<qint64>(0, knownSize(i)); }

  // The folder of file i (absolute), its name there and its part file's.
  QString dirOf(int i) const { return QDir::cleanPath(QFileInfo(infos[i].filePath).absolutePath()); }
  std::string nameOf(int i) const { return QFile::encodeName(QFileInfo(infos[i].filePath).fileName()).toStdString(); }
  std::string partOf(int i) const { return nameOf(i) + "_tmp"; }

  // The folder of file i on the layer, walked from the group's folder when
  // it lies below it; null with *err when it cannot be opened (or made).
  RootedFolder* folderOf(int i, bool create, int* err) {
    const QString dir = dirOf(i);
    if (here.isOpen() && hereFor == dir) return &here;
    here = RootedFolder();
    hereFor.clear();
    const bool below = !groupFolder.isEmpty() &&
                       (dir == groupFolder || groupFolder == QLatin1String("/") ||
                        dir.startsWith(groupFolder + QLatin1Char('/')));
    QString base = below ? groupFolder : dir;
    const QString rel = dir.size() > base.size() ? dir.mid(base == QLatin1String("/") ? 1 : base.size() + 1) : QString();
    // The caller's folder itself may be reached through a link of theirs.
    const QString real = QFileInfo(base).canonicalFilePath();
    if (!real.isEmpty()) base = real;
    *err = openFolderBelow(QFile::encodeName(base).toStdString(), QFile::encodeName(rel).toStdString(), create, here);
    if (*err) return nullptr;
    hereFor = dir;
    return &here;
  }

  // Removes file i's part file (never a link or a folder at its name).
  void removePart(int i) {
    if (i < 0 || i >= tmpPaths.size() || tmpPaths[i].isEmpty()) return;
    int err = 0;
    if (RootedFolder* f = folderOf(i, false, &err)) f->removeFile(partOf(i));
  }

  // Opens file i's part file for writing: appended to, or emptied first.
  int openPart(int i, bool append) {
    int err = 0;
    RootedFolder* f = folderOf(i, false, &err);
    if (!f) return err;
    int fd = -1;
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    if (const int e = f->openFile(partOf(i), flags, 0666, fd)) return e;
    file.adopt(fd);
    if (c->partFileOpened_) c->partFileOpened_(tmpPaths[i], fd);
    return 0;
  }

  // The file the check reads: the _tmp, or the file itself when it was kept.
  QString checkPath(int i) const { return kept[i] ? infos[i].filePath : tmpPaths[i]; }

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
    endExchange();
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
    if (infos[i].filePath.isEmpty())
      return fail(TaskInfo::BadTask, QStringLiteral("no file name inside the folder for %1").arg(tasks[i].GetUrl()));
    // The folder is looked at anew for each file: it may have gone.
    here = RootedFolder();
    hereFor.clear();
    int err = 0;
    if (!folderOf(i, true, &err))
      return fail(TaskInfo::WriteError, QStringLiteral("cannot make the folder %1: %2").arg(dirOf(i), layerError(err)));
    emit c->taskStart(id, info);
    emit c->taskDownloadStart(id, info);
    fileSignalsSent = true;
    if (mayBeInPlace(i)) return checkInPlace(i);
    if (noResume) removePart(i);
    sendRequest();
  }

  // A file under its own name with the task's size (any size when unknown)
  // may be one an earlier run downloaded and checked: its MD5 decides.
  bool mayBeInPlace(int i) const {
    if (tasks[i].GetMd5().trimmed().isEmpty()) return false;
    const qint64 size = regularFileSize(infos[i].filePath);
    if (size < 0) return false;
    const qint64 known = knownSize(i);
    return known <= 0 || size == known;
  }

  // Reads the file on the pool: a match keeps it (no byte is fetched),
  // anything else downloads it as usual.
  void checkInPlace(int i) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    hashCancel = cancel;
    const QString path = infos[i].filePath;
    DownloadController* ctl = c;
    const int gid = id;
    const quint64 g = gen;
    c->pool_->start(nr::platform::handedOff([ctl, gid, g, cancel, path, i] {
      QString hex;
      const bool ok = hashFile(path, *cancel, &hex, nullptr);
      if (cancel->load()) return;
      post(ctl, gid, g, [hex, ok, i](Group& grp) { grp.inPlaceChecked(i, ok ? hex : QString()); });
    }));
  }

  void inPlaceChecked(int i, const QString& hex) {
    hashCancel.reset();
    if (i != current) return;
    const qint64 size = regularFileSize(infos[i].filePath);
    if (hex.isEmpty() || hex != tasks[i].GetMd5().trimmed().toLower() || size < 0) {
      if (noResume) removePart(i);
      return sendRequest();
    }
    removePart(i);  // a partial copy is spent
    kept[i] = true;
    keptHex[i] = hex;
    phase[i] = Downloaded;
    runSizes[i] = size;
    digests[i] = 0;
    settleSize(i, size);
    emitDownloadProgress();
    emit c->taskDownloadStop(id, infos[i]);
    later([](Group& g) { g.nextFile(); });
  }

  void sendRequest() {
    const int i = current;
    const QString& tmp = tmpPaths[i];
    // Only a file counts as a part file: a link or folder at its name is
    // refused when it is opened.
    {
      int err = 0;
      EntryInfo part;
      RootedFolder* f = folderOf(i, true, &err);
      if (!f) return fail(TaskInfo::WriteError, QStringLiteral("cannot open the folder %1: %2").arg(dirOf(i), layerError(err)));
      offset = f->stat(partOf(i), part) == 0 && part.kind == EntryKind::File ? qint64(part.size) : 0;
    }
    if (noResume) offset = 0;
    const qint64 known = knownSize(i);
    if (known > 0 && offset == known) return fileDownloaded(false);  // complete from an earlier run
    if (known > 0 && offset > known) offset = 0;
    if (overBound(i, offset))
      return discard(TaskInfo::TooLarge, QStringLiteral("the partial file holds more than %1 bytes").arg(maxBytes));
    if (exchangeOf != i) startExchange(i);
    // The MD5 goes on across a resume of the bytes it has seen; bytes of an
    // earlier run are read when the file is checked. A file without an MD5
    // is not hashed.
    if (tasks[i].GetMd5().trimmed().isEmpty())
      md5.invalidate();
    else if (offset == 0)
      md5.reset(known > 0 ? known : -1);
    else if (!md5.valid() || md5For != i || md5.bytes() != offset)
      md5.invalidate();
    md5For = i;
    digests[i] = 0;
    // Written straight through: a full disk shows at the write that hits it
    // (a hashed large file's bytes are written a block at a time, beside
    // the transfer).
    if (const int err = openPart(i, offset > 0))
      return fail(TaskInfo::WriteError, QStringLiteral("cannot open %1: %2").arg(tmp, layerError(err)));
    md5.attach(&file);
    received = 0;
    windowMark = 0;
    expected = -1;
    rangeTotal = -1;
    writing = badRange = tooLarge = false;
    writeFailed = false;
    progressClock.start();
    reply = c->curl_->start(QUrl(tasks[i].GetUrl()), offset > 0 ? "bytes=" + QByteArray::number(offset) + "-" : QByteArray(),
                            this);
    scheduleStallCheck(++transfer);
    c->curl_->kick();  // last: the transfer may end in it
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

  // The whole exchange of a file without a size, retries included, has a
  // time limit; the timer ends with the file.
  void startExchange(int i) {
    exchangeOf = i;
    if (!unbounded(i) || maxMs <= 0) return;
    if (!exchangeTimer) {
      exchangeTimer = new QTimer();
      exchangeTimer->setSingleShot(true);
    }
    exchangeTimer->disconnect();
    const quint64 g = gen;
    QObject::connect(exchangeTimer, &QTimer::timeout, [this, g, i] {
      if (g != gen || i != current || phase[i] != Pending) return;
      infos[i].netError = QNetworkReply::TimeoutError;
      discard(TaskInfo::NetworkError, QStringLiteral("the exchange took longer than %1 ms").arg(maxMs));
    });
    exchangeTimer->start(maxMs);
  }
  void endExchange() {
    exchangeOf = -1;
    if (exchangeTimer) exchangeTimer->stop();
  }

  // Fails the file and deletes what it brought: a partial file past a
  // bound is never resumed.
  void discard(int code, const QString& why) {
    dropReply();
    removePart(current);
    fail(code, why);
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

  void responseHeaders(const CurlTransfer& r) override {
    if (!reply || received > 0) return;
    TaskInfo& info = infos[current];
    const int status = r.status();
    info.httpStatus = status;
    info.responseHeader.clear();
    for (const auto& h : r.headers())
      info.responseHeader += QString::fromLatin1(h.first + ": " + h.second + "\r\n");
    qint64 total = -1;
    writing = false;
    if (status == 416) rangeTotal = unsatisfiedRangeTotal(r.header("Content-Range"));
    if (status == 206) {
      qint64 a = 0, b = 0;
      if (parseContentRange(r.header("Content-Range"), &a, &b, &total) && a == offset) {
        writing = true;
        expected = b - a + 1;
      } else {
        badRange = true;  // not the bytes asked for: start over
      }
    } else if (status == 200) {
      if (offset > 0) {  // the server ignored Range: the part file starts over
        if (const int err = openPart(current, false)) {
          writeFailed = true;
          writeError = layerError(err);
        }
        offset = 0;
        if (!tasks[current].GetMd5().trimmed().isEmpty()) md5.reset(knownSize(current) > 0 ? knownSize(current) : -1);
      }
      writing = true;
      bool ok = false;
      const qint64 len = r.header("Content-Length").toLongLong(&ok);
      expected = ok ? len : -1;
      total = expected;
    }
    if (writing && overBound(current, total)) tooLarge = true;  // said so at once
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

  // Called inside the transfer: a signal goes last, as its slot may stop or
  // remove the group.
  bool responseData(const char* data, size_t size) override {
    if (!reply) return false;
    if (!writing) return true;  // not the file's bytes
    const qint64 n = qint64(size);
    // Never a byte past the file's bound.
    if (tooLarge || overBound(current, addSize(offset, addSize(received, n)))) {
      tooLarge = true;
      return false;
    }
    if (md5.takesWrites()) {
      if (md5.writeFailed()) {  // why: at detach
        writeFailed = true;
        return false;
      }
    } else if (!writeWhole(&file, data, n, &writeError)) {
      writeFailed = true;
      return false;
    }
    md5.add(data, n);
    received += n;
    tickBytes += n;
    tickWritten += n;
    if (progressClock.elapsed() >= kProgressIntervalMs) emitDownloadProgress();
    return true;
  }

  void dropReply() {
    if (reply) {
      c->curl_->cancel(reply);
      reply = nullptr;
    }
    md5.detach(nullptr);
    if (file.isOpen()) file.close();
  }

  void transferDone(const CurlTransfer& r, int err, const QString& errorText) override {
    if (!reply) return;
    reply = nullptr;
    QString why;
    if (!md5.detach(&why)) {
      writeFailed = true;
      writeError = why;
    }
    file.close();
    if (tooLarge) {
      // What it brought is not the file: it goes, never resumed.
      if (unbounded(current))
        return discard(TaskInfo::TooLarge, QStringLiteral("more than %1 bytes for a file without a size").arg(maxBytes));
      return discard(TaskInfo::TooLarge,
                     QStringLiteral("the server sends more than the file's %1 bytes").arg(tasks[current].GetSize()));
    }
    if (writeFailed)
      return fail(TaskInfo::WriteError, QStringLiteral("cannot write %1: %2").arg(tmpPaths[current], writeError));
    TaskInfo& info = infos[current];
    const int status = r.status();
    info.httpStatus = status;
    if (status >= 400) {
      info.netError = err;
      // The partial file holds the whole file already (a run ended before
      // its check): the check decides.
      if (status == 416 && offset > 0 && rangeTotal == offset) return fileDownloaded(true);
      if (status == 416) {  // the partial file does not fit the server's: start over
        removePart(current);
        return retry(TaskInfo::HttpError, QStringLiteral("HTTP 416"));
      }
      if (retryableStatus(status)) return retry(TaskInfo::HttpError, QStringLiteral("HTTP %1").arg(status));
      return fail(TaskInfo::HttpError, QStringLiteral("HTTP %1 %2").arg(status).arg(r.reason()));
    }
    if (err != QNetworkReply::NoError) {
      info.netError = err;
      return retry(TaskInfo::NetworkError, errorText);
    }
    if (badRange) {
      removePart(current);
      return retry(TaskInfo::HttpError, QStringLiteral("the server sent another range"));
    }
    if (!writing) return fail(TaskInfo::HttpError, QStringLiteral("unexpected HTTP status %1").arg(status));
    if (expected >= 0 && received < expected)
      return retry(TaskInfo::ShortBody, QStringLiteral("body ended after %1 of %2 bytes").arg(received).arg(expected));
    fileDownloaded(true);
  }

  void retry(int code, const QString& why) {
    TaskInfo& info = infos[current];
    if (info.retryTimes >= kMaxRetries) return fail(code, why);
    ++info.retryTimes;
    if (noResume) removePart(current);
    later([](Group& g) { g.sendRequest(); }, c->retryDelayMs_);
  }

  // File i is whole with `size` bytes: the totals count it as such.
  void settleSize(int i, qint64 size) {
    const qint64 before = counted(i);
    if (infos[i].fileSize <= 0) infos[i].fileSize = size;
    totalExact += counted(i) - before;
    baseExact += counted(i);
    setTotals();
    offset = received = 0;
  }

  // `direct`: the next file starts from here (at the end of a transfer, so
  // never deeper than one file); else from the event loop.
  void fileDownloaded(bool direct) {
    const int i = current;
    endExchange();
    phase[i] = Downloaded;
    const qint64 size = addSize(offset, received);  // what the _tmp holds now
    runSizes[i] = size;
    settleSize(i, size);
    if (md5.valid() && md5.bytes() == size) {
      digests[i] = md5.finish();  // redeemed when the file is checked
      digestSizes[i] = size;
    } else {
      md5.invalidate();
    }
    emitDownloadProgress();
    if (!direct) {
      emit c->taskDownloadStop(id, infos[i]);
      return later([](Group& g) { g.nextFile(); });
    }
    const Mark m = mark();
    emit c->taskDownloadStop(id, infos[i]);
    if (m.current()) nextFile();
  }

  void fail(int code, const QString& why) {
    dropReply();
    endExchange();
    if (hashCancel) hashCancel->store(true);
    // A part file that never got a byte (an error page, a refused
    // connection) is not left behind.
    if (current >= 0 && current < tmpPaths.size() && !tmpPaths[current].isEmpty() && phase[current] != Downloaded &&
        sizeOf(tmpPaths[current]) == 0)
      removePart(current);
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

  // Syncs the file system of each folder the part files of the group are in
  // (once a file system): every byte written to them, and every name given
  // since, is on disk when it returns 0. With `withKept`, the folders of the
  // files kept in place too: an earlier run may have named them and never
  // synced.
  int syncVolumesOfParts(bool withKept) {
    std::vector<std::uint64_t> synced;
    QString lastDir;
    for (int i = 0; i < tasks.size(); ++i) {
      if (phase[i] == Pending || (kept[i] && !withKept) || tmpPaths[i].isEmpty()) continue;
      const QString dir = dirOf(i);
      if (dir == lastDir) continue;
      lastDir = dir;
      int err = 0;
      RootedFolder* f = folderOf(i, false, &err);
      if (!f) return err;
      const std::uint64_t device = f->identity().device;
      if (std::find(synced.begin(), synced.end(), device) != synced.end()) continue;
      if (c->beforeVolumeSync_)
        if (const int e = c->beforeVolumeSync_(lastDir)) return e;
      if (const int e = f->syncVolume()) return e;
      synced.push_back(device);
    }
    return 0;
  }

  void startCheck() {
    checking = true;
    hashTotal = hashDone = 0;
    // A file downloaded in this run counts what was written; the check
    // itself looks at the file again.
    for (int i = 0; i < tasks.size(); ++i)
      if (phase[i] == Downloaded) hashTotal += runSizes[i] >= 0 ? runSizes[i] : std::max<qint64>(0, sizeOf(tmpPaths[i]));
    emit c->md5Started(id);
    // A finished name says its file is whole: every part file's bytes go to
    // disk in one sync of its volume (each file's write-back started as it
    // was written) before the first is named, the names in one more once
    // the last is, before finish.
    if (const int err = syncVolumesOfParts(false)) {
      // The disk may have refused their bytes, and a later sync would not
      // say so: the part files of this run are fetched again.
      for (int i = 0; i < tasks.size(); ++i) {
        if (phase[i] != Downloaded || kept[i]) continue;
        removePart(i);
        phase[i] = Pending;
        digests[i] = 0;
      }
      pendingFrom = 0;
      current = std::max(0, std::min(current, int(tasks.size()) - 1));
      fileSignalsSent = false;  // the file's own signals are all sent
      return fail(TaskInfo::WriteError, QStringLiteral("cannot sync the downloaded files: %1").arg(layerError(err)));
    }
    downloadedFrom = 0;
    nextCheck();
  }

  // Checks files in turn, those with a digest at once; a file that must be
  // read goes to the pool, and a long run of files gives the event loop a
  // turn every few milliseconds.
  void nextCheck() {
    constexpr qint64 kSliceMs = 5;
    QElapsedTimer slice;
    slice.start();
    for (;;) {
      while (downloadedFrom < phase.size() && phase[downloadedFrom] != Downloaded) ++downloadedFrom;
      const int i = downloadedFrom < phase.size() ? downloadedFrom : -1;
      if (i < 0) {
        if (const int err = syncVolumesOfParts(true)) {
          fileSignalsSent = false;
          return fail(TaskInfo::WriteError, QStringLiteral("cannot sync the downloaded files' names: %1").arg(layerError(err)));
        }
        running = false;
        checking = false;
        emit c->finish(id);
        return;
      }
      current = i;
      infos[i].state = TaskInfo::Checking;
      fileSignalsSent = true;
      Mark m = mark();
      emit c->taskMd5Start(id, infos[i]);
      if (!m.present()) return;
      hashBase = hashDone;
      const QString want = tasks[i].GetMd5().trimmed().toLower();
      // Taken as the file was written: checked at once.
      qint64 size = -1;
      QString digest;
      bool known = false;
      if (!want.isEmpty() && kept[i]) {
        size = sizeOf(checkPath(i));
        digest = keptHex[i];
        keptHex[i].clear();
        known = !digest.isEmpty() && size == runSizes[i];
      } else if (!want.isEmpty() && digests[i] != 0) {
        size = sizeOf(tmpPaths[i]);
        digest = md5.take(digests[i]);
        digests[i] = 0;
        known = !digest.isEmpty() && size == digestSizes[i];
      }
      if (!want.isEmpty() && !known) return hashInPool(i);
      m = mark();
      if (!checked(digest, true, size) || !m.current()) return;
      if (slice.elapsed() >= kSliceMs) return later([](Group& g) { g.nextCheck(); });
    }
  }

  void hashInPool(int i) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    hashCancel = cancel;
    const QString path = checkPath(i);
    DownloadController* ctl = c;
    const int gid = id;
    const quint64 g = gen;
    c->pool_->start(nr::platform::handedOff([ctl, gid, g, cancel, path] {
      QString hex;
      const bool ok = hashFile(path, *cancel, &hex, [ctl, gid, g](qint64 done) {
        post(ctl, gid, g, [done](Group& grp) { grp.hashProgress(done); });
      });
      if (cancel->load()) return;
      post(ctl, gid, g, [hex, ok](Group& grp) {
        const Mark m = grp.mark();
        if (grp.checked(hex, ok, -1) && m.current()) grp.nextCheck();
      });
    }));
  }

  void hashProgress(qint64 doneInFile) {
    const qint64 now = hashBase + doneInFile;
    tickWritten += now - hashDone;
    hashDone = now;
    emit c->checkProgress(progress(hashDone, hashTotal, lastSpeed));
  }

  // True when the file passed and is in place: the caller goes on with the
  // next one. `size` is the _tmp's when known (-1: look).
  bool checked(const QString& hex, bool readable, qint64 size) {
    const int i = current;
    hashCancel.reset();
    const QString tmp = checkPath(i);
    if (size < 0) size = std::max<qint64>(0, sizeOf(tmp));
    hashProgress(size);
    if (!readable) {
      phase[i] = Pending;
      fail(TaskInfo::Md5Error, QStringLiteral("cannot read %1").arg(tmp));
      return false;
    }
    const QString want = tasks[i].GetMd5().trimmed().toLower();
    if (!want.isEmpty() && hex != want) {
      // A bad file is fetched anew next time: resuming it cannot mend it
      // (a file kept in place is only overwritten by that download).
      if (!kept[i]) removePart(i);
      kept[i] = false;
      phase[i] = Pending;
      pendingFrom = std::min(pendingFrom, i);
      digests[i] = 0;
      fail(TaskInfo::Md5Error, QStringLiteral("md5 mismatch for %1: expected %2, got %3").arg(infos[i].filePath, want, hex));
      return false;
    }
    if (!kept[i]) {
      int err = 0;
      // Its bytes are on disk (startCheck), its name goes to disk before
      // finish.
      if (RootedFolder* f = folderOf(i, false, &err)) err = f->rename(partOf(i), nameOf(i), true);
      if (err) {
        fail(TaskInfo::WriteError, QStringLiteral("cannot rename %1: %2").arg(tmp, layerError(err)));
        return false;
      }
    }
    phase[i] = Done;
    infos[i].state = TaskInfo::Finished;
    emit c->taskMd5Stop(id, infos[i]);
    emit c->taskFinish(id, infos[i]);
    return true;
  }

  bool stop() {
    if (!running) return false;
    dropReply();
    endExchange();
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
    : QObject(parent), name_(name), pool_(new QThreadPool(this)),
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
  CurlLoop::release(curl_);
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
  if (!curl_) curl_ = new CurlLoop;  // on the thread the transfers run on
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
