#include "Setup/SetupManager.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Manager/DataCenter.h"
#include "Manager/GameFiles.h"
#include "Model/JsonReader.h"
#include "NRQComm/Process7zWorker.h"
#include "Setup/FileDiffWorker.h"
#include "Setup/PackagePath.h"
#include "Setup/PackageStage.h"
#include "nrplatform/PathRules.h"
#include "nrplatform/RootedFolder.h"

#include <set>

using Nerith::Common::Log::Outside;

namespace {
std::string Std(const QString& text) { return text.toStdString(); }

// Whose files a package's are: the game's (game and voice packages), or
// the plug-in's or SDK's own.
std::string OwnerOf(const DownloadFileModel& p) {
  if (p.kind == 4) return "plugin:" + Std(p.type);
  if (p.kind == 3) return "sdk:" + Std(p.type);
  return "game";
}

void AddNames(std::set<std::string>& out, const QStringList& names) {
  for (const QString& n : names) {
    const std::string name = PackagePath::LayerName(n);
    if (!name.empty()) out.insert(name);
  }
}
}  // namespace

SetupManager::SetupManager(QObject* parent) : QObject(parent) {}

SetupManager::~SetupManager() {
  if (shellProcess) {
    shellProcess->disconnect(this);
    shellProcess->kill();
    shellProcess->waitForFinished(-1);
  }
  if (diffWorker) diffWorker->SetStop(true);
}

void SetupManager::SetGameSlug(const QString& slug) {
  NR_LOG_TRACE << "gameSlug: " << Outside(Std(slug));
  gameSlug = slug;
}

void SetupManager::Start(const DownloadFileModel& model) {
  isCancelled = false;
  if (!model.valid || state != kIdle) return;
  package = model;
  NR_LOG_TRACE << " setup start " << Std(package.fileName);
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
  NR_LOG_TRACE << " unzip start: " << Std(package.fileName);
  state = kUnzipping;
  package.gameSlug = gameSlug;
  NR_LOG_TRACE << "curFileModel, gameSlug:" << Outside(Std(package.gameSlug));
  const QString root = package.GetRootDir();
  const QString archive = PackagePath::Join(PackageFolder::DownloadDir(root), ArchiveName());
  NR_LOG_TRACE << "zipFilePath:" << Std(archive);
  unzipRunning = false;
  unzipReason.clear();
  // 7-Zip writes into a fresh folder of the platform's own, never into the
  // root, whose links it would follow.
  if (stage) stage->Drop();
  PackageStage::Failure failure;
  stage = PackageStage::Open(root, &failure);
  if (!stage) {
    Fail(failure.code, failure.text);
    return;
  }
  if (unzipWorker->Start(archive, stage->Unpacked())) {
    unzipRunning = true;
    emit unzipStarted();
  }
}

