// The repair hand-overs between the stages of a package job and the
// clean-up after a job. Every file they remove lies below the game's
// install folder (or, for plug-in files, the application folder) and is
// removed through a rooted folder opened on it: a link there is the user's
// and is neither followed nor removed.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "Common/LogText.h"
#include "Common/Logger.h"

#include "DataCenter/DataCenter.h"
#include "DataCenter/GameEntries.h"
#include "Files/GameFolders.h"
#include "Files/GameNames.h"
#include "Files/PackagePath.h"
#include "JobCodes.h"
#include "JsonReader.h"
#include "Manager/InstallPkgManager.h"
#include "Manager/InstallServiceVerify.h"
#include "Setup/JobStage.h"
#include "Setup/PackageCommit.h"
#include "Setup/PackageStage.h"
#include "hpatch/Format.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/RootedFolder.h"

using Nerith::Launcher::DownloadStatus;
using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;

namespace {

std::string FirstPaths(const QList<RepairFileInfo>& files) {
  QJsonArray paths;
  for (int i = 0; i < files.size() && i < 20; ++i) paths.append(files.at(i).filePath);
  return QJsonDocument(paths).toJson(QJsonDocument::Compact).toStdString();
}

// A path of a package's file, as a rooted folder on the root it lies below
// and its name there.
struct Below {
  std::shared_ptr<RootedFolder> folder;
  std::string name;
  QString root;
  bool valid() const { return folder && folder->isOpen() && !name.empty(); }
};

Below FindBelow(const QStringList& roots, const QString& path) {
  for (const QString& root : roots) {
    if (root.isEmpty()) continue;
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(root));
    const std::string name = PackagePath::NameBelow(clean, QDir::cleanPath(QDir::fromNativeSeparators(path)));
    if (name.empty()) continue;
    Below b;
    b.folder = std::make_shared<RootedFolder>(RootedFolder::open(clean.toStdString()));
    b.name = name;
    b.root = clean;
    return b;
  }
  return Below();
}

using Nerith::Launcher::GameFolders::PathInside;

// The names the packages (and their segments) are downloaded under.
std::set<std::string> DownloadNames(const QList<DownloadFileModel>& packages) {
  std::set<std::string> kept;
  const auto keep = [&kept](const DownloadFileModel& file) {
    for (const QString& name : {file.fileName, ModelJson::FileNameOfUrl(file.url)})
      if (!name.isEmpty()) kept.insert(Nerith::Launcher::GameFiles::Encoded(name));
  };
  for (const DownloadFileModel& pkg : packages) {
    keep(pkg);
    for (const DownloadFileModel& segment : pkg.segments) keep(segment);
  }
  return kept;
}

// Holds each root of the job that is there, keeping the downloads named.
void HoldRoots(JobStage& stage, const QStringList& roots, const std::set<std::string>& kept, const std::string& logPrefix) {
  stage.KeepDownloads(kept);
  for (const QString& root : roots) {
    // A root not made yet holds nothing: its hold is taken when it is.
    if (!QFileInfo(root).isDir()) continue;
    PackageStage::Failure failure;
    if (!stage.Hold(root, false, &failure))
      NR_LOG_WARN << logPrefix << " the job cannot hold " << root.toStdString() << ": " << failure.text.toStdString();
  }
}

}  // namespace

QStringList InstallPkgManager::FileRoots() const {
  QString installDir = params.installPath;
  if (installDir.isEmpty()) installDir = dataCenter->GetInstallPath();
  QStringList roots = {installDir};
  for (DownloadFileModel pkg : jobPackages + params.packages.GetPkgList()) {
    DataCenter::SetGameWhereMissing(pkg, gameSlug);
    const QString root = pkg.GetRootDir();
    if (!root.isEmpty() && !roots.contains(root)) roots.append(root);
  }
  return roots;
}

void InstallPkgManager::HoldFileRoots() {
  std::set<std::string> kept = DownloadNames(jobPackages + params.packages.GetPkgList() + repairPackages);
  for (const QString& name : Nerith::Launcher::GameFiles::PackageFileNames(dataCenter))
    kept.insert(Nerith::Launcher::GameFiles::Encoded(name));
  HoldRoots(*jobStage, FileRoots(), kept, logPrefix);
}

