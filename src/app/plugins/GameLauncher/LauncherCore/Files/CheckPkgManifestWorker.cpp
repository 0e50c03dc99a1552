#include "Files/CheckPkgManifestWorker.h"

#include "JobCodes.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QStringList>
#include <QTextStream>
#include <QtDebug>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "JsonReader.h"
#include "Md5Text.h"
#include "NRQComm/MD5CheckWorker.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/Cores.h"
#include "nrplatform/Durable.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/Utf8.h"

#include <algorithm>
#include <deque>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif

using Nerith::Common::Log::Outside;

CheckPkgManifestWorker::CheckPkgManifestWorker(QObject* parent) : QObject(parent) {}

CheckPkgManifestWorker::~CheckPkgManifestWorker() { stopFlag.store(1); }

void CheckPkgManifestWorker::SetCheckInfo(const QString& f, const QString& name,
                                          const QMap<QString, QString>& supplied) {
  QMutexLocker lock(&mutex);
  errorMap.clear();
  files.reset();
  folder = f;
  listName = name;
  suppliedMap = supplied;
  source.reset();
}

void CheckPkgManifestWorker::SetSource(std::shared_ptr<const Source> s) {
  QMutexLocker lock(&mutex);
  source = std::move(s);
}

void CheckPkgManifestWorker::PostRun() {
  pool.Post([this]() { Run(); });
}

QMap<QString, QString> CheckPkgManifestWorker::GetErrorFiles() const {
  QMutexLocker lock(&mutex);
  return errorMap;
}

namespace {

inline unsigned Code(QChar c) { return c.unicode(); }
inline unsigned Code(char c) { return static_cast<unsigned char>(c); }

// Where a text of a line starts and how long it is.
struct Span {
  int from = 0;
  int length = 0;
};

template <typename Char>
bool SpanIs(const Char* c, const Span& s, const char* word) {
  const int n = int(std::strlen(word));
  if (s.length != n) return false;
  for (int k = 0; k < n; ++k)
    if (Code(c[s.from + k]) != static_cast<unsigned char>(word[k])) return false;
  return true;
}

// The usual list line read without a JSON document: an object of at most
// "remoteName", "md5" (texts without escapes) and "fileSize" (a plain
// number of up to 15 digits), each once. False for anything else, which
// then goes through the full JSON reader. Read alike from the characters
// of a decoded line and from the bytes of a line of the list.
template <typename Char>
bool ReadPlainLine(const Char* c, int n, Span* name, Span* digest, qint64* bytes) {
  Span nameAt, digestAt;
  qint64 size = 0;
  int i = 0;
  auto blank = [&] {
    while (i < n && (Code(c[i]) == ' ' || Code(c[i]) == '\t' || Code(c[i]) == '\n' || Code(c[i]) == '\r')) ++i;
  };
  // A text without escapes.
  auto text = [&](Span* at) {
    if (i >= n || Code(c[i]) != '"') return false;
    at->from = ++i;
    while (i < n && Code(c[i]) != '"') {
      if (Code(c[i]) == '\\' || Code(c[i]) < 0x20) return false;
      ++i;
    }
    if (i >= n) return false;
    at->length = i++ - at->from;
    return true;
  };
  bool seenName = false, seenSum = false, seenSize = false;
  blank();
  if (i >= n || Code(c[i++]) != '{') return false;
  for (;;) {
    blank();
    Span key;
    if (!text(&key)) return false;
    blank();
    if (i >= n || Code(c[i++]) != ':') return false;
    blank();
    if (SpanIs(c, key, "fileSize")) {
      if (seenSize) return false;
      seenSize = true;
      const int start = i;
      while (i < n && Code(c[i]) >= '0' && Code(c[i]) <= '9') ++i;
      const int digits = i - start;
      if (digits == 0 || digits > 15 || (digits > 1 && Code(c[start]) == '0')) return false;
      for (int k = start; k < i; ++k) size = size * 10 + (Code(c[k]) - '0');
    } else {
      const bool isName = SpanIs(c, key, "remoteName");
      if (!isName && !SpanIs(c, key, "md5")) return false;
      bool& seen = isName ? seenName : seenSum;
      if (seen || !text(isName ? &nameAt : &digestAt)) return false;
      seen = true;
    }
    blank();
    if (i < n && Code(c[i]) == ',') {
      ++i;
      continue;
    }
    if (i >= n || Code(c[i++]) != '}') return false;
    blank();
    if (i != n) return false;
    *name = nameAt;
    *digest = digestAt;
    *bytes = size;
    return true;
  }
}

}  // namespace

