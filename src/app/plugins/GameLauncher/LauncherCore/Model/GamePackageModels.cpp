// The models of the packages reply: package sets, versions, game entries
// and the whole reply.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "JsonReader.h"
#include "Model/GameAndVoiceModel.h"
#include "Model/GameDataModel.h"
#include "Model/GameDownloadModel.h"
#include "Model/GameVersionModel.h"

// ---- GameAndVoiceModel ----

QMap<QString, QString> VoiceLangDirMap() {
  // Built once, on the first call. The caller gets an implicitly shared copy and may change it
  // without touching this table.
  static const QMap<QString, QString> map{{QStringLiteral("en-us"), QStringLiteral("English-US")},
                                          {QStringLiteral("ja-jp"), QStringLiteral("Japanese")},
                                          {QStringLiteral("ko-kr"), QStringLiteral("Korean")},
                                          {QStringLiteral("zh-cn"), QStringLiteral("Chinese")}};
  return map;
}

GameAndVoiceModel::GameAndVoiceModel() { Reset(); }

// Assigning a new package, instead of calling its Reset(), also drops the segments and the cached
// root folder, which that Reset() keeps. This set's own game id and context stay, because the next
// read hands them to its packages.
void GameAndVoiceModel::Reset() {
  version.clear();
  resListUrl.clear();
  gamePkg = DownloadFileModel();
  audioPkgs.clear();
}

void GameAndVoiceModel::InitDataByJson(const QByteArray& json) {
  Reset();
  const auto object = ModelJson::Parse(json);
  if (object) InitDataByObject(*object);
}

// The set must have its game id and context before this call: each package copies them while it is
// read, and a later SetGameOf on the set does not reach them.
void GameAndVoiceModel::InitDataByObject(const QJsonObject& o) {
  Reset();
  const QMap<QString, QString> voiceDirs = VoiceLangDirMap();
  for (const QJsonValue& element : ModelJson::Array(o, QStringLiteral("audio_pkgs"))) {
    const QJsonObject e = ModelJson::Element(element);
    const QString language = ModelJson::JsonString(e, QStringLiteral("language"));
    DownloadFileModel pkg;
    pkg.SetGameOf(*this);
    pkg.InitDataByObject(e);
    pkg.kind = 2;
    pkg.type = language;
    if (pkg.pkgManifest.isEmpty())
      pkg.pkgManifest = QStringLiteral("Audio_%1_pkg_manifest").arg(voiceDirs.value(language));
    // When a language is listed twice, the later pack replaces the earlier one.
    audioPkgs.insert(language, pkg);
  }
  version = ModelJson::Text(o, QStringLiteral("version"));
  resListUrl = ModelJson::Text(o, QStringLiteral("res_list_url"));

  const QJsonArray games = ModelJson::Array(o, QStringLiteral("game_pkgs"));
  // A single entry fills gamePkg itself and makes no segments. With two entries gamePkg gets two
  // segments, while its own url, md5 and file name stay unset.
  if (games.size() == 1) {
    gamePkg.SetGameOf(*this);
    gamePkg.InitDataByObject(ModelJson::Element(games.at(0)));
    gamePkg.version = version;
  } else if (games.size() > 1) {
    // A package in parts: the segments carry the files, the package the
    // game id that finds its root folder.
    gamePkg.SetGameOf(*this);
    gamePkg.segments.clear();
    for (const QJsonValue& element : games) {
      DownloadFileModel segment;
      segment.SetGameOf(*this);
      segment.InitDataByObject(ModelJson::Element(element));
      segment.kind = 1;
      segment.type = QStringLiteral("game");
      segment.version = version;
      gamePkg.segments.append(segment);
    }
    gamePkg.version = version;
  }
  // Set for no, one or several entries alike. GetPkg and HasPkg match on this type, so
  // HasPkg("game") is true after any read, even when "game_pkgs" was empty.
  gamePkg.kind = 1;
  gamePkg.type = QStringLiteral("game");
  if (gamePkg.pkgManifest.isEmpty()) gamePkg.pkgManifest = QStringLiteral("pkg_manifest");
}

DownloadFileModel GameAndVoiceModel::GetPkg(const QString& language) const {
  if (gamePkg.type == language) return gamePkg;
  return audioPkgs.value(language, DownloadFileModel());
}

bool GameAndVoiceModel::HasPkg(const QString& language) const {
  return gamePkg.type == language || audioPkgs.contains(language);
}

QList<DownloadFileModel> GameAndVoiceModel::GetAudioPkgList() const {
  QList<DownloadFileModel> list = audioPkgs.values();
  // Appended whether or not the set named a game package, so the list has at least this one
  // element.
  list.append(gamePkg);
  return list;
}

// ---- GameVersionModel ----

GameVersionModel::GameVersionModel() : valid(false) {}

// The game id and context are left alone, since InitDataByObject calls this first and then passes
// them on to the sets.
void GameVersionModel::Reset() {
  valid = false;
  raw = QJsonObject();
  rawRead = false;
  major.Reset();
  patches.clear();
}

void GameVersionModel::InitDataByJson(const QByteArray& json) {
  Reset();
  const auto object = ModelJson::Parse(json);
  if (object) InitDataByObject(*object);
}

