#include "Manager/UpdateAppManager.h"

#include "Base/AppConfigManager.h"
#include "Base/AppDataStorage.h"
#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "Base/FilesystemManager.h"
#include "Base/UserSettingManager.h"
#include "Base/WebApiClient.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/MultiLang.h"
#include "Common/SignatureVerifier.h"
#include "Common/Singleton.h"
#include "Common/Version.h"
#include "ElevatedRun.h"
#include "Gui/ConfirmDialog.h"
#include "InstallFiles.h"
#include "Manager/DataCenter.h"
#include "Manager/PackageFiles.h"
#include "NRQComm/DownloadManager.h"
#include "NRQComm/MD5CheckWorker.h"
#include "NRQComm/PcInfo.h"
#include "NRQComm/Process7zWorker.h"
#include "NRQComm/StringOperator.h"
#include "NRQComm/TaskInfo.h"
#include "Window/NRUpdaterWindow.h"
#include "nrplatform/AccessList.h"
#include "nrplatform/ChildProcess.h"
#include "nrplatform/CommandLine.h"
#include "nrplatform/ProcessStart.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/VersionStamp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Nerith::Common::Log::Outside;

namespace Nerith {

using nlohmann::json;
using Common::StackSingleton;

namespace {

QString translate(const char* key) {
  return QString::fromStdString(StackSingleton<Common::MultiLang>::getInstance().translateText(key));
}

std::string text(const QString& s) { return s.toStdString(); }

// A failure whose reason, as the system worded it, is a full disk.
bool IsNoSpaceReason(const QString& reason) {
  return reason.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)), Qt::CaseInsensitive);
}

QString jsonText(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

int64_t jsonInt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;

// The longest version text taken: four numbers of 5 digits need 23.
constexpr int kMaxVersionLength = 64;

constexpr char kLauncherName[] = "launcher.exe";
// Where a replaced launcher.exe's new content is made before the rename.
constexpr char kPendingLauncherName[] = "launcher.exe.new";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The staging folder this run made, opened; not open when another is in
// its place.
RootedFolder openStaging(const RootedFolder& install, const EntryInfo& made) {
  RootedFolder staging = install.openFolder(kStagingFolderName);
  const EntryInfo now = staging.identity();
  if (made.kind == EntryKind::None || now.device != made.device || now.inode != made.inode) return RootedFolder();
  return staging;
}

// The version of the installation: the higher of the installed launcher's
// (a file of the installation, never one a link leads to) and this
// updater's (which runs from the installed version's folder).
Common::Version installedVersion(const RootedFolder& install, const QString& installedLauncher) {
  Common::Version installed = Common::GetAppVersion();
  nr::platform::VersionStamp stamp;
  if (install.kind(kLauncherName) == EntryKind::File &&
      nr::platform::readVersionStamp(QFile::encodeName(installedLauncher).toStdString(), stamp) ==
          nr::platform::StampStatus::Ok) {
    const uint16_t* v = stamp.productVersion;
    const Common::Version launcher(v[0], v[1], v[2], v[3]);
    if (installed < launcher) installed = launcher;
  }
  return installed;
}

}  // namespace

UpdateAppManager& UpdateAppManager::getInstance() {
  static std::mutex mutex;
  static std::unique_ptr<UpdateAppManager> instance;
  std::lock_guard<std::mutex> lock(mutex);
  if (!instance) instance.reset(new UpdateAppManager());
  return *instance;
}

UpdateAppManager::UpdateAppManager() = default;