bool CheckPkgManifestWorker::ParseLine(const QString& root, const QString& line, QString* path, QString* md5,
                                       qint64* size) {
  QString relative;
  QString sum;
  qint64 bytes = 0;
  QJsonParseError error;
  Span name, digest;
  if (ReadPlainLine(line.constData(), line.size(), &name, &digest, &bytes)) {
    // read as the JSON reader would have
    relative = line.mid(name.from, name.length);
    sum = line.mid(digest.from, digest.length);
  } else if (const QJsonDocument doc = nr::platform::parseQJsonBounded(line.toUtf8(), &error);
             error.error == QJsonParseError::NoError && doc.isObject()) {
    const QJsonObject o = doc.object();
    relative = ModelJson::Text(o, QStringLiteral("remoteName"));
    sum = ModelJson::Text(o, QStringLiteral("md5"));
    bytes = ModelJson::Int64(o, QStringLiteral("fileSize"));
  } else {
    const QStringList fields = line.split(QLatin1Char('|'));
    if (fields.size() < 2) return false;
    const QString& first = fields.at(0);
    sum = first.right(32);
    relative = first.left(first.size() - sum.size()).trimmed();
  }
  if (sum.isEmpty()) return false;
  const QString full = PackagePath::Join(root, relative);
  if (full.isEmpty()) return false;
  *path = full;
  *md5 = sum;
  if (size) *size = bytes;
  return true;
}

namespace {
bool IsAscii(const char* c, int n);
}  // namespace

bool CheckPkgManifestWorker::ReadPlainAsciiLine(const char* line, int length, std::string_view* name,
                                                std::string_view* md5) {
  Span relative, digest;
  qint64 bytes = 0;
  if (!ReadPlainLine(line, length, &relative, &digest, &bytes) || !IsAscii(line + relative.from, relative.length) ||
      !IsAscii(line + digest.from, digest.length))
    return false;
  *name = std::string_view(line + relative.from, size_t(relative.length));
  *md5 = std::string_view(line + digest.from, size_t(digest.length));
  return true;
}

namespace {

// Least time between two progress signals.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Largest list read whole into memory.
constexpr qint64 kLargestListRead = qint64(1) << 30;

size_t Cores() { return size_t(nr::platform::usableCores()); }

std::mutex g_hookMutex;
std::function<void(qint64)> g_hashingHook;

std::function<void(qint64)> HashingHook() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return g_hashingHook;
}

// Runs part(0) .. part(parts - 1), each on a thread of its own but the
// first, which runs on the calling thread.
template <typename Part>
void RunParts(size_t parts, const Part& part) {
  std::vector<std::thread> threads;
  for (size_t t = 1; t < parts; ++t) threads.emplace_back([&part, t] { part(t); });
  if (parts > 0) part(0);
  for (auto& thread : threads) thread.join();
}

bool IsAscii(const char* c, int n) {
  for (int i = 0; i < n; ++i)
    if (static_cast<unsigned char>(c[i]) >= 0x80) return false;
  return true;
}

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF)
// without U+FEFF: a line of such bytes reads the same alone as within the
// text read as a whole.
bool IsPlainUtf8(const char* text, int n) {
  return nr::platform::isValidUtf8(text, size_t(n)) && !memmem(text, size_t(n), "\xEF\xBB\xBF", 3);
}

