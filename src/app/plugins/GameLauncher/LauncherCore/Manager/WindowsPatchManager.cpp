/*
 * Installs two Windows updates on Windows 7 and older systems whose crypt32 or wintrust library is
 * too old. The work is a chain driven by signals: list the installed hotfixes, download the
 * archive, unpack it into a staging folder, move the files into the patch folder, check them
 * against the package list, then run the installer for one queued package after another. Packages
 * kept from an earlier run go straight to the check and are downloaded anew if it fails. The steps
 * share patchDir, installQueue and the result flags, which are reset once the hotfix list has
 * arrived. Only the install step tells the user anything, through showPopup.
 */
#include "Manager/WindowsPatchManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QVector>
#include <QtDebug>

#include "Base/AppConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Common/FileSystem.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/Process.h"
#include "Common/Version.h"
#include "Files/CheckPkgManifestWorker.h"
#include "NRQComm/DownloadController.h"
#include "NRQComm/DownloadTaskModel.h"
#include "NRQComm/FileVersion.h"
#include "NRQComm/Process7zWorker.h"
#include "Report/GameTelemetry.h"

using Nerith::Common::Log::Outside;

namespace {

const QString kKeyUpdate = QStringLiteral("KB3033929");
const QString kBaseUpdate = QStringLiteral("KB2921916");
const QString kBasePackage = QStringLiteral("/windows/Windows6.1-KB2921916-x64.msu");
const QString kKeyPackage = QStringLiteral("/windows/Windows6.1-KB3033929-x64.msu");
// The download error that onDownloadError reports as a failed check instead of a failed download.
constexpr int kMd5ErrorCode = 8002;

std::string Utf8(const QString& text) { return text.toStdString(); }

void ReportStage(const char* stage, const char* status, const QString& result, const QString& content,
                 const QString& errorCode = QString()) {
  PatchStageReport r;
  r.stage = stage;
  r.status = status;
  r.result = Utf8(result);
  r.content = Utf8(content);
  r.type = 1;
  r.error_code = Utf8(errorCode);
  ReportLauncherPatchStage(r);
}

QString PopupText(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson()); }

// A program of the platform's program resolver, started by QProcess.
QString ProgramPath(const char* name) {
  return QString::fromStdString(Nerith::Common::Process::resolveProgram(name));
}

}  // namespace

WindowsPatchManager::WindowsPatchManager(QObject* parent)
    : QObject(parent), downloader(std::make_shared<DownloadController>(nullptr, QStringLiteral("win7Patch"))) {
  connect(downloader.get(), &DownloadController::finish, this, &WindowsPatchManager::onDownloadFinish);
  connect(downloader.get(), &DownloadController::error, this, &WindowsPatchManager::onDownloadError);
  connect(downloader.get(), &DownloadController::md5Started, this, &WindowsPatchManager::onDownloadMd5Start);
}

WindowsPatchManager::~WindowsPatchManager() {
  if (downloadGroupId > 0) downloader->RemoveDownloadTask(downloadGroupId);
  for (QProcess* process : {installProcess, patchListProcess}) {
    if (!process) continue;
    // Disconnected before the kill, so the end of the process cannot call handlers that would
    // start the next package during destruction. The wait is one millisecond, so closing is hardly
    // delayed.
    process->disconnect(this);
    process->kill();
    process->waitForFinished(1);
  }
  downloader->disconnect(this);
  // Both workers are cut off from their handlers before they are told to stop, so a result
  // arriving late cannot move the chain on.
  if (unzipWorker) {
    unzipWorker->disconnect(this);
    unzipWorker->Stop();
  }
  if (checkWorker) {
    checkWorker->disconnect(this);
    checkWorker->SetStop(true);
  }
}

void WindowsPatchManager::Start() {
  if (!IsNeedInstall()) NR_LOG_TRACE << "widnows patch is not need";
}

