#pragma once
// The host's argument of the game functions (download, pause, resume,
// repair, launch, stop, clear, shortcut, install information, storage).
// Unlike the other models it takes its game id from the JSON.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT DownloadConfigModel : public DataModel {
 public:
  DownloadConfigModel() = default;

  // Reads the nine keys; every one of them is overwritten (a missing key
  // gives "" or false). isChunkMode and isRepair are left alone; text that
  // is not JSON changes nothing.
  void InitDataByJson(const QByteArray& json) override;

  QString path;
  bool createShortcut = false;
  bool isPreDownload = false;
  bool isPlugin = false;
  bool isChunkMode = false;
  bool isRepair = false;
  QString name;
  QString dir;
  bool isInterrupted = false;
  QString gameShortcutName;
};
