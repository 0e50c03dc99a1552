// Deprecated-file removal, the process-wide game id map, the launch
// configuration, attribution (channel values and UTAG) and linked games.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <sys/stat.h>

#include <vector>

#include "Base/AppConfigManager.h"
#include "Common/FileSystem.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Files/GameNames.h"

#include "DataCenter/GameRegistry.h"
#include "Files/GameFolders.h"
#include "JsonReader.h"
#include "Report/GameTelemetry.h"
#include "nrplatform/BoundedJsonQt.h"

using Nerith::Common::Log::Outside;

namespace {

namespace GameFiles = Nerith::Launcher::GameFiles;

// Takes in what reaches the launcher from outside about a game (file names to drop, an id list,
// launch settings, deeplink values, a linked folder), checks or merges it, and puts the result
// into m_record. The other steps lean on m_record.persistentInstallPath: while it is empty, file
// deletion and the UTAG steps return early. Linking a game therefore stores the folder first and
// then runs UpdateDeeplinkParams, which works out the UTAG, completes it, and writes it to the
// config ini, in that order. The launch configuration ends by retrying a postponed desktop
// shortcut.
std::function<bool(const QString&)>& FileRemover() {
  static std::function<bool(const QString&)> remover;
  return remover;
}

}  // namespace

// A callable set here replaces the removal call of DeleteDeprecatedFiles and stays set for the
// whole process, so a test has to pass an empty function to get the normal removal back.
void DataCenter::SetFileRemoverForTest(std::function<bool(const QString&)> remover) {
  FileRemover() = std::move(remover);
}

// Works in three passes over the same names: collect the files that exist, report and remove them,
// then look again to sort them into deleted and remaining. When nothing is found, neither report
// is sent.
void DataCenter::DeleteDeprecatedFiles() {
  if (m_record.persistentInstallPath.empty()) return;
  // Every name is walked below the install folder, never through a link:
  // only the game's own regular files are found and removed, never a
  // folder, a link or anything a link leads to.
  nr::platform::RootedFolder root = GameFiles::Open(GetPersistentInstallPath());
  if (!root.isOpen()) return;
  const auto isFile = [&root](const QString& name) {
    return root.kind(GameFiles::Encoded(name)) == nr::platform::EntryKind::File;
  };
  // Parallel lists: found holds the text as listed and goes into the reports, names holds the
  // checked layer name used on disk. Both must grow together, because the last loop pairs them by
  // index.
  QStringList found, names;
  nr::platform::NameKeys listed;
  for (const QString& text : m_deprecatedFile.GetFileNames()) {
    nr::platform::NameFault fault = nr::platform::NameFault::None;
    const QString name = GameFiles::LayerName(text, &fault);
    if (name.isEmpty()) {
      NR_LOG_WARN << FormatGameTag(m_gameSlug) << " deprecated file passed over, not a plain name in the game folder ("
                  << nr::platform::nameFaultText(fault) << "): " << Outside(text.toStdString());
      continue;
    }
    // Two names of one file on Windows: the later one is passed over.
    std::string twin;
    // Names are registered before the existence check, so a listed name blocks its twin even when
    // no such file is on disk. Without this, one file could be counted twice in the reports.
    if (!listed.add(GameFiles::Encoded(name), &twin)) {
      NR_LOG_WARN << FormatGameTag(m_gameSlug) << " deprecated file passed over, one file on Windows with "
                  << Outside(twin) << ": " << Outside(text.toStdString());
      continue;
    }
    if (isFile(name)) found.append(text), names.append(name);
  }
  if (found.isEmpty()) return;
  std::vector<std::string> foundNames;
  for (const QString& name : found) foundNames.push_back(name.toStdString());
  const std::string slug = m_gameSlug.toStdString();
  // Sent before the first removal, so the announcement goes out even if the removal is cut short.
  ReportGameDelete(slug, "", "", ReportNameList(foundNames), std::to_string(foundNames.size()));

  for (const QString& name : names) {
    // The file may have gone or been replaced since the first pass, so its kind is asked again
    // right before it is touched.
    if (!isFile(name)) continue;
    // A read-only file goes too.
    nr::platform::EntryInfo info;
    // Adds only the owner's write bit and keeps the others: mode 0444 becomes 0444 | 0200 = 0644.
    // If stat fails, the mode is left alone and the removal is still tried.
    if (root.stat(GameFiles::Encoded(name), info) == 0 && !(info.mode & S_IWUSR))
      root.setMode(GameFiles::Encoded(name), info.mode | S_IWUSR);
    if (FileRemover())
      FileRemover()(GetPersistentInstallPath() + QLatin1Char('/') + name);
    else
      root.removeFile(GameFiles::Encoded(name));
  }
  std::vector<std::string> deleted;
  std::vector<std::string> remaining;
  // The outcome comes from looking at the folder again, not from the return value of the removal.
  // A file that vanished by other means thus counts as deleted.
  for (int i = 0; i < found.size(); ++i) (isFile(names.at(i)) ? remaining : deleted).push_back(found.at(i).toStdString());
  ReportGameDeleteResult(slug, deleted, remaining);
}

