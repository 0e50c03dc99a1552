#include "Manager/CheckPkgManifestWorker.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QStringList>
#include <QTextStream>
#include <QtDebug>

#include "Common/Logger.h"
#include "Model/JsonReader.h"
#include "Model/Md5Text.h"
#include "NRQComm/MD5CheckWorker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

CheckPkgManifestWorker::CheckPkgManifestWorker(QObject* parent) : QObject(parent) {}

CheckPkgManifestWorker::~CheckPkgManifestWorker() { stopFlag.store(1); }

void CheckPkgManifestWorker::SetCheckInfo(const QString& f, const QString& name,
                                          const QMap<QString, QString>& supplied) {
  QMutexLocker lock(&mutex);
  fileMap.clear();
  errorMap.clear();
  sizeMap.clear();
  folder = f;
  listName = name;
  suppliedMap = supplied;
}

void CheckPkgManifestWorker::PostRun() {
  pool.Post([this]() { Run(); });
}

QMap<QString, QString> CheckPkgManifestWorker::GetErrorFiles() const {
  QMutexLocker lock(&mutex);
  return errorMap;
}

qint64 CheckPkgManifestWorker::GetFileSize(const QString& path) const {
  QMutexLocker lock(&mutex);
  return sizeMap.value(path, 0);
}

namespace {

// The usual list line read without a JSON document: an object of at most
// "remoteName", "md5" (texts without escapes) and "fileSize" (a plain
// number of up to 15 digits), each once. False for anything else, which
// then goes through the full JSON reader.
bool ReadPlainLine(const QString& line, QString* relative, QString* sum, qint64* bytes) {
  QString name, digest;
  qint64 size = 0;
  const QChar* c = line.constData();
  const int n = line.size();
  int i = 0;
  auto blank = [&] {
    while (i < n && (c[i] == QLatin1Char(' ') || c[i] == QLatin1Char('\t') || c[i] == QLatin1Char('\n') ||
                     c[i] == QLatin1Char('\r')))
      ++i;
  };
  // A text without escapes; its start and length.
  auto text = [&](int* from, int* length) {
    if (i >= n || c[i] != QLatin1Char('"')) return false;
    *from = ++i;
    while (i < n && c[i] != QLatin1Char('"')) {
      if (c[i] == QLatin1Char('\\') || c[i].unicode() < 0x20) return false;
      ++i;
    }
    if (i >= n) return false;
    *length = i++ - *from;
    return true;
  };
  bool seenName = false, seenSum = false, seenSize = false;
  blank();
  if (i >= n || c[i++] != QLatin1Char('{')) return false;
  for (;;) {
    blank();
    int from = 0, length = 0;
    if (!text(&from, &length)) return false;
    const QStringView key(c + from, length);
    blank();
    if (i >= n || c[i++] != QLatin1Char(':')) return false;
    blank();
    if (key == QLatin1String("fileSize")) {
      if (seenSize) return false;
      seenSize = true;
      const int start = i;
      while (i < n && c[i] >= QLatin1Char('0') && c[i] <= QLatin1Char('9')) ++i;
      const int digits = i - start;
      if (digits == 0 || digits > 15 || (digits > 1 && c[start] == QLatin1Char('0'))) return false;
      for (int k = start; k < i; ++k) size = size * 10 + (c[k].unicode() - '0');
    } else {
      const bool isName = key == QLatin1String("remoteName");
      if (!isName && key != QLatin1String("md5")) return false;
      bool& seen = isName ? seenName : seenSum;
      if (seen || !text(&from, &length)) return false;
      seen = true;
      (isName ? name : digest) = QString(c + from, length);
    }
    blank();
    if (i < n && c[i] == QLatin1Char(',')) {
      ++i;
      continue;
    }
    if (i >= n || c[i++] != QLatin1Char('}')) return false;
    blank();
    if (i != n) return false;
    *relative = name;
    *sum = digest;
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
  if (ReadPlainLine(line, &relative, &sum, &bytes)) {
    // read as the JSON reader would have
  } else if (const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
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

// Least time between two progress signals.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Hashes a list of files on up to one thread per core, each with its own
// reader, and hands the digests out by their place in the list. A thread claims a
// run of files at a time and hands their digests over together: few
// hand-overs for many small files, every core still busy at the end.
class ParallelMd5 {
 public:
  ParallelMd5(std::vector<QString> paths, const std::atomic<int>& stop)
      : m_paths(std::move(paths)), m_digests(m_paths.size()), m_ready(m_paths.size(), 0), m_stop(stop) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t count = std::min(cores, m_paths.size());
    m_run = std::max<size_t>(1, std::min<size_t>(64, m_paths.size() / (std::max<size_t>(1, count) * 16)));
    m_running = count;
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this] { Work(); });
  }
  ~ParallelMd5() {
    m_next.store(m_paths.size());  // nothing more is taken
    for (auto& t : m_threads) t.join();
  }
  ParallelMd5(const ParallelMd5&) = delete;
  ParallelMd5& operator=(const ParallelMd5&) = delete;

  // The digest of entry i ("" when unreadable), once it is in; false when
  // the hashing stopped before it.
  bool Take(size_t i, QString* digest) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ready[i] || m_running == 0; });
    if (!m_ready[i]) return false;
    *digest = std::move(m_digests[i]);
    return true;
  }

 private:
  void Work() {
    MD5CheckWorker md5;
    std::vector<QString> done;
    done.reserve(m_run);
    for (;;) {
      const size_t first = m_next.fetch_add(m_run);
      if (first >= m_paths.size()) break;
      const size_t end = std::min(first + m_run, m_paths.size());
      done.clear();
      for (size_t i = first; i < end && m_stop.load() != 1; ++i) done.push_back(md5.GetMd5(m_paths[i]));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t k = 0; k < done.size(); ++k) {
          m_digests[first + k] = std::move(done[k]);
          m_ready[first + k] = 1;
        }
      }
      m_changed.notify_all();
      if (first + done.size() < end) break;  // stopped
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_running;
    }
    m_changed.notify_all();
  }

  const std::vector<QString> m_paths;
  std::vector<QString> m_digests;
  std::vector<char> m_ready;
  const std::atomic<int>& m_stop;
  size_t m_run = 1;  // files claimed at a time
  std::atomic<size_t> m_next{0};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_running = 0;
  std::vector<std::thread> m_threads;
};

}  // namespace

