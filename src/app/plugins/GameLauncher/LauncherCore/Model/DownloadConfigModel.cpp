/*
 * Fills the host's argument record from one parsed object, with texts read through HostText and
 * flags through the Bool reader.
 */
#include "Model/DownloadConfigModel.h"

#include "Common/Logger.h"
#include "JsonReader.h"

namespace {

// A text key takes a text or a number; a value of another type keeps the
// default ("" ) and is logged.
QString HostText(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  // A missing key is undefined and passes without a log line; an explicit null is neither text nor
  // number, so it is logged and gives "".
  if (v.isUndefined() || v.isString() || v.isDouble()) return ModelJson::TextOf(v);
  NR_LOG_DEBUG << "Failed to convert value of [" << key.toStdString()
               << "] from json to type, error:" << "type must be string or number";
  return QString();
}

}  // namespace

void DownloadConfigModel::InitDataByJson(const QByteArray& json) {
  const auto parsed = ModelJson::Parse(json);
  if (!parsed) return;
  const QJsonObject& o = *parsed;
  // Only the id changes; the context held before stays, so it must be set to match the new id.
  gameSlug = HostText(o, QStringLiteral("gameSlug"));
  path = HostText(o, QStringLiteral("path"));
  createShortcut = ModelJson::Bool(o, QStringLiteral("createShortcut"));
  isPreDownload = ModelJson::Bool(o, QStringLiteral("isPreDownload"));
  isPlugin = ModelJson::Bool(o, QStringLiteral("isPlugin"));
  name = HostText(o, QStringLiteral("name"));
  dir = HostText(o, QStringLiteral("dir"));
  isInterrupted = ModelJson::Bool(o, QStringLiteral("isInterrupted"));
  gameShortcutName = HostText(o, QStringLiteral("gameShortcutName"));
}
