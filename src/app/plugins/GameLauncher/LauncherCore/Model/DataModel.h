#pragma once
// Base of every record of the launcher core that is filled from JSON text
// (web API replies, chunk engine results, the host's download arguments).
// Models never throw and never log a parse failure; the code that creates a
// model sets its game id, parsing never does (DownloadConfigModel aside).
#include <QByteArray>
#include <QString>

#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT DataModel {
 public:
  DataModel() = default;
  DataModel(const DataModel&) = default;
  DataModel(DataModel&&) = default;
  DataModel& operator=(const DataModel&) = default;
  DataModel& operator=(DataModel&&) = default;
  virtual ~DataModel();

  // Fills the record from UTF-8 JSON text.
  virtual void InitDataByJson(const QByteArray& json) = 0;

  QString gameSlug;
};