// The hashing of a read list, begun before its maps are built, and the
// place in it of each entry of the file map, in map order.
struct CheckPkgManifestWorker::Hashing {
  Hashing(std::vector<QString> paths, const std::atomic<int>& stop) : md5(std::move(paths), stop) {}
  ParallelMd5 md5;
  std::vector<size_t> index;
};

std::unique_ptr<CheckPkgManifestWorker::Hashing> CheckPkgManifestWorker::LoadFileList() {
  QMutexLocker lock(&mutex);
  if (!suppliedMap.isEmpty()) {
    fileMap = suppliedMap;
    return nullptr;
  }
  const QString listPath = folder + QLatin1Char('/') + listName;
  QFile file(listPath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    NR_LOG_WARN << "pkg_manifest cannot be read, nothing checked: " << listPath.toStdString();
    return nullptr;
  }
  fileMap.clear();
  QTextStream in(&file);
  in.setCodec("UTF-8");
  std::vector<QString> lines;
  QString line;
  while (stopFlag.load() != 1 && in.readLineInto(&line)) lines.push_back(line);
  // Lines are parsed on up to one thread per core, then taken in order, so
  // that a later line for a path still replaces an earlier one.
  struct Parsed {
    bool ok = false;
    QString path;
    QString md5;
    qint64 size = 0;
  };
  std::vector<Parsed> parsed(lines.size());
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), lines.size() / 1024 + 1);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t * lines.size() / threads, end = (t + 1) * lines.size() / threads; i < end; ++i) {
        Parsed& p = parsed[i];
        p.ok = ParseLine(folder, lines[i], &p.path, &p.md5, &p.size);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  // The files are hashed in list order from here on, while the maps are
  // built: in path order, the last line of a path winning, each map filled
  // from its end without a search.
  std::vector<size_t> order;
  order.reserve(parsed.size());
  std::vector<QString> paths;
  paths.reserve(parsed.size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].ok) continue;
    order.push_back(paths.size());
    paths.push_back(parsed[i].path);
  }
  std::vector<size_t> lineOf;  // the parsed line of each hashed path
  lineOf.reserve(paths.size());
  for (size_t i = 0; i < parsed.size(); ++i)
    if (parsed[i].ok) lineOf.push_back(i);
  auto hashing = std::make_unique<Hashing>(paths, stopFlag);
  // Every path begins with the folder and "/": only what follows is compared.
  const int common = std::max(0, int(PackagePath::Join(folder, QStringLiteral("x")).size()) - 1);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return QStringView(paths[a]).mid(common) < QStringView(paths[b]).mid(common);
  });
  hashing->index.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && paths[order[k + 1]] == paths[order[k]]) continue;
    const Parsed& p = parsed[lineOf[order[k]]];
    fileMap.insert(fileMap.cend(), p.path, p.md5);
    sizeMap.insert(sizeMap.cend(), p.path, p.size);
    hashing->index.push_back(order[k]);
  }
  return hashing;
}


