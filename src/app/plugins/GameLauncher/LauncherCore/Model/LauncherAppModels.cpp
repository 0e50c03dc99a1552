// The launcher application models: update offer, launcher resources,
// shown pages and the login variant's resources.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <cmath>
#include <optional>

#include "Common/Logger.h"
#include "JsonReader.h"
#include "Model/LauncherAppModel.h"
#include "Model/LauncherResModel.h"
#include "Model/LoginGameDataModel.h"
#include "Model/UrlShowModel.h"
#include "nrplatform/BoundedJsonQt.h"

namespace {
// "data" of a reply with retcode 0; the retcode read is handed back.
std::optional<QJsonObject> DataOfReply(const QJsonObject& reply, int& retcode) {
  // The code is written through the reference before it is tested, so a caller that passes its own
  // member keeps the server's error code even when nothing is returned.
  retcode = ModelJson::Int(reply, QStringLiteral("retcode"));
  if (retcode != 0) return std::nullopt;
  // The optional is filled whenever the retcode is 0, so a caller's early return on an empty
  // result means an error code and nothing else.
  return ModelJson::Object(reply, QStringLiteral("data"));
}
}  // namespace

void LauncherAppModel::InitDataByJson(const QByteArray& json) {
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  // An error reply never offers an update.
  if (ModelJson::Int(*o, QStringLiteral("retcode")) != 0) return;
  const QJsonObject data = ModelJson::Object(*o, QStringLiteral("data"));
  // This test comes before the first assignment, so a has_update set by an earlier offer stays
  // true when a later reply offers none.
  if (ModelJson::Text(data, QStringLiteral("has_update")) != QLatin1String("true")) return;
  has_update = true;
  // From here on the package fields are overwritten, so the member default 1 of update_type holds
  // only until the first offer is read.
  update_type = ModelJson::Int(data, QStringLiteral("update_type"));
  package_name = ModelJson::Text(data, QStringLiteral("package_name"));
  package_version = ModelJson::Text(data, QStringLiteral("package_version"));
  package_url = ModelJson::Text(data, QStringLiteral("package_url"));
  package_md5 = ModelJson::Text(data, QStringLiteral("package_md5")).toLower();
  const QJsonValue sizeValue = data.value(QStringLiteral("package_size"));
  // The size may come as a JSON number or as text; text takes the else branch and goes through
  // Int64OfText.
  if (sizeValue.isDouble()) {
    // A number gives the nearest whole number.
    const QVariant v = sizeValue.toVariant();
    // Used only when the number is not held as an integer: 1536.5 becomes 1537. From 9.0e18
    // upwards the size is 0, because llround has no defined result outside the 64-bit range, which
    // ends near 9.22e18.
    const double d = sizeValue.toDouble();
    // An integer is taken straight from the variant, since a double is exact only up to 2^53:
    // 9007199254740993 would come out as 9007199254740992.
    if (v.userType() == QMetaType::LongLong)
      package_size = v.toLongLong();
    else
      package_size = std::isfinite(d) && std::fabs(d) < 9.0e18 ? static_cast<qint64>(std::llround(d)) : 0;
  } else {
    package_size = ModelJson::Int64OfText(ModelJson::TextOf(sizeValue));
  }
  // The member is itself JSON packed into a text, so it needs a second parse of its own.
  QByteArray userDefined = ModelJson::Text(data, QStringLiteral("user_defined")).toUtf8();
  // The text ends at the first NUL. Bytes left behind it would make the parser reject an otherwise
  // complete object.
  const int nul = userDefined.indexOf('\0');
  if (nul >= 0) userDefined.truncate(nul);
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(userDefined, &error);
  if (error.error == QJsonParseError::NoError) {
    // Clearing waits for a successful parse, so a malformed text keeps the pairs of an earlier
    // offer. Valid JSON that is not an object empties the map, because object() then has no
    // members.
    user_defined.clear();
    const QJsonObject members = doc.object();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it)
      user_defined.insert(it.key(), ModelJson::TextOf(it.value()));
  }
}

void LauncherResModel::Reset() {
  background.clear();
  bg_checksum.clear();
  faq.clear();
  retcode = 0;
}

void LauncherResModel::InitDataByJson(const QByteArray& json) {
  // Resetting first means that an unreadable reply leaves the model empty with retcode 0, so a
  // retcode of 0 alone does not show that a reply was read.
  Reset();
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  // The member itself is passed, so after an error reply the server's code stays readable beside
  // the empty fields.
  const auto data = DataOfReply(*o, retcode);
  if (!data) return;
  const QJsonObject adv = ModelJson::Object(*data, QStringLiteral("adv"));
  // The checksum is read only together with its image, so a reply with bg_checksum alone leaves
  // both empty.
  if (adv.contains(QStringLiteral("background"))) {
    background = ModelJson::Text(adv, QStringLiteral("background"));
    bg_checksum = ModelJson::Text(adv, QStringLiteral("bg_checksum"));
  }
  faq = ModelJson::Text(ModelJson::Object(*data, QStringLiteral("links")), QStringLiteral("faq"));
}