int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of an MD5 written as 32 hex digits of either case; false
// for any other text.
template <typename Char>
bool Md5Bytes(const Char* c, int length, unsigned char out[16]) {
  if (length != 32) return false;
  for (int i = 0; i < 16; ++i) {
    const int high = HexValue(Code(c[2 * i]));
    const int low = HexValue(Code(c[2 * i + 1]));
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// Threads of one process that open and close many files at once queue on
// their shared table of descriptors. A hashing thread opens its files in a
// table of its own, which keeps only the standard streams of the shared
// one, so that no file another thread closes stays open through it (and
// nothing on such a thread may use another descriptor, a log file's among
// them: the thread only hashes). Not under ThreadSanitizer, which takes
// equal numbers in two tables for one descriptor.
void UseOwnFileTable() {
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
  if (::close_range(~0U, ~0U, 0) != 0) return;  // no way to empty the copy
  if (::unshare(CLONE_FILES) == 0) ::close_range(3, ~0U, 0);
#endif
}

// A file to check.
struct Entry {
  QString path;
  QString md5;  // as listed; for a plain line, in `plainMd5` instead
  qint64 size = 0;
  // For a plain line: its relative path and its MD5 within the list's
  // bytes; the relative path appended to the encoded folder is the path in
  // the file system's encoding.
  const char* relative = nullptr;
  int relativeLength = 0;
  const char* plainMd5 = nullptr;
  int plainMd5Length = 0;
  // Where the file is read from (a Source's answer): the folder, the
  // staged file at `stagedPath`, or nowhere (the update removes it).
  unsigned char from = CheckPkgManifestWorker::Source::kFolder;
  QByteArray stagedPath;

  QString Md5() const { return plainMd5 ? QString::fromLatin1(plainMd5, plainMd5Length) : md5; }
};

}  // namespace

// The files of one run: every accepted line in list order, and the
// entries checked, in path order (the last line of a path).
struct CheckPkgManifestWorker::FileList {
  int loadError = 0;    // the list could not be taken: the check fails with it
  QString loadMessage;
  QByteArray bytes;  // the list file
  QByteArray nativeRoot;
  int common = 0;  // length of the folder and "/" that begin every path
  std::vector<Entry> entries;
  std::vector<std::vector<size_t>> runs;  // runs of entries in path order, which together hold them all
  std::vector<size_t> order;
  bool sorted = false;
};

// Hashes the entries of a list on up to one thread per core, each with its
// own reader, and tells how each compares with its MD5. The files are taken
// by their listed sizes, largest first, in claims of about the same bytes:
// a large file alone, small ones up to 64 at a time. So no thread is left
// with a run of large files while the others idle, and few hand-overs serve
// many small files.
class CheckPkgManifestWorker::Hashing {
 public:
  enum Outcome : unsigned char { kPending, kMatches, kDiffers, kMissing };

  Hashing(const FileList& files, const Source* source, const std::atomic<int>& stop)
      : m_files(files),
        m_source(source),
        m_outcomes(new std::atomic<unsigned char>[files.entries.size()]),
        m_actual(files.entries.size()),
        m_stop(stop) {
    const size_t n = files.entries.size();
    for (size_t i = 0; i < n; ++i) m_outcomes[i].store(kPending, std::memory_order_relaxed);
    const size_t count = std::min(Cores(), n);
    PlanClaims(std::max<size_t>(1, count));
    m_running = count;
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this] { Work(); });
  }
  ~Hashing() {
    m_next.store(m_claimEnds.size());  // nothing more is taken
    for (auto& t : m_threads) t.join();
  }
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  // The outcome of entry i, once it is in; kPending when the hashing
  // stopped before it.
  Outcome Take(size_t i) {
    unsigned char outcome = m_outcomes[i].load(std::memory_order_acquire);
    if (outcome != kPending) return Outcome(outcome);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
      outcome = m_outcomes[i].load(std::memory_order_acquire);
      return outcome != kPending || m_running == 0;
    });
    return Outcome(outcome);
  }
  // Entries hashed so far, in any order.
  size_t Done() const { return m_done.load(std::memory_order_relaxed); }
  // Waits at most `time` for every thread to end; true once they have.
  bool WaitEnd(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, time, [&] { return m_running == 0; });
  }
  // The MD5 found for an entry that differs from its list.
  const QString& Actual(size_t i) const { return m_actual[i]; }

 private:
  // Where entry i is read from, in the file system's encoding; null when
  // it is read from nowhere (the update removes it).
  const char* PathOf(size_t i, std::string& native) const {
    const Entry& e = m_files.entries[i];
    if (e.from == Source::kGone) return nullptr;
    if (e.from == Source::kStaged) {
      native.assign(e.stagedPath.constData(), size_t(e.stagedPath.size()));
    } else if (e.relative) {
      native.assign(m_files.nativeRoot.constData(), size_t(m_files.nativeRoot.size()));
      native.append(e.relative, size_t(e.relativeLength));
    } else if (!e.path.isEmpty()) {
      const QByteArray encoded = QFile::encodeName(e.path);
      native.assign(encoded.constData(), size_t(encoded.size()));
    } else {
      return nullptr;
    }
    return native.empty() ? nullptr : native.c_str();
  }

  // Entry i against its MD5; `fd` the file opened ahead (-1: opened here),
  // left open.
  Outcome Check(MD5CheckWorker& md5, std::string& native, size_t i, int fd) {
    const Entry& e = m_files.entries[i];
    unsigned char digest[16];
    bool read = false;
    const char* path = fd < 0 ? PathOf(i, native) : nullptr;
    if (path) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // A staged file hashed as it was unpacked and unchanged since is not
      // read again.
      struct stat st {};
      if (e.from == Source::kStaged && m_source && ::fstat(fd, &st) == 0 &&
          m_source->EarlyDigest(fd, st, digest)) {
        read = true;
      } else {
        read = md5.GetMd5BytesOfFile(fd, digest);
        // A staged file goes to disk as it is checked, not all at the
        // switch's sync.
        if (e.from == Source::kStaged) nr::platform::startWriteBack(fd);
      }
      if (path) ::close(fd);
    }
    unsigned char expected[16];
    if (e.plainMd5 ? Md5Bytes(e.plainMd5, e.plainMd5Length, expected)
                   : Md5Bytes(e.md5.constData(), e.md5.size(), expected)) {
      if (!read) return kMissing;
      if (std::memcmp(digest, expected, 16) == 0) return kMatches;
      m_actual[i] = MD5CheckWorker::Md5Hex(digest);
      return kDiffers;
    }
    // Not an MD5 text: compared as text, as a file that cannot be read
    // gives an empty one.
    const QString actual = read ? MD5CheckWorker::Md5Hex(digest) : QString();
    if (Md5TextEqual(actual, e.Md5())) return kMatches;
    if (!read) return kMissing;
    m_actual[i] = actual;
    return kDiffers;
  }

  // The claim order and where each claim ends in it.
  void PlanClaims(size_t threads) {
    const std::vector<Entry>& entries = m_files.entries;
    const size_t n = entries.size();
    m_order.resize(n);
    for (size_t i = 0; i < n; ++i) m_order[i] = i;
    std::stable_sort(m_order.begin(), m_order.end(),
                     [&](size_t a, size_t b) { return entries[a].size > entries[b].size; });
    qint64 total = 0;
    for (const Entry& e : entries) total += std::max<qint64>(0, e.size);
    // About 16 claims a thread, by bytes and by files.
    const qint64 bytesPerClaim = std::max<qint64>(1, total / qint64(threads * 16));
    const size_t filesPerClaim = std::max<size_t>(1, std::min<size_t>(64, n / (threads * 16)));
    size_t files = 0;
    qint64 bytes = 0;
    for (size_t k = 0; k < n; ++k) {
      ++files;
      bytes += std::max<qint64>(0, entries[m_order[k]].size);
      if (files >= filesPerClaim || bytes >= bytesPerClaim || k + 1 == n) {
        m_claimEnds.push_back(k + 1);
        files = 0;
        bytes = 0;
      }
    }
  }

  void Work() {
    const std::function<void(qint64)> hook = HashingHook();
    UseOwnFileTable();
    MD5CheckWorker md5;
    std::string native;
    std::vector<int> fds;
    for (;;) {
      const size_t claim = m_next.fetch_add(1);
      if (claim >= m_claimEnds.size()) break;
      const size_t first = claim == 0 ? 0 : m_claimEnds[claim - 1];
      const size_t end = m_claimEnds[claim];
      // The files of a claim of several are opened first, each asked for
      // whole, so that the disk reads them while those before are hashed.
      // One that cannot be opened here is opened again when its turn comes.
      fds.assign(end - first, -1);
      if (end - first > 1)
        for (size_t k = first; k < end && m_stop.load() != 1; ++k)
          if (const char* path = PathOf(m_order[k], native)) {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            fds[k - first] = fd;
          }
      size_t k = first;
      for (; k < end && m_stop.load() != 1; ++k) {
        const size_t i = m_order[k];
        if (hook) hook(m_files.entries[i].size);
        m_outcomes[i].store(Check(md5, native, i, fds[k - first]), std::memory_order_release);
        m_done.fetch_add(1, std::memory_order_relaxed);
      }
      for (const int fd : fds)
        if (fd >= 0) ::close(fd);
      { std::lock_guard<std::mutex> lock(m_mutex); }
      m_changed.notify_all();
      if (k < end) break;  // stopped
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_running;
    }
    m_changed.notify_all();
  }

  const FileList& m_files;
  const Source* m_source;
  std::unique_ptr<std::atomic<unsigned char>[]> m_outcomes;
  std::vector<QString> m_actual;
  const std::atomic<int>& m_stop;
  std::vector<size_t> m_order;      // entries, largest first
  std::vector<size_t> m_claimEnds;  // where each claim ends in m_order
  std::atomic<size_t> m_next{0};    // the next claim
  std::atomic<size_t> m_done{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_running = 0;
  std::vector<std::thread> m_threads;
};

