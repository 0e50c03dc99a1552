#include "UnpackTask.h"

#include "ErrorDefine.h"
#include "InstallFiles.h"
#include "MainWindow.h"
#include "PathOperator.h"
#include "Process7zWorker.h"

#include "SetupFolder.h"
#include "nrplatform/HandOff.h"
#include "nrplatform/MachineRoot.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagedSwitch.h"
#include "nrplatform/StagingFolder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<bool> managerGone{false};


bool stopped(const std::shared_ptr<UnpackControl>& control) { return control && control->StopRequested(); }

// Errors of a job that was asked to stop are only logged: the window is
// closing then and shows nothing more.
void reportError(const QPointer<MainWindow>& window, const std::shared_ptr<UnpackControl>& control, int code,
                 const QString& text, const char* slot = "unzipError") {
  qWarning() << text;
  if (stopped(control) || !window) return;
  QMetaObject::invokeMethod(window.data(), slot, Qt::QueuedConnection, Q_ARG(int, code), Q_ARG(QString, text));
}

// Opens `in` for reading; why the range cannot be the archive, "" when it can.
QString rangeFailure(QFile& in, qint64 offset, qint64 size) {
  if (!in.open(QIODevice::ReadOnly))
    return QStringLiteral("Cannot open file \"%1\" for reading: %2")
        .arg(QDir::toNativeSeparators(in.fileName()), in.errorString());
  if (offset < 0 || size <= 0 || offset > in.size() || size > in.size() - offset)
    return QStringLiteral("the archive (%1 bytes at %2) does not lie in the installer's %3 bytes")
        .arg(size)
        .arg(offset)
        .arg(in.size());
  return QString();
}

void emitProgress(const QPointer<MainWindow>& window, int value) {
  if (MainWindow* w = window.data()) emit w->progress(value);
}

}  // namespace

std::function<void(UnpackJob::Stage, UnpackControl&)> UnpackJob::hook;

void UnpackControl::RequestStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_changed.notify_all();
}

void UnpackControl::WaitForStop() const {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_stop.load(); });
}

void UnpackControl::MarkDone() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_done = true;
  m_changed.notify_all();
}

bool UnpackControl::Done() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_done;
}

void UnpackControl::WaitDone() const {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_done; });
}

void UnpackControl::SetSetupFiles(const SetupFiles& files) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files = files;
}

SetupFiles UnpackControl::Files() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_files;
}

void UnpackControl::MarkPlaced() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_placed = true;
}

bool UnpackControl::Placed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_placed;
}

QThreadPoolManager::QThreadPoolManager() { QThreadPool::globalInstance()->setMaxThreadCount(5); }

QThreadPoolManager::~QThreadPoolManager() { managerGone = true; }

QThreadPoolManager* QThreadPoolManager::Instance() {
  static std::atomic<QThreadPoolManager*> created{nullptr};
  static std::mutex mutex;
  static std::unique_ptr<QThreadPoolManager> owner;
  if (managerGone) return nullptr;
  QThreadPoolManager* m = created.load(std::memory_order_acquire);
  if (m) return m;
  std::lock_guard<std::mutex> lock(mutex);
  m = created.load(std::memory_order_relaxed);
  if (!m) {
    owner.reset(new QThreadPoolManager());
    m = owner.get();
    created.store(m, std::memory_order_release);
  }
  return m;
}

void QThreadPoolManager::StartTask(QRunnable* task) {
  // The task was filled in on this thread; its run() takes the hand-off.
  nr::platform::handOffRelease(task);
  QThreadPool::globalInstance()->start(task, 0);
}

ThradFunctionTask::ThradFunctionTask() : QObject(nullptr), m_id(QUuid::createUuid().toString()) {
  setAutoDelete(true);
}

void ThradFunctionTask::run() {
  nr::platform::handOffAcquire(static_cast<QRunnable*>(this));
  if (m_function) m_function();
  emit finsihed(m_id);
}

