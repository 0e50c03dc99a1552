/*
 * Turns the installer's enciphered settings text into a filled record and checks the names in it.
 * LoadFromCipherText undoes Base64 and the cipher and hands the bytes to ParseJson, which copies
 * the known keys into the members; CipherText goes the other way with the same key. UnplainName
 * and MissingInstallName judge the record as it stands, so they belong after a successful load.
 */
#include "InstallerConfig.h"

#include "ConfigCipher.h"
#include "ConfigKey.h"
#include "PathOperator.h"
#include "nrplatform/BoundedJsonQt.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <QVariantMap>

namespace {

// Conversions as QVariant makes them from a JSON value.
QString toText(const QVariant& v) { return v.toString(); }

// Besides JSON booleans, a number is true unless it is 0, and a text is true unless it is empty,
// "0" or "false" in any letter case.
bool toFlag(const QVariant& v) { return v.toBool(); }

// A single JSON string becomes a list of one, so "en" and ["en"] read the same.
QStringList toList(const QVariant& v) { return v.toStringList(); }

}  // namespace

// fromBase64 skips characters outside its alphabet instead of failing, so the result of ParseJson
// is what tells a damaged text.
bool InstallerConfig::LoadFromCipherText(const QString& text) {
  ConfigCipher cipher(kInstallerConfigKey);
  // The deciphered bytes as they are, not through a text that may cut them.
  return ParseJson(cipher.DecipherBytes(QByteArray::fromBase64(text.toLatin1())));
}

QString InstallerConfig::CipherText(const QByteArray& json, int flags) {
  return QString::fromLatin1(ConfigCipher(kInstallerConfigKey).EncipherBytes(json, flags).toBase64());
}

// The error test comes before the first assignment, which is what keeps the record unchanged when
// the text does not parse. Past it the members read here are overwritten: a missing key gives an
// empty text or list, or false.
bool InstallerConfig::ParseJson(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json, &error);
  if (error.error != QJsonParseError::NoError) return false;
  const QVariantMap map = doc.object().toVariantMap();
  ProductName = toText(map.value("ProductName"));
  ProductDisplayName = toText(map.value("ProductDisplayName"));
  // insert() only adds or replaces, so names from an earlier parse would stay without this.
  I18nName.clear();
  const QVariantMap names = map.value("I18nName").toMap();
  for (auto it = names.cbegin(); it != names.cend(); ++it) I18nName.insert(it.key(), toText(it.value()));
  SrcPath = toText(map.value("SrcPath"));
  OutputPath = toText(map.value("OutputPath"));
  InstallerSingleId = toText(map.value("InstallerSingleId"));
  InstallAppendPath = toText(map.value("InstallAppendPath"));
  StartMenuDir = toText(map.value("StartMenuDir"));
  LauncherExeName = toText(map.value("LauncherExeName"));
  Publisher = toText(map.value("Publisher"));
  WebSiteUrl = toText(map.value("WebSiteUrl"));
  ProtocolUrl = toText(map.value("ProtocolUrl"));
  PrivacyProtocolUrl = toText(map.value("PrivacyProtocolUrl"));
  ChildPrivacyProtocolUrl = toText(map.value("ChildPrivacyProtocolUrl"));
  EnvValue = toText(map.value("EnvValue"));
  Preview = toFlag(map.value("Preview"));
  ReportUrl = toText(map.value("ReportUrl"));
  AppId = toText(map.value("AppId"));
  CPS = toText(map.value("CPS"));
  Channel = toText(map.value("Channel"));
  SubChannel = toText(map.value("SubChannel"));
  SupportLanguage = toList(map.value("SupportLanguage"));
  DefaultLanguage = toText(map.value("DefaultLanguage"));
  Copyright = toText(map.value("Copyright"));
  ExeCopyright = toText(map.value("ExeCopyright"));
  CompanyName = toText(map.value("CompanyName"));
  SignName = toText(map.value("SignName"));
  LauncherVersion = toText(map.value("LauncherVersion"));
  PrimaryGame = toText(map.value("PrimaryGame"));
  Region = toText(map.value("Region"));
  PackageType = toFlag(map.value("PackageType"));
  qDebug() << "reportUrl: " << ReportUrl;
  // An array also parses without error but has no keys; this test reports it as no record.
  return doc.isObject();
}

// Empty names are passed over here; MissingInstallName reports the ones an installation needs.
QString InstallerConfig::UnplainName() const {
  const std::pair<const char*, const QString*> names[] = {
      {"InstallAppendPath", &InstallAppendPath}, {"LauncherExeName", &LauncherExeName},
      {"StartMenuDir", &StartMenuDir},           {"CompanyName", &CompanyName},
      {"ProductName", &ProductName},             {"LauncherVersion", &LauncherVersion},
  };
  for (const auto& [key, value] : names)
    if (!value->isEmpty() && !PathOperator::IsPlainName(*value)) return QString::fromLatin1(key);
  return QString();
}

// The table's order decides: with only LauncherExeName and LauncherVersion empty, the result is
// "LauncherExeName".
QString InstallerConfig::MissingInstallName() const {
  const std::pair<const char*, const QString*> names[] = {
      {"InstallAppendPath", &InstallAppendPath}, {"LauncherExeName", &LauncherExeName},
      {"LauncherVersion", &LauncherVersion}};
  for (const auto& [key, value] : names)
    if (value->isEmpty()) return QString::fromLatin1(key);
  return QString();
}

// The saver puts the caller's spacing back on return, so nospace() holds for this record only.
QDebug operator<<(QDebug debug, const InstallerConfig& c) {
  QDebugStateSaver saver(debug);
  debug.nospace();
  debug << " I18nNameMap=" << c.I18nName << " ProductName=" << c.ProductName
        << " InstallerSingleId=" << c.InstallerSingleId << " InstallAppendPath=" << c.InstallAppendPath
        << " LauncherExeName=" << c.LauncherExeName << " Publisher=" << c.Publisher << " WebSiteUrl=" << c.WebSiteUrl
        << " ProtocolUrl=" << c.ProtocolUrl << " EnvValue=" << c.EnvValue << " Preview=" << c.Preview
        << " AppId=" << c.AppId << " CPS=" << c.CPS << " Channel=" << c.Channel << " SubChannel=" << c.SubChannel;
  return debug;
}
