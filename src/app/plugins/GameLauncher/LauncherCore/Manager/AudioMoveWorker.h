#pragma once
// Moves the folders of a game's installed voice languages from one voice
// folder of the game to another before a chunk install; whole folders are
// renamed, nothing is copied, and a target that exists is left alone.
#include <QObject>
#include <QString>

#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT AudioMoveWorker : public QObject {
  Q_OBJECT

 public:
  explicit AudioMoveWorker(QObject* parent = nullptr);

  void SetGameSlug(const QString& slug) { gameSlug = slug; }
  QString GetGameSlug() const { return gameSlug; }

  // Checks, moves, and always ends with `finished`, on the calling thread.
  void run();

 signals:
  void finished();

 private:
  bool NeedMoveToNewDir();
  bool NeedMoveToScanDir();
  void newMoveFile();
  void oldMoveFile();
  void PrepareMoveFile(const QString& fromDir, const QString& toDir);
  QString GameRoot() const;
  std::string Tag() const;

  QString gameSlug;
};