// Does more than answer: when it returns true, the hotfix listing has been asked for and the chain
// is under way. True does not yet mean that a package will be installed, since the listing may
// show that the key update is already there.
bool WindowsPatchManager::IsNeedInstall() {
  const Nerith::Common::Version os = Nerith::Common::GetSystemVersion();
  NR_LOG_TRACE << "current QOperatingSystemVersion: " << os.major() << ", minorVersion:" << os.minor();
  if (!Nerith::Base::AppConfigManager::model().Launcher.Win7PatchEnable) {
    NR_LOG_TRACE << "win7 patch is disabled!";
    return false;
  }
  // A system whose version cannot be read is left alone.
  if (os.major() == 0) return false;
  // Windows 7 is version 6.1, so 6.2 and 10.0 stop here while 6.1 and 6.0 go on. The library check
  // comes after this test because it also sends a report, which newer systems should not produce.
  if (os.major() > 6 || (os.major() == 6 && os.minor() > 1)) return false;
  if (!IsSystemDllOutdated()) return false;
  startGetPatchList();
  return true;
}

void WindowsPatchManager::Reboot() {
  Nerith::Common::Process shutdown;
  // The two-second delay gives the launcher time to leave its event loop through the exit call
  // below.
  if (shutdown.start("shutdown -r -t 2")) {
    shutdown.wait(Nerith::Common::Process::WaitFailed);
  } else {
    NR_LOG_ERROR << "reboot command cannot be started";
  }
  QCoreApplication::exit(0);
}

bool WindowsPatchManager::IsDllVersionOutdated(const QString& version) {
  if (version.isEmpty()) return true;
  const QStringList parts = version.split(QLatin1Char('.'));
  if (parts.size() < 4) return true;
  const qlonglong a = parts.at(0).toLongLong();
  const qlonglong b = parts.at(1).toLongLong();
  const qlonglong d = parts.at(3).toLongLong();
  if (a != 6) return a < 6;
  if (b != 1) return b < 1;
  return d < 18741;
}

bool WindowsPatchManager::IsSystemDllOutdated() {
  const QString dir = QString::fromStdString(Nerith::Common::FileSystem::GetSystemDir().u8string());
  const QString crypt32 = FileVersion::GetFileVersion(dir + QStringLiteral("/crypt32.dll"));
  const QString wintrust = FileVersion::GetFileVersion(dir + QStringLiteral("/wintrust.dll"));
  // One old library is enough. Both versions were read beforehand, so the report names the two of
  // them whichever one decided the answer.
  const bool outdated = IsDllVersionOutdated(crypt32) || IsDllVersionOutdated(wintrust);
  PatchDllReport r;
  r.result = outdated ? 0 : 1;
  r.crypt32_version = Utf8(crypt32);
  r.wintrust_version = Utf8(wintrust);
  ReportLauncherPatchDll(r);
  return outdated;
}

void WindowsPatchManager::startGetPatchList() {
  NR_LOG_INFO << "get windows patchlist start";
  // The process is made and connected once and then reused; connecting on every call would run the
  // finished handler several times for one listing.
  if (!patchListProcess) {
    patchListProcess = new QProcess(this);
    connect(patchListProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus) { onGetPatchListFinished(exitCode); });
  }
  // A listing that is still running will deliver its result anyway, so a second request is
  // dropped.
  if (patchListProcess->state() != QProcess::NotRunning) return;
  patchListProcess->start(ProgramPath("wmic"), {QStringLiteral("qfe"), QStringLiteral("get"), QStringLiteral("hotfixid")},
                          QIODevice::ReadWrite);
}

void WindowsPatchManager::onGetPatchListFinished(int) {
  // The exit code is not used: the output alone decides, and empty output means that no hotfix
  // counts as installed.
  installedHotfixes.clear();
  const QString out = QString::fromLocal8Bit(patchListProcess->readAllStandardOutput());
  for (const QString& line : out.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
    // The command prints a heading and then one padded identifier per line. The padding has to go
    // because the lookups below need an exact match: "KB3033929  " would not be found.
    if (!line.contains(QStringLiteral("HotFixID"))) installedHotfixes.append(line.trimmed());
  }
  NR_LOG_INFO << "get windows patchlist finish";
  qInfo() << "windows patchlist: " << installedHotfixes;
  if (installedHotfixes.contains(kKeyUpdate)) {
    NR_LOG_TRACE << "KB3033929 is installed, just return";
    return;
  }
  if (!PreparePatchDownload()) return;
  fetched = failed = restartAsked = anyInstalled = false;
  failedCode = 0;
  installQueue.clear();
  // Packages are installed in queue order, so the base update goes before the key update. The key
  // update is known to be missing at this point, which leaves the queue with one or two entries.
  if (!installedHotfixes.contains(kBaseUpdate)) installQueue.append(QDir::toNativeSeparators(patchDir + kBasePackage));
  if (!installedHotfixes.contains(kKeyUpdate)) installQueue.append(QDir::toNativeSeparators(patchDir + kKeyPackage));
  // The list and every queued package must be there; if one is missing, the whole archive is
  // fetched again.
  bool present = QFileInfo(patchDir + QLatin1Char('/') + pkgManifestFileName).isFile();
  for (const QString& path : installQueue) present = present && QFileInfo(path).isFile();
  // Packages kept from an earlier run are installed only after their list check.
  if (present) {
    startCheckMd5();
  } else {
    startDownload();
  }
}

