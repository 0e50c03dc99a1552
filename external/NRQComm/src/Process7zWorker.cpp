/*
 * Unpacks an archive into a staging folder with an external 7-Zip and reports the run through
 * signals. Start first lists the archive synchronously, checks its entries and link targets, and
 * only then launches the extraction that runs alongside the event loop. Output of that process
 * flows through onReadyRead, which turns it into percentages and finished entries, and onFinished
 * drains the rest and sends the closing signals. process_ is set only while an extraction is under
 * way, and generation_ lets Stop cancel a failure report that is still queued.
 */
#include "NRQComm/Process7zWorker.h"

#include "nrplatform/ArchiveEntries.h"
#include "nrplatform/HandOff.h"
#include "nrplatform/PathRules.h"
#include "nrplatform/Programs.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcessEnvironment>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <csignal>
#include <sys/prctl.h>

namespace {

// The unpacking 7-Zip ends with the process that started it, so a killed
// caller leaves nothing writing into its folder.
class UnpackProcess : public QProcess {
 public:
  using QProcess::QProcess;

 protected:
  // Runs in the child before the program is loaded, and the setting survives exec. Linux ties the
  // signal to the thread that started the child, so that thread has to outlive the extraction.
  void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

constexpr int kListTimeoutMs = 120000;
constexpr int kStartTimeoutMs = 10000;
constexpr int kErrTextLimit = 4096;

QProcessEnvironment childEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A fixed UTF-8 locale keeps the output independent of the user's settings; errorText decodes it
  // as UTF-8.
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
  return env;
}

// Runs 7-Zip to its end; false when it did not start or end in time.
bool runSync(const QString& program, const QStringList& args, QByteArray& out, QByteArray& err, int& exitCode) {
  QProcess p;
  p.setProcessEnvironment(childEnvironment());
  p.start(program, args);
  if (!p.waitForStarted(kStartTimeoutMs)) return false;
  p.closeWriteChannel();
  if (!p.waitForFinished(kListTimeoutMs)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  out = p.readAllStandardOutput();
  err = p.readAllStandardError();
  // The exit code means nothing after a crash, so -1 stands for it and cannot be taken for
  // success.
  exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return true;
}

QString errorText(const QByteArray& err, int exitCode) {
  const QString text = QString::fromUtf8(err).trimmed();
  return text.isEmpty() ? QStringLiteral("7-Zip exit code %1").arg(exitCode) : text;
}

}  // namespace

Process7zWorker::Process7zWorker(QObject* parent) : QObject(parent) {}

Process7zWorker::~Process7zWorker() { Stop(); }

QString Process7zWorker::ProgramPath() { return QString::fromStdString(nr::platform::resolveProgram("7z")); }

bool Process7zWorker::IsRunning() const { return process_ != nullptr; }

// False means unzipError was already emitted and no unzipFinished will follow. True means the
// outcome comes later by signal, also when the listing already showed the archive to be
// unreadable. The listing blocks the calling thread.
bool Process7zWorker::Start(const QString& archive, const nr::platform::StagingFolder& staging) {
  if (process_) {
    emit unzipError(StartError, QStringLiteral("7z is already running"));
    return false;
  }
  listedFiles_.clear();
  const QString program = ProgramPath();
  if (program.isEmpty()) {
    emit unzipError(StartError, QStringLiteral("7z is not exists"));
    return false;
  }
  if (!QFileInfo(archive).isFile()) {
    emit unzipError(StartError, QStringLiteral("archive is not exists: %1").arg(archive));
    return false;
  }
  if (!staging.isOpen()) {
    emit unzipError(StartError, QStringLiteral("no staging folder"));
    return false;
  }
  if (!staging.isEmpty()) {
    emit unzipError(StartError, QStringLiteral("the staging folder is not empty: %1")
                                    .arg(QFile::decodeName(QByteArray::fromStdString(staging.path()))));
    return false;
  }
  const QString stagingPath = QFile::decodeName(QByteArray::fromStdString(staging.path()));

  // List first: nothing is written when an entry would leave the folder.
  QByteArray out, err;
  int code = 0;
  if (!runSync(program, {QStringLiteral("l"), QStringLiteral("-slt"), archive}, out, err, code)) {
    emit unzipError(StartError, QStringLiteral("7z did not list the archive: %1").arg(archive));
    return false;
  }
  // The report goes through the event loop, so the caller sees Start return true before the
  // signals arrive, as with a real run.
  if (code != 0) {
    // 7-Zip cannot read the archive (damaged, truncated): its own code ends the run.
    fail(code, errorText(err, code));
    return true;
  }
  std::vector<nr::platform::ArchiveEntry> entries;
  nr::platform::parseArchiveListing(out.toStdString(), entries);
  std::map<size_t, std::string> targets;
  // The listing gave no target for these links, so their stored data has to be read before the
  // entries can be judged.
  const std::vector<size_t> links = nr::platform::linksWithoutTarget(entries);
  if (!links.empty()) {
    // -so writes the data to standard output instead of the disk, -spd takes names literally
    // rather than as wildcards, and -- keeps a name that begins with a dash from being read as a
    // switch.
    QStringList args = {QStringLiteral("x"), QStringLiteral("-so"), QStringLiteral("-spd"), archive, QStringLiteral("--")};
    for (size_t i : links) args << QString::fromStdString(entries[i].path);
    QByteArray data, derr;
    int rc = 0;
    if (!runSync(program, args, data, derr, rc) || rc != 0 ||
        !nr::platform::linkTargetsFromOutput(entries, links, data.toStdString(), targets)) {
      emit unzipError(UnsafeArchive, QStringLiteral("link target cannot be read: %1")
                                         .arg(QString::fromStdString(entries[links.front()].path)));
      return false;
    }
  }
  const std::string why = nr::platform::firstUnsafeArchiveEntry(entries, targets);
  if (!why.empty()) {
    emit unzipError(UnsafeArchive, QStringLiteral("unsafe archive entry %1").arg(QString::fromStdString(why)));
    return false;
  }
  for (const nr::platform::ArchiveEntry& e : entries)
    if (!e.folder) listedFiles_.append(QString::fromStdString(e.path).replace(QLatin1Char('\\'), QLatin1Char('/')));
  // An entry 7-Zip is done with stays as it is only when no later entry
  // writes the same path.
  bool twice = false;
  if (entryDone_) {
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const nr::platform::ArchiveEntry& e : entries) paths.push_back(nr::platform::relativeName(e.path));
    // Sorting puts equal paths side by side: a, b, a becomes a, a, b, and the pair is found.
    std::sort(paths.begin(), paths.end());
    twice = std::adjacent_find(paths.begin(), paths.end()) != paths.end();
  }