void GameVersionModel::InitDataByObject(const QJsonObject& o) {
  Reset();
  raw = o;
  // Tells an entry read as an empty object, whose raw text is "{}", from one not read yet, whose
  // raw text is "".
  rawRead = true;
  // Must precede the read, during which the set gives the game on to its packages.
  major.SetGameOf(*this);
  if (const auto set = ModelJson::Nested(o.value(QStringLiteral("major")))) major.InitDataByObject(*set);
  for (const QJsonValue& element : ModelJson::Array(o, QStringLiteral("patches"))) {
    const QJsonObject e = ModelJson::Element(element);
    GameAndVoiceModel patch;
    patch.SetGameOf(*this);
    patch.InitDataByObject(e);
    // The key is the patch's own "version" text, the installed version it starts from.
    // GetPatch("1.0").version is therefore "1.0"; the version the game is brought to is
    // major.version.
    patches.insert(ModelJson::JsonString(e, QStringLiteral("version")), patch);
  }
  // Set even when "major" was absent and the full set stayed empty, so valid alone does not
  // promise a package.
  valid = true;
}

QString GameVersionModel::GetRawText() const {
  if (!rawRead) return QString();
  return QString::fromUtf8(QJsonDocument(raw).toJson(QJsonDocument::Compact));
}

// With patches for "1.0" and "1.1", an installed "0.9" gets the full set. So does an empty
// version, even if a patch without a version text was stored under "".
GameAndVoiceModel GameVersionModel::GetPatch(const QString& installedVersion) const {
  if (HasPatch(installedVersion)) return patches.value(installedVersion);
  return major;
}

bool GameVersionModel::HasPatch(const QString& installedVersion) const {
  return !installedVersion.isEmpty() && patches.contains(installedVersion);
}

QString GameVersionModel::GetGamePkgFileName(const QString& installedVersion, bool partial) const {
  // This is the outer package's name; for a package in parts the file names are in its segments.
  const DownloadFileModel pkg = GetPatch(installedVersion).GetPkg(QStringLiteral("game"));
  return partial ? pkg.GetTmpFileName() : pkg.fileName;
}

// ---- GameDataModel ----

GameDataModel::GameDataModel() { Reset(); }

void GameDataModel::Reset() {
  valid = false;
  main.Reset();
  preDownload.Reset();
  pkgList.clear();
  retcode = 0;
}

void GameDataModel::InitDataByJson(const QByteArray& json) {
  Reset();
  const auto object = ModelJson::Parse(json);
  if (object) InitDataByObject(*object);
}

void GameDataModel::InitDataByObject(const QJsonObject& o) {
  Reset();
  retcode = ModelJson::Int(o, QStringLiteral("retcode"));
  // A refused entry keeps its retcode for GetErrorMessage, while valid stays false and both
  // versions stay reset.
  if (retcode != 0) return;
  const QJsonObject game = ModelJson::Object(o, QStringLiteral("game"));
  // Read before the SetGameOf calls below, which copy the id into both versions. Without a "game"
  // object the id set earlier stays.
  if (!game.isEmpty()) gameSlug = ModelJson::Text(game, QStringLiteral("slug"));
  main.SetGameOf(*this);
  if (const auto version = ModelJson::Nested(o.value(QStringLiteral("main")))) main.InitDataByObject(*version);
  const QJsonValue pre = o.value(QStringLiteral("pre_download"));
  // Without a pre-download, preDownload.valid stays false, which is how a caller can tell.
  if (!pre.isUndefined() && !pre.isNull()) {
    preDownload.SetGameOf(*this);
    if (const auto version = ModelJson::Nested(pre)) preDownload.InitDataByObject(*version);
  }
  valid = true;
}

QString GameDataModel::GetErrorMessage() const {
  const char* key = "message_game_resource_unknown_error";
  if (retcode == -205) key = "message_game_resource_key_invalid";
  if (retcode == -206) key = "message_game_resource_whitelist_limit";
  // The key is looked up at run time in the "QObject" context; with no translation found, tr()
  // returns the key itself.
  return QObject::tr(key);
}

bool GameDataModel::IsResourceAvailable() const { return retcode != -205 && retcode != -206; }

bool GameDataModel::HasUsableMain() const {
  if (!valid || !main.valid) return false;
  // Looks at the raw entry because main.valid is also true for an entry without "major".
  const QJsonValue major = main.raw.value(QStringLiteral("major"));
  return major.isObject() && !ModelJson::JsonString(major.toObject(), QStringLiteral("version")).isEmpty();
}

// ---- GameDownloadModel ----

void GameDownloadModel::InitDataByJson(const QByteArray& json) {
  // gameData is not cleared: after a failed reply it still holds the previous entry, and just
  // valid shows the failure.
  valid = false;
  const auto o = ModelJson::Parse(json);
  if (!o) return;
  if (ModelJson::Int(*o, QStringLiteral("retcode")) != 0) return;
  const QJsonObject data = ModelJson::Object(*o, QStringLiteral("data"));
  for (const QJsonValue& element : ModelJson::Array(data, QStringLiteral("game_packages"))) {
    // A new object per entry keeps the game id or packages of one entry from leaking into the
    // next.
    GameDataModel entry;
    entry.InitDataByObject(ModelJson::Element(element));
    gameData = entry;
  }
  // Says that the reply was read, not that an entry is good: an empty list also gets here, and
  // gameData.valid has its own answer.
  valid = true;
}
