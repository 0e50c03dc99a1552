#include "Setup/SetupManager.h"

#include "JobCodes.h"

#include <QFile>
#include <QtDebug>

#include <algorithm>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Files/PackagePath.h"
#include "JsonReader.h"
#include "NRQComm/Process7zWorker.h"
#include "Setup/FileDiffWorker.h"
#include "Setup/JobStage.h"
#include "Setup/PackageCommit.h"
#include "Setup/PackageStage.h"
#include "nrplatform/Cores.h"
#include "nrplatform/RootedFolder.h"

using Nerith::Common::Log::Outside;

namespace {
std::string Std(const QString& text) { return text.toStdString(); }
}  // namespace

SetupManager::SetupManager(QObject* parent) : QObject(parent) {}

SetupManager::~SetupManager() {
  if (diffWorker) diffWorker->SetStop(true);
}

void SetupManager::SetGameSlug(const QString& slug) {
  NR_LOG_TRACE << "gameSlug: " << Outside(Std(slug));
  gameSlug = slug;
}

void SetupManager::SetJobStage(std::shared_ptr<JobStage> staged) {
  job = std::move(staged);
  ownJob = !job;
}

void SetupManager::Start(const DownloadFileModel& model) {
  isCancelled = false;
  if (!model.valid || state != kIdle) return;
  package = model;
  NR_LOG_TRACE << " setup start " << Nerith::Common::Log::Outside(Std(package.fileName));
  if (!unzipWorker) {
    unzipWorker = new Process7zWorker(this);
    connect(unzipWorker, &Process7zWorker::unzipProgress, this, &SetupManager::unzipProgress);
    connect(unzipWorker, &Process7zWorker::unzipFinished, this, &SetupManager::onUnzipFinished);
    connect(unzipWorker, &Process7zWorker::unzipError, this, [this](int error, const QString& msg) {
      // A failed run is reported by the non-zero unzipFinished that follows.
      if (unzipRunning && error == Process7zWorker::RunError) {
        // 7-Zip's own reason (a full disk, a read-only folder) goes with it.
        NR_LOG_WARN << " unzip error " << error << ": " << Outside(Std(msg));
        unzipReason = msg;
        return;
      }
      Fail(error, msg);
    });
  }
  startUnzip();
}

QString SetupManager::ArchiveName() const {
  const DownloadFileModel& part = package.segments.isEmpty() ? package : package.segments.first();
  return part.fileName.isEmpty() ? ModelJson::FileNameOfUrl(part.url) : part.fileName;
}

void SetupManager::startUnzip() {
  NR_LOG_TRACE << " unzip start: " << Nerith::Common::Log::Outside(Std(package.fileName));
  state = kUnzipping;
  DataCenter::SetGame(package, gameSlug);
  NR_LOG_TRACE << "curFileModel, gameSlug:" << Outside(Std(package.gameSlug));
  const QString root = package.GetRootDir();
  const QString archive = PackagePath::Join(PackageFolder::DownloadDir(root), ArchiveName());
  NR_LOG_TRACE << "zipFilePath:" << Std(archive);
  unzipRunning = false;
  unzipReason.clear();
  if (ownJob) {
    if (job) job->Drop();
    job = std::make_shared<JobStage>();
  }
  // 7-Zip writes into a fresh folder of the platform's own, never into the
  // root, whose links it would follow: the stage itself for the job's first
  // package there, else a folder whose files then go over the stage's.
  PackageStage::Failure failure;
  stage = job->For(root, &failure);
  if (!stage) {
    Fail(failure.code, failure.text);
    return;
  }
  stage->Begin(PackageRules::OwnerOf(package));
  if (unpacked.isOpen()) unpacked.discard();
  if (!stage->IsEmpty()) {
    int err = 0;
    unpacked = stage->MakeProgramFolder("unpack", &err);
    if (!unpacked.isOpen()) {
      Fail(JobCode::kOwnFolder, QStringLiteral("cannot make a folder to unpack into below %1: %2")
                                               .arg(root, QString::fromStdString(nr::platform::RootedFolder::errorText(err))));
      return;
    }
  }
  // Files unpacked into the stage itself are hashed while 7-Zip goes on,
  // on the cores it leaves.
  unzipWorker->SetEntryDone(nullptr);
  if (!unpacked.isOpen()) {
    const unsigned cores = unsigned(std::max(1, nr::platform::usableCores()));
    std::shared_ptr<EarlyDigests> early = stage->HashAsUnpacked(cores > 1 ? cores - 1 : 1);
    if (early)
      unzipWorker->SetEntryDone([early](const QString& path) { early->Add(QFile::encodeName(path).toStdString()); });
  }
  if (unzipWorker->Start(archive, unpacked.isOpen() ? unpacked : stage->Unpacked())) {
    unzipRunning = true;
    flushing = std::make_unique<nr::platform::FlushAhead>([s = stage] { s->Target().flushVolumeAhead(); });
    emit unzipStarted();
  }
}

