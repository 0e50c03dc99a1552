// The per-game configuration models: launch configuration, channel SDK,
// deprecated files and plug-ins.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "JsonReader.h"
#include "Model/ChannelSDKModel.h"
#include "Model/DeprecateFileModel.h"
#include "Model/LaunchConfigModel.h"
#include "Model/PluginListModel.h"
#include "nrplatform/BoundedJsonQt.h"

namespace {
// A folder or file name inside the game folder, or "" (also for a value
// that is no text).
QString InsidePath(const QJsonObject& o, const QString& key) {
  // The folder check takes the whole text or nothing: a path that fails it is dropped, not
  // shortened. A caller therefore sees "" both for a refused path and for one whose text is empty.
  const QString path = ModelJson::JsonString(o, key);
  return ModelJson::IsInsidePath(path) ? path : QString();
}
}  // namespace

// Nothing is reset first: text that does not parse returns before the first assignment, so the
// values of an earlier read stay. Text that parses overwrites every field assigned below.
void LaunchConfigModel::InitDataByJson(const QByteArray& json) {
  const auto parsed = ModelJson::Parse(json);
  if (!parsed) return;
  const QJsonObject& o = *parsed;
  audio_pkg_cache_dir = InsidePath(o, QStringLiteral("audio_pkg_cache_dir"));
  audio_pkg_res_dir = InsidePath(o, QStringLiteral("audio_pkg_res_dir"));
  audio_pkg_scan_dir = InsidePath(o, QStringLiteral("audio_pkg_scan_dir"));
  const QJsonObject game = ModelJson::Object(o, QStringLiteral("game"));
  slug = ModelJson::Text(game, QStringLiteral("slug"));
  game_id = ModelJson::Text(game, QStringLiteral("game_id"));
  deeplink_identifier = ModelJson::Text(o, QStringLiteral("deeplink_identifier"));
  // Just the exact text "DOWNLOAD_MODE_CHUNK" selects "chunk". Any other text, such as the same
  // word in lower case, ends as "file", so after a successful read the field holds one of these
  // two.
  default_download_mode = ModelJson::Text(o, QStringLiteral("default_download_mode")) == QLatin1String("DOWNLOAD_MODE_CHUNK")
                              ? QStringLiteral("chunk")
                              : QStringLiteral("file");
  exe_file_name = InsidePath(o, QStringLiteral("exe_file_name"));
  game_cached_res_dir = InsidePath(o, QStringLiteral("game_cached_res_dir"));
  game_crash_file_gen_dir = ModelJson::Text(o, QStringLiteral("game_crash_file_gen_dir"));
  game_log_gen_dir = ModelJson::Text(o, QStringLiteral("game_log_gen_dir"));
  game_screenshot_dir = InsidePath(o, QStringLiteral("game_screenshot_dir"));
  installation_dir = InsidePath(o, QStringLiteral("installation_dir"));
}

void ChannelSDKModel::InitDataByJson(const QByteArray& json) {
  const auto parsed = ModelJson::Parse(json);
  if (!parsed) return;
  // The file's own details sit in this nested object, while the version and the manifest name are
  // read from the outer one.
  const QJsonObject pkg = ModelJson::Object(*parsed, QStringLiteral("channel_sdk_pkg"));
  md5 = ModelJson::Text(pkg, QStringLiteral("md5"));
  url = ModelJson::Text(pkg, QStringLiteral("path"));
  if (url.isEmpty()) url = ModelJson::Text(pkg, QStringLiteral("url"));
  size = ModelJson::Int64(pkg, QStringLiteral("size"));
  decompressedSize = ModelJson::Int64(pkg, QStringLiteral("decompressed_size"));
  version = ModelJson::Text(*parsed, QStringLiteral("version"));
  pkgManifestFileName = ModelJson::Text(*parsed, QStringLiteral("pkg_manifest_file_name"));
  // The name is cut from the URL, so it must follow the choice between "path" and "url". valid
  // judges this name alone: a size of 0 or an empty md5 does not clear it.
  fileName = ModelJson::FileNameOfUrl(url);
  valid = ModelJson::IsPlainFileName(fileName);
}

DownloadFileModel ChannelSDKModel::ToDownloadFileModel() const {
  DownloadFileModel pkg;
  // Hands over the game id and context, which the package needs to find the game's folder.
  pkg.SetGameOf(*this);
  pkg.url = url;
  pkg.md5 = md5;
  pkg.size = size;
  pkg.decompressedSize = decompressedSize;
  pkg.version = version;
  pkg.fileName = fileName;
  pkg.valid = valid;
  pkg.pkgManifest = pkgManifestFileName;
  pkg.kind = 3;
  pkg.type = QStringLiteral("sdk");
  return pkg;
}

void DeprecateFileModel::InitDataByJson(const QByteArray& json) {
  const auto parsed = ModelJson::Parse(json);
  if (!parsed) return;
  for (const QJsonValue& element : ModelJson::Array(*parsed, QStringLiteral("deprecated_files"))) {
    const QJsonObject e = element.toObject();
    // Entries are added to what files already holds, so a second read of the same object extends
    // the list. An element that is no object reads as an empty one and still adds an entry.
    files.append({ModelJson::Text(e, QStringLiteral("md5")), ModelJson::Text(e, QStringLiteral("name"))});
  }
  name = ModelJson::Text(*parsed, QStringLiteral("name"));
}

QStringList DeprecateFileModel::GetFileNames() const {
  QStringList names;
  for (const DeprecatedFileInfo& f : files) names << f.name;
  return names;
}

void PluginListModel::InitDataByJson(const QByteArray& json) {
  Reset();
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json, &error);
  if (error.error != QJsonParseError::NoError) return;
  // The root has to be an array; a valid text with an object as its root gives an empty array
  // here, and the loop adds nothing.
  for (const QJsonValue& element : doc.array()) {
    const QJsonObject e = element.toObject();
    const QJsonObject pkgObject = ModelJson::Object(e, QStringLiteral("plugin_pkg"));
    DownloadFileModel pkg;
    pkg.InitDataByObject(pkgObject);
    // These assignments follow InitDataByObject so that the values of the outer plug-in entry win
    // over whatever the package object left in the same fields.
    pkg.kind = 4;
    pkg.version = ModelJson::Text(e, QStringLiteral("version"));
    pkg.type = ModelJson::Text(e, QStringLiteral("plugin_id"));
    pkg.releaseId = ModelJson::Text(e, QStringLiteral("release_id"));
    // "validation" is itself JSON text inside a string, so it is parsed a second time.
    pkg.ParseValidation(ModelJson::Text(pkgObject, QStringLiteral("validation")));
    // The DirectX set-up package lives in the application's folder.
    if (pkg.fileName.contains(QLatin1String("DXSETUP"))) pkg.inGameDir = false;
    pkg.SetGameOf(*this);
    // Keyed by plug-in id: a later entry with the same id replaces the earlier one.
    pluginMap.insert(pkg.type, pkg);
  }
}

// Both maps iterate in key order, so equal maps can be walked in step; the size check first keeps
// b from passing its end. Values compare by md5 and url, so a package that differs just in version
// or release id counts as unchanged.
bool PluginListModel::operator==(const PluginListModel& other) const {
  if (pluginMap.size() != other.pluginMap.size()) return false;
  for (auto a = pluginMap.constBegin(), b = other.pluginMap.constBegin(); a != pluginMap.constEnd(); ++a, ++b) {
    if (a.key() != b.key() || !(a.value() == b.value())) return false;
  }
  return true;
}