bool UpdateAppManager::init() {
  m_released = false;
  m_install = RootedFolder();
  m_downloadManager = new DownloadManager(this, QStringLiteral("Updater"));
  connect(m_downloadManager, &DownloadManager::speed, this, &UpdateAppManager::onDownloadSpeed);
  connect(m_downloadManager, &DownloadManager::progress, this, &UpdateAppManager::onDownloadProgress);
  connect(m_downloadManager, &DownloadManager::finish, this, &UpdateAppManager::onDownloadFinish);
  connect(m_downloadManager, &DownloadManager::error, this, &UpdateAppManager::onDownloadError);
  m_downloadManager->Controller()->SetPartFileOpened([this](const QString&, int) { reach("part"); });
  m_unzipWorker = new Process7zWorker(this);
  connect(m_unzipWorker, &Process7zWorker::unzipProgress, this, &UpdateAppManager::onUnzipProgress);
  connect(m_unzipWorker, &Process7zWorker::unzipFinished, this, &UpdateAppManager::onUnzipFinish);
  connect(m_unzipWorker, &Process7zWorker::unzipError, this, &UpdateAppManager::onUnzipError);

  const QStringList args = QCoreApplication::arguments();
  NR_LOG_INFO << "cmdLineArgs: " << text(args.join(QLatin1Char(' ')));
  QString data;
  bool silent = false;
  for (const QString& arg : args) {
    if (arg.startsWith(QLatin1String("--data="))) data = arg.mid(7);
    if (arg.startsWith(QLatin1String("--silent"))) silent = true;
    if (arg == QLatin1String(kElevatedFlag)) m_elevatedRun = true;
    if (arg.startsWith(QLatin1String(kPackageArgument))) m_userPackage = arg.mid(int(std::strlen(kPackageArgument)));
  }
  json object = Nerith::Common::Json::parseBounded(data.toUtf8().toStdString());
  if (!object.is_object()) object = json::object();

  DataCenter& dc = DataCenter::getInstance();
  dc.silent = silent;
  dc.packageUrl = jsonText(object, "package_url");
  dc.packageMd5 = jsonText(object, "package_md5");
  dc.force = jsonInt(object, "update_type") == 2;
  dc.packageVersion = jsonText(object, "package_version");
  dc.strategyId = static_cast<int>(jsonInt(object, "strategy_id"));
  const auto analysis = object.find("analysis_data");
  if (analysis != object.end() && analysis->is_object() && analysis->contains("self_update_source"))
    dc.selfUpdateSource = jsonText(*analysis, "self_update_source");
  const QUrl url(dc.packageUrl, QUrl::TolerantMode);
  // The last segment of the encoded path, decoded: an encoded "/" stays in the name.
  const QString encodedPath = url.path(QUrl::FullyEncoded);
  dc.paths.packageFileName = QUrl::fromPercentEncoding(encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1).toUtf8());
  dc.paths.unzipPath = jsonText(object, "unzip_path");
  if (m_elevatedRun) {
    // The installation it runs from, and no other: the request named that
    // very folder, or the run would not have started (ElevatedRun).
    if (ElevatedRun::Installation().empty())
      return rejectArguments(QStringLiteral("the elevated update has no installation of its own"));
    dc.paths.unzipPath = QString::fromStdString(ElevatedRun::Installation());
  }
  dc.paths.cacheFolder = QString::fromStdString(
      StackSingleton<Base::FilesystemManager>::getInstance().appCacheFolderPath().string());

  if (dc.packageUrl.isEmpty() || !url.isValid()) {
    NR_LOG_ERROR << "invalid package url: " << text(dc.packageUrl);
    showTipDialog(translate("title_tip"), translate("message_update_address_abnormal"));
    return false;
  }
  const QString& name = dc.paths.packageFileName;
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
      name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
    return rejectArguments(QStringLiteral("package file name \"%1\" is not a plain file name").arg(name));
  // Matched whole ("$" would also match before a final line break) and
  // bounded: the text names a folder.
  static const QRegularExpression kVersion(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(\\.[0-9]+)*")));
  if (dc.packageVersion.size() > kMaxVersionLength || !kVersion.match(dc.packageVersion).hasMatch())
    return rejectArguments(QStringLiteral("package version \"%1\" is not digits and dots")
                               .arg(dc.packageVersion.left(kMaxVersionLength)));
  if (dc.paths.unzipPath.isEmpty() || QDir::isRelativePath(dc.paths.unzipPath))
    return rejectArguments(QStringLiteral("unzip path \"%1\" is not absolute").arg(dc.paths.unzipPath));
  if (dc.packageMd5.isEmpty()) return rejectArguments(QStringLiteral("the package has no MD5"));
  if (m_elevatedRun && (m_userPackage.isEmpty() || QDir::isRelativePath(m_userPackage)))
    return rejectArguments(QStringLiteral("the elevated update names no downloaded package"));
  return true;
}

bool UpdateAppManager::rejectArguments(const QString& why) {
  NR_LOG_ERROR << "update arguments rejected: " << text(why);
  showTipDialog(translate("title_tip"), translate("message_update_address_abnormal"));
  return false;
}

