#pragma once
// A game's plug-ins: plug-in id to its package (kind 4).
#include <QMap>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"
#include "Model/DownloadFileModel.h"

class NR_LAUNCHER_EXPORT PluginListModel : public DataModel {
 public:
  // The text is the JSON array of the game's plug-ins; the map is emptied
  // first. Set gameSlug before: every package takes it.
  void InitDataByJson(const QByteArray& json) override;
  void Reset() { pluginMap.clear(); }

  QMap<QString, DownloadFileModel> GetPluginMap() const { return pluginMap; }

  // Same ids with equal packages (md5 and url), in key order.
  bool operator==(const PluginListModel& other) const;

  QMap<QString, DownloadFileModel> pluginMap;
};