void SetupManager::onUnzipFinished(int exitCode) {
  unzipRunning = false;
  flushing.reset();
  emit unzipFinished(exitCode == 0, QStringLiteral("%1-%2-%3").arg(JobCode::kUnzip).arg(0).arg(0));
  if (exitCode != 0) {
    QString msg = QStringLiteral("unzip %1 error, exit code %2").arg(package.fileName).arg(exitCode);
    if (!unzipReason.isEmpty()) msg += QStringLiteral(": ") + unzipReason;
    Fail(JobCode::kUnzip, msg);
    return;
  }
  // The unpacked files join the stage on the pool: a walk, and for a
  // later package a move over the staged files.
  std::shared_ptr<PackageStage> s = stage;
  auto taken = std::make_shared<nr::platform::StagingFolder>(std::move(unpacked));
  pool.Post([this, s, taken]() {
    PackageStage::Failure failure;
    const bool ok = s->TakeUnpacked(taken->isOpen() ? taken.get() : nullptr, &failure);
    QMetaObject::invokeMethod(
        this, [this, ok, failure]() { onUnpacked(ok, failure.code, failure.text); }, Qt::QueuedConnection);
  });
}

void SetupManager::onUnpacked(bool ok, int error, const QString& msg) {
  if (!ok || isCancelled) {
    Fail(error, msg);
    return;
  }
  DropListOfAnEarlierVersion();
  startDiffFileIfNeed();
}

void SetupManager::DropListOfAnEarlierVersion() {
  // Only game and voice packages: their lists lie in the game folder.
  if (package.pkgManifest.isEmpty() || (package.kind != 1 && package.kind != 2) || !unzipWorker || !stage) return;
  const std::string name = PackagePath::LayerName(package.pkgManifest);
  if (name.empty() || unzipWorker->ListedFiles().contains(QString::fromStdString(name))) return;
  if (stage->Staged().kind(name) == nr::platform::EntryKind::File ||
      stage->Target().kind(name) != nr::platform::EntryKind::File)
    return;
  // What the folder holds is the list of the version before: it never
  // stands in for the new one, which this package does not bring.
  stage->Remove(name);
  NR_LOG_WARN << " the package " << Nerith::Common::Log::Outside(Std(package.fileName)) << " brings no " << name
              << ", the list of the version before goes with the switch";
}

void SetupManager::Fail(int error, const QString& msg) {
  // What was staged goes, the root is as it was; a stopped job keeps its
  // stage for its resume.
  if (unpacked.isOpen()) unpacked.discard();
  if (job && ownJob) job->Release();
  else if (job && !isCancelled) job->Drop();
  stage.reset();
  if (isCancelled) {
    emit cancelled();
  } else {
    emit setupError(error, msg, package.type);
  }
}