QString WindowsPatchManager::CacheFolder() const {
  const auto& files = Nerith::Common::StackSingleton<Nerith::Base::FilesystemManager>::getInstance();
  return QString::fromStdString(files.appCacheFolderPath().u8string());
}

// Sets the folder, address and checksum anew from the configuration on each call. It also
// recreates the patch folder, which dropPatch relies on after removing it. False means that there
// is no cache folder and that nothing was created.
bool WindowsPatchManager::PreparePatchDownload() {
  pkgManifestFileName = QStringLiteral("patch_windows_pkg_manifest");
  const QString cache = CacheFolder();
  // Without it the patch folder would be "/patch" at the top of the disk.
  if (cache.isEmpty()) {
    NR_LOG_ERROR << "windows patch has no cache folder";
    return false;
  }
  patchDir = QDir::toNativeSeparators(cache + QStringLiteral("/patch"));
  const auto& launcher = Nerith::Base::AppConfigManager::model().Launcher;
  patchMd5 = QString::fromStdString(launcher.Win7PatchMd5);
  patchUrl = QString::fromStdString(launcher.Win7PatchUrl);
  if (!QDir(patchDir).exists()) QDir().mkpath(patchDir);
  return true;
}

void WindowsPatchManager::startDownload() {
  NR_LOG_INFO << "windows patch download start";
  // Without a checksum the archive could not be trusted: nothing is fetched.
  if (patchUrl.isEmpty() || patchMd5.trimmed().isEmpty()) {
    NR_LOG_ERROR << "windows patch url or md5 is not configured";
    return;
  }
  // A negative id means that no download group exists. The archive's path is stored along with the
  // new group because startUnzip needs it after the group has been forgotten.
  if (downloadGroupId < 0) {
    DownloadTaskModel task;
    task.Init(patchUrl, patchDir, patchMd5, QString(), 0);
    downloadGroupId = downloader->SetTask(QVector<DownloadTaskModel>{task}, 1);
    zipPath = task.GetFilePath();
  }
  md5Started = false;
  // Marks the files as coming from this run, which keeps dropPatch from downloading again when
  // their check fails.
  fetched = true;
  // The archive's size is not known: a reply that never ends, or never
  // starts, must not fill the disk or hold the update forever.
  downloader->SetUnknownSizeLimits(archiveMaxBytes, archiveMaxMs);
  downloader->StartDownloadTask(downloadGroupId, patchDir);
  ReportStage("download", "start", QString(), patchUrl);
}

void WindowsPatchManager::forgetDownload() {
  // The group is dropped after the signal that ended it has returned.
  const int id = downloadGroupId;
  // Reset at once, so further signals of this group no longer match and the next startDownload
  // makes a new group. The queued call works on its own copy of the id.
  downloadGroupId = -1;
  QMetaObject::invokeMethod(
      this, [this, id] { downloader->RemoveDownloadTask(id); }, Qt::QueuedConnection);
}

void WindowsPatchManager::onDownloadMd5Start(int nGroupId) {
  if (nGroupId != downloadGroupId) return;
  md5Started = true;
  ReportStage("check", "start", QString(), patchUrl);
  NR_LOG_TRACE << "windows patch zip check start";
}

void WindowsPatchManager::onDownloadFinish(int nGroupId) {
  if (nGroupId != downloadGroupId) return;
  // The download may finish without the checksum step having been announced. Its start is then
  // reported here, so the end reported below has a matching start.
  if (!md5Started) onDownloadMd5Start(nGroupId);
  forgetDownload();
  ReportStage("download", "end", QStringLiteral("success"), patchUrl);
  NR_LOG_TRACE << "windows patch download finish";
  ReportStage("check", "end", QStringLiteral("success"), patchUrl);
  NR_LOG_TRACE << "windows patch zip check finish";
  startUnzip();
}

