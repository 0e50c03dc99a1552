#include "Setup/PackageCommit.h"

#include "JobCodes.h"
#include "NRQComm/TaskInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>

#include <set>
#include <vector>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameEntries.h"
#include "Files/GameNames.h"
#include "Files/ListedFiles.h"
#include "Setup/InstalledList.h"
#include "Setup/JobStage.h"
#include "nrplatform/PathRules.h"

using Nerith::Common::Log::Outside;

namespace {

std::string Std(const QString& text) { return text.toStdString(); }

void AddNames(std::set<std::string>& out, const QStringList& names) {
  for (const QString& n : names) {
    const std::string name = PackagePath::LayerName(n);
    if (!name.empty()) out.insert(name);
  }
}

QString Clean(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

}  // namespace

namespace PackageRules {

std::string OwnerOf(const DownloadFileModel& p) {
  if (p.kind == 4) return "plugin:" + Std(p.type);
  if (p.kind == 3) return "sdk:" + Std(p.type);
  return "game";
}

QList<DownloadFileModel> PackagesIn(const PackageStage& stage, const QList<DownloadFileModel>& packages,
                                    const QString& gameSlug) {
  QList<DownloadFileModel> out;
  for (DownloadFileModel p : packages) {
    DataCenter::SetGameWhereMissing(p, gameSlug);
    if (Clean(p.GetRootDir()) == Clean(stage.Root())) out.append(p);
  }
  return out;
}

PackageStage::Rules RulesFor(const PackageStage& stage, const QList<DownloadFileModel>& packages,
                             const QString& gameSlug) {
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  const PackageFolder::Owned owned = PackageFolder::ReadOwned(stage.Root());
  const auto ownedBy = [&owned](const std::string& who) {
    const auto it = owned.find(who);
    return it == owned.end() ? std::set<std::string>() : it->second;
  };
  bool inGameDir = false;
  for (const DownloadFileModel& p : packages) inGameDir = inGameDir || p.inGameDir;
  std::set<std::string> gameNames = ownedBy("game");
  // No record and no list in place names a file of the game's: the lists
  // of the version installed can be fetched again.
  bool gameFilesLost = gameNames.empty();
  if (inGameDir) {
    AddNames(gameNames, Nerith::Launcher::GameFiles::ListNames(dc));
    const QStringList listed = Nerith::Launcher::GameFiles::InstalledFiles(dc, stage.Target());
    gameFilesLost = gameFilesLost && listed.isEmpty();
    AddNames(gameNames, listed);
  }
  PackageStage::Rules rules;
  for (const DownloadFileModel& p : packages) {
    const std::string owner = OwnerOf(p);
    const bool first = !rules.count(owner);
    PackageStage::OwnerRules& r = rules[owner];
    if (owner == "game") {
      if (first) {
        r.replaceable = gameNames;
        if (inGameDir && gameFilesLost) r.installedListUrls = InstalledList::Urls(gameSlug, packages);
      }
      AddNames(r.replaceable, {p.pkgManifest});
      // The staged list says what each of its files is.
      if (!p.pkgManifest.isEmpty())
        for (auto& [name, md5] : Nerith::Launcher::GameFiles::ListedMd5s(stage.Staged(), p.pkgManifest))
          r.listedMd5.emplace(name, md5);
      continue;
    }
    // Only what its record says it put there: its lists (its validation,
    // its pkg_manifest) name files it checks, not files it may take.
    if (first) r.replaceable = ownedBy(owner);
  }
  // A plug-in's or SDK's files never take a name the game's lists name, nor
  // one another owner's record names.
  for (auto& [owner, rulesOf] : rules) {
    if (owner == "game") continue;
    PackageStage::OwnerRules& r = rulesOf;
    const auto keep = [&r](const std::string& n) {
      if (!r.replaceable.count(n)) r.keptKeys.insert(nr::platform::nameKey(n));
    };
    for (const std::string& n : gameNames) keep(n);
    for (const auto& [who, names] : owned)
      if (who != owner)
        for (const std::string& n : names) keep(n);
  }
  return rules;
}

nr::platform::SwitchLabels LabelsFor(const QList<DownloadFileModel>& packages, const QString& gameSlug,
                                     const QString& version) {
  std::set<std::string> owners;
  const DownloadFileModel* game = nullptr;
  for (const DownloadFileModel& p : packages) {
    owners.insert(OwnerOf(p));
    if (!game && OwnerOf(p) == "game") game = &p;
  }
  nr::platform::SwitchLabels labels;
  for (const std::string& o : owners) labels.tag += (labels.tag.empty() ? "" : ",") + o;
  if (game) {
    // A patch package names the version it starts from; the game goes to
    // the latest one.
    DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
    const QString latest = !version.isEmpty() ? version : dc->GetLatestGameVersion();
    labels.label = Std(latest.isEmpty() ? game->version : latest);
    labels.previous = Std(dc->GetLocalGameVersion());
  } else if (!packages.isEmpty()) {
    labels.label = Std(packages.first().version);
  }
  return labels;
}

}  // namespace PackageRules

PackageCommit::PackageCommit(QObject* parent) : QObject(parent) {}

PackageCommit::~PackageCommit() {
  if (shell) {
    shell->disconnect(this);
    shell->kill();
    shell->waitForFinished(-1);
  }
}

void PackageCommit::Start(std::shared_ptr<JobStage> staged, const QString& slug, const QString& version) {
  job = std::move(staged);
  gameSlug = slug;
  running = true;
  stopped = false;
  cutShort = false;
  programs.clear();
  if (!job) {
    End(JobCode::kSwitchUndone, QStringLiteral("no staged files"));
    return;
  }
  // The rules and labels of each root's switch, read here on the main
  // thread; the switches run on the pool, one root after the other.
  struct Root {
    std::shared_ptr<PackageStage> stage;
    PackageStage::Rules rules;
    nr::platform::SwitchLabels labels;
  };
  std::vector<Root> roots;
  for (const std::shared_ptr<PackageStage>& s : job->Stages()) {
    const QList<DownloadFileModel> in = PackageRules::PackagesIn(*s, job->Packages(), gameSlug);
    roots.push_back({s, PackageRules::RulesFor(*s, in, gameSlug), PackageRules::LabelsFor(in, gameSlug, version)});
  }
  for (DownloadFileModel p : job->Packages()) {
    if (p.kind != 4 || p.command.isEmpty()) continue;
    DataCenter::SetGameWhereMissing(p, gameSlug);
    programs.append(p);
  }
  // The pool guard keeps this object alive while the run goes on; a reply
  // to an object gone meanwhile is dropped.
  pool.Post([this, roots]() {
    PackageStage::Failure failure;
    bool ok = true;
    for (const Root& r : roots) {
      ok = r.stage->Commit(r.rules, r.labels, &failure);
      if (!ok) break;
    }
    QMetaObject::invokeMethod(
        this, [this, ok, failure]() { onSwitched(ok, failure.code, failure.text); }, Qt::QueuedConnection);
  });
}

void PackageCommit::onSwitched(bool ok, int error, const QString& msg) {
  if (!ok) {
    End(error, msg);
    return;
  }
  emit switched();
  nextShell();
}

void PackageCommit::nextShell() {
  // Never after a stop, and only a plug-in's own program.
  if (stopped && !programs.isEmpty()) cutShort = true;
  if (stopped || programs.isEmpty()) {
    End(0, QString());
    return;
  }
  current = programs.takeFirst();
  QStringList args = current.command.split(QLatin1Char(' '), Qt::KeepEmptyParts);
  const QString program = args.takeFirst();
  const QString root = current.GetRootDir();
  const QString path = QDir::toNativeSeparators(PackagePath::Join(root, program));
  if (path.isEmpty()) {
    End(JobCode::kShell, QStringLiteral("shell program outside the package folder: %1").arg(program));
    return;
  }
  if (!QFileInfo(path).isFile()) {
    nextShell();
    return;
  }
  int err = 0;
  shellRoot = Nerith::Launcher::GameFiles::Open(root, &err);
  if (!shellRoot.isOpen()) {
    End(TaskInfo::WriteError, QStringLiteral("cannot open %1 for shell %2: %3")
                                  .arg(root, current.command,
                                       QString::fromStdString(nr::platform::RootedFolder::errorText(err))));
    return;
  }
  shell = new QProcess(this);
  connect(shell, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &PackageCommit::onShellFinished);
  connect(shell, &QProcess::readyReadStandardOutput, this, [this]() {
    const QString text = QString::fromLocal8Bit(shell->readAllStandardOutput()).trimmed();
    if (!text.isEmpty()) qDebug().noquote() << text;
  });
  connect(shell, &QProcess::readyReadStandardError, this, [this]() {
    const QString text = QString::fromLocal8Bit(shell->readAllStandardError()).trimmed();
    if (!text.isEmpty()) qDebug().noquote() << text;
  });
  connect(shell, &QProcess::errorOccurred, this, &PackageCommit::onShellStartError);
  shell->setWorkingDirectory(root);
  shell->start(path, args, QIODevice::ReadWrite);
  if (shell && shell->state() != QProcess::NotRunning) emit shellStarted(current);
}

void PackageCommit::onShellStartError(QProcess::ProcessError error) {
  if (error != QProcess::FailedToStart || !shell) return;
  shell->disconnect(this);
  shell->deleteLater();
  shell = nullptr;
  End(JobCode::kShell, QStringLiteral("shell %1 failed to start").arg(current.command));
}

void PackageCommit::onShellFinished(int exitCode, QProcess::ExitStatus status) {
  if (shell) {
    shell->disconnect(this);
    shell->deleteLater();
    shell = nullptr;
  }
  if (status != QProcess::NormalExit || exitCode != 0) {
    End(JobCode::kShell, QStringLiteral("shell %1 error, exit code %2")
                         .arg(current.command)
                         .arg(status == QProcess::NormalExit ? exitCode : -1));
    return;
  }
  // What the plug-in's program wrote is on disk before its version is
  // recorded: a sync that fails fails the job, and nothing is recorded.
  const QString root = current.GetRootDir();
  const int err = shellRoot.syncVolume();
  shellRoot = nr::platform::RootedFolder();
  if (err) {
    End(TaskInfo::WriteError, QStringLiteral("what shell %1 wrote did not reach the disk of %2: %3")
                                  .arg(current.command, root,
                                       QString::fromStdString(nr::platform::RootedFolder::errorText(err))));
    return;
  }
  emit shellFinished(current);
  nextShell();
}

void PackageCommit::Stop() {
  if (!running) return;
  stopped = true;
  if (!shell) return;  // the switch under way ends first
  cutShort = true;
  shell->disconnect(this);
  shell->kill();
  shell->waitForFinished(1);
  shell->deleteLater();
  shell = nullptr;
  QMetaObject::invokeMethod(this, [this]() { End(0, QString()); }, Qt::QueuedConnection);
}

void PackageCommit::End(int error, const QString& msg) {
  if (!running) return;
  running = false;
  programs.clear();
  if (error) NR_LOG_ERROR << " [" << Outside(Std(gameSlug)) << "] the job's packages did not go in: " << error << " "
                          << Outside(Std(msg));
  // A stop that came once everything was in place changed nothing: the job
  // is done, and says so.
  if (stopped && (error || cutShort)) {
    emit cancelled();
  } else {
    emit finished(error, msg);
  }
}