QString UnpackJob::CheckRange(const QString& file, qint64 offset, qint64 size) {
  QFile in(file);
  return rangeFailure(in, offset, size);
}

QString UnpackJob::CopyRange(const QString& from, qint64 offset, qint64 size, const QString& to,
                             const std::atomic<bool>* stop) {
  QFile in(from);
  const QString misfit = rangeFailure(in, offset, size);
  if (!misfit.isEmpty()) return misfit;
  QFile out(to);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return QStringLiteral("Cannot open file \"%1\" for writing: %2").arg(QDir::toNativeSeparators(to), out.errorString());
  // The kernel copies the range file to file; where it cannot, blocks go
  // through memory.
  const int inFd = in.handle();
  const int outFd = out.handle();
  loff_t inAt = offset;
  qint64 left = size;
  while (left > 0) {
    if (stop && stop->load()) return QStringLiteral("stopped");
    const ssize_t n = ::copy_file_range(inFd, &inAt, outFd, nullptr, size_t(qMin(left, kBlockSize)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= n;
  }
  if (left > 0) {
    if (!in.seek(size - left + offset)) return QStringLiteral("Cannot seek in \"%1\": %2").arg(from, in.errorString());
    if (!out.seek(size - left))
      return QStringLiteral("Cannot write \"%1\": %2").arg(QDir::toNativeSeparators(to), out.errorString());
    QByteArray block;
    while (left > 0) {
      if (stop && stop->load()) return QStringLiteral("stopped");
      block = in.read(qMin(left, kBlockSize));
      if (block.isEmpty()) return QStringLiteral("Cannot read \"%1\": %2").arg(from, in.errorString());
      if (out.write(block) != block.size())
        return QStringLiteral("Cannot write \"%1\": %2").arg(QDir::toNativeSeparators(to), out.errorString());
      left -= block.size();
    }
  }
  if (!out.flush()) return QStringLiteral("Cannot write \"%1\": %2").arg(QDir::toNativeSeparators(to), out.errorString());
  out.close();
  if (out.error() != QFileDevice::NoError)
    return QStringLiteral("Cannot write \"%1\": %2").arg(QDir::toNativeSeparators(to), out.errorString());
  return QString();
}

void UnpackJob::Run(const QString& installFolder, qint64 archiveOffset, qint64 archiveSize, QPointer<MainWindow> window,
                    const QString& executablePath, std::shared_ptr<UnpackControl> control) {
  QTemporaryDir temp;
  if (QDir::tempPath().isEmpty() || !temp.isValid()) {
    reportError(window, control, ErrorDefine::UNZIP_START_FAILED,
                QStringLiteral("the temporary folder cannot be made: ") + temp.errorString());
    return;
  }
  const QString folder = temp.path();
  qDebug() << "install temp dir: " << folder;
  for (const char* name : {"7z.exe", "7z.dll"}) {
    const QString source = QStringLiteral(":/") + QLatin1String(name);
    const QString target = folder + QLatin1Char('/') + QLatin1String(name);
    if (!QFile::copy(source, target)) {
      reportError(window, control, ErrorDefine::UNZIP_START_FAILED,
                  QStringLiteral("Cannot copy %1 to : %2").arg(source, target));
      return;
    }
  }
  QFile::setPermissions(folder + QStringLiteral("/7z.exe"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                 QFileDevice::ExeOwner);
  if (stopped(control)) return;
  // 7-Zip reads the archive where it lies in the installer. Only when it
  // does not find exactly that range there is the range cut out into a file
  // of its own; nothing else is copied.
  emitProgress(window, 5);
  qDebug() << "retrieve app.7z";
  QString archive = executablePath;
  qint64 offset = archiveOffset;
  QString failure = CheckRange(executablePath, archiveOffset, archiveSize);
  if (failure.isEmpty() && !Process7zWorker::OpensArchiveAt(folder, executablePath, archiveOffset, archiveSize)) {
    archive = folder + QStringLiteral("/app.7z");
    offset = 0;
    failure = CopyRange(executablePath, archiveOffset, archiveSize, archive, control ? control->StopFlag() : nullptr);
  }
  if (!failure.isEmpty()) {
    reportError(window, control, ErrorDefine::UNZIP_START_FAILED, failure);
    return;
  }
  if (stopped(control)) return;
  emitProgress(window, 15);

  // 7-Zip writes only into a folder of the job's own in the installation's
  // own folder; what it wrote is walked and switched into place through the
  // layer, so that a link put into the install folder meanwhile is never
  // written through.
  int err = 0;
  nr::platform::RootedFolder install =
      nr::platform::RootedFolder::open(QFile::encodeName(installFolder).toStdString(), &err, true);
  if (!install.isOpen()) {
    // A folder that cannot be written to fails the unpack into it.
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR,
                QStringLiteral("the install folder %1 cannot be opened: %2")
                    .arg(installFolder, QString::fromStdString(nr::platform::RootedFolder::errorText(err))));
    return;
  }
  const std::unique_ptr<SetupFolder::Hold> hold = SetupFolder::Hold::take(install, true, &err);
  if (!hold) {
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR,
                QStringLiteral("the installer's own folder in %1 cannot be used: %2")
                    .arg(installFolder, QString::fromStdString(nr::platform::RootedFolder::errorText(err))));
    return;
  }
  // What a cut left: a switch under way ends, killed runs' folders go.
  const SetupFolder::Settled settled = hold->settle();
  if (settled.error) {
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR,
                QStringLiteral("%1 in %2").arg(QString::fromStdString(settled.describe()), installFolder));
    return;
  }
  if (settled.outcome != nr::platform::SwitchOutcome::None) qInfo() << settled.describe().c_str();
  for (const std::string& name : settled.swept) qInfo() << "removed what a killed run left:" << name.c_str();
  nr::platform::StagingFolder staging = hold->makeStaging(kStagingPrefix, &err);
  if (!staging.isOpen()) {
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR,
                QStringLiteral("no unpack folder can be made in %1: %2")
                    .arg(installFolder, QString::fromStdString(nr::platform::RootedFolder::errorText(err))));
    return;
  }
  qDebug() << "unpack folder: " << QFile::decodeName(staging.path().c_str());
  struct Discard {
    nr::platform::StagingFolder& folder;
    ~Discard() {
      if (folder.isOpen()) folder.discard();
    }
  } discard{staging};

  Process7zWorker worker;
  worker.SetProgramFolder(folder);
  worker.SetArchiveOffset(offset);
  if (control) worker.SetStopFlag(control->StopFlag());
  if (MainWindow* w = window.data()) {
    QObject::connect(&worker, &Process7zWorker::unzipProgress, w, &MainWindow::onUnzipProgress);
  }
  bool failed = false;
  // An archive refused for itself is no error a retry could mend.
  QObject::connect(&worker, &Process7zWorker::unzipError, [window, control, &worker, &failed](int code, const QString& text) {
    failed = true;
    reportError(window, control, code, text, worker.Refused() ? "unzipRefused" : "unzipError");
  });
  // A 7-Zip that fails without writing an error still fails the run.
  QObject::connect(&worker, &Process7zWorker::unzipFinished, [window, control, &failed](int exitCode) {
    if (exitCode == 0) return;
    failed = true;
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR,
                QStringLiteral("7-Zip ended with exit code %1").arg(exitCode));
  });
  const bool started = worker.Start(archive, QFile::decodeName(staging.path().c_str()));
  if (started && control && hook) hook(Stage::Unpacking, *control);
  worker.WaitFinished();
  if (!started || failed || stopped(control)) {
    qDebug() << (stopped(control) ? "unzip stopped" : "unzip failed");
    return;
  }
  if (control && hook) hook(Stage::Unpacked, *control);
  const SetupFiles files = control ? control->Files() : SetupFiles();
  if (!files.version.isEmpty() &&
      staging.files().kind(QFile::encodeName(files.version + QStringLiteral("/launcher.exe")).toStdString()) !=
          nr::platform::EntryKind::File) {
    // Nothing of a payload without its launcher goes into place.
    qWarning() << "the payload holds no launcher.exe in its version folder" << files.version;
    return;
  }
  const QString staged = StageSetupFiles(staging, install, files, worker.Entries());
  if (!staged.isEmpty()) {
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR, staged);
    return;
  }
  if (stopped(control)) return;
  // Every file the installation had may be replaced; a link in the way is
  // refused, never written through.
  nr::platform::SwitchRules rules;
  rules.mayReplace = [](const std::string&) { return true; };
  if (hook && control)
    nr::platform::StagedSwitch::setFaultHook([control](const char* point) {
      if (std::strcmp(point, "move") == 0) hook(Stage::Moving, *control);
      return false;
    });
  nr::platform::SwitchRefusal why;
  // The programs a user starts are replaced last, each in one step, and
  // launcher.exe at the very end: once it is the new one, all is.
  err = hold->switchIn(staging, {"uninstall.exe", "launcher.exe"}, rules, {files.version.toStdString(), std::string(), "setup"},
                       why);
  if (hook && control) nr::platform::StagedSwitch::setFaultHook(nullptr);
  if (err) {
    reportError(window, control, ErrorDefine::UNZIP_PROCESS_ERROR,
                QStringLiteral("the unpacked files cannot be put in place: %1").arg(QString::fromStdString(why.reason)));
    return;
  }
  if (control) control->MarkPlaced();
  qDebug() << "unzip finish";
}