void WindowsPatchManager::onDownloadError(TaskInfo info) {
  // Once the group has been forgotten the id is -1, so a second error for the same download is not
  // reported again.
  if (downloadGroupId < 0 || info.GetGroupId() != downloadGroupId) return;
  forgetDownload();
  const QString code = QString::number(info.GetErrorCode());
  if (info.GetErrorCode() == kMd5ErrorCode) {
    ReportStage("check", "end", QStringLiteral("fail"), patchUrl, code);
  } else {
    ReportStage("download", "end", QStringLiteral("fail"), patchUrl, code);
  }
  NR_LOG_ERROR << "windows patch download error:" << info.GetErrorCode() << ", msg:" << Outside(Utf8(info.GetErrorString()));
}

void WindowsPatchManager::startUnzip() {
  if (!unzipWorker) {
    unzipWorker = new Process7zWorker(this);
    connect(unzipWorker, &Process7zWorker::unzipFinished, this, &WindowsPatchManager::onUnzipFinish);
    connect(unzipWorker, &Process7zWorker::unzipError, this, &WindowsPatchManager::onUnzipError);
  }
  // 7-Zip writes into a fresh folder the layer makes in the patch folder;
  // what it wrote is moved into the patch folder afterwards.
  int err = 0;
  patchRoot = nr::platform::RootedFolder::open(QFile::encodeName(patchDir).toStdString(), &err);
  // If the patch folder could not be opened, the empty staging folder fails the test below and err
  // still holds the reason from open.
  unzipStaging = patchRoot.isOpen() ? nr::platform::StagingFolder::make(patchRoot, "unpack", &err)
                                    : nr::platform::StagingFolder();
  // Reported before the staging folder is tested, so the failure that onUnzipError reports also
  // has its start.
  ReportStage("zip", "start", QString(), QFileInfo(zipPath).fileName());
  if (!unzipStaging.isOpen()) {
    onUnzipError(Process7zWorker::StartError,
                 QStringLiteral("cannot make a folder to unpack into: ") +
                     QString::fromStdString(nr::platform::RootedFolder::errorText(err)));
    return;
  }
  unzipWorker->Start(zipPath, unzipStaging);
}

// Moves the unpacked files into the patch folder under the same relative paths. The walk covers
// the whole tree first, so an entry that is not a regular file stops the move before anything has
// changed place. A failure later in the loop leaves the files already moved where they are; why
// then names the one that failed.
bool WindowsPatchManager::moveUnpacked(std::string& why) {
  std::vector<std::string> files;
  std::string bad;
  int err = unzipStaging.walk(files, nullptr, &bad);
  if (err) {
    why = "the archive holds what is no file: " + unzipStaging.files().describe(bad);
    return false;
  }
  for (const std::string& f : files) {
    // For windows/a.msu the folder windows is made first; a file at the top has no slash and needs
    // no folder.
    const size_t slash = f.find_last_of('/');
    if (slash != std::string::npos) err = patchRoot.makeFolders(f.substr(0, slash));
    if (!err) err = unzipStaging.files().renameTo(f, patchRoot, f, true);
    if (err) {
      why = "cannot move " + patchRoot.describe(f) + " into place: " + nr::platform::RootedFolder::errorText(err);
      return false;
    }
  }
  return true;
}

void WindowsPatchManager::onUnzipFinish(int exitCode) {
  const QString name = QFileInfo(zipPath).fileName();
  if (exitCode == 0) {
    std::string why;
    const bool moved = moveUnpacked(why);
    // The staging folder goes whether or not the move worked, since from here on only the patch
    // folder is used.
    unzipStaging.discard();
    if (!moved) {
      // Any failure of the move is reported with this code; the exact reason is only in the log.
      ReportStage("zip", "end", QStringLiteral("fail"), name, QString::number(Process7zWorker::UnsafeArchive));
      NR_LOG_ERROR << "windows patch unzip error: " << why;
      return;
    }
    ReportStage("zip", "end", QStringLiteral("success"), name);
    startCheckMd5();
    return;
  }
  unzipStaging.discard();
  ReportStage("zip", "end", QStringLiteral("fail"), name, QString::number(exitCode));
  NR_LOG_ERROR << "windows patch unzip error, exit code:" << exitCode;
}

