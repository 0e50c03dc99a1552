#pragma once
// The dmd step of a package set-up, against the package's stage
// (PackageStage): the package's delete list, the voice files it names that
// lie in another voice folder, and its binary-diff patches. The object
// lives on the main thread (SetModel and NeedDiff run there); Run is posted
// to the worker pool, so its signals arrive queued. It reads the package's
// lists in the stage and only reads the root folder: a file that goes is
// named to the stage's switch, a moved voice file gets a second name in the
// stage, a patched file is made by the patch tool in a fresh staging folder
// of its own and moved into the stage. A link in the root is the user's and
// is neither followed nor removed.
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <string>

#include "Files/PackagePath.h"
#include "Files/PoolRunGuard.h"
#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"

class PackageStage;

namespace nr::platform {
class RootedFolder;
}

class NR_LAUNCHER_EXPORT FileDiffWorker : public QObject {
  Q_OBJECT

 public:
  explicit FileDiffWorker(QObject* parent = nullptr);
  ~FileDiffWorker() override;

  void SetGameSlug(const QString& gameSlug);
  // Takes the package, its game id, its stage (unpacked, below its root
  // folder) and the game's voice folders and installed voice languages
  // (read here, on the main thread).
  void SetModel(const DownloadFileModel& model, std::shared_ptr<PackageStage> stage);
  // A running patch program is ended when the stop flag is set.
  void SetStop(bool stop) { stopFlag.store(stop ? 1 : 0); }
  bool NeedDiff();
  // Delete list, voice moves, patch list; then diffFinished, or
  // checkError: 2010 when a line of a list is too long, 2013 "<list>:
  // <name>: <why>" when the delete or patch list names a part Windows reads
  // as another file or two names of one file (nothing of that list is
  // done), 2009 "[path,...]" when patches failed for files that no list of
  // the package names (a file the package's pkg_manifest names is left to
  // the check after the setup), 2005 when a list cannot be read.
  void Run();
  void PostRun();

 signals:
  void diffFinished();
  void checkError(int error, QString msg);

 private:
  // What the package's own pkg_manifest says of a file.
  struct Listed {
    QString md5;
    qint64 size = 0;
  };
  enum class PatchOutcome { kPatched, kFailed, kStopped };

  bool NeedMoveVoiceFiles();
  // A file of the root moves to another name: staged there, and gone from
  // its place with the switch.
  bool MoveVoiceFile(const std::string& source, const std::string& target);
  PackagePath::ListReader::Result LoadMoveFileList();
  // Reads the whole list `name` of the package into `lines`: kNone when it
  // cannot be opened, kFailed (the failure emitted; `readError` for a read
  // error) when it cannot be read whole.
  enum class WholeList { kRead, kNone, kFailed };
  WholeList ReadWholeList(const char* name, int readError, QStringList* lines);
  // Emits the failure of a list with a line over the bound.
  void ListLineTooLong(const std::string& name, const PackagePath::ListReader& list);
  // False, with checkError 2013 emitted, when the list's names refuse it.
  bool ListNamesTaken(const char* list, const QStringList& names);
  bool deleteFile();
  bool hdiffFile();
  // The package's pkg_manifest by name below the root; `present` is false
  // when the package has none there.
  PackagePath::ListReader::Result LoadManifest(QMap<std::string, Listed>* listed, bool* present);
  bool newMoveFile();
  bool oldMoveFile();
  // One patch of the file `name` (below `from`: the stage or the root) by
  // the staged patch, the output staged, at most `bound` bytes (0: the
  // tool's own bound).
  PatchOutcome PatchOne(const nr::platform::RootedFolder& from, const std::string& name, qint64 bound, QString* why);
  // The name below the root of T with `from` replaced by `to`; "" when none.
  std::string MovedFrom(const QString& target, const QString& from, const QString& to) const;
  QString Shown(const std::string& name) const;
  bool Stopped() const { return stopFlag.load() == 1; }

  DownloadFileModel package;
  QMap<QString, QString> moveMap;
  QString gameSlug;
  std::atomic<int> stopFlag{0};
  QString root;
  std::shared_ptr<PackageStage> stage;
  QString voiceInside;      // I
  QString voiceNewInside;   // N
  QString voiceDownload;    // D
  QStringList voiceLangs;
  PoolRunGuard pool;  // last: destroyed first, waits for a running Run
};
