// The repair hand-overs between the stages of a package job and the
// clean-up after a job.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <filesystem>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "Control/GameFolders.h"
#include "Manager/DataCenter.h"
#include "Manager/InstallPkgManager.h"
#include "Model/JsonReader.h"
#include "Manager/InstallServiceVerify.h"
#include "nrplatform/BoundedJsonQt.h"

using Nerith::Launcher::DownloadStatus;

namespace {

std::string FirstPaths(const QList<RepairFileInfo>& files) {
  QJsonArray paths;
  for (int i = 0; i < files.size() && i < 20; ++i) paths.append(files.at(i).filePath);
  return QJsonDocument(paths).toJson(QJsonDocument::Compact).toStdString();
}

bool IsRegularFile(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && info.isFile();
}

void RemoveWritable(const QString& path) {
  Nerith::Common::FileSystem::ClearReadOnly(std::filesystem::u8path(path.toStdString()));
  QFile::remove(path);
}

using Nerith::Launcher::GameFolders::PathInside;

}  // namespace

void InstallPkgManager::HandleRepairPreprocess() {
  auto* verify = qobject_cast<InstallServiceVerify*>(currentStage.data());
  if (!verify) return;
  const QList<RepairFileInfo> files = verify->GetRepairFileInfos();
  if (files.isEmpty()) {
    if (verify->GetStatus() != 0) {
      // The check failed without naming files (a package it could not check):
      // such packages are fetched whole instead of calling the game intact.
      QStringList ids;
      for (const DownloadFileModel& pkg : jobPackages)
        if (pkg.kind != 4 && pkg.pkgManifest.isEmpty() && !ids.contains(pkg.type)) ids.append(pkg.type);
      if (ids.isEmpty())
        for (const DownloadFileModel& pkg : jobPackages)
          if (!ids.contains(pkg.type)) ids.append(pkg.type);
      NR_LOG_WARN << logPrefix << " repair preprocess failed without files, " << verify->GetErrorCode().toStdString()
                  << ", repair packages";
      if (!stageQueue.isEmpty() && stageQueue.first() == RepairFileDownload) stageQueue.removeFirst();
      PrepareRepairPackagesById(ids);
      return;
    }
    stageQueue.clear();
    DownloadStatus s = MakeStatus();
    s.percent = 100;
    s.status = "success";
    s.errorCode = verify->GetErrorCode().toStdString();
    NR_LOG_INFO << logPrefix << " repair preprocess to install finished";
    onInstallFinished(s);
    return;
  }
  NR_LOG_INFO << logPrefix << " will repair " << files.size() << " files: " << FirstPaths(files);
  for (const RepairFileInfo& f : files)
    if (IsRegularFile(f.filePath)) RemoveWritable(f.filePath);
  params.packages = RepairFileItemsToPackages(files);
  for (const DownloadFileModel& item : params.packages.GetPkgList()) repairFileItems.append(item);
  // Every record stays, also one no single file can fetch (outside the
  // install folder): what is still missing afterwards goes to the package
  // repair.
  params.repairFiles = files;
  params.manyBadFiles = verify->IsRepairRatioHigh();
}

InstallPkgModel InstallPkgManager::RepairFileItemsToPackages(const QList<RepairFileInfo>& files) {
  InstallPkgModel model;
  QString installDir = params.installPath;
  if (installDir.isEmpty()) installDir = DataCenter::GetDataCenterByGame(gameSlug)->GetInstallPath();
  if (!installDir.isEmpty()) installDir = QDir::cleanPath(QDir(installDir).absolutePath());
  for (const RepairFileInfo& f : files) {
    const QString absolute = QDir::cleanPath(QFileInfo(f.filePath).absoluteFilePath());
    const QString relative = QDir(installDir).relativeFilePath(absolute);
    // Only files of the install folder can be fetched from the resource list.
    if (installDir.isEmpty() || PathInside(installDir, relative).isEmpty()) {
      NR_LOG_WARN << logPrefix << " repair file outside the install folder: " << f.filePath.toStdString();
      continue;
    }
    DownloadFileModel item;
    item.valid = true;
    item.type = f.type;
    item.kind = f.kind;
    item.releaseId = f.releaseId;
    item.fileIndex = f.fileIndex;
    item.url = params.resListUrl + absolute.mid(installDir.size());
    item.fileName = relative;
    item.md5 = f.md5;
    item.size = f.size;
    item.decompressedSize = f.size;
    model.AddPkg(item);
  }
  return model;
}