  // The signals are connected before the start so that early output is not missed; process_ is set
  // only once the start has succeeded.
  QProcess* p = new UnpackProcess(this);
  p->setProcessEnvironment(childEnvironment());
  p->setProcessChannelMode(QProcess::SeparateChannels);
  connect(p, &QProcess::readyReadStandardOutput, this, &Process7zWorker::onReadyRead);
  connect(p, &QProcess::readyReadStandardError, this, [this, p] {
    const QByteArray chunk = p->readAllStandardError();
    if (errText_.size() < kErrTextLimit) errText_ += QString::fromUtf8(chunk);
  });
  connect(p, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &Process7zWorker::onFinished);
  errText_.clear();
  lastPercent_ = -1;
  lineCarry_.clear();
  lastEntry_.clear();
  // A repeated path turns reporting off for the whole run, since a file reported as done could
  // still be overwritten.
  logEntries_ = entryDone_ && !twice;
  // With entries to report, each is logged as "- path" when 7-Zip begins it.
  const QStringList logged = logEntries_ ? QStringList{QStringLiteral("-bb1")} : QStringList();
  // -aoa overwrites without asking, which matters because nobody can answer a prompt; -bsp1 sends
  // progress to standard output, where onReadyRead looks for it.
  p->start(program, QStringList{QStringLiteral("x"), archive, QStringLiteral("-o") + stagingPath, QStringLiteral("-aoa"),
                                QStringLiteral("-bsp1")} + logged);
  if (!p->waitForStarted(kStartTimeoutMs)) {
    const QString msg = p->errorString();
    // Cut off first, so that deleting the failed process cannot call back into the worker.
    p->disconnect(this);
    delete p;
    emit unzipError(StartError, QStringLiteral("7z did not start: %1").arg(msg));
    return false;
  }
  p->closeWriteChannel();  // a password prompt reads end of input and fails
  process_ = p;
  return true;
}

