#pragma once
// What a package file or a package list knows of its game: where the
// game's files lie as its record has them now, and the game's own install
// list. The game's data center gives its own to every model it keeps
// (DataCenter::Context), and a model hands it on with its game id to the
// packages it reads (DataModel::SetGameOf); a test may make its own. Models
// hold it shared, so a copy carries it along. Asked on the thread that owns
// the game's data.
#include <QList>
#include <QString>

#include "LauncherExport.h"

class DownloadFileModel;

class NR_LAUNCHER_EXPORT GameContext {
 public:
  virtual ~GameContext() = default;

  // The game's install folder ("" while it has none).
  virtual QString InstallPath() const = 0;
  // The install folder the game's record keeps.
  virtual QString PersistentInstallPath() const = 0;
  // The folder of the game's config.ini ("" until one is known).
  virtual QString ConfigDir() const = 0;
  // The packages of the game's own install list.
  virtual QList<DownloadFileModel> InstallList() const = 0;
};
