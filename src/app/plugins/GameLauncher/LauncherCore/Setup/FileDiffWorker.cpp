#include "Setup/FileDiffWorker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "Common/Process.h"
#include "Manager/CheckPkgManifestWorker.h"
#include "Manager/DataCenter.h"
#include "NRQComm/MD5CheckWorker.h"
#include "Model/JsonReader.h"
#include "nrplatform/BoundedJsonQt.h"

namespace {

const char kDeleteList[] = "deletefiles.txt";
const char kPatchList[] = "patchfiles.txt";

bool IsFile(const QString& path) { return QFileInfo(path).isFile(); }
bool IsDir(const QString& path) { return QFileInfo(path).isDir(); }
bool Exists(const QString& path) { return QFileInfo::exists(path); }

std::string Std(const QString& text) { return text.toStdString(); }

void ClearReadOnly(const QString& path) { Nerith::Common::FileSystem::ClearReadOnly(path.toStdString()); }

QString Slashes(QString text) { return text.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// Creates the folder R/N when missing; false when that fails.
bool EnsureDir(const QString& path) { return IsDir(path) || QDir().mkpath(path); }

}  // namespace

FileDiffWorker::FileDiffWorker(QObject* parent) : QObject(parent) {}

FileDiffWorker::~FileDiffWorker() { stopFlag.store(1); }

void FileDiffWorker::SetGameSlug(const QString& slug) {
  NR_LOG_TRACE << "gameSlug:" << Std(slug);
  gameSlug = slug;
}

void FileDiffWorker::SetModel(const DownloadFileModel& model) {
  package = DownloadFileModel();
  moveMap.clear();
  package = model;
  gameSlug = package.gameSlug;
  root = package.GetRootDir();
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  // The launch configuration keeps these folders inside the game folder.
  voiceInside = dc->GetVoiceInsidePath();
  voiceNewInside = dc->GetNewVoiceInsidePath();
  voiceDownload = dc->GetVoiceDownloadPath();
  voiceLangs = dc->GetVoiceLangMark();
}

void FileDiffWorker::PostRun() {
  pool.Post([this]() { Run(); });
}

bool FileDiffWorker::NeedDiff() {
  if (root.isEmpty()) return false;
  if (Exists(root + QLatin1Char('/') + kDeleteList)) return true;
  if (NeedMoveVoiceFiles()) return true;
  return Exists(root + QLatin1Char('/') + kPatchList);
}

void FileDiffWorker::Run() {
  if (root.isEmpty()) {
    emit diffFinished();
    return;
  }
  if (Exists(root + QLatin1Char('/') + kDeleteList) && !deleteFile()) return;
  if (NeedMoveVoiceFiles()) {
    LoadMoveFileList();
    if (!moveMap.isEmpty()) {
      if (package.type == QLatin1String("game") || !voiceNewInside.isEmpty()) {
        newMoveFile();
      } else {
        oldMoveFile();
      }
    }
  }
  if (Exists(root + QLatin1Char('/') + kPatchList)) hdiffFile();
  emit diffFinished();
}

bool FileDiffWorker::NeedMoveVoiceFiles() {
  const QString& I = voiceInside;
  const QString& N = voiceNewInside;
  const QString& D = voiceDownload;
  auto at = [this](const QString& folder) { return root + QLatin1Char('/') + folder; };
  if (package.type == QLatin1String("game")) {
    if (N.isEmpty() || I.isEmpty()) return false;
    if (!IsDir(at(I))) return false;
    return EnsureDir(at(N));
  }
  if (!voiceLangs.contains(package.type)) return false;
  if (!N.isEmpty()) {
    if (I.isEmpty() && D.isEmpty()) return false;
    const bool present = (!I.isEmpty() && IsDir(at(I))) || (!D.isEmpty() && IsDir(at(D)));
    if (!present) return false;
    return EnsureDir(at(N));
  }
  return !I.isEmpty() && !D.isEmpty() && IsDir(at(I)) && IsDir(at(D));
}

void FileDiffWorker::LoadMoveFileList() {
  const QString listPath = PackagePath::Join(root, package.pkgManifest);
  QFile file(listPath);
  if (listPath.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  moveMap.clear();
  QTextStream in(&file);
  in.setCodec("UTF-8");
  const bool game = package.type == QLatin1String("game");
  QString line;
  while (!Stopped() && in.readLineInto(&line)) {
    QString path;
    QString md5;
    if (!CheckPkgManifestWorker::ParseLine(root, line, &path, &md5, nullptr)) continue;
    if (game && !path.contains(voiceNewInside)) continue;
    moveMap.insert(path, md5);
  }
}

QString FileDiffWorker::MovedFrom(const QString& target, const QString& from, const QString& to) const {
  QString relative = target.mid(root.size() + 1);
  relative.replace(from, to);
  return PackagePath::Join(root, relative);
}

bool FileDiffWorker::newMoveFile() {
  const QString I = Slashes(voiceInside);
  const QString D = Slashes(voiceDownload);
  const QString N = Slashes(voiceNewInside);
  NR_LOG_TRACE << "model id: " << Std(package.type);
  NR_LOG_TRACE << "gameVoiceInsidePath: " << Std(I);
  NR_LOG_TRACE << "gameVoiceDownloadPath: " << Std(D);
  NR_LOG_TRACE << "gameNewVoiceInsidePath: " << Std(N);
  int count = 0;
  auto moveFrom = [&](const QString& source, const QString& target) {
    if (source.isEmpty() || !Exists(source)) {
      NR_LOG_TRACE << " The audio file to be moved is not exist: " << Std(source);
      return false;
    }
    ++count;
    NR_LOG_TRACE << " Do moving the audio file: " << Std(source) << " => " << Std(target);
    QFile::rename(source, target);
    return true;
  };
  for (auto it = moveMap.constBegin(); it != moveMap.constEnd() && !Stopped(); ++it) {
    const QString& target = it.key();
    if (Exists(target)) continue;
    QDir().mkpath(QFileInfo(target).path());
    if (!N.isEmpty() && moveFrom(MovedFrom(target, N, I), target)) continue;
    if (package.type != QLatin1String("game") && !N.isEmpty()) moveFrom(MovedFrom(target, N, D), target);
  }
  if (count > 0) NR_LOG_INFO << " check audio pkg_manifest move file count: " << count;
  return true;
}

bool FileDiffWorker::oldMoveFile() {
  const QString I = Slashes(voiceInside);
  const QString D = Slashes(voiceDownload);
  int count = 0;
  for (auto it = moveMap.constBegin(); it != moveMap.constEnd() && !Stopped(); ++it) {
    const QString& target = it.key();
    if (Exists(target) || I.isEmpty()) continue;
    const QString source = MovedFrom(target, I, D);
    if (source.isEmpty() || !Exists(source)) continue;
    NR_LOG_TRACE << "check audio pkg_manifest move file: " << Std(source) << " => " << Std(target);
    QFile::rename(source, target);
    ++count;
  }
  if (count > 0) NR_LOG_INFO << " check audio pkg_manifest move file count: " << count;
  return true;
}

bool FileDiffWorker::deleteFile() {
  const QString listPath = root + QLatin1Char('/') + kDeleteList;
  QFile list(listPath);
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) return true;
  QTextStream in(&list);
  in.setCodec("UTF-8");
  QString line;
  while (!Stopped() && in.readLineInto(&line)) {
    const QString relative = line.trimmed();
    if (relative.isEmpty()) continue;
    const QString path = PackagePath::Join(root, relative);
    if (path.isEmpty()) {
      NR_LOG_WARN << " delete list names a path outside the package folder: " << Std(relative);
      continue;
    }
    if (!IsFile(path)) continue;
    ClearReadOnly(path);
    NR_LOG_TRACE << " delete file: " << Std(path);
    if (!QFile::remove(path)) {
      emit checkError(kDeleteError, QLatin1Char('[') + path + QLatin1Char(']'));
      return false;
    }
  }
  list.close();
  if (!QFile::remove(listPath)) QFile::remove(listPath);
  return true;
}

QMap<QString, QString> FileDiffWorker::LoadManifestDigests() {
  QMap<QString, QString> digests;
  const QString listPath = PackagePath::Join(root, package.pkgManifest);
  QFile file(listPath);
  if (package.pkgManifest.isEmpty() || listPath.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
    return digests;
  QTextStream in(&file);
  in.setCodec("UTF-8");
  QString line;
  while (!Stopped() && in.readLineInto(&line)) {
    QString path;
    QString md5;
    if (CheckPkgManifestWorker::ParseLine(root, line, &path, &md5, nullptr)) digests.insert(path, md5.toLower());
  }
  return digests;
}

void FileDiffWorker::hdiffFile() {
  const QString listPath = root + QLatin1Char('/') + kPatchList;
  QFile list(listPath);
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  // What each file is once patched: a file that already is (a re-run of an
  // update whose patches went in) is left as it is.
  const QMap<QString, QString> digests = LoadManifestDigests();
  QTextStream in(&list);
  in.setCodec("UTF-8");
  QString line;
  while (!Stopped() && in.readLineInto(&line)) {
    const QJsonDocument doc = nr::platform::parseQJsonBounded(line.trimmed().toUtf8());
    if (!doc.isObject()) continue;
    const QString relative = ModelJson::Text(doc.object(), QStringLiteral("remoteName"));
    const QString target = QDir::toNativeSeparators(PackagePath::Join(root, relative));
    if (target.isEmpty()) {
      if (!relative.isEmpty()) NR_LOG_WARN << " patch list names a path outside the package folder: " << Std(relative);
      continue;
    }
    const QString patch = target + QStringLiteral(".hdiff");
    if (!IsFile(patch)) continue;
    const QString want = digests.value(QDir::fromNativeSeparators(target));
    if (IsFile(target) && !want.isEmpty() && MD5CheckWorker().GetMd5(target) == want) {
      NR_LOG_INFO << " hdiff skipped, already patched: " << Std(target);
    } else if (IsFile(target) && PatchOne(target)) {
      continue;
    } else if (IsFile(target) && Stopped()) {
      NR_LOG_INFO << " hdiff stopped, kept " << Std(target) << " and " << Std(patch) << " for a resume";
      continue;
    }
    // The patch is spent either way: the file is right already, or it is
    // missing or failed its patch, and the check after the setup repairs it.
    ClearReadOnly(patch);
    QFile::remove(patch);
    QFile::remove(target + QStringLiteral(".hdiffnew"));
    if (IsFile(patch))
      NR_LOG_WARN << " hdiff patch could not be removed: " << Std(patch);
    else
      NR_LOG_INFO << " hdiff patch removed: " << Std(patch);
  }
  list.close();
  if (!QFile::remove(listPath)) {
    NR_LOG_WARN << " remove " << Std(listPath) << " failed";
    if (!QFile::remove(listPath)) NR_LOG_ERROR << " remove " << Std(listPath) << " failed";
  }
}

bool FileDiffWorker::PatchOne(const QString& target) {
  const QString patch = target + QStringLiteral(".hdiff");
  const QString output = target + QStringLiteral(".hdiffnew");
  NR_LOG_TRACE << " hdiff " << Std(output);
  if (Exists(output)) QFile::remove(output);
  const QString program = QString::fromStdString(Nerith::Common::Process::resolveProgram("hpatchz.exe"));
  if (program.isEmpty()) {
    NR_LOG_ERROR << " hdiff failed, no patch program: " << Std(target);
    return false;
  }
  QProcess process;
  // The program's own reason goes into the log line of a failure.
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, {target, patch, output}, QIODevice::ReadWrite);
  bool ok = process.waitForStarted(-1);
  if (ok) {
    // No time limit; a stop request ends the program.
    while (!process.waitForFinished(100)) {
      if (process.state() == QProcess::NotRunning) break;
      if (Stopped()) {
        process.kill();
        process.waitForFinished(-1);
        break;
      }
    }
    ok = !Stopped() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && IsFile(output);
  }
  if (!ok) {
    if (!Stopped())
      NR_LOG_ERROR << " hdiff failed for " << Std(target) << ", exit code " << process.exitCode() << ": "
                   << Std(QString::fromLocal8Bit(process.readAllStandardError()).trimmed())
                   << "; the check after the setup repairs it";
    QFile::remove(output);
    return false;
  }
  ClearReadOnly(target);
  ClearReadOnly(patch);
  // The patched file replaces the old one in one step.
  if (std::rename(QFile::encodeName(output).constData(), QFile::encodeName(target).constData()) != 0) {
    NR_LOG_ERROR << " hdiff failed to replace " << Std(target) << ": " << std::strerror(errno);
    QFile::remove(output);
    return false;
  }
  QFile::remove(patch);
  NR_LOG_TRACE << " hdiff - 2, " << Std(target) << " - " << Std(patch);
  return true;
}
