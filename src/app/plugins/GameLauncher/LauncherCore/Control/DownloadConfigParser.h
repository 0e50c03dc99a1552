#pragma once
// Reads the host's download argument into a DownloadConfigModel and takes the
// chunk-mode flag from the game's data center. Stateless; main thread (the
// data center is asked).
#include <QByteArray>

#include "LauncherExport.h"
#include "Model/DownloadConfigModel.h"

class NR_LAUNCHER_EXPORT DownloadConfigParser {
 public:
  static DownloadConfigParser& instance();

  // Text that is not JSON gives the model of an empty argument (no game id).
  DownloadConfigModel Parse(const QByteArray& json) const;
};
