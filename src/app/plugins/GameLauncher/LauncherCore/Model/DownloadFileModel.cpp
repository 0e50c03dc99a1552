/*
 * Reads a package record from JSON, works out the folder it belongs to and tells which of its
 * files are on disk. InitDataByObject fills the fields and judges the file name. GetRootDir finds
 * the folder once and keeps it, and the manifest map, the disk checks and RestoreTmpFile build on
 * it. A package with segments is looked up and checked by its segments, one without by its own url
 * and file name.
 */
#include "Model/DownloadFileModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Files/GameNames.h"
#include "Files/PackageFolder.h"
#include "JsonReader.h"
#include "Md5Text.h"
#include "Model/GameContext.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/KnownFolders.h"

DownloadFileModel::DownloadFileModel() { Reset(); }

// Also sets inGameDir back to true and empties type, so a caller that wants a package outside the
// game sets both after parsing. The segments and a folder already found are not touched.
void DownloadFileModel::Reset() {
  valid = false;
  fileName.clear();
  md5.clear();
  url.clear();
  version.clear();
  decompressedSize = 0;
  pkgManifest.clear();
  command.clear();
  type.clear();
  kind = 0;
  fileIndex = 0;
  inGameDir = true;
  size = 0;
  validation.clear();
}

void DownloadFileModel::InitDataByJson(const QByteArray& json) {
  // Done before parsing, so refused text leaves an invalid record and not the previous package.
  Reset();
  // Only a package object counts; a top-level array leaves the record reset.
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  InitDataByObject(doc.object());
}

void DownloadFileModel::InitDataByObject(const QJsonObject& o) {
  // Needed for callers that come here directly with an object of a larger reply.
  Reset();
  md5 = ModelJson::Text(o, QStringLiteral("md5"));
  url = ModelJson::Text(o, QStringLiteral("path"));
  // "path" wins; "url" is read only when it is empty.
  if (url.isEmpty()) url = ModelJson::Text(o, QStringLiteral("url"));
  version = ModelJson::Text(o, QStringLiteral("version"));
  decompressedSize = ModelJson::Int64(o, QStringLiteral("decompressed_size"));
  pkgManifest = ModelJson::Text(o, QStringLiteral("pkg_manifest"));
  command = ModelJson::Text(o, QStringLiteral("command"));
  fileName = ModelJson::FileNameOfUrl(url);
  // The name is joined to the root folder: anything but a plain name is refused.
  valid = ModelJson::IsPlainFileName(fileName);
  fileIndex = 0;
  size = ModelJson::Int64(o, QStringLiteral("size"));
}

QString DownloadFileModel::GetRootDir() {
  // The first folder found is kept, so inGameDir, type and context must be set before the first
  // call. An empty result is not kept, and the next call tries again.
  if (!rootDir.isEmpty()) return rootDir;
  if (inGameDir) {
    if (context) rootDir = context->InstallPath();
  } else if (ModelJson::IsPlainFileName(type)) {
    // A package outside the game (the DirectX set-up) gets a folder of its
    // own in the user's local data: its programs run as the user, so no
    // other user may write where they lie, and the program files stay the
    // administrators'. An account without that folder yet gets it made,
    // never the machine's root in its place.
    std::string why;
    const std::string local = nr::platform::ensureKnownFolder(nr::platform::KnownFolder::AppDataLocal, &why);
    if (local.empty())
      NR_LOG_ERROR << "no folder for the package " << Nerith::Common::Log::Outside(type.toStdString()) << ": no local application data folder: " << why;
    else
      rootDir = QString::fromStdString(local) + QStringLiteral("/.nr-plugins/") + type;
  }
  return rootDir;
}

DownloadFileModel DownloadFileModel::GetSegmentByUrl(const QString& wanted) const {
  // With segments, the package's own url is not compared. No match gives a fresh record, whose
  // valid is false.
  if (segments.isEmpty()) return url == wanted ? *this : DownloadFileModel();
  for (const DownloadFileModel& s : segments) {
    if (s.url == wanted) return s;
  }
  return DownloadFileModel();
}

bool DownloadFileModel::HasUrl(const QString& wanted) const {
  if (segments.isEmpty()) return url == wanted;
  for (const DownloadFileModel& s : segments) {
    if (s.url == wanted) return true;
  }
  return false;
}

bool DownloadFileModel::HasValidSegment() const {
  for (const DownloadFileModel& s : segments) {
    if (s.valid) return true;
  }
  return false;
}

