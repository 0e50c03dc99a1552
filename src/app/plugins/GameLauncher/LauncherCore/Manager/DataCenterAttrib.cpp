// Deprecated-file removal and the process-wide game id map.
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "Manager/DataCenter.h"
#include "Model/JsonReader.h"
#include "Report/GameTelemetry.h"

namespace {

// Holds the one remover hook of the process. It is empty until SetFileRemoverForTest fills it, and
// while empty RemoveFile falls back to QFile::remove.
std::function<bool(const QString&)>& FileRemover() {
  static std::function<bool(const QString&)> remover;
  return remover;
}

// The read-only mark is cleared first, since some platforms refuse to delete a read-only file.
// DeleteDeprecatedFiles ignores the result and looks at the disk again instead.
bool RemoveFile(const QString& path) {
  Nerith::Common::FileSystem::ClearReadOnly(std::filesystem::u8path(path.toStdString()));
  if (FileRemover()) return FileRemover()(path);
  return QFile::remove(path);
}

// A name below the install folder: relative, no drive, no ".." segment.
bool IsNameInsideFolder(const QString& name) {
  if (name.isEmpty()) return false;
  // Backslashes count as separators too, so "data\..\..\x" is split and refused like its slash
  // form.
  const QString slashed = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (slashed.startsWith(QLatin1Char('/')) || (slashed.size() > 1 && slashed.at(1) == QLatin1Char(':'))) return false;
  // Segments are compared whole: "a/../b" is refused, while "a..b" passes.
  return !slashed.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// QFileInfo::isFile follows links, so the link test is needed to leave a link to a file alone.
bool IsRegularFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && !info.isSymLink();
}

}  // namespace

void DataCenter::SetFileRemoverForTest(std::function<bool(const QString&)> remover) {
  FileRemover() = std::move(remover);
}

// Works in passes: collect the listed files that exist, report them, remove them, then check each
// again to report the outcome.
void DataCenter::DeleteDeprecatedFiles() {
  // With an empty folder, pathOf would build "/name", a path at the file system root.
  if (m_record.persistentInstallPath.empty()) return;
  const QString folder = GetPersistentInstallPath();
  auto pathOf = [&folder](const QString& name) {
    return folder + QLatin1Char('/') + QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
  };
  QStringList found;
  for (const QString& name : m_deprecatedFile.GetFileNames()) {
    if (!IsNameInsideFolder(name)) {
      NR_LOG_WARN << FormatGameTag(m_gameSlug) << " deprecated file outside the game folder passed over: "
                  << name.toStdString();
      continue;
    }
    if (IsRegularFile(pathOf(name))) found.append(name);
  }
  if (found.isEmpty()) return;
  std::vector<std::string> foundNames;
  for (const QString& name : found) foundNames.push_back(name.toStdString());
  const std::string slug = m_gameSlug.toStdString();
  ReportGameDelete(slug, "", "", ReportNameList(foundNames), std::to_string(foundNames.size()));

  // Checked again just before removal, as the file may have gone since the first pass; a name
  // listed twice is removed once.
  for (const QString& name : found)
    if (IsRegularFile(pathOf(name))) RemoveFile(pathOf(name));
  std::vector<std::string> deleted;
  std::vector<std::string> remaining;
  // The disk decides, not RemoveFile's result: with three found and one still there, two count as
  // deleted and one as remaining.
  for (const QString& name : found) (IsRegularFile(pathOf(name)) ? remaining : deleted).push_back(name.toStdString());
  ReportGameDeleteResult(slug, deleted, remaining);
}

// ---- game ids ----

QMap<QString, QString>& DataCenter::GameIdMap() {
  static QMap<QString, QString> map;
  return map;
}

// Empty text means either that no ids are loaded or that the slug is unknown.
QString DataCenter::GetGameIdBySlug(const QString& gameSlug) {
  QMap<QString, QString>& map = GameIdMap();
  if (map.isEmpty()) return QString();
  return map[gameSlug];
}

void DataCenter::SetGameIdsMap(const QString& json) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
  // Text that does not parse, or has no "games", returns before the clear, so the ids loaded
  // earlier stay.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject root = doc.object();
  if (!root.contains(QStringLiteral("games"))) return;
  QMap<QString, QString>& map = GameIdMap();
  map.clear();
  for (const QJsonValue& element : root.value(QStringLiteral("games")).toArray()) {
    const QJsonObject game = element.toObject();
    const QString slug = ModelJson::Text(game, QStringLiteral("gameSlug"));
    const QString id = ModelJson::Text(game, QStringLiteral("gameId"));
    const QString exe = ModelJson::Text(game, QStringLiteral("gameExeName"));
    // When a slug is listed twice, the later entry wins.
    map[slug] = id;
    DataCenter* center = GetDataCenterByGame(slug);
    center->SetGameSlug(slug);
    center->m_gameId = id;
    // An entry without an exe name keeps the one already recorded.
    if (!exe.isEmpty()) center->m_record.gameInstallStatus.gameExeName = exe.toStdString();
    NR_LOG_DEBUG << "slug:" << slug.toStdString() << ", gameId:" << id.toStdString() << ",exeName:" << exe.toStdString();
  }
}