void SetupManager::startDiffFileIfNeed() {
  emit dmdStartTotal();
  if (!diffWorker) {
    diffWorker = new FileDiffWorker(this);
    connect(diffWorker, &FileDiffWorker::checkError, this, [this](int error, const QString& msg) {
      Fail(error, msg);
      if (diffWorker) {
        diffWorker->deleteLater();
        diffWorker = nullptr;
      }
    });
    connect(diffWorker, &FileDiffWorker::diffFinished, this, &SetupManager::onDiffFileFinished);
  }
  NR_LOG_TRACE << "gameSlug:" << Outside(Std(gameSlug));
  diffWorker->SetGameSlug(gameSlug);
  diffWorker->SetModel(package, stage);
  diffWorker->SetStop(false);
  if (diffWorker->NeedDiff()) {
    emit dmdStart();
    diffWorker->PostRun();
    state = kDiffing;
    emit diffFileStarted();
  } else {
    emit dmdSkip();
    startCommit();
  }
}

void SetupManager::onDiffFileFinished() {
  emit diffFileFinished();
  startCommit();
}

void SetupManager::startCommit() {
  if (isCancelled || !stage) {
    onSetupFinished();
    return;
  }
  job->AddPackage(package);
  if (ownJob) {
    // A job of its own: in place now, then the plug-in's set-up program.
    if (!commit) {
      commit = new PackageCommit(this);
      connect(commit, &PackageCommit::switched, this, &SetupManager::shellTotoalStart);
      connect(commit, &PackageCommit::shellStarted, this, [this]() {
        state = kShell;
        emit shellStarted();
      });
      connect(commit, &PackageCommit::shellFinished, this, &SetupManager::shellFinished);
      connect(commit, &PackageCommit::finished, this, [this](int error, const QString& msg) {
        if (error) {
          Fail(error, msg);
          return;
        }
        onSetupFinished();
      });
      connect(commit, &PackageCommit::cancelled, this, &SetupManager::onSetupFinished);
    }
    commit->Start(job, gameSlug);
    return;
  }
  // Judged as the switch will judge it, whose rules are read here, on the
  // main thread: a package the switch would refuse fails its setup now.
  std::shared_ptr<PackageStage> s = stage;
  const QList<DownloadFileModel> in = PackageRules::PackagesIn(*s, job->Packages(), gameSlug);
  const PackageStage::Rules rules = PackageRules::RulesFor(*s, in, gameSlug);
  pool.Post([this, s, rules]() {
    PackageStage::Failure failure;
    const bool ok = s->Judge(rules, &failure);
    QMetaObject::invokeMethod(
        this, [this, ok, failure]() { onJudged(ok, failure.code, failure.text); }, Qt::QueuedConnection);
  });
}

void SetupManager::onJudged(bool ok, int error, const QString& msg) {
  if (!ok) {
    Fail(error, msg);
    return;
  }
  // The set-up program of a plug-in runs after the job's switch.
  emit shellTotoalStart();
  onSetupFinished();
}

void SetupManager::onSetupFinished() {
  NR_LOG_TRACE << "setup finish " << Nerith::Common::Log::Outside(Std(package.fileName));
  state = kIdle;
  // A job of its own ends here.
  if (job && ownJob) job->Release();
  stage.reset();
  if (isCancelled) {
    emit cancelled();
  } else {
    emit finished();
  }
  if (diffWorker) {
    diffWorker->deleteLater();
    diffWorker = nullptr;
  }
}

void SetupManager::Stop() {
  isCancelled = true;
  bool endNow = false;
  if (unzipWorker) {
    // The 7-Zip worker sends nothing for a run it was told to stop.
    endNow = state == kUnzipping && unzipRunning;
    unzipRunning = false;
    flushing.reset();
    unzipWorker->Stop();
    unzipWorker->deleteLater();
    unzipWorker = nullptr;
  }
  if (diffWorker) diffWorker->SetStop(true);
  // A set-up program is ended; the commit then ends cancelled.
  if (commit) commit->Stop();
  if (endNow) QMetaObject::invokeMethod(this, [this]() { Fail(0, QString()); }, Qt::QueuedConnection);
}
