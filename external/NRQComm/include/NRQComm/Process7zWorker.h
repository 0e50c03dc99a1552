#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "nrplatform/StagingFolder.h"

// Unpacks an archive with 7-Zip ("7z" through the platform's program
// resolver): `x <archive> -o<folder> -aoa -bsp1`, where the folder is a
// fresh, empty staging folder the rooted layer made (never a game's or an
// installation's folder, whose links 7-Zip would follow). The archive is
// listed first and refused when an entry would land outside the folder. The
// worker and its child process belong to the thread that made the worker;
// that thread's event loop delivers the signals.
class NRQCOMM_EXPORT Process7zWorker : public QObject {
  Q_OBJECT
 public:
  enum Error {
    StartError = 1001,     // 7-Zip or the archive is missing, the folder is not an empty staging folder, or a run is going on
    UnsafeArchive = 1002,  // an entry leaves the target folder
    RunError = 2002,       // the listing or the unpacking ended with a failure
  };

  explicit Process7zWorker(QObject* parent = nullptr);
  ~Process7zWorker() override;  // ends a running 7-Zip

  // True when unpacking began (its end comes as unzipFinished); false after
  // unzipError was emitted.
  // The staging folder must be open and empty, and live while 7-Zip runs.
  bool Start(const QString& archive, const nr::platform::StagingFolder& folder);
  // Ends a running 7-Zip within a second; no signal follows.
  void Stop();
  bool IsRunning() const;
  // The files of the archive of the last Start that began unpacking, as
  // listed (paths with "/"; folders left out).
  QStringList ListedFiles() const { return listedFiles_; }

  // Called (on the worker's thread) with each entry's path as 7-Zip logs
  // it ("/"-separated, a folder's with a trailing "/") once 7-Zip is done
  // with the entry: when it starts the next one, the last at a successful
  // end, before unzipFinished. For the runs Start begins from now on,
  // except of an archive that names a path twice; empty: none.
  void SetEntryDone(std::function<void(const QString& path)> done) { entryDone_ = std::move(done); }

  // Absolute path of the 7-Zip program used, "" when none is found.
  static QString ProgramPath();

 signals:
  void unzipProgress(int percent);
  void unzipFinished(int exitCode);  // 0 success; -1 when 7-Zip crashed
  void unzipError(int error, QString msg);

 private:
  void onReadyRead();
  void onFinished(int exitCode, QProcess::ExitStatus status);
  void fail(int exitCode, const QString& msg);  // queued error + finish

  QProcess* process_ = nullptr;
  QString errText_;
  QStringList listedFiles_;
  QString carry_;
  QString lineCarry_;  // the unfinished last line of the output
  QString lastEntry_;  // the entry 7-Zip works on, logged
  std::function<void(const QString&)> entryDone_;
  bool logEntries_ = false;
  int lastPercent_ = -1;
  quint64 generation_ = 0;
};