void InstallPkgManager::SweepAfterTheVersionInPlace() {
  HoldRoots(*jobStage, FileRoots(),
            DownloadNames(dataCenter->GetPreDownloadPkgModel().GetPkgList()), logPrefix);
  jobStage->Release();
}

std::shared_ptr<PackageStage> InstallPkgManager::StagedBelow(const QString& path, std::string* name) const {
  if (!jobStage->IsPending()) return nullptr;
  const Below below = FindBelow(FileRoots(), path);
  std::shared_ptr<PackageStage> stage = below.name.empty() ? nullptr : jobStage->Find(below.root);
  if (stage && name) *name = below.name;
  return stage;
}

EntryKind InstallPkgManager::FileKind(const QString& path, int* error) const {
  const Below below = FindBelow(FileRoots(), path);
  if (!below.valid()) {
    if (error) *error = EINVAL;
    return EntryKind::None;
  }
  EntryInfo info;
  const int err = below.folder->stat(below.name, info);
  if (error) *error = err;
  return err ? EntryKind::None : info.kind;
}

void InstallPkgManager::HandleRepairPreprocess() {
  auto* verify = qobject_cast<InstallServiceVerify*>(currentStage.data());
  if (!verify) return;
  const QList<RepairFileInfo> files = verify->GetRepairFileInfos();
  // Packages the check could not read at all are fetched whole, whatever
  // else the repair does.
  wholePackageIds = verify->GetUncheckedPackageIds();
  if (files.isEmpty()) {
    if (verify->GetStatus() != 0) {
      // The check failed without naming files (a package it could not check):
      // such packages are fetched whole instead of calling the game intact.
      QStringList ids = wholePackageIds;
      if (ids.isEmpty())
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
  // A bad file stays where it is until the switch replaces it: a repair
  // that fails leaves the files as they were. A listed path that is the
  // user's (a link, a folder, or a path through a link) is never touched,
  // and since nothing can then make the listed file the repair ends here,
  // before any download could write through it.
  QStringList blocked;
  const QStringList roots = FileRoots();
  for (const RepairFileInfo& f : files) {
    const Below below = FindBelow(roots, f.filePath);
    if (!below.valid()) continue;  // outside the folders: left to the package repair
    EntryInfo info;
    const int err = below.folder->stat(below.name, info);
    if (err == ELOOP || (!err && info.kind != EntryKind::File && info.kind != EntryKind::None)) {
      NR_LOG_ERROR << logPrefix << " repair leaves the user's " << (err ? "path through a link" : "entry") << ": "
                   << Nerith::Common::Log::Outside(f.filePath.toStdString());
      blocked.append(f.filePath);
      continue;
    }
    // The single files are fetched into the job's stage (one of its own for
    // a repair alone, as an install's): nothing of the download (its part
    // files) is made in the root, and the files go into place in one
    // switch. A bad staged file of a job that waits for its switch goes
    // from there.
    PackageStage::Failure failure;
    const std::shared_ptr<PackageStage> stage = jobStage->For(below.root, &failure);
    if (!stage) {
      NR_LOG_ERROR << logPrefix << " the repair cannot stage its files: " << failure.text.toStdString();
      FailJob(failure.code ? failure.code : JobCode::kOwnFolder);
      return;
    }
    stage->Unstage(below.name);
  }
  if (!blocked.isEmpty()) {
    FailRepairThroughLinks(blocked);
    return;
  }
  params.packages = RepairFileItemsToPackages(files);
  for (const DownloadFileModel& item : params.packages.GetPkgList()) repairFileItems.append(item);
  // Every record stays, also one no single file can fetch (outside the
  // install folder): what is still missing afterwards goes to the package
  // repair.
  params.repairFiles = files;
  params.manyBadFiles = verify->IsRepairRatioHigh();
}

void InstallPkgManager::FailRepairThroughLinks(const QStringList& paths) {
  NR_LOG_ERROR << logPrefix << " the files to repair lie behind the user's links or folders, error code "
               << JobCode::kUserEntry << ": " << paths.mid(0, 20).join(",").toStdString();
  FailJob(JobCode::kUserEntry);
}

InstallPkgModel InstallPkgManager::RepairFileItemsToPackages(const QList<RepairFileInfo>& files) {
  InstallPkgModel model;
  QString installDir = params.installPath;
  if (installDir.isEmpty()) installDir = dataCenter->GetInstallPath();
  if (!installDir.isEmpty()) installDir = QDir::cleanPath(QDir(installDir).absolutePath());
  for (const RepairFileInfo& f : files) {
    const QString absolute = QDir::cleanPath(QFileInfo(f.filePath).absoluteFilePath());
    const QString relative = QDir(installDir).relativeFilePath(absolute);
    // Only files of the install folder can be fetched from the resource list.
    if (installDir.isEmpty() || PathInside(installDir, relative).isEmpty()) {
      NR_LOG_WARN << logPrefix << " repair file outside the install folder: " << Nerith::Common::Log::Outside(f.filePath.toStdString());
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
  for (const RepairFileInfo& f : files) {
    std::string name;
    bool present = false;
    if (const std::shared_ptr<PackageStage> stage = StagedBelow(f.filePath, &name)) {
      // A single file fetched into the stage is its package's; what a
      // download left of it goes, so that nothing else is switched in.
      stage->Unstage(name + "_tmp");
      present = stage->Staged().kind(name) == EntryKind::File;
      if (present) {
        // The fetched file is its package's, judged by that owner's rules
        // at the switch (the game's replace the file its installed list
        // names, whatever its bytes are now).
        DownloadFileModel item;
        item.valid = true;
        item.kind = f.kind;
        item.type = f.type;
        item.md5 = f.md5;
        item.fileName = Nerith::Launcher::GameFiles::Decoded(name);
        DataCenter::SetGame(item, gameSlug);
        stage->SetOwner(name, PackageRules::OwnerOf(item));
        jobStage->AddPackage(item);
      }
    } else {
      present = FileKind(f.filePath) == EntryKind::File;
    }
    if (!present && !missing.contains(f)) missing.append(f);
  }
  // A stage that succeeded without fetching every deleted file (one it had
  // no item for) has not repaired them; packages the first check could not
  // read are fetched whole in any case.
  if (currentStage->GetStatus() == 0 && missing.isEmpty() && wholePackageIds.isEmpty()) {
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
  if (currentStage->GetStatus() == 0 && !missing.isEmpty())
    NR_LOG_WARN << logPrefix << " repair files still missing after the file download: " << FirstPaths(missing);
  PrepareRepairDownloadPackages(missing);
}

void InstallPkgManager::PrepareRepairDownloadPackages(const QList<RepairFileInfo>& files) {
  QStringList ids;
  for (const RepairFileInfo& f : files)
    if (!ids.contains(f.type)) ids.append(f.type);
  for (const QString& id : wholePackageIds)
    if (!ids.contains(id)) ids.append(id);
  PrepareRepairPackagesById(ids);
}

void InstallPkgManager::PrepareRepairPackagesById(const QStringList& ids) {
  // A job that waits for its switch keeps its archives and marks nothing
  // before it: the end of the job does both.
  if (!jobPackages.isEmpty() && !jobStage->IsPending()) deleteInstalledZip(ids);
  if (ids.isEmpty())
    NR_LOG_INFO << logPrefix << " need repair models empty ";
  else
    NR_LOG_INFO << logPrefix << " need repair these model ids : " << ids.join(",").toStdString();
  DataCenter* dc = dataCenter;
  dc->SetInstallType(DataCenter::kRedownload, ids);
  const InstallPkgModel& model = dc->GetInstallPkgModel();
  params.packages.SetGameOf(model);
  params.packages.SetPkgList(model.GetPkgList());
  if (!ids.isEmpty() && params.packages.GetPkgList().isEmpty()) {
    FailRepairWithoutPackages(ids);
    return;
  }
  for (DownloadFileModel pkg : params.packages.GetPkgList()) {
    if (!pkg.valid) continue;
    DataCenter::SetGameWhereMissing(pkg, gameSlug);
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
  RootedFolder folder = RootedFolder::open(QDir::cleanPath(dir).toStdString());
  if (!folder.isOpen()) return result;
  const QString listName = QStringLiteral("patchfiles.txt");
  QStringList lines;
  {
    PackagePath::ListReader list(folder, listName);
    if (list.OpenError()) return result;
    if (list.ReadAll(&lines) == PackagePath::ListReader::kTooLong)
      NR_LOG_WARN << logPrefix << " " << PackagePath::LongLineText(dir + "/" + listName, list.LineNumber()).toStdString();
  }
  for (const QString& text : lines) {
    const QString line = text.trimmed();
    const QJsonDocument doc = nr::platform::parseQJsonBounded(line.toUtf8());
    if (!doc.isObject()) continue;
    QString remote = doc.object().value(QStringLiteral("remoteName")).toString();
    remote.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A listed name may never reach outside the folder.
    const QString inside = PathInside(dir, remote);
    const std::string name = inside.isEmpty() ? std::string() : PackagePath::LayerName(remote);
    if (name.empty()) continue;
    bool affected = false;
    for (const char* suffix : {".hdiff", ".hdiffnew"}) {
      const std::string leftover = name + suffix;
      if (folder.kind(leftover) != EntryKind::File) continue;
      if (folder.removeFile(leftover) == 0) affected = true;
    }
    // What a patch run that was killed left, by the patch tool's naming rule.
    const size_t slash = name.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
    const std::string out = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".hdiffnew";
    std::vector<nr::platform::FolderEntry> entries;
    if ((parent.empty() ? folder.listRoot(entries) : folder.list(parent, entries)) == 0) {
      for (const nr::platform::FolderEntry& e : entries) {
        if (e.kind != EntryKind::File || !nr::hpatch::isTempName(e.name, out)) continue;
        if (folder.removeFile(parent.empty() ? e.name : parent + "/" + e.name) == 0) affected = true;
      }
    }
    if (affected) result.append(QDir::toNativeSeparators(inside));
  }
  if (folder.removeFile(listName.toStdString()) != 0) folder.removeFile(listName.toStdString());
  return result;
}

void InstallPkgManager::DeletePackageFile(DownloadFileModel pkg, const char* logText) {
  QString root = pkg.GetRootDir();
  if (root.isEmpty()) {
    DataCenter::SetGame(pkg, gameSlug);
    root = pkg.GetRootDir();
  }
  // A file and the part file a download may have left of it.
  auto removeBoth = [this](const QString& folderPath, const QString& fileName, const char* text) {
    const QString path = PathInside(folderPath, fileName);
    const std::string name = path.isEmpty() ? std::string() : PackagePath::LayerName(fileName);
    if (name.empty()) {
      if (text) NR_LOG_WARN << logPrefix << " no folder for package file, not deleted: " << Nerith::Common::Log::Outside(fileName.toStdString());
      return;
    }
    if (text) NR_LOG_INFO << logPrefix << text << path.toStdString();
    RootedFolder folder = RootedFolder::open(QDir::cleanPath(folderPath).toStdString());
    if (!folder.isOpen()) return;
    folder.removeFile(name);
    folder.removeFile(name + "_tmp");  // a partial download is spent too
  };
  // Package files lie in the root's downloads folder.
  removeBoth(PackageFolder::DownloadDir(root), pkg.fileName, logText);
  for (DownloadFileModel segment : pkg.segments) {
    DataCenter::SetGameWhereMissing(segment, gameSlug);
    QString segmentRoot = segment.GetRootDir();
    if (segmentRoot.isEmpty()) segmentRoot = root;
    removeBoth(PackageFolder::DownloadDir(segmentRoot), segment.fileName, nullptr);
  }
}

void InstallPkgManager::FailRepairWithoutPackages(const QStringList& ids) {
  NR_LOG_ERROR << logPrefix << " no package to repair these model ids : " << ids.join(",").toStdString();
  FailJob(JobCode::kNothingToDownload);
}

bool InstallPkgManager::deleteInstalledZip(const QStringList& excludedIds) {
  const bool installOrUpdate = params.type == InstallPkgParams::kInstall || params.type == InstallPkgParams::kUpdate;
  DataCenter* dc = dataCenter;
  bool recorded = true;
  for (const DownloadFileModel& pkg : jobPackages) {
    bool written = true;
    if (installOrUpdate && !excludedIds.contains(pkg.type)) {
      if (pkg.kind == 3) {
        NR_LOG_INFO << logPrefix << " update sdk version to " << Nerith::Common::Log::Outside(pkg.version.toStdString());
        written = dc->GetConfigIni()->SetPluginVersion(pkg.type, pkg.version);
      } else if (pkg.kind == 4) {
        NR_LOG_INFO << logPrefix << " update " << Nerith::Common::Log::Outside(pkg.fileName.toStdString()) << " plugin version to "
                    << Nerith::Common::Log::Outside(pkg.version.toStdString());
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
  // Single files came through the job's stage, their part files with them:
  // nothing of theirs is in the root.
  return recorded;
}
