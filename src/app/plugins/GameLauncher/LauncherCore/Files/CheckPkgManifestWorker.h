#pragma once
// Checks the files a package's pkg_manifest list names against their MD5s.
// The object lives on the main thread; Run is posted to the worker pool, so
// the signals arrive queued on the main thread, in the order emitted.
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Files/PackagePath.h"
#include "Files/PoolRunGuard.h"
#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT CheckPkgManifestWorker : public QObject {
  Q_OBJECT

 public:
  // Its errors (JobCodes.h): kCheck, files differ or are missing; kNoList,
  // the list is not there or cannot be read; kListLine, a line of the list
  // is too long; kListName, the list names a part Windows reads as another
  // file, or two names of one file.

  // Where each listed file is read from: the folder's own file, the file
  // a pending update staged in its place, or none (the update removes it).
  // Asked on the worker's thread while it runs.
  class Source {
   public:
    enum Where { kFolder, kStaged, kGone };
    virtual ~Source() = default;
    // `name` is below the folder, "/"-separated, as the layer names it.
    virtual Where Find(const std::string& name) const = 0;
    // The folder of the staged files (absolute).
    virtual QString StagedFolder() const = 0;
    // The MD5 of a staged file taken before the check, while the file is
    // still the one then hashed (`fd` open on it, `st` its status now);
    // false when there is none.
    virtual bool EarlyDigest(int fd, const struct stat& st, unsigned char out[16]) const {
      (void)fd;
      (void)st;
      (void)out;
      return false;
    }
  };

  explicit CheckPkgManifestWorker(QObject* parent = nullptr);
  ~CheckPkgManifestWorker() override;

  // Empties everything, then stores the folder, the list's file name and a
  // ready file map (full path -> MD5) that, when not empty, replaces the list.
  void SetCheckInfo(const QString& folder, const QString& listName, const QMap<QString, QString>& supplied);
  // The list and each file it names are read where `source` says (after
  // SetCheckInfo, which forgets it); null: from the folder.
  void SetSource(std::shared_ptr<const Source> source);
  void SetStop(bool stop) { stopFlag.store(stop ? 1 : 0); }
  // Runs on the calling thread: load, checkMd5Start, check the files
  // (hashed on up to one thread per core, taken in path order; progress
  // at most ten times a second and once at the end), then checkFinished
  // or checkError(2007, "[path,path]"). A list that cannot be read, or
  // one with a line longer than a list may hold, or one whose names refuse
  // it (PackagePath::ListNames), gives checkMd5Start(0) and
  // checkError(4006, 2010 or 2013, the reason); nothing is checked.
  void Run();
  // Run on the worker pool; skipped when this worker is gone first.
  void PostRun();

  QMap<QString, QString> GetErrorFiles() const;
  qint64 GetFileSize(const QString& path) const;

  // One list line: a JSON object ("remoteName", "md5", "fileSize") or the
  // older "path+md5|..." form. False for a line that names nothing, a
  // path outside the folder or an empty MD5. `size` may be null.
  static bool ParseLine(const QString& folder, const QString& line, QString* path, QString* md5, qint64* size);
  // A line of the usual JSON shape in plain ASCII, read from its bytes:
  // its "remoteName" and "md5" as they stand in it. False for any other
  // line (which ParseLine still reads).
  static bool ReadPlainAsciiLine(const char* line, int length, std::string_view* name, std::string_view* md5);

  // For tests: called on a hashing thread before each file it hashes, with
  // the file's listed size (it may only wait; it must not open or close a
  // file). Empty: none.
  static void SetHashingHookForTest(std::function<void(qint64 listedSize)> hook);

 signals:
  void checkMd5Start(qlonglong totalCount);
  void checkMd5Progress(qlonglong finishCount, qlonglong totalCount);
  void checkFinished();
  void checkError(int error, QString msg);

 private:
  struct FileList;
  class Hashing;
  // The files to check: the supplied map (in path order) or the lines of
  // the list (in list order, not yet sorted).
  std::shared_ptr<FileList> LoadFileList();
  // Refuses the list (loadError 2013) when its names do.
  void JudgeNames(FileList& list) const;
  static void SortFileList(FileList& list);
  // Tells each entry where it is read from (the source's answers).
  void ResolveSources(FileList& list) const;
  bool CheckFiles(const FileList& list, Hashing& hashing);

  QString folder;
  QString listName;
  QMap<QString, QString> errorMap;
  QMap<QString, QString> suppliedMap;
  std::shared_ptr<const Source> source;
  std::shared_ptr<const FileList> files;  // of the last run; the sizes
  std::atomic<int> stopFlag{0};
  mutable QMutex mutex;  // the maps: written by Run, read by the main thread
  PoolRunGuard pool;     // last: destroyed first, waits for a running Run
};
