/*
 * Parses the host's JSON first and only then sets the chunk-mode flag, because the parsed gameSlug
 * selects the data center.
 */
#include "Control/DownloadConfigParser.h"

#include "DataCenter/DataCenter.h"

DownloadConfigParser& DownloadConfigParser::instance() {
  static DownloadConfigParser parser;
  return parser;
}

DownloadConfigModel DownloadConfigParser::Parse(const QByteArray& json) const {
  DownloadConfigModel model;
  model.InitDataByJson(json);
  model.isChunkMode = DataCenter::GetDataCenterByGame(model.gameSlug)->IsLattixChunkMode();
  return model;
}