QString LauncherResModel::GetBackgroundFileName() const { return ModelJson::FileNameOfUrl(background); }

void UrlShowModel::InitDataByJson(const QByteArray& json) {
  // After an error reply the page is hidden, while agreement_version still holds the value of the
  // last good reply.
  Reset();
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  const auto data = DataOfReply(*o, retcode);
  if (!data) return;
  is_show = ModelJson::Bool(*data, QStringLiteral("is_show"));
  agreement_version = ModelJson::Text(*data, QStringLiteral("agreement_version"));
}

void LoginGameDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  // The text is kept once it parses, before the retcode is looked at. An error reply thus has no
  // resources but still counts in the comparison, whereas two unreadable replies both leave raw
  // empty and compare equal.
  raw = json;
  int retcode = 0;
  const auto reply = DataOfReply(*o, retcode);
  if (!reply) return;
  const QJsonObject& data = *reply;
  // The order of reading matters when two entries share an MD5 and a name: the later one replaces
  // the location, so the pre-download wins over the current game, and plugins and sdk win over
  // both.
  if (const auto game = ModelJson::Nested(data.value(QStringLiteral("game")))) ReadGame(*game);
  const QJsonValue pre = data.value(QStringLiteral("pre_download_game"));
  if (!pre.isUndefined() && !pre.isNull()) {
    if (const auto game = ModelJson::Nested(pre)) ReadGame(*game);
  }
  const QJsonObject plugin = ModelJson::Object(data, QStringLiteral("plugin"));
  for (const QJsonValue& file : ModelJson::Array(plugin, QStringLiteral("plugins"))) {
    if (const auto f = ModelJson::Nested(file)) ReadFile(*f);
  }
  if (const auto sdk = ModelJson::Nested(data.value(QStringLiteral("sdk")))) ReadFile(*sdk);

  NR_LOG_DEBUG << " print logindatamodel";
  for (auto md5 = resources.constBegin(); md5 != resources.constEnd(); ++md5) {
    NR_LOG_DEBUG << " md5: " << md5.key().toStdString();
    for (auto name = md5.value().constBegin(); name != md5.value().constEnd(); ++name)
      NR_LOG_DEBUG << " url: " << name.value().toStdString() << ", name: " << name.key().toStdString();
  }
}

void LoginGameDataModel::ReadGame(const QJsonObject& game) {
  if (const auto latest = ModelJson::Nested(game.value(QStringLiteral("latest")))) ReadFileSet(*latest);
  for (const QJsonValue& diff : ModelJson::Array(game, QStringLiteral("diffs"))) {
    if (const auto set = ModelJson::Nested(diff)) ReadFileSet(*set);
  }
}

// The set is first read as a file itself, for its own package. If it names no MD5 or location, as
// a set given only in parts might, ReadFile drops it and just its voice packs and segments are
// stored.
void LoginGameDataModel::ReadFileSet(const QJsonObject& set) {
  ReadFile(set);
  for (const QJsonValue& file : ModelJson::Array(set, QStringLiteral("voice_packs"))) {
    if (const auto f = ModelJson::Nested(file)) ReadFile(*f);
  }
  for (const QJsonValue& file : ModelJson::Array(set, QStringLiteral("segments"))) {
    if (const auto f = ModelJson::Nested(file)) ReadFile(*f);
  }
}

void LoginGameDataModel::ReadFile(const QJsonObject& file) {
  const QString md5 = ModelJson::Text(file, QStringLiteral("md5"));
  QString location = ModelJson::Text(file, QStringLiteral("path"));
  // "path" takes precedence, and "url" serves entries that have no path. The name is then derived
  // from whichever was chosen.
  if (location.isEmpty()) location = ModelJson::Text(file, QStringLiteral("url"));
  QString name = ModelJson::Text(file, QStringLiteral("name"));
  if (name.isEmpty()) name = ModelJson::FileNameOfUrl(location);
  // An entry needs both keys and a location to be found again, so an incomplete one is skipped
  // without stopping the rest.
  if (md5.isEmpty() || location.isEmpty() || name.isEmpty()) return;
  // The inner map is created on first use. One MD5 with two names keeps both locations, while a
  // repeated MD5 and name keeps the last.
  resources[md5][name] = location;
}

QString LoginGameDataModel::GetValue(const QString& md5, const QString& name) const {
  return resources.value(md5).value(name);
}