bool CheckPkgManifestWorker::CheckFiles(Hashing* early) {
  QMap<QString, QString> files;
  {
    QMutexLocker lock(&mutex);
    files = fileMap;
  }
  const qlonglong total = files.size();
  if (total < 1) return true;
  std::vector<QString> paths;
  std::vector<QString> expected;
  paths.reserve(size_t(total));
  expected.reserve(size_t(total));
  for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
    paths.push_back(it.key());
    expected.push_back(it.value());
  }
  // Files are hashed ahead on the pool; their results are taken in path
  // order, so the error map, the log and the counts come as from one pass.
  std::unique_ptr<ParallelMd5> own;
  if (!early) own = std::make_unique<ParallelMd5>(paths, stopFlag);
  ParallelMd5& hashing = early ? early->md5 : *own;
  qlonglong done = 0;
  qlonglong reported = 0;
  auto lastReport = std::chrono::steady_clock::now();
  for (size_t i = 0; i < paths.size() && stopFlag.load() != 1; ++i) {
    QString actual;
    if (!hashing.Take(early ? early->index[i] : i, &actual)) break;
    if (!Md5TextEqual(actual, expected[i])) {
      {
        QMutexLocker lock(&mutex);
        errorMap.insert(paths[i], expected[i]);
      }
      if (actual.isEmpty()) {
        qInfo().noquote() << QStringLiteral("check file missing :") + paths[i] + QStringLiteral(" pkg_manifest md5:") +
                                 expected[i];
      } else {
        qInfo().noquote() << QStringLiteral("check file md5 error :") + paths[i] +
                                 QStringLiteral(" pkg_manifest md5:") + expected[i] + QStringLiteral(" file md5:") +
                                 actual;
      }
    }
    ++done;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= kProgressInterval) {
      lastReport = now;
      reported = done;
      emit checkMd5Progress(done, total);
    }
  }
  // The last count is always reported.
  if (done != reported) emit checkMd5Progress(done, total);
  QStringList failed;
  {
    QMutexLocker lock(&mutex);
    failed = errorMap.keys();
  }
  if (failed.isEmpty()) return true;
  emit checkError(kCheckError, QLatin1Char('[') + failed.join(QLatin1Char(',')) + QLatin1Char(']'));
  return false;
}

void CheckPkgManifestWorker::Run() {
  const std::unique_ptr<Hashing> hashing = LoadFileList();
  qlonglong count = 0;
  {
    QMutexLocker lock(&mutex);
    count = fileMap.size();
  }
  emit checkMd5Start(count);
  if (CheckFiles(hashing.get())) emit checkFinished();
}