// ---- game ids ----

QMap<QString, QString>& DataCenter::GameIdMap() {
  // Built on first use and shared by every DataCenter object, which is why SetGameIdsMap can fill
  // it once for all games.
  static QMap<QString, QString> map;
  return map;
}

// Gives an empty string both before any list has arrived and for a slug the list does not hold, so
// callers cannot tell the two apart.
QString DataCenter::GetGameIdBySlug(const QString& gameSlug) {
  QMap<QString, QString>& map = GameIdMap();
  if (map.isEmpty()) return QString();
  return map[gameSlug];
}

// Replaces the whole map and also pushes each id into the DataCenter of its game. Text that does
// not parse, is no object or lacks "games" leaves the former map as it was; a "games" value that
// is no array reads as an empty list and clears it.
void DataCenter::SetGameIdsMap(const QString& json) {
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(json.toUtf8(), &error);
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
    // A slug listed twice ends up with the id of its last entry, here and in m_gameId below.
    map[slug] = id;
    DataCenter* center = GetDataCenterByGame(slug);
    center->SetGameSlug(slug);
    center->m_gameId = id;
    // An entry without an exe name keeps the one already recorded instead of blanking it.
    if (!exe.isEmpty()) center->m_record.gameInstallStatus.gameExeName = exe.toStdString();
    NR_LOG_DEBUG << "slug:" << Outside(slug.toStdString()) << ", gameId:" << id.toStdString() << ",exeName:" << exe.toStdString();
  }
}

namespace {

// A folder or file name of the launch configuration, relative to the game
// folder and staying inside it; anything else is dropped with a WARN.
std::string InsideName(const QString& gameSlug, const char* key, const QString& name) {
  // An unset value is normal and gives "" without a warning; a refused one gives "" too, but is
  // logged with its key.
  if (name.isEmpty()) return std::string();
  if (name.contains(QChar(0)) || !ModelJson::IsInsidePath(name)) {
    NR_LOG_WARN << FormatGameTag(gameSlug) << " launch config [" << key << "] refused: " << name.toStdString();
    return std::string();
  }
  return name.toStdString();
}

// "%var%/rest": the rest must stay below the folder the variable names.
std::string VariableFolder(const QString& gameSlug, const char* key, const QString& text) {
  // Only the part after the last '%' is checked, and the full text is returned with the variable
  // still unexpanded. For "%home%/Logs/run", last is 5, the rest "/Logs/run" loses its leading
  // slash, and "Logs/run" is tested. A bare "%home%" leaves an empty rest and passes.
  if (text.isEmpty()) return std::string();
  const int last = text.lastIndexOf(QLatin1Char('%'));
  QString rest = last < 0 ? text : text.mid(last + 1);
  while (rest.startsWith(QLatin1Char('/')) || rest.startsWith(QLatin1Char('\\'))) rest.remove(0, 1);
  if (text.contains(QChar(0)) || (!rest.isEmpty() && !ModelJson::IsInsidePath(rest))) {
    NR_LOG_WARN << FormatGameTag(gameSlug) << " launch config [" << key << "] refused: " << Outside(text.toStdString());
    return std::string();
  }
  return text.toStdString();
}

}  // namespace