namespace {

// Path order of two entries. Every path begins with the folder and "/":
// only what follows is compared.
struct ByPath {
  const std::vector<Entry>& entries;
  int common;
  bool operator()(size_t a, size_t b) const {
    return QStringView(entries[a].path).mid(common) < QStringView(entries[b].path).mid(common);
  }
};

// Sorts indices of entries by path, equal paths kept in list order.
void SortByPath(const std::vector<Entry>& entries, int common, std::vector<size_t>* order) {
  std::stable_sort(order->begin(), order->end(), ByPath{entries, common});
}

// The entries of decoded list lines, parsed on up to one thread per core.
std::vector<Entry> ParseLines(const QString& root, const std::vector<QString>& lines) {
  const size_t parts = std::min<size_t>(Cores(), lines.size() / 1024 + 1);
  std::vector<std::vector<Entry>> found(parts);
  RunParts(parts, [&](size_t t) {
    for (size_t i = t * lines.size() / parts, end = (t + 1) * lines.size() / parts; i < end; ++i) {
      Entry e;
      if (CheckPkgManifestWorker::ParseLine(root, lines[i], &e.path, &e.md5, &e.size)) found[t].push_back(std::move(e));
    }
  });
  std::vector<Entry> entries;
  for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(entries));
  return entries;
}

}  // namespace

