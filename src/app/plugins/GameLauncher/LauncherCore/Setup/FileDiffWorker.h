#pragma once
// The dmd step of a package set-up: the package's delete list, the voice
// files it names that lie in another voice folder, and its binary-diff
// patches. The object lives on the main thread (SetModel and NeedDiff run
// there); Run is posted to the worker pool, so its signals arrive queued.
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"
#include "Setup/PackagePath.h"

class NR_LAUNCHER_EXPORT FileDiffWorker : public QObject {
  Q_OBJECT

 public:
  enum { kDeleteError = 2005 };

  explicit FileDiffWorker(QObject* parent = nullptr);
  ~FileDiffWorker() override;

  void SetGameSlug(const QString& gameSlug);
  // Takes the package, its game id, its root folder and the game's voice
  // folders and installed voice languages (read here, on the main thread).
  void SetModel(const DownloadFileModel& model);
  // A running patch program is ended when the stop flag is set.
  void SetStop(bool stop) { stopFlag.store(stop ? 1 : 0); }
  bool NeedDiff();
  // Delete list, voice moves, patch list; then diffFinished, or
  // checkError(2005, "[path]") when a listed file cannot be removed.
  void Run();
  void PostRun();

 signals:
  void diffFinished();
  void checkError(int error, QString msg);

 private:
  bool NeedMoveVoiceFiles();
  void LoadMoveFileList();
  bool deleteFile();
  void hdiffFile();
  // Full path (forward slashes) to MD5 of the package's pkg_manifest list.
  QMap<QString, QString> LoadManifestDigests();
  bool newMoveFile();
  bool oldMoveFile();
  // One patch: true when F was replaced by the patched file.
  bool PatchOne(const QString& target);
  // S for a voice file T: T's path below the root with `from` replaced by `to`.
  QString MovedFrom(const QString& target, const QString& from, const QString& to) const;
  bool Stopped() const { return stopFlag.load() == 1; }

  DownloadFileModel package;
  QMap<QString, QString> moveMap;
  QString gameSlug;
  std::atomic<int> stopFlag{0};
  QString root;
  QString voiceInside;      // I
  QString voiceNewInside;   // N
  QString voiceDownload;    // D
  QStringList voiceLangs;
  PoolRunGuard pool;  // last: destroyed first, waits for a running Run
};