// Copies m_launchConfig into the record. Every field is overwritten, so an empty or refused value
// also wipes what an earlier configuration had set.
void DataCenter::ApplyLaunchConfig() {
  Nerith::Launcher::GamePathConfig& paths = m_record.gameInstallStatus;
  const QString& g = m_gameSlug;
  paths.voicePkgDownloadPath = InsideName(g, "audio_pkg_cache_dir", m_launchConfig.audio_pkg_cache_dir);
  paths.voicePkgInsidePath = InsideName(g, "audio_pkg_res_dir", m_launchConfig.audio_pkg_res_dir);
  paths.voicePkgConfigPath = InsideName(g, "audio_pkg_scan_dir", m_launchConfig.audio_pkg_scan_dir);
  paths.gameExeName = InsideName(g, "exe_file_name", m_launchConfig.exe_file_name);
  paths.gameCacheDir = InsideName(g, "game_cached_res_dir", m_launchConfig.game_cached_res_dir);
  paths.gameLogsDir = VariableFolder(g, "game_log_gen_dir", m_launchConfig.game_log_gen_dir);
  paths.gameCrashLogsDir = VariableFolder(g, "game_crash_file_gen_dir", m_launchConfig.game_crash_file_gen_dir);
  paths.gameScreenshotDir = InsideName(g, "game_screenshot_dir", m_launchConfig.game_screenshot_dir);
  paths.gameAppendix = m_launchConfig.installation_dir.toStdString();
  // Taken from the checked values in paths, not from m_launchConfig, so a name that was refused
  // above does not reach m_gameInfo either.
  m_gameInfo.voiceScanDir = QString::fromStdString(paths.voicePkgConfigPath);
  m_gameInfo.voiceResDir = QString::fromStdString(paths.voicePkgInsidePath);
  m_gameInfo.voiceCacheDir = QString::fromStdString(paths.voicePkgDownloadPath);
  // Has to come after gameExeName is set, since a postponed shortcut uses that exe as its icon and
  // tests whether it exists.
  CreateShortcutIfneeded();
}

// ---- attribution ----

namespace {

// The game's part of a deeplink value: text that is no JSON is the value
// itself; a JSON object gives the text of "<game id>"."utag"; any other JSON
// (an array or a scalar such as 123, true or "x") gives "".
std::string GameUtagPart(const std::string& value, const std::string& gameSlug) {
  const nlohmann::json parsed = Nerith::Common::Json::parseBounded(value);
  if (parsed.is_discarded()) return value;
  if (!parsed.is_object()) return std::string();
  // With slug "g1", {"g1":{"utag":"a_b"}} gives "a_b". A missing game, a game that is no object or
  // a utag that is no string gives "".
  const auto game = parsed.find(gameSlug);
  if (game == parsed.end() || !game->is_object()) return std::string();
  const auto utag = game->find("utag");
  return utag != game->end() && utag->is_string() ? utag->get<std::string>() : std::string();
}

// The underscore separates the front part of a UTAG from its suffix; a deeplink value without one
// is taken as the suffix alone.
bool HasUnderscore(const std::string& text) { return text.find('_') != std::string::npos; }

}  // namespace

// Builds the game's UTAG in memory only; saving is left to UpdateDeeplinkUTAG. The front part
// comes from the deeplink, else the record, else the app's UTAG, and the suffix from the deeplink,
// else the registry.
void DataCenter::UpdateDeeplinkMd5(const std::string& utagMd5) {
  NR_LOG_INFO << "utag_md5:" << utagMd5;
  if (m_record.persistentInstallPath.empty()) {
    NR_LOG_INFO << "updateDeepLinkmd5 failed, cause persistentInstallPath is empty:" << utagMd5;
    return;
  }
  const std::string part = GameUtagPart(utagMd5, m_gameSlug.toStdString());
  GetConfigIni()->SetDir(GetPersistentInstallPath());
  // A deeplink value with an underscore is a whole UTAG and wins over the stored ones; any other
  // value only supplies the suffix below.
  std::string utag = HasUnderscore(part) ? part
                     : !m_record.gameInstallStatus.utag.empty()
                         ? m_record.gameInstallStatus.utag
                         : Nerith::Base::AppConfigManager::model().App.UTAG;
  if (!HasUnderscore(utag)) utag += '_';
  std::string suffix = HasUnderscore(part) ? std::string() : part;
  if (suffix.empty()) suffix = GetRegistryUTAG(m_gameSlug).toStdString();
  // Keeps everything up to the first underscore and swaps what follows. Stored "x_y" with deeplink
  // part "b" gives "x_" + "b" = "x_b"; without any suffix "x_y" stays whole.
  if (!suffix.empty()) utag = utag.substr(0, utag.find('_') + 1) + suffix;
  // A lone underscore means that neither part was known, so it is stored as empty.
  if (utag == "_") utag.clear();
  m_record.gameInstallStatus.utag = utag;
}