std::shared_ptr<CheckPkgManifestWorker::FileList> CheckPkgManifestWorker::LoadFileList() {
  QString root, name;
  QMap<QString, QString> supplied;
  std::shared_ptr<const Source> from;
  {
    QMutexLocker lock(&mutex);
    root = folder;
    name = listName;
    supplied = suppliedMap;
    from = source;
  }
  auto list = std::make_shared<FileList>();
  if (!supplied.isEmpty()) {
    list->entries.reserve(size_t(supplied.size()));
    for (auto it = supplied.constBegin(); it != supplied.constEnd(); ++it) {
      Entry e;
      e.path = it.key();
      e.md5 = it.value();
      list->order.push_back(list->entries.size());
      list->entries.push_back(std::move(e));
    }
    list->sorted = true;
    return list;
  }
  const QString listPath = root + QLatin1Char('/') + name;
  // Read below the folder without following a link; a list that is not
  // there or cannot be read is a failure of the check, never "nothing to
  // check", and so is a line longer than a list may hold.
  // The list itself is read where the source says: a pending update's
  // list is staged, one it removes is gone.
  const Source::Where listAt = from ? from->Find(PackagePath::LayerName(name)) : Source::kFolder;
  int openError = listAt == Source::kGone ? ENOENT : 0;
  const nr::platform::RootedFolder rooted =
      listAt == Source::kGone ? nr::platform::RootedFolder()
                              : nr::platform::RootedFolder::open(
                                    (listAt == Source::kStaged ? from->StagedFolder() : root).toStdString(), &openError);
  auto cannotRead = [&](int err) {
    list->loadError = JobCode::kNoList;
    list->loadMessage = QStringLiteral("pkg_manifest cannot be read: %1: %2")
                            .arg(listPath, QString::fromStdString(nr::platform::RootedFolder::errorText(err)));
    NR_LOG_WARN << Outside(list->loadMessage.toStdString());
    return list;
  };
  if (!rooted.isOpen()) return cannotRead(openError);
  const QString joined = PackagePath::Join(root, QStringLiteral("x"));
  const QString rootPrefix = joined.left(joined.size() - 1);  // the folder and "/"
  list->nativeRoot = QFile::encodeName(rootPrefix);
  list->common = rootPrefix.size();
  int readError = 0;
  const PackagePath::ListReader::Result read =
      PackagePath::ReadListBytes(rooted, name, kLargestListRead, &list->bytes, &readError);
  if (read == PackagePath::ListReader::kReadError && readError != EFBIG) return cannotRead(readError);
  if (read == PackagePath::ListReader::kTooLong) {
    list->loadError = JobCode::kListLine;
    list->loadMessage = QStringLiteral("%1 has a line longer than %2 bytes").arg(listPath).arg(PackagePath::kLongestListLine);
    NR_LOG_ERROR << Outside(list->loadMessage.toStdString());
    return list;
  }
  if (read == PackagePath::ListReader::kReadError) {
    // Too large to hold whole: read line by line.
    PackagePath::ListReader reader(rooted, name);
    if (reader.OpenError()) return cannotRead(reader.OpenError());
    std::vector<QString> lines;
    QString line;
    PackagePath::ListReader::Result r = PackagePath::ListReader::kEnd;
    while (stopFlag.load() != 1 && (r = reader.Next(&line)) == PackagePath::ListReader::kLine) lines.push_back(line);
    if (r == PackagePath::ListReader::kTooLong) {
      list->loadError = JobCode::kListLine;
      list->loadMessage = PackagePath::LongLineText(listPath, reader.LineNumber());
      NR_LOG_ERROR << Outside(list->loadMessage.toStdString());
      return list;
    }
    if (r == PackagePath::ListReader::kReadError) return cannotRead(EIO);
    list->entries = ParseLines(root, lines);
    return list;
  }
  // Lines of a text device, until its end or a stop.
  const auto textLines = [this](QIODevice* device) {
    QTextStream in(device);
    in.setCodec("UTF-8");
    std::vector<QString> lines;
    QString line;
    while (stopFlag.load() != 1 && in.readLineInto(&line)) lines.push_back(line);
    return lines;
  };
  if (stopFlag.load() == 1) return list;
  // The list read as UTF-8 text: a byte order mark dropped, every "\r"
  // dropped, lines split at "\n". Lines of the usual shape in plain ASCII
  // are read straight from the bytes; others are decoded first.
  const char* data = list->bytes.constData();
  const int size = list->bytes.size();
  const int begin = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  const size_t parts = std::min<size_t>(Cores(), size_t(size - begin) / 65536 + 1);
  std::vector<int> bounds(parts + 1, size);
  bounds[0] = begin;
  for (size_t t = 1; t < parts; ++t) {
    const int at = std::max(bounds[t - 1], begin + int(qint64(size - begin) * qint64(t) / qint64(parts)) - 1);
    const void* newline = at < size ? std::memchr(data + at, '\n', size_t(size - at)) : nullptr;
    bounds[t] = newline ? int(static_cast<const char*>(newline) - data) + 1 : size;
  }
  std::vector<std::vector<Entry>> found(parts);
  std::vector<std::vector<size_t>> runs(parts);
  std::atomic<bool> notUtf8{false};
  RunParts(parts, [&](size_t t) {
    std::vector<Entry>& out = found[t];
    int at = bounds[t];
    const int end = bounds[t + 1];
    while (at < end && !notUtf8.load(std::memory_order_relaxed)) {
      const void* newline = std::memchr(data + at, '\n', size_t(end - at));
      const int stop = newline ? int(static_cast<const char*>(newline) - data) : end;
      const char* line = data + at;
      const int length = stop - at;
      at = stop + 1;
      Span relative, digest;
      qint64 bytes = 0;
      if (ReadPlainLine(line, length, &relative, &digest, &bytes) && IsAscii(line + relative.from, relative.length) &&
          IsAscii(line + digest.from, digest.length)) {
        if (digest.length == 0) continue;
        if (rootPrefix.isEmpty()) continue;
        Entry e;
        e.path.reserve(rootPrefix.size() + relative.length);
        e.path += rootPrefix;
        e.path += QLatin1String(line + relative.from, relative.length);
        if (!ModelJson::IsInsidePath(QStringView(e.path).mid(rootPrefix.size()))) continue;
        e.size = bytes;
        e.relative = line + relative.from;
        e.relativeLength = relative.length;
        e.plainMd5 = line + digest.from;
        e.plainMd5Length = digest.length;
        out.push_back(std::move(e));
        continue;
      }
      if (!IsAscii(line, length) && !IsPlainUtf8(line, length)) {
        notUtf8.store(true);
        break;
      }
      QString text = QString::fromUtf8(line, length);
      text.remove(QLatin1Char('\r'));
      Entry e;
      if (ParseLine(root, text, &e.path, &e.md5, &e.size)) out.push_back(std::move(e));
    }
    // Each part sorted here; the runs are merged while the files are hashed.
    runs[t].resize(out.size());
    for (size_t i = 0; i < out.size(); ++i) runs[t][i] = i;
    SortByPath(out, list->common, &runs[t]);
  });
  if (!notUtf8.load()) {
    size_t total = 0;
    for (const auto& part : found) total += part.size();
    list->entries.reserve(total);
    for (size_t t = 0; t < parts; ++t) {
      for (size_t& i : runs[t]) i += list->entries.size();
      std::move(found[t].begin(), found[t].end(), std::back_inserter(list->entries));
    }
    list->runs = std::move(runs);
    return list;
  }
  // Anything else goes through the text reader, line by line.
  found.clear();
  QBuffer buffer(&list->bytes);
  buffer.open(QIODevice::ReadOnly | QIODevice::Text);
  list->entries = ParseLines(root, textLines(&buffer));
  return list;
}