QString UnpackJob::StageSetupFiles(nr::platform::StagingFolder& staging, const nr::platform::RootedFolder& install,
                                   const SetupFiles& files, const QStringList& entries) {
  if (files.version.isEmpty()) return QString();
  nr::platform::RootedFolder& stage = staging.files();
  // launcher.exe out of its version folder, over one the archive holds.
  int err = stage.kind("launcher.exe") == nr::platform::EntryKind::None ? 0 : stage.removeFile("launcher.exe");
  if (!err) err = staging.linkIn(stage, QFile::encodeName(files.version + QStringLiteral("/launcher.exe")).toStdString(),
                                 "launcher.exe");
  if (err)
    return QStringLiteral("launcher.exe cannot be staged: ") +
           QString::fromStdString(nr::platform::RootedFolder::errorText(err));
  // The machine state its elevated runs (a plain user's self-update) take,
  // never the one of the user who asks for them: put in place with the rest.
  std::string why;
  const std::string machine = nr::platform::machineRootRecordText(&why);
  if (machine.empty())
    qWarning() << "machine state not recorded:" << QString::fromStdString(why);
  else if ((err = stage.writeFile(nr::platform::kMachineRootRecord, machine, 0644)))
    return QStringLiteral("the record of the machine state cannot be staged: ") +
           QString::fromStdString(nr::platform::RootedFolder::errorText(err));
  return WriteInstallList(stage, install, files, entries);
}

QString UnpackJob::WriteInstallList(nr::platform::RootedFolder& into, const nr::platform::RootedFolder& install,
                                    const SetupFiles& files, const QStringList& entries) {
  // What an earlier record lists stays listed: the installation it names
  // is still the uninstall's to remove.
  QStringList listed = InstallFiles::ReadList(install);
  listed << entries << QStringLiteral("launcher.exe") << QStringLiteral("config.ini") << InstallFiles::ListFileName()
         << QString::fromLatin1(nr::platform::kMachineRootRecord);
  if (PathOperator::IsPlainName(files.version)) listed << InstallFiles::RuntimeEntries(files.version);
  listed << files.listed;
  listed.removeDuplicates();
  QString why;
  if (!InstallFiles::WriteList(into, listed, &why)) return QStringLiteral("the record of installed files cannot be written: ") + why;
  return QString();
}