// Also called directly by startUnzip when there is no staging folder, so that failure is logged
// and reported like one from the worker.
void WindowsPatchManager::onUnzipError(int error, QString msg) {
  unzipStaging.discard();
  ReportStage("zip", "end", QStringLiteral("fail"), QFileInfo(zipPath).fileName(), QString::number(error));
  NR_LOG_ERROR << "windows patch unzip error: " << error << ",msg: " << Outside(Utf8(msg));
}

void WindowsPatchManager::startCheckMd5() {
  // Queued connections make the handlers run later from the event loop, not inside the worker's
  // own signal. This matters because a handler may remove the patch folder or start the installer.
  if (!checkWorker) {
    checkWorker = new CheckPkgManifestWorker(this);
    connect(checkWorker, &CheckPkgManifestWorker::checkFinished, this, &WindowsPatchManager::onCheckMd5Finished,
            Qt::QueuedConnection);
    connect(checkWorker, &CheckPkgManifestWorker::checkError, this, &WindowsPatchManager::onCheckMd5Error,
            Qt::QueuedConnection);
  }
  NR_LOG_INFO << "windows patch check md5 start";
  // The check goes by the list, so a package the list does not name would reach the installer
  // without having been checked. Such a set is dropped before the worker starts.
  if (!QueueListed()) {
    NR_LOG_ERROR << "windows patch check md5 error: a package is not in " << Utf8(pkgManifestFileName);
    dropPatch();
    return;
  }
  checkWorker->SetCheckInfo(patchDir, pkgManifestFileName, {});
  checkWorker->PostRun();
}

void WindowsPatchManager::onCheckMd5Finished() {
  NR_LOG_ERROR << "windows patch check md5 finish";
  startInstall();
}

void WindowsPatchManager::onCheckMd5Error(int error, QString msg) {
  NR_LOG_ERROR << "windows patch check md5 error:" << error << ",msg: " << Outside(Utf8(msg));
  dropPatch();
}

bool WindowsPatchManager::QueueListed() const {
  QFile list(patchDir + QLatin1Char('/') + pkgManifestFileName);
  constexpr qint64 kLargestList = qint64(1) << 20;
  // A list above 1 MiB (1 << 20 = 1048576 bytes) is refused before it is read into memory. A
  // missing or unreadable list gives false as well.
  if (list.size() > kLargestList || !list.open(QIODevice::ReadOnly)) return false;
  QSet<QString> listed;
  for (const QByteArray& raw : list.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    QString path, md5;
    if (!line.isEmpty() && CheckPkgManifestWorker::ParseLine(patchDir, line, &path, &md5, nullptr))
      listed.insert(QDir::cleanPath(QDir::fromNativeSeparators(path)));
  }
  // The queue holds native paths, so both sides are brought to forward slashes and cleaned before
  // comparing: C:\cache\patch\windows\a.msu then matches C:/cache/patch/windows/a.msu. Every
  // queued package must be found.
  for (const QString& package : installQueue)
    if (!listed.contains(QDir::cleanPath(QDir::fromNativeSeparators(package)))) return false;
  return true;
}

// Removes the whole patch folder after a failed check. If the files came from this run's download
// the chain ends here, because fetching them again could go on forever. Files kept from an earlier
// run get one new download: startDownload sets fetched, so a second failure stops. The install
// queue is left as it is and serves the new files.
void WindowsPatchManager::dropPatch() {
  QDir dir(patchDir);
  if (!patchDir.isEmpty() && dir.exists()) dir.removeRecursively();
  if (fetched) return;
  NR_LOG_INFO << "windows patch kept files failed their check, download again";
  if (PreparePatchDownload()) startDownload();
}

void WindowsPatchManager::startInstall() {
  if (installQueue.isEmpty()) {
    NR_LOG_WARN << "windows path istalllist is empty";
    return;
  }
  // The package stays at the front of the queue while its installer runs, so the output handlers
  // can name it. It is taken off when the installer ends or cannot be started.
  installWindowsPatch(installQueue.front());
}