void CheckPkgManifestWorker::SortFileList(FileList& list) {
  // Path order, the last line of a path winning.
  const std::vector<Entry>& entries = list.entries;
  std::vector<std::vector<size_t>> runs = std::move(list.runs);
  if (runs.empty()) {
    runs.emplace_back(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) runs[0][i] = i;
    SortByPath(entries, list.common, &runs[0]);
  }
  // Neighbouring runs merged, an earlier run first among equal paths.
  const ByPath less{entries, list.common};
  while (runs.size() > 1) {
    std::vector<std::vector<size_t>> merged;
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      merged.emplace_back(runs[r].size() + runs[r + 1].size());
      std::merge(runs[r].begin(), runs[r].end(), runs[r + 1].begin(), runs[r + 1].end(), merged.back().begin(), less);
    }
    if (runs.size() % 2 == 1) merged.push_back(std::move(runs.back()));
    runs = std::move(merged);
  }
  const std::vector<size_t>& order = runs[0];
  list.order.clear();
  list.order.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && entries[order[k + 1]].path == entries[order[k]].path) continue;
    list.order.push_back(order[k]);
  }
}

qint64 CheckPkgManifestWorker::GetFileSize(const QString& path) const {
  QMutexLocker lock(&mutex);
  if (!files) return 0;
  const auto& entries = files->entries;
  const auto it = std::lower_bound(files->order.begin(), files->order.end(), path,
                                   [&](size_t i, const QString& p) { return entries[i].path < p; });
  if (it == files->order.end() || entries[*it].path != path) return 0;
  return entries[*it].size;
}

