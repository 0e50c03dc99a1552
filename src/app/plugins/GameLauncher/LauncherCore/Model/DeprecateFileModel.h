#pragma once
// The files to delete from a game's installation.
#include <QList>
#include <QString>
#include <QStringList>

#include "LauncherExport.h"
#include "Model/DataModel.h"

struct DeprecatedFileInfo {
  QString md5;
  QString name;
};

class NR_LAUNCHER_EXPORT DeprecateFileModel : public DataModel {
 public:
  // Appends the entries of "deprecated_files" (the list is not emptied).
  void InitDataByJson(const QByteArray& json) override;

  QStringList GetFileNames() const;

  // Always false: every list counts as a change.
  bool operator==(const DeprecateFileModel&) const { return false; }

  QString name;
  QList<DeprecatedFileInfo> files;
};