void SetupManager::onUnzipFinished(int exitCode) {
  unzipRunning = false;
  emit unzipFinished(exitCode == 0, QStringLiteral("%1-%2-%3").arg(kUnzipError).arg(0).arg(0));
  if (exitCode != 0) {
    QString msg = QStringLiteral("unzip %1 error, exit code %2").arg(package.fileName).arg(exitCode);
    if (!unzipReason.isEmpty()) msg += QStringLiteral(": ") + unzipReason;
    Fail(kUnzipError, msg);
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
  NR_LOG_WARN << " the package " << Std(package.fileName) << " brings no " << name
              << ", the list of the version before goes with the switch";
}

void SetupManager::Fail(int error, const QString& msg) {
  // What was staged goes; the root is as it was.
  if (stage) stage->Drop();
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
  // Whose files in the root this package may replace, and which names it
  // may not take: read here, on the main thread.
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  const std::string owner = OwnerOf(package);
  const PackageFolder::Owned owned = PackageFolder::ReadOwned(stage->Root());
  const auto ownedBy = [&owned](const std::string& who) {
    const auto it = owned.find(who);
    return it == owned.end() ? std::set<std::string>() : it->second;
  };
  std::set<std::string> gameNames = ownedBy("game");
  if (package.inGameDir) {
    AddNames(gameNames, Nerith::Launcher::GameFiles::ListNames(dc));
    AddNames(gameNames, Nerith::Launcher::GameFiles::InstalledFiles(dc, stage->Target()));
  }
  std::set<std::string> replaceable;
  std::set<std::string> kept;  // by identity
  if (owner == "game") {
    replaceable = gameNames;
    AddNames(replaceable, {package.pkgManifest});
  } else {
    replaceable = ownedBy(owner);
    AddNames(replaceable, package.validation.keys());
    AddNames(replaceable, {package.pkgManifest});
    if (!package.pkgManifest.isEmpty())
      AddNames(replaceable, Nerith::Launcher::GameFiles::ListedFiles(stage->Target(), package.pkgManifest));
    // Never a name the game's own lists name.
    for (const std::string& n : gameNames)
      if (!replaceable.count(n)) kept.insert(nr::platform::nameKey(n));
  }
  nr::platform::SwitchRules rules;
  rules.mayReplace = [replaceable](const std::string& n) { return replaceable.count(n) > 0; };
  rules.mayPlace = [kept](const std::string& n) {
    return !PackageFolder::IsOwnName(n) && !kept.count(nr::platform::nameKey(n));
  };
  nr::platform::SwitchLabels labels;
  // A patch package names the version it starts from; the game goes to
  // the latest one.
  const QString latest = owner == "game" ? dc->GetLatestGameVersion() : QString();
  labels.label = Std(latest.isEmpty() ? package.version : latest);
  labels.previous = owner == "game" ? Std(dc->GetLocalGameVersion()) : std::string();
  labels.tag = owner;
  std::shared_ptr<PackageStage> s = stage;
  // The pool guard keeps this object alive while the run goes on; a reply
  // to an object gone meanwhile is dropped.
  pool.Post([this, s, rules, labels, owner]() {
    PackageStage::Failure failure;
    const bool ok = s->Commit(rules, labels, owner, &failure);
    QMetaObject::invokeMethod(
        this, [this, ok, failure]() { onCommitted(ok, failure.code, failure.text); }, Qt::QueuedConnection);
  });
}

void SetupManager::onCommitted(bool ok, int error, const QString& msg) {
  if (!ok) {
    Fail(error, msg);
    return;
  }
  stage.reset();
  startShellIfNeed();
}

void SetupManager::startShellIfNeed() {
  emit shellTotoalStart();
  // Never after a stop, and only a plug-in's own program.
  if (isCancelled || package.kind != 4 || package.command.isEmpty()) {
    onSetupFinished();
    return;
  }
  QStringList args = package.command.split(QLatin1Char(' '), Qt::KeepEmptyParts);
  const QString program = args.takeFirst();
  const QString root = package.GetRootDir();
  const QString path = QDir::toNativeSeparators(PackagePath::Join(root, program));
  if (path.isEmpty()) {
    Fail(kShellError, QStringLiteral("shell program outside the package folder: %1").arg(program));
    return;
  }
  if (!QFileInfo(path).isFile()) {
    onSetupFinished();
    return;
  }
  if (!shellProcess) {
    shellProcess = new QProcess(this);
    connect(shellProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &SetupManager::onShellFinished);
    connect(shellProcess, &QProcess::readyReadStandardOutput, this, &SetupManager::onShellOutput);
    connect(shellProcess, &QProcess::readyReadStandardError, this, &SetupManager::onShellError);
    connect(shellProcess, &QProcess::errorOccurred, this, &SetupManager::onShellStartError);
  }
  shellProcess->setWorkingDirectory(root);
  state = kShell;
  shellProcess->start(path, args, QIODevice::ReadWrite);
  if (state == kShell) emit shellStarted();
}

void SetupManager::onShellOutput() {
  if (!shellProcess) return;
  const QString text = QString::fromLocal8Bit(shellProcess->readAllStandardOutput()).trimmed();
  if (!text.isEmpty()) qDebug().noquote() << text;
}

void SetupManager::onShellError() {
  if (!shellProcess) return;
  const QString text = QString::fromLocal8Bit(shellProcess->readAllStandardError()).trimmed();
  if (!text.isEmpty()) qDebug().noquote() << text;
}

void SetupManager::onShellStartError(QProcess::ProcessError error) {
  if (error != QProcess::FailedToStart || state != kShell) return;
  // Stays in the shell step: the setup ended with an error.
  Fail(kShellError, QStringLiteral("shell %1 failed to start").arg(package.command));
}

void SetupManager::onShellFinished(int exitCode, QProcess::ExitStatus status) {
  if (status != QProcess::NormalExit || exitCode != 0) {
    Fail(kShellError, QStringLiteral("shell %1 error, exit code %2")
                          .arg(package.command)
                          .arg(status == QProcess::NormalExit ? exitCode : -1));
    return;
  }
  emit shellFinished();
  onSetupFinished();
}

void SetupManager::onSetupFinished() {
  NR_LOG_TRACE << "setup finish " << Std(package.fileName);
  state = kIdle;
  if (stage) stage->Drop();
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
  if (shellProcess) {
    endNow = state == kShell;
    shellProcess->disconnect(this);
    shellProcess->kill();
    shellProcess->waitForFinished(1);
    shellProcess->deleteLater();
    shellProcess = nullptr;
  }
  if (unzipWorker) {
    // The 7-Zip worker sends nothing for a run it was told to stop.
    endNow = endNow || (state == kUnzipping && unzipRunning);
    unzipRunning = false;
    unzipWorker->Stop();
    unzipWorker->deleteLater();
    unzipWorker = nullptr;
  }
  if (diffWorker) diffWorker->SetStop(true);
  if (endNow) {
    const int stoppedIn = state;
    QMetaObject::invokeMethod(
        this,
        [this, stoppedIn]() {
          if (stoppedIn == kShell) {
            onSetupFinished();
          } else {
            emit cancelled();
          }
        },
        Qt::QueuedConnection);
  }
}