bool CheckPkgManifestWorker::CheckFiles(const FileList& list, Hashing& hashing) {
  const qlonglong total = qlonglong(list.order.size());
  if (total < 1) return true;
  // While the files are hashed, largest first, the count done is reported
  // as it grows; then the outcomes are taken in path order, so the error
  // map, the log and the last count come as from one pass.
  const double perEntry = double(total) / double(std::max<size_t>(1, list.entries.size()));
  qlonglong reported = 0;
  while (!hashing.WaitEnd(kProgressInterval) && stopFlag.load() != 1) {
    const qlonglong now = std::min<qlonglong>(total - 1, qlonglong(double(hashing.Done()) * perEntry));
    if (now > reported) {
      reported = now;
      emit checkMd5Progress(now, total);
    }
  }
  qlonglong done = 0;
  for (size_t k = 0; k < list.order.size() && stopFlag.load() != 1; ++k) {
    const size_t i = list.order[k];
    const Hashing::Outcome outcome = hashing.Take(i);
    if (outcome == Hashing::kPending) break;
    if (outcome != Hashing::kMatches) {
      const Entry& e = list.entries[i];
      const QString md5 = e.Md5();
      {
        QMutexLocker lock(&mutex);
        errorMap.insert(e.path, md5);
      }
      if (outcome == Hashing::kMissing) {
        qInfo().noquote() << QStringLiteral("check file missing :") + e.path + QStringLiteral(" pkg_manifest md5:") + md5;
      } else {
        qInfo().noquote() << QStringLiteral("check file md5 error :") + e.path + QStringLiteral(" pkg_manifest md5:") +
                                 md5 + QStringLiteral(" file md5:") + hashing.Actual(i);
      }
    }
    ++done;
  }
  // The last count is always reported.
  if (done > reported) emit checkMd5Progress(done, total);
  QStringList failed;
  {
    QMutexLocker lock(&mutex);
    failed = errorMap.keys();
  }
  if (failed.isEmpty()) return true;
  emit checkError(JobCode::kCheck, QLatin1Char('[') + failed.join(QLatin1Char(',')) + QLatin1Char(']'));
  return false;
}

