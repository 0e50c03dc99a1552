#pragma once
// The end of a package job that passed its check: each stage of the job
// (JobStage) goes into its root in one recorded switch, judged by the rules
// of the owners of its files, then the set-up programs of its plug-in
// packages run, one after the other, from their folders. Lives on the main
// thread; the switches run on the worker pool.
#include <QObject>
#include <QProcess>
#include <QString>

#include <memory>

#include "Files/GameNames.h"
#include "Files/PackagePath.h"
#include "Files/PoolRunGuard.h"
#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "Setup/PackageStage.h"

class JobStage;

namespace PackageRules {
// Whose files a package's are: the game's (game and voice packages), or
// the plug-in's or SDK's own.
NR_LAUNCHER_EXPORT std::string OwnerOf(const DownloadFileModel& package);
// The rules of the owners of the packages staged below `stage`'s root:
// the game may replace the files its lists, its record and its packages'
// lists name; a plug-in or SDK only the files its own record names (its
// lists never widen that), never a name the game's lists or another
// owner's record name. Read on the main thread.
NR_LAUNCHER_EXPORT PackageStage::Rules RulesFor(const PackageStage& stage, const QList<DownloadFileModel>& packages,
                                                const QString& gameSlug);
// The labels of the switch of those packages: the version the game's
// files are once it is done (`version`, else the latest one, else the
// package's), the one before, the owners. The game's version record is
// written from it by whoever completes the switch.
NR_LAUNCHER_EXPORT nr::platform::SwitchLabels LabelsFor(const QList<DownloadFileModel>& packages,
                                                        const QString& gameSlug, const QString& version = QString());
// The packages of `packages` whose root is the stage's.
NR_LAUNCHER_EXPORT QList<DownloadFileModel> PackagesIn(const PackageStage& stage,
                                                       const QList<DownloadFileModel>& packages,
                                                       const QString& gameSlug);
}  // namespace PackageRules

class NR_LAUNCHER_EXPORT PackageCommit : public QObject {
  Q_OBJECT

 public:
  explicit PackageCommit(QObject* parent = nullptr);
  ~PackageCommit() override;

  // Puts the job in place; ends with finished, or cancelled after a stop.
  // `version`: what the game's files are once switched (LabelsFor).
  void Start(std::shared_ptr<JobStage> job, const QString& gameSlug, const QString& version = QString());
  // Ends a running set-up program, and no later one starts; the switch
  // under way ends first.
  void Stop();
  bool IsRunning() const { return running; }
  // A set-up program runs.
  bool InShell() const { return shell != nullptr; }

 signals:
  // Every stage is in place; the set-up programs follow.
  void switched();
  void shellStarted(DownloadFileModel package);
  void shellFinished(DownloadFileModel package);
  // 0 and "" when every stage is in place and every program ran (also
  // after a stop that came too late to keep anything from going in); else
  // the code and words of the failure.
  void finished(int error, QString msg);
  // A stop kept a switch or a set-up program from running.
  void cancelled();

 private:
  void onSwitched(bool ok, int error, const QString& msg);
  void nextShell();
  void onShellFinished(int exitCode, QProcess::ExitStatus status);
  void onShellStartError(QProcess::ProcessError error);
  void End(int error, const QString& msg);

  std::shared_ptr<JobStage> job;
  QString gameSlug;
  QList<DownloadFileModel> programs;  // plug-in packages whose program is due
  DownloadFileModel current;
  QProcess* shell = nullptr;
  // The running program's root, opened before it writes: its sync sees
  // every write-back error of what the program wrote.
  nr::platform::RootedFolder shellRoot;
  bool running = false;
  bool stopped = false;
  bool cutShort = false;  // the stop kept a set-up program from running or ended one
  PoolRunGuard pool;  // last: destroyed first, waits for a running switch
};
