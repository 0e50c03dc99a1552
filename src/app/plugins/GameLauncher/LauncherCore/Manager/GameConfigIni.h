#pragma once
// Accessor of one game's "config.ini" in the game's install folder.
#include <QString>

#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT GameConfigIni {
 public:
  GameConfigIni() = default;
  GameConfigIni(const GameConfigIni&) = delete;
  GameConfigIni& operator=(const GameConfigIni&) = delete;

  // Binds the accessor to dir + "/config.ini"; an empty text or the current
  // folder again changes nothing.
  void SetDir(const QString& dir);
  // The folder that holds the game's config.ini ("" until set).
  QString GetDir() const { return m_dir; }
  bool IsOpen() const { return !m_dir.isEmpty(); }

 private:
  QString m_dir;
};