void CheckPkgManifestWorker::JudgeNames(FileList& list) const {
  QString root, name;
  {
    QMutexLocker lock(&mutex);
    root = folder;
    name = listName;
  }
  root.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const QString prefix = root + QLatin1Char('/');
  const auto refuse = [&](const QString& why) {
    list.loadError = JobCode::kListName;
    list.loadMessage = QStringLiteral("%1 refused whole: %2").arg(prefix + name, why);
    NR_LOG_ERROR << Outside(list.loadMessage.toStdString());
    list.entries.clear();
  };
  // Each name by the rule, then all of them by identity. A name of a plain
  // line already in the layer's form is viewed in the list's bytes; the
  // others are held in their layer's form.
  std::vector<std::string_view> names;
  std::deque<std::string> held;
  names.reserve(list.entries.size());
  for (const Entry& e : list.entries) {
    const std::string_view plain = e.relative ? std::string_view(e.relative, size_t(e.relativeLength)) : std::string_view();
    if (!plain.empty() && nr::platform::layerNameFault(plain) == nr::platform::NameFault::None) {
      names.push_back(plain);
      continue;
    }
    const QString relative = !plain.empty()            ? QString::fromLatin1(plain.data(), int(plain.size()))
                             : list.common > 0         ? e.path.mid(list.common)
                             : e.path.startsWith(prefix) ? e.path.mid(prefix.size())
                                                         : QString();
    if (relative.isEmpty()) continue;
    nr::platform::NameFault fault = nr::platform::NameFault::None;
    std::string layer = nr::platform::relativeName(relative.toStdString(), &fault);
    switch (fault) {
      case nr::platform::NameFault::None:
        held.push_back(std::move(layer));
        names.push_back(held.back());
        continue;
      case nr::platform::NameFault::Empty:
      case nr::platform::NameFault::Absolute:
      case nr::platform::NameFault::Parent:
        continue;  // never below the folder: the line reader passes it over
      default:
        return refuse(QStringLiteral("%1: %2").arg(relative, QString::fromUtf8(nr::platform::nameFaultText(fault))));
    }
  }
  std::size_t earlier = 0, later = 0;
  if (nr::platform::firstTwin(names, &earlier, &later))
    refuse(QStringLiteral("%1: one file on Windows with %2")
               .arg(QString::fromStdString(std::string(names[later])), QString::fromStdString(std::string(names[earlier]))));
}

void CheckPkgManifestWorker::ResolveSources(FileList& list) const {
  QString root;
  std::shared_ptr<const Source> from;
  {
    QMutexLocker lock(&mutex);
    root = folder;
    from = source;
  }
  if (!from) return;
  const QByteArray staged = QFile::encodeName(from->StagedFolder() + QLatin1Char('/'));
  for (Entry& e : list.entries) {
    std::string name;
    if (e.relative) {
      const std::string_view plain(e.relative, size_t(e.relativeLength));
      name = nr::platform::layerNameFault(plain) == nr::platform::NameFault::None ? std::string(plain)
                                                                                 : nr::platform::relativeName(std::string(plain));
    } else {
      name = PackagePath::NameBelow(root, e.path);
    }
    if (name.empty()) continue;  // read as listed
    e.from = static_cast<unsigned char>(from->Find(name));
    if (e.from == Source::kStaged) e.stagedPath = staged + QByteArray::fromStdString(name);
  }
}

void CheckPkgManifestWorker::Run() {
  const std::shared_ptr<FileList> list = LoadFileList();
  if (!list->loadError) JudgeNames(*list);
  if (!list->loadError) ResolveSources(*list);
  if (list->loadError) {
    {
      QMutexLocker lock(&mutex);
      files = list;
    }
    emit checkMd5Start(0);
    emit checkError(list->loadError, list->loadMessage);
    return;
  }
  std::shared_ptr<const Source> from;
  {
    QMutexLocker lock(&mutex);
    from = source;
  }
  // The files are hashed from here on, while the path order is made.
  Hashing hashing(*list, from.get(), stopFlag);
  if (!list->sorted) SortFileList(*list);
  {
    QMutexLocker lock(&mutex);
    files = list;
  }
  emit checkMd5Start(qlonglong(list->order.size()));
  if (CheckFiles(*list, hashing)) emit checkFinished();
}

void CheckPkgManifestWorker::SetHashingHookForTest(std::function<void(qint64 listedSize)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hashingHook = std::move(hook);
}