// Completes the UTAG left by UpdateDeeplinkMd5 with the app's own and saves the record. Without an
// install path or an app UTAG it returns before saving.
void DataCenter::UpdateDeeplinkUTAG() {
  if (m_record.persistentInstallPath.empty()) {
    NR_LOG_INFO << "UpdateDeeplinkUTAG failed, cause persistentInstallPath is empty!";
    return;
  }
  std::string app = Nerith::Base::AppConfigManager::model().App.UTAG;
  if (app.empty()) return;
  // Ensures that an empty game UTAG is filled with a value that has a separator: app "x" is stored
  // as "x_".
  if (!HasUnderscore(app)) app += '_';
  std::string utag = m_record.gameInstallStatus.utag;
  if (utag.empty()) {
    utag = app;
  } else if (!HasUnderscore(utag)) {
    NR_LOG_TRACE << "invalid utag_md5:" << utag;
  } else if (utag.front() == '_') {
    // The game's part brings its own separator, so the app's underscores are dropped before
    // joining: app "x_" and utag "_b" give "x" + "_b" = "x_b".
    app.erase(std::remove(app.begin(), app.end(), '_'), app.end());
    utag = app + utag;
  }
  if (utag == "_") utag.clear();
  m_record.gameInstallStatus.utag = utag;
  SaveLocalData();
}

// Writes the app's and the game's UTAG side by side, as
// {"qlt":{"utag":...},"<slug>":{"utag":...}}. The game's entry has the shape that GameUtagPart
// reads.
void DataCenter::WriteUtagToConfig() {
  if (m_record.persistentInstallPath.empty()) return;
  GameConfigIni* ini = GetConfigIni();
  ini->SetDir(GetPersistentInstallPath());
  nlohmann::json utag = nlohmann::json::object();
  utag["qlt"] = {{"utag", Nerith::Base::AppConfigManager::model().App.UTAG}};
  utag[m_gameSlug.toStdString()] = {{"utag", m_record.gameInstallStatus.utag}};
  ini->SetUtag(QString::fromStdString(Nerith::Common::Json::Safe(utag).sdump()));
}

// The order matters: UpdateDeeplinkMd5 sets the record's UTAG, UpdateDeeplinkUTAG may still put
// the app's part in front, and WriteUtagToConfig copies the final value to the ini.
void DataCenter::UpdateDeeplinkParams(const QString& channel, const QString& subChannel, const QString& cps,
                                      const QString& utagMd5) {
  InitConfigIniChannel(channel);
  InitConfigIniSubChannel(subChannel);
  InitConfigIniCps(cps);
  UpdateDeeplinkMd5(utagMd5.toStdString());
  UpdateDeeplinkUTAG();
  WriteUtagToConfig();
}

// ---- linked games ----

void DataCenter::UpdateLinkedGameInfo(const LinkGameInfo& info) {
  const std::string tag = FormatGameTag(m_gameSlug);
  // The host's folder passes the rules of any install folder; the
  // launcher did not make it.
  if (!info.installPath.isEmpty()) {
    const std::string refusal = CheckInstallPath(info.installPath);
    if (!refusal.empty()) {
      NR_LOG_WARN << tag << "linked game refused, install path: " << refusal << ": "
                  << Nerith::Launcher::GameFolders::Printable(info.installPath);
      return;
    }
  }
  m_pluginNeedDownload = false;
  m_pluginCheckRunning = false;
  m_pluginRecheckPending = false;
  StoreInstallPath(info.installPath.isEmpty() ? QString() : QDir::cleanPath(info.installPath), false);
  // Reads the path back from the record, so it must follow StoreInstallPath or the registry would
  // get the previous folder.
  SetRegistryGameInstallPath(GetRegistryKey(), m_record.persistentInstallPath);
  m_record.gameInstallStatus.channel = info.channel.toStdString();
  m_record.gameInstallStatus.subChannel = info.subChannel.toStdString();
  m_record.gameInstallStatus.cps = info.cps.toStdString();
  m_record.isV2Linked = true;
  m_record.needRepairV2Chunk = false;
  m_record.v2RepairChunkFinished = false;
  NR_LOG_INFO << tag << " chunk v2_continue unknown, cache v2RepairChunkFinished to false, cache needRepairV2Chunk to false";
  m_record.playStatus.installTime = std::to_string(QDateTime::currentSecsSinceEpoch());
  // Looked at before the attribution writes config.ini into the folder.
  const bool hasContent =
      !m_record.persistentInstallPath.empty() &&
      !QDir(GetPersistentInstallPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty();
  UpdateDeeplinkParams(info.channel, info.subChannel, info.cps, info.utag);
  if (!m_record.persistentInstallPath.empty()) GetConfigIni()->SetDir(GetPersistentInstallPath());
  ResetLattixModeInMem();
  // A folder that already holds entries is marked as downloading, in the record and in the member
  // flag alike; an empty or unset one leaves both as they are.
  if (hasContent) {
    m_record.downloading = true;
    m_downloading = true;
    NR_LOG_WARN << tag << " set downloading to true";
  }
  // Needed although UpdateDeeplinkUTAG may have saved already: the downloading flag is set after
  // that, and that save is skipped without an install path or app UTAG.
  SaveLocalData();
}