// Ends the run without emitting a signal. Raising generation_ comes before the early return
// because a failure queued by fail has no process_ to stop.
void Process7zWorker::Stop() {
  ++generation_;
  if (!process_) return;
  QProcess* p = process_;
  process_ = nullptr;
  p->disconnect(this);
  if (p->state() != QProcess::NotRunning) {
    p->kill();
    p->waitForFinished(1000);
  }
  delete p;
}

void Process7zWorker::onReadyRead() {
  if (!process_) return;
  const QString text = QString::fromLocal8Bit(process_->readAllStandardOutput());
  if (logEntries_) {
    // A log line is what follows the progress text's last backspace.
    lineCarry_ += text;
    int from = 0;
    for (int end = lineCarry_.indexOf(QLatin1Char('\n')); end >= 0; end = lineCarry_.indexOf(QLatin1Char('\n'), from)) {
      QStringView line = QStringView(lineCarry_).mid(from, end - from);
      from = end + 1;
      const int back = line.lastIndexOf(QLatin1Char('\b'));
      if (back >= 0) line = line.mid(back + 1);
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      if (!line.startsWith(QLatin1String("- ")) || line.size() < 3) continue;
      // A new log line shows that the entry before it is complete: when "- b" follows "- a", a is
      // reported and b is held in lastEntry_. onFinished reports the final one, and only on
      // success.
      if (!lastEntry_.isEmpty() && entryDone_) entryDone_(lastEntry_);
      lastEntry_ = line.mid(2).toString();
    }
    // Whole lines are dropped; an unfinished one stays until the rest of it arrives.
    lineCarry_.remove(0, from);
  }
  const QString chunk = carry_ + text;
  // -bsp1 writes "  5% 3 - name" lines redrawn with backspaces; the last
  // complete percentage of the chunk counts, trailing digits carry over.
  int percent = -1;
  // At most three digits before each sign are read, and a later match replaces an earlier one: a
  // chunk with 5% and then 12% yields 12.
  for (int i = chunk.indexOf(QLatin1Char('%')); i >= 0; i = chunk.indexOf(QLatin1Char('%'), i + 1)) {
    int j = i;
    while (j > 0 && chunk[j - 1].isDigit() && i - j < 3) --j;
    if (j < i) percent = chunk.mid(j, i - j).toInt();
  }
  int k = chunk.size();
  while (k > 0 && chunk[k - 1].isDigit() && chunk.size() - k < 3) --k;
  // If a read ends in "4" and the next begins with "2%", the carried digit makes it 42 instead of
  // 2.
  carry_ = chunk.mid(k);
  if (percent >= 0 && percent <= 100 && percent != lastPercent_) {
    lastPercent_ = percent;
    emit unzipProgress(percent);
  }
}

void Process7zWorker::onFinished(int exitCode, QProcess::ExitStatus status) {
  if (!process_) return;
  // Reads what is still buffered; this must come before process_ is cleared, since onReadyRead
  // returns at once without it.
  onReadyRead();
  errText_ += QString::fromUtf8(process_->readAllStandardError());
  const int code = status == QProcess::NormalExit ? exitCode : -1;
  // The process is still emitting its finished signal here, so it cannot be deleted directly.
  process_->deleteLater();
  // Cleared before unzipFinished goes out, so a slot of that signal can call Start without being
  // refused as already running.
  process_ = nullptr;
  carry_.clear();
  lineCarry_.clear();
  const QString last = lastEntry_;
  lastEntry_.clear();
  if (code == 0) {
    if (!last.isEmpty() && logEntries_ && entryDone_) entryDone_(last);
    // The last redraw may not have reached 100, so a successful run completes the progress itself.
    if (lastPercent_ != 100) emit unzipProgress(100);
    emit unzipFinished(0);
    return;
  }
  emit unzipError(RunError, errorText(errText_.toUtf8(), code));
  emit unzipFinished(code);
}

void Process7zWorker::fail(int exitCode, const QString& msg) {
  // The value is taken now and compared on delivery: queued at 3, the report is dropped if Stop
  // has since made it 4.
  const quint64 gen = generation_;
  QMetaObject::invokeMethod(
      this,
      nr::platform::handedOff([this, gen, exitCode, msg] {
        if (gen != generation_) return;  // stopped meanwhile
        emit unzipError(RunError, msg);
        emit unzipFinished(exitCode);
      }),
      Qt::QueuedConnection);
}