void InstallPkgManager::HandleRepairFileDownload() {
  if (!currentStage) return;
  const QList<RepairFileInfo> files = currentStage->GetParams().repairFiles;
  QList<RepairFileInfo> missing;
  for (const RepairFileInfo& f : files)
    if (!IsRegularFile(f.filePath) && !missing.contains(f)) missing.append(f);
  // A stage that succeeded without fetching every deleted file (one it had
  // no item for) has not repaired them.
  if (currentStage->GetStatus() == 0 && missing.isEmpty()) {
    stageQueue.clear();
    DownloadStatus s = MakeStatus();
    s.percent = 100;
    s.status = "success";
    s.errorCode = currentStage->GetErrorCode().toStdString();
    NR_LOG_INFO << logPrefix << " finished repair file download to install finished";
    onInstallFinished(s);
    return;
  }
  NR_LOG_INFO << logPrefix << " finished repair " << files.size() << " files: " << FirstPaths(files);
  if (currentStage->GetStatus() == 0)
    NR_LOG_WARN << logPrefix << " repair files still missing after the file download: " << FirstPaths(missing);
  PrepareRepairDownloadPackages(missing);
}

void InstallPkgManager::PrepareRepairDownloadPackages(const QList<RepairFileInfo>& files) {
  QStringList ids;
  for (const RepairFileInfo& f : files)
    if (!ids.contains(f.type)) ids.append(f.type);
  PrepareRepairPackagesById(ids);
}

void InstallPkgManager::PrepareRepairPackagesById(const QStringList& ids) {
  if (!jobPackages.isEmpty()) deleteInstalledZip(ids);
  if (ids.isEmpty())
    NR_LOG_INFO << logPrefix << " need repair models empty ";
  else
    NR_LOG_INFO << logPrefix << " need repair these model ids : " << ids.join(",").toStdString();
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  dc->SetInstallType(DataCenter::kRedownload, ids);
  const InstallPkgModel& model = dc->GetInstallPkgModel();
  params.packages.gameSlug = model.gameSlug;
  params.packages.SetPkgList(model.GetPkgList());
  if (!ids.isEmpty() && params.packages.GetPkgList().isEmpty()) {
    FailRepairWithoutPackages(ids);
    return;
  }
  for (DownloadFileModel pkg : params.packages.GetPkgList()) {
    if (!pkg.valid) continue;
    if (pkg.gameSlug.isEmpty()) pkg.gameSlug = gameSlug;
    const QStringList patched = DeleteHdiffLeftovers(pkg.GetRootDir());
    if (!patched.isEmpty())
      NR_LOG_INFO << logPrefix << " finished delete these files hdiff: "
                  << QString("[%1]").arg(patched.join(",")).toStdString();
  }
  repairPackages = params.packages.GetPkgList();
}

QStringList InstallPkgManager::DeleteHdiffLeftovers(const QString& dir) {
  QStringList result;
  if (dir.isEmpty()) return result;
  const QString listPath = dir + QStringLiteral("/patchfiles.txt");
  QFile list(listPath);
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) return result;
  QTextStream in(&list);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    const QJsonDocument doc = nr::platform::parseQJsonBounded(line.toUtf8());
    if (!doc.isObject()) continue;
    QString remote = doc.object().value(QStringLiteral("remoteName")).toString();
    remote.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A listed name may never reach outside the folder.
    const QString inside = PathInside(dir, remote);
    if (inside.isEmpty()) continue;
    const QString file = QDir::toNativeSeparators(inside);
    bool affected = false;
    if (QFileInfo::exists(file + QStringLiteral(".hdiff"))) {
      RemoveWritable(file + QStringLiteral(".hdiff"));
      affected = true;
    }
    if (QFileInfo::exists(file + QStringLiteral(".hdiffnew"))) {
      RemoveWritable(file + QStringLiteral(".hdiffnew"));
      affected = true;
    }
    if (affected) result.append(file);
  }
  list.close();
  if (!QFile::remove(listPath)) QFile::remove(listPath);
  return result;
}