qint64 DownloadFileModel::GetDownloadSize() const {
  // One valid segment is enough to use the sum: segments of 100 and 50 bytes give 150, whatever
  // the package's own size says.
  if (!HasValidSegment()) return size;
  qint64 sum = 0;
  // A plain + on sizes taken from JSON could overflow, which is undefined for signed numbers.
  for (const DownloadFileModel& s : segments) sum = ModelJson::SaturatingAdd(sum, s.size);
  return sum;
}

QMap<QString, QString> DownloadFileModel::GetPkgManifestFileMap() {
  QMap<QString, QString> result;
  // Without a persistent install path the map is empty, also for a package that lies outside the
  // game folder.
  if (gameSlug.isEmpty() || !context || context->PersistentInstallPath().isEmpty())
    return result;
  for (auto it = validation.constBegin(); it != validation.constEnd(); ++it) {
    const QString root = GetRootDir();
    // Only the prefix gets native separators; the key follows as listed. On Windows, root
    // "D:/Game" and key "a/b.dll" give "D:\Game\a/b.dll". Without a root the keys stay relative.
    const QString prefix = root.isEmpty() ? QString() : QDir::toNativeSeparators(root + QLatin1Char('/'));
    result.insert(prefix + it.key(), it.value());
  }
  return result;
}

// Adds to the entries already held, and a path listed twice keeps its last MD5. JSON that is not
// an array adds nothing.
void DownloadFileModel::ParseValidation(const QString& json) {
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) return;
  const QJsonArray entries = doc.array();
  for (const QJsonValue& entry : entries) {
    const QJsonObject o = entry.toObject();
    const QString path = ModelJson::Text(o, QStringLiteral("path"));
    // The paths are later joined to the root folder, so one that fails the check is skipped while
    // the rest of the list still counts.
    if (!ModelJson::IsInsidePath(path)) continue;
    validation.insert(path, ModelJson::Text(o, QStringLiteral("md5")));
  }
}

QString DownloadFileModel::GetTmpFileName() const { return fileName + QStringLiteral("_tmp"); }

namespace {
bool IsFile(const QString& path) { return QFileInfo(path).isFile(); }
}  // namespace

// Looks only at whether the files exist, not at their size or MD5.
bool DownloadFileModel::IsDownloaded() {
  // The call also fills rootDir, which the next line reads directly.
  if (GetRootDir().isEmpty()) return false;
  const QString root = PackageFolder::DownloadDir(rootDir) + QLatin1Char('/');
  if (segments.isEmpty()) return IsFile(root + fileName);
  for (const DownloadFileModel& s : segments) {
    if (!IsFile(root + s.fileName)) return false;
  }
  return true;
}

bool DownloadFileModel::HasTmpFile() {
  if (GetRootDir().isEmpty()) return false;
  const QString root = PackageFolder::DownloadDir(rootDir) + QLatin1Char('/');
  if (segments.isEmpty()) return IsFile(root + GetTmpFileName());
  for (const DownloadFileModel& s : segments) {
    // One part file is enough here, while IsDownloaded needs every segment: with one of three
    // segments still partial, this returns true.
    if (IsFile(root + s.GetTmpFileName())) return true;
  }
  return false;
}

void DownloadFileModel::RestoreTmpFile() {
  if (GetRootDir().isEmpty()) return;
  // Through the folder, never a link: a finished package goes back to its
  // part file name.
  nr::platform::RootedFolder root = Nerith::Launcher::GameFiles::Open(PackageFolder::DownloadDir(rootDir));
  if (!root.isOpen()) return;
  auto restore = [&root](const QString& fileName) {
    const QString name = Nerith::Launcher::GameFiles::LayerName(fileName);
    // An empty layer name cannot be looked up in the folder, so that file is left as it is.
    if (name.isEmpty()) return;
    const std::string finished = Nerith::Launcher::GameFiles::Encoded(name);
    const std::string partial = finished + "_tmp";
    if (root.kind(finished) != nr::platform::EntryKind::File) return;
    const nr::platform::EntryKind old = root.kind(partial);
    // An old part file is removed to free the name. If something other than a file holds it, or
    // the removal fails, the finished file keeps its name.
    if (old != nr::platform::EntryKind::None && (old != nr::platform::EntryKind::File || root.removeFile(partial) != 0))
      return;
    root.rename(finished, partial, false);
  };
  if (segments.isEmpty()) {
    restore(fileName);
  } else {
    for (const DownloadFileModel& s : segments) restore(s.fileName);
  }
}

// Only MD5 and url count: "AB12" equals "ab12", and a different version, size or folder does not
// make two records differ.
bool DownloadFileModel::operator==(const DownloadFileModel& other) const {
  return Md5TextEqual(md5, other.md5) && url == other.url;
}
