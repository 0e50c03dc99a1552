/*
 * Checks an archive with 7-Zip and then unpacks it. Start first makes short blocking runs that
 * list the total size, the entries and, where needed, the link targets. The entry lists filled
 * from them serve the search for links in the target folder and the m_before hook. Only when all
 * of these pass does the extraction start, and it reports its progress, errors and exit code
 * through signals. WaitFinished blocks until that run ends or the stop flag is set, and
 * ReleaseProcess drops the process after each run.
 */
#include "Process7zWorker.h"

#include "ErrorDefine.h"
#include "SevenZipOutput.h"
#include "nrplatform/ArchiveEntries.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QtDebug>

#include <map>
#include <string>
#include <vector>

// The 7-Zip program travels in the library's resources (":/7z.exe").
static void initSevenZipResource() { Q_INIT_RESOURCE(sevenzip); }

namespace {

struct ResourceInit {
  // Runs during static initialization, so the resource is registered before main.
  ResourceInit() { initSevenZipResource(); }
} resourceInit;

// Milliseconds, applied to each wait on its own: a listing may take 30 seconds to start and
// another 30 to finish.
constexpr int kWait = 30000;
// How often a waiting run looks at its stop flag.
constexpr int kStopPoll = 50;

// An entry's path without "." parts, "/" separated.
QString cleanEntry(const std::string& path) {
  // "./a\b" becomes "a/b", and "." becomes an empty text.
  QStringList parts;
  for (const QString& part : QString::fromStdString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts))
    if (part != QLatin1String(".")) parts << part;
  return parts.join(QLatin1Char('/'));
}

QString programIn(const QString& folder) {
  // A relative folder is refused, since it would depend on the current directory.
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return QString();
  return QDir(folder).filePath(QStringLiteral("7z.exe"));
}

// Runs the program of `folder` to its end with the listing's waits; the
// standard output, or a null text when it did not run or end in time.
QByteArray runToEnd(const QString& folder, const QStringList& args, int* exitCode = nullptr) {
  const QString program = programIn(folder);
  if (program.isEmpty()) return QByteArray();
  QProcess p;
  p.setWorkingDirectory(folder);
  p.start(program, args, QIODevice::ReadWrite);
  if (!p.waitForStarted(kWait)) return QByteArray();
  // End of input: a question from 7-Zip fails at once and does not wait for an answer.
  p.closeWriteChannel();
  if (!p.waitForFinished(kWait)) {
    p.kill();
    p.waitForFinished(kWait);
    return QByteArray();
  }
  // Set only when the program ended by itself or crashed; after an early return the caller's
  // initial value stands, which is why callers start with -1.
  if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return p.readAllStandardOutput();
}

// 7-Zip looks for an archive that does not start the file up to the
// offset given with its type ("-t7z:s<offset>").
QStringList openArgs(const QString& archive, qint64 offset) {
  // An offset of 4096 gives "-t7z:s4096" before the archive; offset 0 leaves the type to 7-Zip.
  if (offset <= 0) return {archive};
  return {QStringLiteral("-t7z:s%1").arg(offset), archive};
}

}  // namespace

Process7zWorker::Process7zWorker(QObject* parent) : QObject(parent) {}

Process7zWorker::~Process7zWorker() { ReleaseProcess(); }

void Process7zWorker::SetProgramFolder(const QString& folder) { m_programFolder = folder; }

QStringList Process7zWorker::ArchiveArgs() const { return openArgs(m_archive, m_offset); }

bool Process7zWorker::OpensArchiveAt(const QString& programFolder, const QString& file, qint64 offset, qint64 size) {
  if (offset < 0 || size <= 0) return false;
  int code = -1;
  const QByteArray out = runToEnd(programFolder, QStringList{QStringLiteral("l")} + openArgs(file, offset), &code);
  // Both are needed: a clean exit, and a listing that shows the archive at this offset with this
  // size.
  return code == 0 && SevenZipOutput::ArchiveAt(QString::fromLocal8Bit(out), offset, size);
}

