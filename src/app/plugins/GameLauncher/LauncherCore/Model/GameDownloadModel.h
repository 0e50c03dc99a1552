#pragma once
// A whole packages reply {"retcode", "data": {"game_packages": [...]}}.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"
#include "Model/GameDataModel.h"

class NR_LAUNCHER_EXPORT GameDownloadModel : public DataModel {
 public:
  GameDownloadModel() = default;

  // Every entry is read in turn into gameData, so the last one stays.
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { valid = false; }

  // Always false: every update counts as a change.
  bool operator==(const GameDownloadModel&) const { return false; }

  bool valid = false;
  GameDataModel gameData;
};
