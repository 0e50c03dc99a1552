#pragma once
// One file of a package that verification found missing or damaged.
#include <QString>

#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT RepairFileInfo {
 public:
  RepairFileInfo() = default;

  // Equal when md5 and filePath are equal (exact text comparison).
  bool operator==(const RepairFileInfo& other) const { return md5 == other.md5 && filePath == other.filePath; }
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