// False means that no extraction was started and unzipError has been emitted. True means only that
// the start was requested; a program that fails to start is reported later through unzipError.
bool Process7zWorker::Start(const QString& archive, const QString& folder) {
  const QString program = programIn(m_programFolder);
  if (program.isEmpty() || !QFileInfo(program).isFile()) {
    qCritical() << "7z.exe is not exists";
    emit unzipError(ErrorDefine::UNZIP_START_FAILED, QStringLiteral("7z.exe is not exists"));
    return false;
  }
  m_archive = archive;
  m_folder = folder;
  // Results of an earlier run must not mix with this one: CheckEntries appends to these lists.
  m_entries.clear();
  m_files.clear();
  m_created.clear();
  m_refused = false;
  m_totalSize = GetUnpackedSize();
  if (m_totalSize == 0) {
    qCritical() << "zip file size is 0";
    emit unzipError(ErrorDefine::UNZIP_START_FAILED, QStringLiteral("zip file size is 0"));
    return false;
  }
  // Has to come before LinkOnTheWay and m_before, which work on the entries collected here.
  const QString unsafe = CheckEntries();
  if (!unsafe.isEmpty()) {
    qCritical() << "unsafe archive entry:" << unsafe;
    emit unzipError(ErrorDefine::UNZIP_START_FAILED, QStringLiteral("unsafe archive entry: ") + unsafe);
    return false;
  }
  const QString link = LinkOnTheWay();
  if (!link.isEmpty()) {
    const QString text = QStringLiteral("the install folder holds a link where the archive writes: ") + link;
    qCritical() << text;
    // Nothing was unpacked, so no entry may be listed as created.
    m_created.clear();
    emit unzipError(ErrorDefine::UNZIP_PROCESS_ERROR, text);
    return false;
  }
  if (m_before) {
    // The hook gets the files without the folders; a text it returns stops the run and becomes the
    // error.
    const QString stop = m_before(m_files);
    if (!stop.isEmpty()) {
      qCritical() << stop;
      emit unzipError(ErrorDefine::UNZIP_PROCESS_ERROR, stop);
      return false;
    }
  }
  if (!m_process) {
    m_process = new QProcess(this);
    // A null m_process is the usual case, as ReleaseProcess clears it after each run, so the
    // signals are connected once per process.
    connect(m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
              // A 7-Zip that was killed never counts as a success.
              onProcessFinished(status == QProcess::NormalExit ? exitCode : (exitCode ? exitCode : -1));
            });
    connect(m_process, &QProcess::readyReadStandardOutput, this, &Process7zWorker::onProcessOutput);
    connect(m_process, &QProcess::readyReadStandardError, this, &Process7zWorker::onProcessError);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      // Other errors are left to the finished signal or the wait; a crash, for one, also arrives
      // as finished.
      if (error != QProcess::FailedToStart) return;
      // The error text has to be read before ReleaseProcess clears m_process.
      const QString text = QStringLiteral("7z.exe cannot be started: ") + m_process->errorString();
      qCritical() << text;
      ReleaseProcess();
      emit unzipError(ErrorDefine::UNZIP_START_FAILED, text);
    });
  }
  m_process->setWorkingDirectory(m_programFolder);
  // "-aoa" overwrites existing files without asking, and "-bsp1" sends the progress to standard
  // output, where onProcessOutput reads it.
  m_process->start(program,
                   QStringList{QStringLiteral("x")} + ArchiveArgs() +
                       QStringList{QStringLiteral("-o") + m_folder, QStringLiteral("-aoa"), QStringLiteral("-bsp1")},
                   QIODevice::ReadWrite);
  return true;
}

void Process7zWorker::WaitFinished() {
  // A handler run inside the waits may release the process and clear m_process. The local pointer
  // stays usable because deletion is deferred to the event loop.
  QProcess* p = m_process;
  if (!p) return;
  if (!p->waitForStarted(kWait)) return;
  while (m_process == p && p->state() != QProcess::NotRunning) {
    if (m_stop && m_stop->load()) {
      qInfo() << "Process7zWorker stopped";
      p->kill();
      // If the killed process ends within this wait, unzipFinished is still emitted, with a code
      // other than 0. ReleaseProcess then finds nothing left to do.
      p->waitForFinished(kWait);
      ReleaseProcess();
      return;
    }
    // With a stop flag the wait is cut into 50 ms slices so that the flag is seen soon; without
    // one it has no time limit.
    p->waitForFinished(m_stop ? kStopPoll : -1);
  }
}

QString Process7zWorker::version(const QString& programFolder) {
  const QByteArray out = runToEnd(programFolder, {});
  return SevenZipOutput::Version(QString::fromLocal8Bit(out));
}

qint64 Process7zWorker::GetUnpackedSize() {
  const QByteArray out = runToEnd(m_programFolder, QStringList{QStringLiteral("l")} + ArchiveArgs());
  const qint64 size = SevenZipOutput::TotalSize(QString::fromLocal8Bit(out), m_offset > 0);
  // 7-Zip ran to its end and found nothing to unpack: the archive itself
  // is of no use, whatever a retry does.
  if (size == 0 && !out.isNull()) m_refused = true;
  return size;
}