void InstallPkgManager::DeletePackageFile(DownloadFileModel pkg, const char* logText) {
  QString root = pkg.GetRootDir();
  if (root.isEmpty()) {
    pkg.gameSlug = gameSlug;
    root = pkg.GetRootDir();
  }
  const QString path = PathInside(root, pkg.fileName);
  if (path.isEmpty()) {
    NR_LOG_WARN << logPrefix << " no folder for package file, not deleted: " << pkg.fileName.toStdString();
  } else {
    NR_LOG_INFO << logPrefix << logText << path.toStdString();
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("_tmp"));  // a partial download is spent too
  }
  for (DownloadFileModel segment : pkg.segments) {
    if (segment.gameSlug.isEmpty()) segment.gameSlug = gameSlug;
    QString segmentRoot = segment.GetRootDir();
    if (segmentRoot.isEmpty()) segmentRoot = root;
    const QString segmentPath = PathInside(segmentRoot, segment.fileName);
    if (segmentPath.isEmpty()) continue;
    QFile::remove(segmentPath);
    QFile::remove(segmentPath + QStringLiteral("_tmp"));
  }
}

void InstallPkgManager::FailRepairWithoutPackages(const QStringList& ids) {
  NR_LOG_ERROR << logPrefix << " no package to repair these model ids : " << ids.join(",").toStdString();
  stageQueue.clear();
  DownloadStatus s = MakeStatus();
  s.downloadSpeed = "0";
  s.writeSpeed = "0";
  s.status = "failed";
  s.errorCode = "4004-0-0";
  notifyUpdateDownloadStatus(s);
}

void InstallPkgManager::DeletePartFile(DownloadFileModel item) {
  QString root = item.GetRootDir();
  if (root.isEmpty()) {
    item.gameSlug = gameSlug;
    root = item.GetRootDir();
  }
  const QString path = PathInside(root, item.fileName);
  if (!path.isEmpty() && QFile::remove(path + QStringLiteral("_tmp")))
    NR_LOG_INFO << logPrefix << " deleted part file:" << path.toStdString() << "_tmp";
}

bool InstallPkgManager::deleteInstalledZip(const QStringList& excludedIds) {
  const bool installOrUpdate = params.type == InstallPkgParams::kInstall || params.type == InstallPkgParams::kUpdate;
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  bool recorded = true;
  for (const DownloadFileModel& pkg : jobPackages) {
    bool written = true;
    if (installOrUpdate && !excludedIds.contains(pkg.type)) {
      if (pkg.kind == 3) {
        NR_LOG_INFO << logPrefix << " update sdk version to " << pkg.version.toStdString();
        written = dc->GetConfigIni()->SetPluginVersion(pkg.type, pkg.version);
      } else if (pkg.kind == 4) {
        NR_LOG_INFO << logPrefix << " update " << pkg.fileName.toStdString() << " plugin version to "
                    << pkg.version.toStdString();
        if (!pkg.fileName.contains(QStringLiteral("DXSETUP")))
          written = dc->GetConfigIni()->SetPluginVersion(pkg.type, pkg.version);
      }
    }
    // A package whose version mark is not written stays for the next run.
    if (written)
      DeletePackageFile(pkg, " deleted zip:");
    else
      recorded = false;
  }
  for (const DownloadFileModel& pkg : repairPackages) DeletePackageFile(pkg, " repair model, deleted zip:");
  // Single files keep their place; only what their downloads left goes.
  for (const DownloadFileModel& item : repairFileItems) DeletePartFile(item);
  return recorded;
}