void WindowsPatchManager::installWindowsPatch(const QString& path) {
  NR_LOG_INFO << "windows patch install start: " << Utf8(path);
  if (!installProcess) {
    installProcess = new QProcess(this);
    connect(installProcess, &QProcess::readyReadStandardOutput, this, &WindowsPatchManager::onInstallProcessOutput);
    connect(installProcess, &QProcess::readyReadStandardError, this, &WindowsPatchManager::onInstallProcessError);
    connect(installProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &WindowsPatchManager::onInstallProcessFinished);
    // An installer that cannot be started never finishes: its package fails.
    connect(
        installProcess, &QProcess::errorOccurred, this,
        [this](QProcess::ProcessError error) {
          // Other errors, such as a crash, are followed by the finished signal, and handling them
          // here too would take two packages off the queue for one installer. The queued
          // connection lets packageEnded start the same process again outside its own error
          // signal.
          if (error != QProcess::FailedToStart) return;
          const QString path = installQueue.isEmpty() ? QString() : installQueue.takeFirst();
          NR_LOG_ERROR << "Patch install:" << Utf8(path) << ", cannot start the installer";
          packageEnded(path, -1);
        },
        Qt::QueuedConnection);
  }
  if (installProcess->state() != QProcess::NotRunning) return;
  // Runs without a user interface and without restarting, so the next package can follow; a needed
  // restart is left to the popup at the end.
  installProcess->start(ProgramPath("wusa"), {QStringLiteral("/quiet"), QStringLiteral("/norestart"), path},
                        QIODevice::ReadWrite);
  ReportStage("install", "start", QString(), QFileInfo(path).fileName());
}

void WindowsPatchManager::onInstallProcessOutput() {
  const QString front = installQueue.isEmpty() ? QString() : installQueue.front();
  const QString out = QString::fromLocal8Bit(installProcess->readAllStandardOutput()).trimmed();
  NR_LOG_TRACE << "Patch nstall output:" << Utf8(front) << ", msg:" << Utf8(out);
}

void WindowsPatchManager::onInstallProcessError() {
  // Error output is only logged: the queue moves on when the installer ends.
  const QString front = installQueue.isEmpty() ? QString() : installQueue.front();
  const QString err = QString::fromLocal8Bit(installProcess->readAllStandardError()).trimmed();
  NR_LOG_ERROR << "Patch install:" << Utf8(front) << ", msg:" << Utf8(err);
}

void WindowsPatchManager::onInstallProcessFinished(int exitCode, QProcess::ExitStatus status) {
  const QString path = installQueue.isEmpty() ? QString() : installQueue.takeFirst();
  // The exit code has a meaning only after a normal exit. A crashed installer is passed on as -1,
  // like one that could not be started.
  const int code = status == QProcess::NormalExit
                       ? static_cast<int>(Nerith::Common::Process::windowsExitCode("wusa", static_cast<uint32_t>(exitCode)))
                       : -1;
  NR_LOG_INFO << "Patch install:" << Utf8(path) << ", exitCode:" << code;
  packageEnded(path, code);
}

// Records one package's result and either starts the next package or closes the run. A failure
// does not stop the queue. If the first package ends with -1 and the second with kInstallSuccess,
// failedCode is -1 and restartAsked is true, so the popup is win7_patch_fail with errorCode "-1"
// and needReboot set.
void WindowsPatchManager::packageEnded(const QString& path, int code) {
  installExitCode = code;
  const bool installed = code == kInstallSuccess || code == 0;
  ReportStage("install", "end", installed ? QStringLiteral("success") : QStringLiteral("fail"),
              QFileInfo(path).fileName(), QString::number(code));
  // A plain 0 also counts as installed, but only kInstallSuccess asks for a restart.
  if (code == kInstallSuccess) restartAsked = true;
  if (installed) {
    anyInstalled = true;
  } else if (code != kAlreadyInstalled && !failed) {
    failed = true;
    failedCode = code;
  }
  if (!installQueue.isEmpty()) {
    startInstall();
    return;
  }
  // The run is a failure when one package failed: the first failing one's
  // code, and the restart another package asked for.
  if (failed) {
    NR_LOG_ERROR << "windows patch install failed, error code: " << failedCode;
    QJsonObject popup{{QStringLiteral("event"), QStringLiteral("win7_patch_fail")},
                      {QStringLiteral("errorCode"), QString::number(failedCode)}};
    if (restartAsked) popup.insert(QStringLiteral("needReboot"), true);
    emit showPopup(PopupText(popup));
    return;
  }
  // Every package was installed already: nothing to tell.
  if (!anyInstalled) return;
  NR_LOG_INFO << "windows patch install success";
  emit showPopup(PopupText({{QStringLiteral("event"), QStringLiteral("win7_patch_success")}}));
}