// Returns an empty text when the archive is accepted, else the reason. The entry lists are filled
// only after every check has passed. m_refused is set when 7-Zip gave output and the archive was
// rejected, not when the program failed to run.
QString Process7zWorker::CheckEntries() {
  int code = -1;
  const QByteArray out =
      runToEnd(m_programFolder, QStringList{QStringLiteral("l"), QStringLiteral("-slt")} + ArchiveArgs(), &code);
  std::vector<nr::platform::ArchiveEntry> entries;
  if (code != 0 || !nr::platform::parseArchiveListing(out.toStdString(), entries)) {
    if (!out.isNull()) m_refused = true;
    return m_archive + QStringLiteral(": its entries cannot be listed");
  }

  // The 7z format keeps a link's target as the entry's data: read the data
  // of every link that the listing does not name a target for, in one run.
  const std::vector<size_t> links = nr::platform::linksWithoutTarget(entries);
  std::map<size_t, std::string> targets;
  if (!links.empty()) {
    // "-so" writes the data to standard output in place of files, and "-spd" takes names
    // literally, so a "*" in a name matches nothing else.
    QStringList args = QStringList{QStringLiteral("e"), QStringLiteral("-so"), QStringLiteral("-spd")} + ArchiveArgs();
    // Ends the switches: an entry name beginning with "-" stays a name.
    args << QStringLiteral("--");
    // All targets arrive as one stream, which linkTargetsFromOutput divides among the links using
    // the entries and their indexes.
    for (size_t i : links) args << QString::fromStdString(entries[i].path);
    int linkCode = -1;
    const QByteArray data = runToEnd(m_programFolder, args, &linkCode);
    if (linkCode != 0 || !nr::platform::linkTargetsFromOutput(entries, links, data.toStdString(), targets)) {
      if (!data.isNull()) m_refused = true;
      return m_archive + QStringLiteral(": its links cannot be read");
    }
  }
  const std::string unsafe = nr::platform::firstUnsafeArchiveEntry(entries, targets);
  if (!unsafe.empty()) {
    m_refused = true;
    return QString::fromStdString(unsafe);
  }
  for (const auto& e : entries) {
    const QString path = cleanEntry(e.path);
    // Such an entry is the target folder itself.
    if (path.isEmpty()) continue;
    m_entries << path;
    if (!e.folder) m_files << path;
    const QFileInfo there(QDir(m_folder).filePath(path));
    // exists() follows links and is false for one whose target is missing, so the link test keeps
    // such an entry out of the created list.
    if (!there.exists() && !there.isSymLink()) m_created << path;
  }
  return QString();
}

// Returns the first link found, or an empty text. For "a/b/c" it looks at the folder itself, then
// a, a/b and a/b/c below it.
QString Process7zWorker::LinkOnTheWay() const {
  const QFileInfo root(m_folder);
  if (root.isSymLink()) return m_folder;
  // The archive's paths in the folder: no existing part of one may be a
  // link, or 7-Zip would write where it points.
  QSet<QString> seen;
  for (const QString& entry : m_entries) {
    QString at = m_folder;
    for (const QString& part : entry.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
      at += QLatin1Char('/') + part;
      // Entries share parents, so each path is looked up on disk once.
      if (seen.contains(at)) continue;
      seen.insert(at);
      const QFileInfo info(at);
      // Tested before exists(), which is false for a link with a missing target.
      if (info.isSymLink()) return at;
      // Nothing can lie below a part that does not exist.
      if (!info.exists()) break;
    }
  }
  return QString();
}

void Process7zWorker::onProcessFinished(int exitCode) {
  qDebug() << "Process7zWorker result exit code: " << exitCode;
  // The last percentage read may be below 100, so success reports the full size before
  // unzipFinished.
  if (exitCode == 0) emit unzipProgress(m_totalSize, m_totalSize);
  emit unzipFinished(exitCode);
  ReleaseProcess();
}

void Process7zWorker::onProcessOutput() {
  if (!m_process) return;
  const QByteArray bytes = m_process->readAllStandardOutput();
  // Text after a NUL byte is dropped before the percentage is looked for.
  const int nul = bytes.indexOf('\0');
  const QString text = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
  // Negative when the text holds no percentage. With a total of 250 at 50 percent, the sum below
  // is 2 * 50 + 50 * 50 / 100 = 125.
  const int percent = SevenZipOutput::Percent(text);
  if (percent < 0) return;
  // percent × total / 100 without overflow for any total.
  const qint64 finish = m_totalSize / 100 * percent + m_totalSize % 100 * percent / 100;
  emit unzipProgress(finish, m_totalSize);
  qDebug() << text << "=====>progress :" << finish;
}

void Process7zWorker::onProcessError() {
  if (!m_process) return;
  const QString text = QString::fromLocal8Bit(m_process->readAllStandardError()).trimmed();
  qInfo() << "Process7zWorker error: " << text;
  // Does not end the run: the exit code still follows through onProcessFinished.
  emit unzipError(ErrorDefine::UNZIP_PROCESS_ERROR, text);
}

void Process7zWorker::ReleaseProcess() {
  QProcess* p = m_process;
  if (!p) return;
  // Cleared first, so that a nested call returns at once and a waiting WaitFinished sees that the
  // run is over.
  m_process = nullptr;
  // Cut off before the kill, so that ending the process here emits no further signals from this
  // object.
  p->disconnect(this);
  if (p->state() != QProcess::NotRunning) {
    p->kill();
    p->waitForFinished(1);
  }
  // May be running inside one of the process's own signals, where deleting it directly would
  // destroy the sender.
  p->deleteLater();
}