bool UpdateAppManager::elevationNeeded() const {
  if (m_elevatedRun || nr::platform::processElevated()) return false;
  // The rights of this process as it would open files (its effective ids).
  const QByteArray folder = QFile::encodeName(DataCenter::getInstance().paths.unzipPath);
  if (::faccessat(AT_FDCWD, folder.constData(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EPERM;
}

void UpdateAppManager::runElevated() {
  const DataCenter& dc = DataCenter::getInstance();
  NR_LOG_INFO << "the installation " << text(dc.paths.unzipPath)
              << " is not writable by this user: the update asks for administrator rights";
  m_elevationRefused = false;
  nr::platform::ShellExecuteRequest request;
  request.verb = "runas";
  request.className = "exefile";
  request.file = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
  // The same update, as it was asked for, run by an administrator, with the
  // package this run downloaded: the elevated run checks its own copy.
  request.parameters = nr::platform::commandLineTail(nr::platform::processCommandLine()) + " " + kElevatedFlag + " " +
                       nr::platform::quoteArgument(kPackageArgument + text(dc.paths.packageFilePath()));
  request.directory = QFile::encodeName(QDir::currentPath()).toStdString();
  std::unique_ptr<nr::platform::ChildProcess> child;
  const uint32_t err = nr::platform::shellExecute(request, &child);
  if (err == 0 && child) {
    // This run keeps its single-instance guard and its event loop while it
    // waits: a second start is handed to it (the elevated run's guard is in
    // a run-time folder of its own) and its window is drawn.
    m_elevatedChild = std::move(child);
    m_elevatedSilent = dc.silent;
    int watchErr = 0;
    m_elevatedWatch = nr::platform::ProcessWatch::start(
        *m_elevatedChild,
        [this] { QMetaObject::invokeMethod(this, [this] { onElevatedChildEnded(); }, Qt::QueuedConnection); },
        &watchErr);
    if (!m_elevatedWatch) {
      NR_LOG_WARN << "the elevated update cannot be watched (error " << watchErr << "); this run waits for it";
      m_elevatedChild->wait(0xFFFFFFFFu);
      onElevatedChildEnded();
    }
    return;
  }
  // Declined, or the prompt failed: nothing was changed. The download is
  // done; a redo asks again.
  m_elevationRefused = true;
  m_phase = UpdatePhase::None;
  m_lastFailCode = kElevationRefusedError;
  if (err == 1223)
    NR_LOG_ERROR << "the update needs administrator rights and they were declined; the installation is unchanged";
  else
    NR_LOG_ERROR << "the update needs administrator rights and they could not be asked for (error " << err
                 << "); the installation is unchanged";
  if (dc.silent) {
    saveSilentFailedTimes(false);
    exitAppDelayed(0);
    return;
  }
  sendEvent("qlt_self_update_error_popup_show", {{"fail_code", kElevationRefusedError}});
  updaterWindow()->showErrorPage(translate("message_update_needs_administrator"));
  emit errorShown(kElevationRefusedError);
}

void UpdateAppManager::onElevatedChildEnded() {
  if (!m_elevatedChild) return;  // released meanwhile
  const uint32_t code = m_elevatedChild->exitCode().value_or(0);
  m_elevatedWatch.reset();
  m_elevatedChild.reset();
  onElevatedEnded(code);
}

void UpdateAppManager::onElevatedEnded(uint32_t code) {
  NR_LOG_INFO << "the elevated update ended with " << code;
  // The elevated run took a copy: the download is of no further use.
  removeDownloadFolder();
  if (code == uint32_t(ElevatedRun::kRefusedCode)) {
    onElevatedRunRefused();
    return;
  }
  const bool updated = code == uint32_t(kElevatedRestartCode) || code == uint32_t(kElevatedUpdatedCode);
  // Recorded for an update the elevated run made silently.
  if (m_elevatedSilent) saveSilentFailedTimes(updated);
  // The launcher starts again as this user, never with the rights the
  // update was given. A silent update a second start turned visible (while
  // the elevated run worked, or during the delay) restarts it too.
  exitAppDelayed([code] {
    if (code == uint32_t(kElevatedRestartCode)) return RestartLauncherExitCode;
    return code == uint32_t(kElevatedUpdatedCode) && !DataCenter::getInstance().silent ? RestartLauncherExitCode : 0;
  });
}

void UpdateAppManager::onElevatedRunRefused() {
  NR_LOG_ERROR << "the elevated update refused to work: the installation or its machine state is not the "
                  "administrators' alone, or the update names another folder; the installation is unchanged";
  m_phase = UpdatePhase::None;
  m_lastFailCode = kElevatedRunRefusedError;
  if (m_elevatedSilent) saveSilentFailedTimes(false);
  if (DataCenter::getInstance().silent) {
    exitAppDelayed(0);
    return;
  }
  sendEvent("qlt_self_update_error_popup_show", {{"fail_code", kElevatedRunRefusedError}});
  updaterWindow()->showErrorPage(translate("message_update_not_administrators"));
  emit errorShown(kElevatedRunRefusedError);
}

void UpdateAppManager::startUpdate() {
  if (m_elevating || elevationNeeded()) {
    // Downloaded by this user into its own cache; the run of an
    // administrator puts it in place.
    m_elevating = true;
    reportUpdateStep(1);
    startDownload();
    return;
  }
  m_backupFailed = false;
  const bool open = openInstallation();
  if (open) removeLeftovers();
  if (!open || !backupLauncher()) {
    // Without a saved copy nothing may touch the installed launcher.
    m_backupFailed = true;
    onUnzipError(kBackupLauncherError, translate("message_update_unzip_error_clean_and_retry"));
    return;
  }
  if (m_elevatedRun) {
    takePackage();
    return;
  }
  reportUpdateStep(1);
  startDownload();
}

bool UpdateAppManager::copyPackage(QString& copy) {
  const PackagePaths& paths = DataCenter::getInstance().paths;
  // Never a link, a device or a pipe of the user's: a regular file, read
  // through the descriptor that was checked.
  const int from = ::open(QFile::encodeName(m_userPackage).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (from < 0 || ::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
    NR_LOG_ERROR << "Failed to open the downloaded package " << text(m_userPackage) << ": "
                 << (from < 0 ? std::strerror(errno) : "not a regular file");
    if (from >= 0) ::close(from);
    return false;
  }
  std::unique_ptr<int, void (*)(int*)> fromGuard(new int(from), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  if (!removeOwnFolder(kPackageFolderName, m_packageMade) || !makeOwnFolder(kPackageFolderName, 0700, m_packageMade))
    return false;
  RootedFolder folder = m_install.openFolder(kPackageFolderName);
  const EntryInfo now = folder.identity();
  if (now.device != m_packageMade.device || now.inode != m_packageMade.inode) return false;
  const std::string name = QFile::encodeName(paths.packageFileName).toStdString();
  int to = -1;
  if (int err = folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600, to)) {
    NR_LOG_ERROR << "Failed to make " << folder.describe(name) << ": " << RootedFolder::errorText(err);
    return false;
  }
  char buffer[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t off = 0; ok && off < n;) {
      const ssize_t w = ::write(to, buffer + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      off += w > 0 ? w : 0;
    }
    if (!ok) break;
  }
  const int copyErrno = errno;
  ::close(to);
  if (!ok) {
    NR_LOG_ERROR << "Failed to copy the downloaded package to " << folder.describe(name) << ": "
                 << std::strerror(copyErrno);
    return false;
  }
  copy = QString::fromStdString(folder.path()) + QLatin1Char('/') + paths.packageFileName;
  return true;
}

void UpdateAppManager::takePackage() {
  const DataCenter& dc = DataCenter::getInstance();
  m_phase = UpdatePhase::Unzipping;
  refreshWindow();
  // Only the copy, where no plain user can write, is checked and unpacked:
  // what the user's download holds now or later changes nothing.
  QString copy;
  if (!copyPackage(copy)) {
    onUnzipError(kUnsignedProgramError, translate("message_update_unzip_error_retry"));
    return;
  }
  const QString md5 = MD5CheckWorker().GetMd5(copy);
  if (md5.isEmpty() || md5.compare(dc.packageMd5, Qt::CaseInsensitive) != 0) {
    NR_LOG_ERROR << "Package refused: its MD5 " << text(md5) << " is not the update's " << text(dc.packageMd5);
    onUnzipError(kUnsignedProgramError, translate("message_update_unzip_error_retry"));
    return;
  }
  m_elevatedPackage = copy;
  reach("copied");
  startUnzip();
}

bool UpdateAppManager::openInstallation() {
  if (m_install.isOpen()) return true;
  // The installation the update names, resolved once; below it nothing is
  // reached through a link.
  const QString named = DataCenter::getInstance().paths.unzipPath;
  const QString resolved = QFileInfo(named).canonicalFilePath();
  int err = 0;
  m_install = RootedFolder::open(QFile::encodeName(resolved.isEmpty() ? named : resolved).toStdString(), &err);
  if (!m_install.isOpen())
    NR_LOG_ERROR << "Failed to open the installation " << text(named) << ": " << RootedFolder::errorText(err);
  return m_install.isOpen();
}

bool UpdateAppManager::removeOwnFolder(const char* name, EntryInfo& made) {
  if (!m_install.isOpen()) return false;
  EntryInfo there;
  int err = m_install.stat(name, there);
  if (!err && there.kind == EntryKind::None) {
    made = EntryInfo();
    return true;
  }
  std::vector<std::string> left;
  if (!err && made.kind != EntryKind::None) {
    // The one this run made goes whole, with what the unpack put there.
    err = m_install.removeMadeTree(name, made);
    if (err == ESTALE) err = m_install.removeTree(name, &left);  // another in its place
  } else if (!err) {
    // One of an earlier run keeps the links in it: they are not known to be
    // ours. A file of that name goes, a link stays.
    NR_LOG_INFO << "remove the "
                << (std::strcmp(name, kStagingFolderName) == 0   ? "staging"
                    : std::strcmp(name, kPackageFolderName) == 0 ? "package"
                                                                 : "rollback")
                << " folder of an earlier run: " << m_install.describe(name);
    err = there.kind == EntryKind::File ? m_install.removeFile(name) : m_install.removeTree(name, &left);
  }
  made = EntryInfo();
  if (!err || err == ENOENT) return true;
  NR_LOG_ERROR << "Failed to remove " << m_install.describe(name) << ": " << RootedFolder::errorText(err)
               << (left.empty() ? std::string() : ", the links in it stay: " + joined(left));
  return false;
}

bool UpdateAppManager::makeOwnFolder(const char* name, unsigned mode, EntryInfo& made) {
  made = EntryInfo();
  int err = m_install.isOpen() ? m_install.makeFolder(name, mode) : EBADF;
  if (!err) {
    made = m_install.openFolder(name, &err).identity();
    if (made.kind == EntryKind::None && !err) err = EBADF;
  }
  if (err) NR_LOG_ERROR << "Failed to make " << m_install.describe(name) << ": " << RootedFolder::errorText(err);
  return !err;
}

void UpdateAppManager::removeLeftovers() {
  removeOwnFolder(kStagingFolderName, m_stagingMade);
  removeOwnFolder(kPackageFolderName, m_packageMade);
  m_install.removeFile(kPendingLauncherName);
}

bool UpdateAppManager::backupLauncher() {
  const PackagePaths& paths = DataCenter::getInstance().paths;
  m_backupVerified = false;
  m_savedDigest.clear();
  // A folder of this update's own: one left by an earlier run goes first,
  // and the new one is made here, so nothing else put what it holds.
  m_rollback = RootedFolder();
  if (!removeOwnFolder(kRollbackFolderName, m_rollbackMade) ||
      !makeOwnFolder(kRollbackFolderName, 0700, m_rollbackMade))
    return false;
  m_rollback = m_install.openFolder(kRollbackFolderName);
  if (!m_rollback.isOpen()) return false;
  const QString installed = paths.installedLauncherPath();
  const QString saved = paths.savedLauncherPath();
  const bool present = m_install.kind(kLauncherName) != EntryKind::None;
  std::string why;
  if (present && !PackageFiles::CopyFile(m_install, kLauncherName, m_rollback, PackageFiles::kSavedLauncherName, why))
    NR_LOG_ERROR << why;
  reach("backup");
  if (!present) return true;  // nothing to save
  const std::string digest = PackageFiles::DigestOf(m_install, kLauncherName);
  if (digest.empty() || PackageFiles::DigestOf(m_rollback, PackageFiles::kSavedLauncherName) != digest) {
    NR_LOG_ERROR << "Failed to save " << text(installed) << " to " << text(saved);
    return false;
  }
  m_savedDigest = digest;
  m_backupVerified = true;
  return true;
}

void UpdateAppManager::startDownload() {
  const DataCenter& dc = DataCenter::getInstance();
  m_reportInterval.Reset();
  m_phase = UpdatePhase::Downloading;
  refreshWindow();
  NR_LOG_INFO << "download launcher start";
  sendEvent("qlt_self_update_download_start", {{"retry_times", m_retryTimes}});
  if (!m_downloadManager) return;
  if (m_groupId < 0) {
    DownloadTaskModel task;
    task.Init(dc.packageUrl, dc.paths.downloadFolderPath(), dc.packageMd5, QString(), 0);
    m_groupId = m_downloadManager->SetTask({task}, 1, -1);
  }
  m_downloadManager->StartDownloadTask(m_groupId, {}, QString());
}

void UpdateAppManager::stopDownload() {
  NR_LOG_INFO << "download launcher stop";
  if (m_groupId >= 0 && m_downloadManager) m_downloadManager->StopDownloadTask(m_groupId);
}

void UpdateAppManager::onDownloadProgress(qint64 bytesRead, qint64 totalBytes, int nGroupId) {
  if (nGroupId != m_groupId) return;
  if (bytesRead > 0) reach("download");
  m_totalBytes = totalBytes;
  m_percent = totalBytes > 0 ? static_cast<int>(bytesRead * 100 / totalBytes) : 0;
  NRUpdaterWindow* window = updaterWindow();
  window->setProgressText(progressText("label_resource_downloading", m_percent));
  window->setProgress(m_percent);
  emit downloadProgressed(m_percent);
}

void UpdateAppManager::onDownloadSpeed(qint64 speed, QString, QString, int nGroupId) {
  if (nGroupId != m_groupId) return;
  m_speedText = BytesUnitOperator::FormatSpeedString(speed, translate("label_unit_mb"), translate("label_unit_kb"),
                                                     translate("label_speed_second"));
  if (m_reportInterval.IsTimeout()) reportDownloading();
}

void UpdateAppManager::onDownloadFinish(int nGroupId) {
  if (nGroupId != m_groupId) return;
  reportDownloading();
  sendEvent("qlt_self_update_download_end", {{"result", "success"}, {"retry_times", m_retryTimes}, {"fail_code", 0}});
  m_groupId = -1;
  NR_LOG_INFO << "download launcher finish";
  reportUpdateStep(2);
  if (m_elevating) {
    reach("elevate");
    runElevated();
    return;
  }
  startUnzip();
}

void UpdateAppManager::onDownloadError(TaskInfo info) {
  NR_LOG_ERROR << "download error: " << info.GetErrorCode() << ", " << Outside(text(info.GetErrorString()));
  if (info.GetGroupId() != m_groupId) return;
  m_lastFailCode = info.GetErrorCode();
  sendEvent("qlt_self_update_download_end",
            {{"result", "fail"}, {"retry_times", m_retryTimes}, {"fail_code", info.GetErrorCode()}});
  if (DataCenter::getInstance().silent) {
    saveSilentFailedTimes(false);
    exitAppDelayed(0);
    return;
  }
  sendEvent("qlt_self_update_error_popup_show", {{"fail_code", info.GetErrorCode()}});
  // A package that cannot be written to a full cache folder is no network
  // fault.
  const bool full = info.GetErrorCode() == TaskInfo::WriteError &&
                    (IsNoSpaceReason(info.GetErrorString()) ||
                     PcInfo::GetDiskMemory(DataCenter::getInstance().paths.downloadFolderPath(), true) < m_totalBytes);
  updaterWindow()->showErrorPage(translate(full ? "message_update_unzip_error_clean_and_retry"
                                                : "message_error_network_reply_please_check_network"));
  emit errorShown(info.GetErrorCode());
}

void UpdateAppManager::startUnzip() {
  const DataCenter& dc = DataCenter::getInstance();
  m_phase = UpdatePhase::Unzipping;
  refreshWindow();
  if (m_unzipWorker && m_unzipWorker->IsRunning()) {
    // Back from the close confirmation: the running unpack goes on.
    NR_LOG_INFO << "unzip continues";
    return;
  }
  NR_LOG_INFO << "unzip start";
  sendEvent("qlt_self_update_unzip_start", {{"retry_times", m_retryTimes}});
  NR_LOG_DEBUG << text(m_elevatedRun ? m_elevatedPackage : dc.paths.packageFilePath()) << " unzip to " << text(dc.paths.stagingFolderPath());
  m_unzipErrorSeen = false;
  // Unpacked aside first, into a folder this run makes: the install folder
  // changes only once the whole package is there.
  m_staging = nr::platform::StagingFolder();
  int err = 0;
  if (removeOwnFolder(kStagingFolderName, m_stagingMade))
    m_staging = nr::platform::StagingFolder::makeNamed(m_install, kStagingFolderName, &err);
  if (!m_staging.isOpen()) {
    if (err) NR_LOG_ERROR << "Failed to make " << m_install.describe(kStagingFolderName) << ": " << RootedFolder::errorText(err);
    onUnzipError(Process7zWorker::StartError, translate("message_update_unzip_error_retry"));
    return;
  }
  m_stagingMade = m_staging.identity();
  if (m_unzipWorker) m_unzipWorker->Start(m_elevatedRun ? m_elevatedPackage : dc.paths.packageFilePath(), m_staging);
}

void UpdateAppManager::onUnzipProgress(int percent) {
  if (m_phase != UpdatePhase::Unzipping) return;
  reach("unzip");
  NRUpdaterWindow* window = updaterWindow();
  window->setProgressText(progressText("label_file_unziping", percent));
  window->setProgress(percent);
}

void UpdateAppManager::onUnzipFinish(int exitCode) {
  if (m_phase != UpdatePhase::Unzipping) return;
  if (exitCode != 0) {
    // A failed run is a failure even when no error notification came for it.
    if (!m_unzipErrorSeen) onUnzipError(Process7zWorker::RunError, QStringLiteral("7-Zip exit code %1").arg(exitCode));
    return;
  }
  NR_LOG_INFO << "unzip finish";
  reach("unzipped");
  PackageFiles::Checked checked;
  if (!packageSignedByCompany(checked)) {
    onUnzipError(kUnsignedProgramError, translate("message_update_unzip_error_retry"));
    return;
  }
  // The success and steps 3 and 4 are told once the new launcher is in place.
  if (!putPackageInPlace(checked)) {
    onUnzipError(kReplaceLauncherError, translate("message_update_unzip_error_retry"));
    return;
  }
  sendEvent("qlt_self_update_unzip_end", {{"result", "success"}, {"fail_code", 0}, {"retry_times", m_retryTimes}});
  m_phase = UpdatePhase::Finished;
  refreshWindow();
  reportUpdateStep(3);
  reportUpdateStep(4);
  onUpdateFinished();
}

void UpdateAppManager::onUnzipError(int error, QString msg) {
  m_unzipErrorSeen = true;
  NR_LOG_ERROR << "unzip error: " << error << ", " << Outside(text(msg));
  rollbackFile();
  m_lastFailCode = error;
  sendEvent("qlt_self_update_unzip_end", {{"result", "fail"}, {"fail_code", error}, {"retry_times", m_retryTimes}});
  QString message = msg;
  int shownCode = error;
  if (error == 2000) {
    message = translate("message_update_unzip_error_retry");
  } else if (error == 2002) {
    // 7-Zip's own reason counts as well: the rollback above may have freed
    // the room the unpack had filled.
    const qint64 freeBytes = PcInfo::GetDiskMemory(DataCenter::getInstance().paths.unzipPath, true);
    if (freeBytes < m_totalBytes || IsNoSpaceReason(msg)) {
      message = translate("message_update_unzip_error_clean_and_retry");
      shownCode = 2001;
    } else {
      message = translate("message_update_unzip_error_rechange_path_or_redownload");
    }
  }
  if (DataCenter::getInstance().silent) {
    saveSilentFailedTimes(false);
    exitAppDelayed(0);
    return;
  }
  sendEvent("qlt_self_update_error_popup_show", {{"fail_code", shownCode}});
  updaterWindow()->showErrorPage(message);
  emit errorShown(shownCode);
}

bool UpdateAppManager::packageSignedByCompany(PackageFiles::Checked& checked) {
  const DataCenter& dc = DataCenter::getInstance();
  std::string why;
  if (!PackageFiles::Check(openStaging(m_install, m_stagingMade), checked, why)) {
    NR_LOG_ERROR << why;
    return false;
  }
  // The version is the signed list's: an older release, or another one than
  // this update names, is refused as an unsigned package is.
  const QString version = QString::fromStdString(checked.version);
  if (version != dc.packageVersion) {
    NR_LOG_ERROR << "Package refused: it holds version " << Nerith::Common::Log::Outside(checked.version) << ", the update names "
                 << text(dc.packageVersion);
    return false;
  }
  const Common::Version installed = installedVersion(m_install, dc.paths.installedLauncherPath());
  if (Common::Version(checked.version) < installed) {
    NR_LOG_ERROR << "Package refused: version " << Nerith::Common::Log::Outside(checked.version) << " is older than the installed "
                 << installed.str();
    return false;
  }
  return true;
}

bool UpdateAppManager::recordPackage(const PackageFiles::Checked& checked) {
  bool existed = false;
  m_recordBefore = InstallFiles::ReadList(m_install, &existed);
  m_recordExisted = existed;
  // A record that is there but cannot be read (or a link in its place) is
  // never written over.
  if (!existed && m_install.kind(InstallFiles::ListFileName().toStdString()) != EntryKind::None) {
    NR_LOG_ERROR << "Failed to read the record of installed files "
                 << m_install.describe(InstallFiles::ListFileName().toStdString());
    return false;
  }
  QStringList entries = m_recordBefore;
  if (!existed) entries << InstallFiles::ListFileName();
  // The names are well-formed UTF-8 (the check refused any other).
  for (const PackageFiles::Entry& e : checked.entries) entries << QString::fromUtf8(e.name.data(), int(e.name.size()));
  entries << InstallFiles::RuntimeEntries(DataCenter::getInstance().packageVersion);
  entries.removeDuplicates();
  QString error;
  m_recordWritten = InstallFiles::WriteList(m_install, entries, &error);
  if (!m_recordWritten) NR_LOG_ERROR << "Failed to record the package's files: " << text(error);
  return m_recordWritten;
}

void UpdateAppManager::restoreRecord() {
  if (!m_recordWritten) return;
  m_recordWritten = false;
  if (m_recordExisted)
    InstallFiles::WriteList(m_install, m_recordBefore);
  else
    InstallFiles::RemoveList(m_install);
}

bool UpdateAppManager::putPackageInPlace(const PackageFiles::Checked& checked) {
  const DataCenter& dc = DataCenter::getInstance();
  const PackagePaths& paths = dc.paths;
  // Recorded first: the uninstaller finds what even a cut-off update put there.
  if (!recordPackage(checked)) return false;
  m_placement = std::make_unique<PackageFiles::Placement>(m_install, m_rollback);
  std::string why;
  {
    RootedFolder staging = openStaging(m_install, m_stagingMade);
    if (!m_placement->PutInPlace(staging, checked, [this] { reach("swap"); }, why)) {
      NR_LOG_ERROR << "Failed to put the package in place: " << why;
      return false;
    }
  }
  removeOwnFolder(kStagingFolderName, m_stagingMade);
  // The whole version folder is on disk before launcher.exe starts it.
  if (int err = m_install.syncVolume()) {
    NR_LOG_ERROR << "Failed to write the new version to disk: " << RootedFolder::errorText(err);
    return false;
  }
  // The new launcher.exe is the checked one of the version folder.
  const std::string newLauncher = QFile::encodeName(dc.packageVersion).toStdString() + "/launcher.exe";
  NR_LOG_DEBUG << text(QFileInfo(paths.newLauncherPath(dc.packageVersion)).absoluteFilePath()) << " copy to "
               << text(QFileInfo(paths.installedLauncherPath()).absoluteFilePath());
  const auto entry = std::find_if(checked.entries.begin(), checked.entries.end(), [&](const PackageFiles::Entry& e) {
    return !e.folder && e.name == newLauncher;
  });
  if (entry != checked.entries.end() &&
      !m_placement->CopyInPlace(*entry, "launcher.exe", m_backupVerified ? PackageFiles::kSavedLauncherName : "",
                                m_savedDigest, why)) {
    NR_LOG_ERROR << "Failed to put the new launcher in place: " << why;
    return false;
  }
  reach("launcher");
  if (m_elevatedRun) {
    // What an administrator put there takes the installation's access list,
    // as a new file inherits its folder's on Windows; this run's own folder
    // stays the administrators' alone (never opened to others' reading, not
    // even for the walk).
    std::string failed;
    if (!nr::platform::inheritInstallAccessList(m_install.path(), nr::platform::kInstallOpenFolder, &failed,
                                                kElevatedStateFolderName))
      NR_LOG_ERROR << "Failed to apply the installation's access list: " << failed;
  }
  return true;
}

void UpdateAppManager::onUpdateFinished() {
  // The new launcher is in place by now (onUnzipFinish): the saved copy and
  // the package may go.
  saveSilentFailedTimes(true);
  if (m_elevatedRun)
    removeOwnFolder(kPackageFolderName, m_packageMade);  // the user's run removes its download
  else
    removeDownloadFolder();
  removeRollbackFolder();
  m_placement.reset();
  WinMessageOperator::refreshIconCache();
  sendEvent("qlt_self_update_open_launcher", json::object());
  // A second start may turn the update visible during the delay.
  const bool elevated = m_elevatedRun;
  exitAppDelayed([elevated] {
    if (!DataCenter::getInstance().silent) return RestartLauncherExitCode;
    return elevated ? kElevatedUpdatedCode : 0;
  });
}

void UpdateAppManager::rollbackFile() {
  NR_LOG_WARN << "update failed rollback file";
  removeOwnFolder(kStagingFolderName, m_stagingMade);
  if (m_packageMade.kind != EntryKind::None) removeOwnFolder(kPackageFolderName, m_packageMade);
  // Only what this update replaced comes back, and only a kept copy that
  // passes the check; what it put where nothing was goes.
  if (m_placement) {
    for (const std::string& name : m_placement->Undo()) NR_LOG_ERROR << "Not restored: " << name;
    m_placement.reset();
  }
  restoreRecord();
}

void UpdateAppManager::removeRollbackFolder() {
  if (m_rollbackMade.kind == EntryKind::None) return;
  m_placement.reset();
  m_rollback = RootedFolder();
  removeOwnFolder(kRollbackFolderName, m_rollbackMade);
}

void UpdateAppManager::removeDownloadFolder() {
  // The package's folder in the cache: what the download wrote there goes,
  // a link there (or in it) stays.
  const QString cache = DataCenter::getInstance().paths.cacheFolder;
  RootedFolder folder = RootedFolder::open(QFile::encodeName(cache).toStdString());
  if (!folder.isOpen() || folder.kind(kDownloadFolderName) == EntryKind::None) return;
  std::vector<std::string> left;
  if (int err = folder.removeTree(kDownloadFolderName, &left))
    NR_LOG_WARN << "Failed to remove " << folder.describe(kDownloadFolderName) << ": " << RootedFolder::errorText(err)
                << (left.empty() ? std::string() : ", the links in it stay: " + joined(left));
}

void UpdateAppManager::onRetry() {
  if (m_elevatedChild) return;  // the elevated run has the update
  ++m_retryTimes;
  if (m_lastFailCode != 0) sendEvent("qlt_self_update_error_popup_click", {{"fail_code", m_lastFailCode}});
  switch (m_phase) {
    case UpdatePhase::Downloading:
      startDownload();
      break;
    case UpdatePhase::Unzipping:
      // An elevated run's copy went with the rollback: it copies and checks
      // the user's download again.
      if (m_elevatedRun && !(m_unzipWorker && m_unzipWorker->IsRunning()))
        takePackage();
      else
        startUnzip();
      break;
    case UpdatePhase::Finished:
      exitApp(RestartLauncherExitCode);
      break;
    case UpdatePhase::None:
      if (m_elevationRefused)
        runElevated();  // the elevation is asked for again, for the package downloaded
      else if (m_backupFailed || m_lastFailCode == kElevatedRunRefusedError)
        startUpdate();  // the backup, or the elevated run, is tried again
      break;
  }
}

void UpdateAppManager::onBtnCloseClicked() {
  if (m_elevatedChild) {
    // This run cannot stop the elevated one, which has a window (and a
    // leave question) of its own: it waits hidden, then ends the update as
    // it would have.
    NR_LOG_INFO << "the window closes while the elevated update runs; this run waits for it hidden";
    if (m_window) m_window->hide();
    return;
  }
  if (m_phase == UpdatePhase::Finished) {
    exitApp(RestartLauncherExitCode);
    return;
  }
  if (m_phase == UpdatePhase::Downloading) stopDownload();
  NRUpdaterWindow* window = updaterWindow();
  QPointer<Gui::ConfirmDialog> dialog = new Gui::ConfirmDialog(window);
  window->setEnableWindowMask(true);
  QPointer<NRUpdaterWindow> guard = window;
  connect(dialog, &QObject::destroyed, window, [guard] {
    if (guard) guard->setEnableWindowMask(false);
  });
  dialog->setBtnOkText(translate("button_close_update"));
  dialog->setBtnCancelText(translate("button_continue_update"));
  dialog->setText(translate("title_tip"), translate("message_updating_do_not_close"));
  sendEvent("qlt_self_update_leave_popup_show", json::object(), false);
  if (dialogShown) {
    QTimer::singleShot(0, dialog, [this, dialog] {
      if (dialog && dialogShown) dialogShown(dialog);
    });
  }
  const int result = dialog->doModal();
  delete dialog;  // null when the window took it along
  if (m_released) return;  // the update ended while the question was open
  if (result == 1) {
    sendEvent("qlt_self_update_leave_popup_click", {{"button", "close"}}, false);
    if (m_phase == UpdatePhase::Downloading) {
      stopDownload();
    } else if (m_phase == UpdatePhase::Unzipping) {
      delete m_unzipWorker;
      m_unzipWorker = nullptr;
      rollbackFile();
    }
    // Before the download (a failed backup) nothing was changed.
    exitApp(RestartLauncherExitCode);
  } else {
    sendEvent("qlt_self_update_leave_popup_click", {{"button", "cancel"}}, false);
    onRetry();
  }
}

void UpdateAppManager::saveSilentFailedTimes(bool success) {
  // The run that started an elevated one records its outcome.
  if (m_elevatedRun) return;
  auto& storage = StackSingleton<Base::AppDataStorage>::getInstance();
  static const char* kKey = "updateSilentResult";
  if (success) {
    storage.storeStringData(kKey, "0");
    return;
  }
  const int strategyId = DataCenter::getInstance().strategyId;
  const std::string stored = storage.loadStringData(kKey);
  json record = Nerith::Common::Json::parseBounded(stored);
  const bool sameStrategy = record.is_object() && record.contains("strategy_id") && record.contains("failed_times") &&
                            record["strategy_id"].is_number_integer() && record["failed_times"].is_number_integer() &&
                            record["strategy_id"].get<int64_t>() == strategyId;
  if (sameStrategy) {
    record["failed_times"] = record["failed_times"].get<int64_t>() + 1;
  } else {
    record = {{"strategy_id", strategyId}, {"failed_times", 1}};
  }
  const std::string value = Common::Json::Safe(record).sdump();
  storage.storeStringData(kKey, value);
  NR_LOG_ERROR << "save silent update failed, " << value;
}

void UpdateAppManager::showTipDialog(const QString& title, const QString& message) {
  if (DataCenter::getInstance().silent) return;
  NRUpdaterWindow* window = m_window;
  Gui::ConfirmDialog dialog(window);
  if (window) window->setEnableWindowMask(true);
  dialog.setText(title, message);
  if (dialogShown) {
    QTimer::singleShot(0, &dialog, [this, &dialog] {
      if (dialogShown) dialogShown(&dialog);
    });
  }
  const int result = dialog.doModal();
  if (window) window->setEnableWindowMask(false);
  if (result == 1) exitApp(RestartLauncherExitCode);
}

NRUpdaterWindow* UpdateAppManager::updaterWindow() {
  if (!m_window) {
    m_window = new NRUpdaterWindow();
    m_window->setWindowTitle(QCoreApplication::applicationName(), UiKit::BaseWindow::NativeTitle);
    connect(m_window, &NRUpdaterWindow::btnRedoClicked, this, &UpdateAppManager::onRetry);
    connect(m_window, &NRUpdaterWindow::closeClicked, this, &UpdateAppManager::onBtnCloseClicked);
  }
  return m_window;
}

void UpdateAppManager::refreshWindow() {
  if (DataCenter::getInstance().silent) return;
  NRUpdaterWindow* window = updaterWindow();
  if (!window->isVisible()) {
    window->show();
    window->centerWindow();
  }
  if (m_phase == UpdatePhase::Downloading || m_phase == UpdatePhase::Unzipping) {
    // While the elevated run works, the download stays shown as it ended.
    const int percent = m_elevatedChild ? m_percent : 0;
    window->setProgress(percent);
    window->showProgressPage(progressText(
        m_phase == UpdatePhase::Downloading ? "label_resource_downloading" : "label_file_unziping", percent));
  }
}

QString UpdateAppManager::progressText(const char* labelKey, int percent) const {
  const QString pattern = QStringLiteral("%1 [percent_sign_start]%2[percent_sign_end]...")
                              .arg(translate(labelKey), QString::number(percent));
  const QString language =
      QString::fromStdString(StackSingleton<Base::UserSettingManager>::getInstance().language());
  return StringOperator::AddPercent(pattern, language, translate("label_percent_sign"));
}

void UpdateAppManager::exitAppDelayed(int code) {
  exitAppDelayed([code] { return code; });
}

void UpdateAppManager::exitAppDelayed(std::function<int()> code) {
  QTimer::singleShot(500, this, [this, code = std::move(code)] {
    reach("exit");
    exitApp(code());
  });
}

void UpdateAppManager::reach(const char* point) {
  if (reachedPoint) reachedPoint(point);
}

void UpdateAppManager::exitApp(int code) {
  NR_LOG_INFO << text(QFileInfo(QCoreApplication::applicationFilePath()).fileName()) << " quit, exit code is "
              << code;
  // What was kept for a rollback is of no use once the update has ended.
  removeRollbackFolder();
  releaseResources();
  QCoreApplication::exit(code);
}

void UpdateAppManager::releaseResources() {
  m_released = true;
  // An elevated run still working goes on to its end, unwatched.
  m_elevatedWatch.reset();
  m_elevatedChild.reset();
  if (m_window) m_window->deleteLater();
  m_window = nullptr;
  delete m_downloadManager;
  m_downloadManager = nullptr;
  delete m_unzipWorker;
  m_unzipWorker = nullptr;
}

void UpdateAppManager::sendEvent(const char* event, json members, bool common) {
  const DataCenter& dc = DataCenter::getInstance();
  members["game_key"] = "qlt";
  if (common) {
    members["if_silent"] = dc.silent;
    members["if_force"] = dc.force;
    members["self_update_verision"] = text(dc.packageVersion);
    members["self_update_source"] = text(dc.selfUpdateSource);
  }
  StackSingleton<Base::DataUploadReport>::getInstance().report(event, members);
}

void UpdateAppManager::reportDownloading() {
  sendEvent("qlt_self_update_downloading", {{"speed", text(m_speedText)}, {"percentage", m_percent}});
}

void UpdateAppManager::reportUpdateStep(int step) {
  const auto& model = Base::AppConfigManager::model();
  const Base::WebApiClient::StringMap headers{
      {"x-nr-app_version", Common::GetAppVersion().str()},
      {"x-nr-channel", model.App.Channel + "_" + model.App.SubChannel},
      {"x-nr-device_id", StackSingleton<Base::DeviceManager>::getInstance().getDeviceId()}};
  StackSingleton<Base::WebApiClient>::getInstance().updaterReport(
      DataCenter::getInstance().strategyId, step, headers,
      [](Base::WebApiError error, const std::string&, const Base::ApiMessage::UpdaterReportMessage::Response&) {
        NR_LOG_DEBUG << "request report update step, retcode is " << static_cast<int>(error);
      },
      [] { NR_LOG_ERROR << "Failed to request report update step"; });
}

}  // namespace Nerith
