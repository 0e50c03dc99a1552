#pragma once
// One file of a package that verification found missing or damaged.
#include <QString>

#include "LauncherExport.h"
#include "Md5Text.h"

class NR_LAUNCHER_EXPORT RepairFileInfo {
 public:
  RepairFileInfo() = default;

  // Equal when md5 (any letter case) and filePath are equal.
  bool operator==(const RepairFileInfo& other) const { return Md5TextEqual(md5, other.md5) && filePath == other.filePath; }
  bool operator!=(const RepairFileInfo& other) const { return !(*this == other); }

  QString type;
  QString releaseId;
  QString filePath;
  QString md5;
  qint64 size = 0;
  QString version;
  int errorCode = 0;
  int kind = 0;
  int fileIndex = 0;
};
