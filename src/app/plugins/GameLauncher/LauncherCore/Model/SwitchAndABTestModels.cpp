// Switch and AB-test models.
#include <QJsonArray>

#include <optional>

#include "JsonReader.h"
#include "Model/ABTestDataModels.h"
#include "Model/SwitchModels.h"

namespace {

// "data"."vals" of a switch reply with retcode 0, else nothing.
std::optional<QJsonObject> SwitchValues(const QByteArray& json) {
  const auto o = ModelJson::Parse(json);
  if (!o || ModelJson::Int(*o, QStringLiteral("retcode")) != 0) return std::nullopt;
  const QJsonObject data = ModelJson::Object(*o, QStringLiteral("data"));
  // An unreadable reply, an error code and a missing "vals" all give the same empty result, on
  // which the callers leave their fields untouched.
  if (!data.contains(QStringLiteral("vals"))) return std::nullopt;
  return ModelJson::Object(data, QStringLiteral("vals"));
}

void ReadFlag(const QJsonObject& vals, const QString& key, bool& field) {
  // Testing for the key separates "off" from "not given": a flag that is true stays true with an
  // empty "vals" and turns false only when the reply says so.
  if (vals.contains(key)) field = ModelJson::Bool(vals, key);
}

// The key's text in "configs" of the last entry with code 1000 or 1010
// (empty when that entry lacks it as a JSON string); nothing without one.
std::optional<QString> AcceptedConfig(const QByteArray& json, const QString& key) {
  const auto o = ModelJson::Parse(json);
  if (!o || ModelJson::Int(*o, QStringLiteral("retcode")) != 0) return std::nullopt;
  std::optional<QString> value;
  // The loop runs to the end without a break, so a later accepted entry overrides an earlier one:
  // codes 1000, 1001 and 1010 with values a, b and c give c.
  for (const QJsonValue& element : ModelJson::Array(*o, QStringLiteral("data"))) {
    const QJsonObject entry = element.toObject();
    const int code = ModelJson::JsonInt(entry, QStringLiteral("code"));
    if (code != 1000 && code != 1010) continue;
    // The assignment also happens when the key is missing, so an accepted entry without it wipes
    // the value of an earlier entry, and the caller stores an empty text instead of keeping its
    // reset value.
    value = ModelJson::JsonString(ModelJson::Object(entry, QStringLiteral("configs")), key);
  }
  return value;
}

}  // namespace

void APMSwitchModel::InitDataByJson(const QByteArray& json) {
  if (const auto vals = SwitchValues(json)) ReadFlag(*vals, QStringLiteral("crashCatchSwitch"), crashCatchSwitch);
}

void BoxSwitchModel::InitDataByJson(const QByteArray& json) {
  const auto vals = SwitchValues(json);
  if (!vals) return;
  // ReadFlag does not fit here, because the field has three states. True gives 1 and false gives
  // 0; without the key the field keeps -1 or the value of an earlier reply.
  if (vals->contains(QStringLiteral("416Switch"))) switch416 = ModelJson::Bool(*vals, QStringLiteral("416Switch")) ? 1 : 0;
  ReadFlag(*vals, QStringLiteral("crashCatchSwitch"), crashCatchSwitch);
}

void TelemetrySwitchModel::InitDataByJson(const QByteArray& json) {
  if (const auto vals = SwitchValues(json)) ReadFlag(*vals, QStringLiteral("trackingSwitch"), trackingSwitch);
}

void WebCloudGameSwitchModel::InitDataByJson(const QByteArray& json) {
  const auto vals = SwitchValues(json);
  // The limit is replaced only when the reply carries it, so a missing key does not turn an
  // earlier limit into 0.
  if (vals && vals->contains(QStringLiteral("speedLimit"))) speedLimit = ModelJson::UInt64(*vals, QStringLiteral("speedLimit"));
}

void DownloadModeABTestDataModel::InitDataByJson(const QByteArray& json) {
  // Unlike the switch models, the AB-test models reset first, so a failed reply or one without an
  // accepted entry leaves the reset state and not the group of an earlier reply.
  Reset();
  if (const auto v = AcceptedConfig(json, QStringLiteral("downloadMode"))) downloadMode = *v;
}

void DownloaderTypeABTestDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  if (const auto v = AcceptedConfig(json, QStringLiteral("downloader"))) downloader = *v;
}

void FlushAndGzipStrategyABTestDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  // AcceptedConfig hands out JSON strings only, so the group number is converted from its text.
  if (const auto v = AcceptedConfig(json, QStringLiteral("fix_group"))) fix_group = ModelJson::Int32OfText(*v);
}

void NetlibABTestDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  if (const auto v = AcceptedConfig(json, QStringLiteral("networkType"))) networkType = *v;
}

void PkgSizeInfoABTestDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  if (const auto v = AcceptedConfig(json, QStringLiteral("pkgSizeInfo"))) pkgSizeInfo = *v;
}

void WebCloudGameABTestDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  if (const auto v = AcceptedConfig(json, QStringLiteral("downloadWebEntry"))) downloadWebEntry = *v;
}
