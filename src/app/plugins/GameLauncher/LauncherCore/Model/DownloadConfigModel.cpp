#include "Model/DownloadConfigModel.h"

#include "Model/JsonReader.h"

void DownloadConfigModel::InitDataByJson(const QByteArray& json) {
  const auto parsed = ModelJson::Parse(json);
  if (!parsed) return;
  const QJsonObject& o = *parsed;
  gameSlug = ModelJson::Text(o, QStringLiteral("gameSlug"));
  path = ModelJson::Text(o, QStringLiteral("path"));
  createShortcut = ModelJson::Bool(o, QStringLiteral("createShortcut"));
  isPreDownload = ModelJson::Bool(o, QStringLiteral("isPreDownload"));
  isPlugin = ModelJson::Bool(o, QStringLiteral("isPlugin"));
  name = ModelJson::Text(o, QStringLiteral("name"));
  dir = ModelJson::Text(o, QStringLiteral("dir"));
  isInterrupted = ModelJson::Bool(o, QStringLiteral("isInterrupted"));
  gameShortcutName = ModelJson::Text(o, QStringLiteral("gameShortcutName"));
}
