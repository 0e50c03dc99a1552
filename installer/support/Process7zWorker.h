#pragma once
// Unpacks one 7z archive into a folder with the 7-Zip console program
// "7z.exe" of a given folder, reporting progress, errors and the end of the
// run through signals. The program is always run by its absolute path, with
// its folder as the child's working folder; nothing depends on the process's
// current folder or on PATH.
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QProcess;

class Process7zWorker : public QObject {
  Q_OBJECT

 public:
  explicit Process7zWorker(QObject* parent = nullptr);
  ~Process7zWorker() override;

  // The folder that holds "7z.exe" (and "7z.dll"); an absolute path.
  void SetProgramFolder(const QString& folder);
  QString ProgramFolder() const { return m_programFolder; }

  // The archive begins `offset` bytes into the file that Start is given (an
  // archive appended to a program): every run opens it there. 0, the
  // default: the file is the archive.
  void SetArchiveOffset(qint64 offset) { m_offset = offset; }
  // Whether the 7-Zip of `programFolder`, told to look up to `offset`,
  // finds a 7z archive of exactly `size` bytes at `offset` of `file`.
  static bool OpensArchiveAt(const QString& programFolder, const QString& file, qint64 offset, qint64 size);

  // Checks for the program, lists the archive (its total unpacked size and
  // every entry, which must stay inside the target folder) and starts the
  // unpacking run. False, after unzipError(1001, ...), when it cannot start.
  bool Start(const QString& archive, const QString& folder);
  // Blocks until the running child has ended; the signals are emitted on
  // this thread meanwhile. Must be called on the thread that called Start.
  // A raised stop flag ends the child and returns once it is gone.
  void WaitFinished();
  // Called by Start with the archive's entries that are not folders once
  // they are known to be safe, right before the unpacking run starts; a text it returns stops
  // Start with unzipError(1002, text).
  void SetBeforeUnpack(std::function<QString(const QStringList& entries)> before) { m_before = std::move(before); }
  // A flag another thread raises to stop the run (may be null).
  void SetStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }

  // The archive's entries as Start listed them ("/" separators, relative to
  // the target folder), and those of them that did not exist there before
  // the run began.
  QStringList Entries() const { return m_entries; }
  QStringList CreatedEntries() const { return m_created; }
  // Whether the last Start refused the archive itself (7-Zip ran but finds
  // nothing to unpack or cannot list it, or an entry would leave the target
  // folder): a retry cannot succeed then.
  bool Refused() const { return m_refused; }

  // The version number in the first line of "7z.exe" of `programFolder`
  // run without arguments ("26.02"); a null text without output, "" when
  // the first line holds a single word.
  static QString version(const QString& programFolder);

 signals:
  void unzipProgress(qint64 finishSize, qint64 totalSize);
  void unzipFinished(int exitCode);
  void unzipError(int error, QString msg);

 private slots:
  void onProcessFinished(int exitCode);
  void onProcessOutput();
  void onProcessError();

 private:
  qint64 GetUnpackedSize();
  // Why the archive may not be unpacked ("" when every entry is safe).
  QString CheckEntries();
  // The first link in the target folder on one of the archive's paths
  // (the folder itself included); "" when there is none.
  QString LinkOnTheWay() const;
  void ReleaseProcess();
  // The type switch the archive's offset needs, then the archive.
  QStringList ArchiveArgs() const;

  QString m_archive;
  QString m_folder;
  qint64 m_offset = 0;
  qint64 m_totalSize = 0;
  QProcess* m_process = nullptr;
  QString m_programFolder;
  const std::atomic<bool>* m_stop = nullptr;
  QStringList m_entries, m_files, m_created;
  bool m_refused = false;
  std::function<QString(const QStringList&)> m_before;
};
