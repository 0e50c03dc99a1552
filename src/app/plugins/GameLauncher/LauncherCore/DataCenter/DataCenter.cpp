/*
 * Keeps one long-lived object per game slug, holding that game's persistent record, the models
 * parsed from server replies and its config.ini. GetDataCenterByGame makes the object on first
 * request, and the constructor loads the record from the key-value store and checks its install
 * path. From then on the setters change the record in memory, and most of them write it back whole
 * through SaveLocalData. Replies enter through the Update slots, which signal only a real change.
 * The install path exists twice, as a working and a persistent copy, and the ownership flag and
 * folder identity stored with it decide whether an uninstall may remove the folder whole.
 */
#include "DataCenter/DataCenter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <mutex>

#include "Base/AppConfigManager.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/UUID.h"
#include "DataCenter/GameRegistry.h"
#include "Files/FolderIdentity.h"
#include "Files/GameFolders.h"
#include "Files/GameNames.h"

using Nerith::Common::Log::Outside;

using Nerith::Base::AppConfigManager;
using Nerith::Common::json;
using Nerith::Launcher::GameFolderIdentity;
namespace GameFiles = Nerith::Launcher::GameFiles;
namespace GameFolders = Nerith::Launcher::GameFolders;

const char* const DataCenter::kPlaceholderGameSlug = "nerith-launcher-global";

namespace {
// A function-local static is built on first use, so the mutex is ready even when a static
// initializer elsewhere asks for a data center.
std::mutex& CentersMutex() {
  static std::mutex mutex;
  return mutex;
}
// Never freed: the objects live until the process ends.
QHash<QString, DataCenter*>& Centers() {
  static auto* const centers = new QHash<QString, DataCenter*>();
  return *centers;
}
}  // namespace

// Looks without creating, unlike GetDataCenterByGame, which makes an object for a slug it does not
// find.
bool DataCenter::HasDataCenter(const QString& gameSlug) {
  std::lock_guard<std::mutex> lock(CentersMutex());
  return Centers().contains(gameSlug);
}

DataCenter* DataCenter::GetDataCenterByGame(QString gameSlug) {
  // The placeholder slug is only logged: the lookup goes on and gives it a data center like any
  // other slug.
  if (gameSlug == QLatin1String(kPlaceholderGameSlug))
    NR_LOG_ERROR << "must use valid game slug, invaid game slug" << Outside(gameSlug.toStdString());
  std::lock_guard<std::mutex> lock(CentersMutex());
  QHash<QString, DataCenter*>* const centers = &Centers();
  auto it = centers->find(gameSlug);
  if (it != centers->end()) return it.value();
  // The constructor runs with the mutex held, so two threads asking for a new game get the same
  // object. The mutex is not recursive: nothing the constructor reaches may call
  // GetDataCenterByGame, HasDataCenter or InstallFolderOwner, or the thread waits for itself. This
  // is also why the object's own context is made from its pointer and not from its slug.
  auto* center = new DataCenter(gameSlug);
  // Made on whatever thread asked first; it belongs to the main loop.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (center->thread() != app->thread()) center->moveToThread(app->thread());
  }
  centers->insert(gameSlug, center);
  return center;
}

QMap<QString, QString> DataCenter::GetVoiceLangDirMap() { return VoiceLangDirMap(); }

namespace {
// A game's context as its data center has it, read when asked. Made with
// the data center, or with a game id whose data center is looked up on the
// first question (and kept: data centers live until the process ends).
class RecordContext final : public GameContext {
 public:
  explicit RecordContext(DataCenter* center) : center(center) {}
  explicit RecordContext(const QString& gameSlug) : gameSlug(gameSlug) {}

  QString InstallPath() const override { return Center()->GetInstallPath(); }
  QString PersistentInstallPath() const override { return Center()->GetPersistentInstallPath(); }
  QString ConfigDir() const override { return Center()->GetConfigIni()->GetDir(); }
  QList<DownloadFileModel> InstallList() const override { return Center()->GetInstallPkgModel().pkgList; }

 private:
  // Copies of a package share their context, so two threads may ask first.
  DataCenter* Center() const {
    // No lock is needed here. Two threads that both find null look up the same slug, get the same
    // pointer and store the same value twice.
    DataCenter* known = center.load(std::memory_order_acquire);
    if (!known) {
      known = DataCenter::GetDataCenterByGame(gameSlug);
      center.store(known, std::memory_order_release);
    }
    return known;
  }

  QString gameSlug;
  mutable std::atomic<DataCenter*> center{nullptr};
};

template <typename Record>
void GiveGame(Record& record, const QString& gameSlug) {
  // The context is made from the slug, not from a data center, so tagging a package neither
  // creates the center nor takes the map's mutex. That happens at the first question put to the
  // context.
  record.gameSlug = gameSlug;
  record.context = std::make_shared<RecordContext>(gameSlug);
}
}  // namespace

void DataCenter::SetGame(DownloadFileModel& package, const QString& gameSlug) { GiveGame(package, gameSlug); }

void DataCenter::SetGame(InstallPkgModel& list, const QString& gameSlug) { GiveGame(list, gameSlug); }

// A slug already in the package wins over the argument. A package of game "a" without a context,
// passed with "b", stays with "a" and gets a's context; one that has both is left as it is.
void DataCenter::SetGameWhereMissing(DownloadFileModel& package, const QString& gameSlug) {
  if (package.gameSlug.isEmpty()) GiveGame(package, gameSlug);
  else if (!package.context) GiveGame(package, package.gameSlug);
}

DataCenter::DataCenter(const QString& gameSlug, QObject* parent)
    : QObject(parent), m_context(std::make_shared<RecordContext>(this)), m_gameSlug(gameSlug), m_registryKey(gameSlug) {
  m_record.gameSlug = gameSlug.toStdString();
  m_logTag = "[" + m_record.gameSlug + "]";
  m_installPkgModel.gameSlug = gameSlug;
  m_installPkgModel.context = m_context;
  m_preDownloadPkgModel.gameSlug = gameSlug;
  m_preDownloadPkgModel.context = m_context;
  // Models read later take the game id and context from the stored ones.
  for (DataModel* model : std::initializer_list<DataModel*>{
           &m_deprecatedFile, &m_channelSdk, &m_launchConfig, &m_gameData, &m_gameModel, &m_loginGameData,
           &m_launcherRes, &m_launcherApp, &m_updateLog, &m_protocol, &m_plugins}) {
    model->gameSlug = gameSlug;
    model->context = m_context;
  }
  m_store = Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true);
  m_languageOperator.SetSupportLanges(m_gameInfo.supportLanguages);
  m_languageOperator.SetDefaultLang(m_gameInfo.defaultLanguage);
  m_languageTable = {
      {QStringLiteral("zh-cn"), QStringLiteral(u"简体中文")},
      {QStringLiteral("zh-tw"), QStringLiteral(u"繁體中文")},
      {QStringLiteral("en-us"), QStringLiteral("English")},
      {QStringLiteral("ko-kr"), QStringLiteral(u"한국어")},
      {QStringLiteral("ja-jp"), QStringLiteral(u"日本語")},
      {QStringLiteral("es-es"), QStringLiteral(u"Español")},
      {QStringLiteral("fr-fr"), QStringLiteral(u"Français")},
      // The first letter is the Latin capital P.
      {QStringLiteral("ru-ru"), QStringLiteral(u"P\u0443\u0441\u0441\u043a\u0438\u0439 \u044f\u0437\u044b\u043a")},
      {QStringLiteral("th-th"), QStringLiteral(u"ภาษาไทย")},
      {QStringLiteral("vi-vn"), QStringLiteral(u"Tiếng Việt")},
      {QStringLiteral("de-de"), QStringLiteral("Deutsch")},
      {QStringLiteral("id-id"), QStringLiteral("Bahasa Indonesia")},
      {QStringLiteral("pt-pt"), QStringLiteral(u"Português")},
      {QStringLiteral("it-it"), QStringLiteral("Italiano")},
      {QStringLiteral("tr-tr"), QStringLiteral(u"Türkçe")},
  };
  // With no stored record this returns false and m_record keeps its defaults, so the persistent
  // path is empty and the next line is skipped.
  LoadLocalData();
  if (!m_record.persistentInstallPath.empty()) GetConfigIni()->SetDir(GetPersistentInstallPath());
  UpdateDeeplinkMd5("");
  UpdateDeeplinkUTAG();
  WriteUtagToConfig();
}

DataCenter::~DataCenter() = default;

// ---- models ----

namespace {
// A fresh model read from the reply replaces the stored one when they differ.
template <typename Model>
bool Replace(Model& stored, const QByteArray& value) {
  // The reply is parsed into a separate model, so the stored one is still there to compare with.
  // The fresh model takes over the game id and context first, because the assignment at the end
  // puts it in the stored one's place.
  Model fresh;
  fresh.SetGameOf(stored);
  fresh.InitDataByJson(value);
  if (fresh == stored) return false;
  stored = fresh;
  return true;
}
}  // namespace

// Each use defines one slot. UpdateGameData, for example, parses the reply into m_gameData and
// emits GameDataChanged only if Replace saw a difference, so the same reply delivered twice
// signals at most once. A new model needs its slot, member and signal declared in the class as
// well.
#define NR_DATACENTER_UPDATE(Slot, member, Signal) \
  void DataCenter::Slot(QByteArray value) {        \
    if (Replace(member, value)) emit Signal();     \
  }

NR_DATACENTER_UPDATE(UpdateDeprecatedFile, m_deprecatedFile, DeprecatedFileChanged)
NR_DATACENTER_UPDATE(UpdateChannelSDK, m_channelSdk, ChannelSDKChanged)
NR_DATACENTER_UPDATE(UpdateLaunchConfig, m_launchConfig, LaunchConfigChanged)
NR_DATACENTER_UPDATE(UpdateGameData, m_gameData, GameDataChanged)
NR_DATACENTER_UPDATE(UpdateGameModel, m_gameModel, GameModelChanged)
NR_DATACENTER_UPDATE(UpdateLoginGameData, m_loginGameData, LoginGameDataChanged)
NR_DATACENTER_UPDATE(UpdateLauncherResData, m_launcherRes, LauncherResDataChanged)
NR_DATACENTER_UPDATE(UpdateLauncherAppData, m_launcherApp, LauncherAppDataChanged)
NR_DATACENTER_UPDATE(UpdateUpdateLogData, m_updateLog, UpdateLogDataChanged)
NR_DATACENTER_UPDATE(UpdateProtocolData, m_protocol, ProtocolDataChanged)
NR_DATACENTER_UPDATE(UpdatePluginData, m_plugins, PluginDataChanged)
NR_DATACENTER_UPDATE(UpdateNetlibABTestData, m_netlibAbTest, NetlibABTestDataChanged)
NR_DATACENTER_UPDATE(UpdatePkgSizeInfoABTestData, m_pkgSizeAbTest, PkgSizeInfoABTestDataChanged)
NR_DATACENTER_UPDATE(UpdateBoxSwitchData, m_boxSwitch, BoxSwitchDataChanged)
NR_DATACENTER_UPDATE(UpdateAPMSwitchData, m_apmSwitch, APMSwitchDataChanged)
NR_DATACENTER_UPDATE(UpdateTelemetrySwitchData, m_telemetrySwitch, TelemetrySwitchDataChanged)
NR_DATACENTER_UPDATE(UpdateWebCloudGameABTestData, m_cloudGameAbTest, WebCloudGameABTestDataChanged)
NR_DATACENTER_UPDATE(UpdateWebCloudGameSwitchData, m_cloudGameSwitch, WebCloudGameSwitchDataChanged)
NR_DATACENTER_UPDATE(UpdateFlushAndGzipABTestData, m_flushAbTest, FlushAndGzipABTestDataChanged)
NR_DATACENTER_UPDATE(UpdateDownloaderTypeAbTestData, m_downloaderAbTest, DownloaderTypeAbTestDataChanged)
NR_DATACENTER_UPDATE(UpdateDownloadModeAbTestData, m_downloadModeAbTest, DownloadModeAbTestDataChanged)
#undef NR_DATACENTER_UPDATE

void DataCenter::SetPreDownloadStatus(int value) {
  // An unchanged value returns before the signal. The new value is stored before the emit, so a
  // directly connected slot that reads it back sees the new one.
  if (value == m_preDownloadStatus) return;
  m_preDownloadStatus = value;
  emit PreDownloadStatusChanged();
}

void DataCenter::SetGameInstallStatus(int value) {
  if (value == m_gameInstallStatus) return;
  m_gameInstallStatus = value;
  emit GameInstallStatusChanged();
}

// Changes the slug, the record's copy and the log tag together. The map in Centers() and
// m_registryKey keep the slug the object was made with, while the next SaveLocalData stores under
// the new one.
void DataCenter::SetGameSlug(const QString& gameSlug) {
  m_gameSlug = gameSlug;
  m_record.gameSlug = gameSlug.toStdString();
  m_logTag = "[" + m_record.gameSlug + "]";
}

// ---- the persistent record ----

bool DataCenter::LoadLocalData() {
  m_loadAttempted = true;
  const std::string key = m_gameSlug.toStdString();
  const std::string text = m_store.getString(key);
  // An empty text and the text "null" both count as no record. They are told apart from text that
  // does not parse, which is kept aside below.
  if (text.empty() || text == "null") return false;
  const json value = Nerith::Common::Json::Safe::sparse(text);
  if (value.is_null()) {
    // Kept aside, so the next save does not lose what was there.
    m_store.setString(key + ".unreadable", text);
    NR_LOG_ERROR << m_logTag << " unreadable game record, kept under " << key << ".unreadable";
    return false;
  }
  try {
    Nerith::Launcher::from_json(value, m_record);
    // m_lattixMode and m_downloading mirror record fields, and their setters compare against the
    // mirrors. If a record with downloading true were loaded without copying it here,
    // SetDownloading(false) could find the mirror already false, return early and leave the record
    // marked as downloading.
    m_lattixMode = QString::fromStdString(m_record.gameInstallStatus.lattixMode);
    m_downloading = m_record.downloading;
    // Each load starts the working path from the persistent one; a working path set by
    // UpdateInstallPath does not outlive the process.
    m_record.installPath = m_record.persistentInstallPath;
    // This has to run before SetDir, since it may drop the path, and the ini must not be pointed
    // at a refused folder. A record without the installFolderCreated key is one from before that
    // flag.
    CheckLoadedInstallPath(!value.contains("installFolderCreated"));
    GetConfigIni()->SetDir(GetInstallPath());
    GameConfigIni* ini = GetConfigIni();
    // For these three values the config.ini in the game's folder wins over the record. An empty
    // ini value leaves the record's in place.
    const QString cps = ini->GetCps();
    if (!cps.isEmpty()) m_record.gameInstallStatus.cps = cps.toStdString();
    const QString channel = ini->GetChannel();
    if (!channel.isEmpty()) m_record.gameInstallStatus.channel = channel.toStdString();
    const QString subChannel = ini->GetSubChannel();
    if (!subChannel.isEmpty()) m_record.gameInstallStatus.subChannel = subChannel.toStdString();
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "JSON exception:" << e.what();
    return false;
  }
  return true;
}

// Corrects the loaded record in memory only; the result reaches the store with the next
// SaveLocalData. The order matters: the path text is judged first, then a missing flag is derived,
// and then a set flag, stored or derived, is tested against the install rules.
void DataCenter::CheckLoadedInstallPath(bool withoutFolderFlag) {
  if (m_record.persistentInstallPath.empty()) return;
  const QString stored = GetPersistentInstallPath();
  // A text that names no folder is dropped: the game is not installed.
  if (const std::string refusal = GameFolders::PathTextRefusal(stored); !refusal.empty()) {
    NR_LOG_WARN << m_logTag << " stored install path refused: " << refusal << ": " << GameFolders::Printable(stored);
    StoreInstallPath(QString(), false);
    return;
  }
  // Records from before the flag: a folder below the launcher's own games
  // folder is one the launcher made.
  if (withoutFolderFlag) {
    const QStringList games = GameFolders::LauncherGamesFolders();
    m_record.installFolderCreated = std::any_of(games.begin(), games.end(), [&](const QString& folder) {
      return GameFolders::IsStrictlyBelow(stored, folder);
    });
  }
  // A folder that no longer passes the rules is never removed whole.
  if (m_record.installFolderCreated) {
    // Only the flag is cleared and the path stays, so UninstallGame then removes the game's own
    // entries instead of the whole folder. CheckInstallPath cannot be used here: it asks
    // InstallFolderOwner, which locks the mutex GetDataCenterByGame holds while this object is
    // being built.
    if (const std::string refusal = GameFolders::InstallPathRefusal(stored); !refusal.empty()) {
      NR_LOG_WARN << m_logTag << " stored install path: " << refusal << ", not the launcher's to remove whole: "
                  << stored.toStdString();
      m_record.installFolderCreated = false;
    }
  }
}

// Writes the whole record as one JSON text under the game's slug, so a save made for one field
// also stores whatever else changed in memory before it. An empty slug gives no key and fails.
bool DataCenter::SaveLocalData() {
  if (m_gameSlug.isEmpty()) return false;
  m_record.gameSlug = m_gameSlug.toStdString();
  json value;
  Nerith::Launcher::to_json(value, m_record);
  const std::string text = Nerith::Common::Json::Safe(value).sdump();
  if (text.empty()) return false;  // logged by the dump; the stored record stays
  if (m_store.setString(m_record.gameSlug, text)) return true;
  // The store has logged why.
  NR_LOG_ERROR << m_logTag << " failed to save the game record";
  return false;
}

// UninstallGame removes a folder whole only if this holds. The flag alone is not enough: if the
// folder was deleted and another one made at the same path, the path still matches but the stored
// identity does not.
bool DataCenter::IsInstallFolderOurs() const {
  if (!m_record.installFolderCreated || m_record.persistentInstallPath.empty()) return false;
  const QString folder = GetPersistentInstallPath();
  if (!m_record.installFolderIdentity.empty()) return GameFiles::IsSameFolder(folder, m_record.installFolderIdentity);
  // Records from before the identity: only a folder below the launcher's
  // own games folder.
  const QStringList games = GameFolders::LauncherGamesFolders();
  return std::any_of(games.begin(), games.end(),
                     [&](const QString& gamesFolder) { return GameFolders::IsStrictlyBelow(folder, gamesFolder); });
}

// Returns the first game, in sorted order, whose install folder overlaps this one, or an empty
// text. Overlap counts both ways: for "/g/a", another game in "/g/a", in "/g/a/b" or in "/g" is a
// match. The game named by except is passed over.
QString DataCenter::InstallFolderOwner(const QString& folder, const QString& except) {
  const QString mine = GameFolders::CanonicalFolder(folder);
  if (mine.isEmpty()) return QString();
  QStringList games = GameIdMap().keys();
  {
    // The lock ends with this block because the loop below calls GetDataCenterByGame, which takes
    // the same mutex.
    std::lock_guard<std::mutex> lock(CentersMutex());
    games += Centers().keys();
  }
  games.removeDuplicates();
  // The keys come from a hash in no fixed order; sorting gives the same answer each time when
  // several games overlap.
  games.sort();
  for (const QString& slug : games) {
    if (slug == except) continue;
    // A game known only from GameIdMap gets its data center made here, which loads its stored
    // record. Its install path counts even if nobody has asked for that game in this run.
    const QString other = GameFolders::CanonicalFolder(GetDataCenterByGame(slug)->GetPersistentInstallPath());
    if (other.isEmpty()) continue;
    // By identity: "GAME_A", "game_a." and "game_a " are game_a's folder too.
    if (GameFiles::NameKey(other) == GameFiles::NameKey(mine) || GameFolders::IsStrictlyBelow(other, mine) ||
        GameFolders::IsStrictlyBelow(mine, other))
      return slug;
  }
  return QString();
}

// An empty result means the path is accepted; otherwise the text is the reason. The game's own
// slug is left out of the owner search, so installing again into its present folder is allowed.
std::string DataCenter::CheckInstallPath(const QString& path) const {
  std::string refusal = GameFolders::InstallPathRefusal(path);
  if (!refusal.empty()) return refusal;
  const QString owner = InstallFolderOwner(path, m_gameSlug);
  if (!owner.isEmpty()) return "the install folder of the game " + owner.toStdString() + ", in it or holding it";
  return std::string();
}

bool DataCenter::SetInstallPath(const QString& path, bool madeNow) {
  const QString clean = path.isEmpty() ? QString() : QDir::cleanPath(path);
  // A refused path returns before anything is changed, so the old record stays. An empty path
  // skips the checks and clears the record, which is how the reset after an uninstall uses it.
  if (!path.isEmpty()) {
    const std::string refusal = CheckInstallPath(path);
    if (!refusal.empty()) {
      NR_LOG_WARN << m_logTag << " install path refused: " << refusal << ": " << GameFolders::Printable(path);
      return false;
    }
  }
  m_record.errorCode.clear();
  StoreInstallPath(clean, madeNow);
  SetRegistryGameInstallPath(GetRegistryKey(), m_record.persistentInstallPath);
  SaveLocalData();
  return true;
}

void DataCenter::StoreInstallPath(const QString& path, bool madeNow) {
  const std::string text = path.toStdString();
  // Must be worked out before the stored path is overwritten below. With "/g/a" stored and flagged
  // as made by the launcher, storing "/g/a" again keeps the flag and the identity, while "/g/b"
  // with madeNow false clears both.
  const bool same = !text.empty() && text == m_record.persistentInstallPath;
  m_record.installFolderCreated = !text.empty() && (madeNow || (same && m_record.installFolderCreated));
  // What proves it later: the identity of the folder made.
  if (madeNow && !text.empty())
    m_record.installFolderIdentity = GameFiles::FolderIdentity(path);
  else if (!m_record.installFolderCreated)
    m_record.installFolderIdentity = GameFolderIdentity();
  m_record.installPath = text;
  m_record.persistentInstallPath = text;
}

// Changes only the working path and points the ini at it; nothing is saved. The reset after an
// uninstall calls this before SetInstallPath, which overwrites the working path too: in the other
// order the comparison here would find no change and the ini would keep the old folder.
void DataCenter::UpdateInstallPath(const QString& path) {
  if (path == GetInstallPath()) return;
  m_record.installPath = path.toStdString();
  GetConfigIni()->SetDir(path);
}

// Returns whether the mark is stored, and the same value again returns true without a write. Only
// setting it forces a sync: if a cleared mark is lost in a power cut, the next start still reads
// "downloading", which is the cautious side.
bool DataCenter::SetDownloading(bool downloading) {
  if (downloading == m_downloading) return true;
  m_downloading = downloading;
  m_record.downloading = downloading;
  // A job under way is on disk before it touches the game's folder: after a
  // power cut the next start still knows the folder is not one version.
  return SaveLocalData() && (!downloading || m_store.sync());
}

void DataCenter::SetNeedRepairV2Chunk(bool value) {
  if (value == m_record.needRepairV2Chunk) return;
  m_record.needRepairV2Chunk = value;
  SaveLocalData();
}

void DataCenter::SetV2RepairChunkFinished(bool value) {
  if (value == m_record.v2RepairChunkFinished) return;
  m_record.v2RepairChunkFinished = value;
  SaveLocalData();
}

bool DataCenter::SetPredownloadTag(const std::string& tag) {
  m_record.predownload_tag = tag;
  return SaveLocalData();
}

void DataCenter::SetPredownloadTagVersion(const std::string& version) {
  m_record.predownload_tag_version = version;
  SaveLocalData();
}

void DataCenter::SetLattixMode(const QString& mode) {
  // Compares with the mirror, so the mirror and the record field have to change together.
  if (mode == m_lattixMode) return;
  m_lattixMode = mode;
  m_record.gameInstallStatus.lattixMode = mode.toStdString();
  SaveLocalData();
}

void DataCenter::SetCreateShortcut(bool create, const QString& name) {
  m_record.gameShortcutName = name.toStdString();
  m_record.isCreateShortcut = create;
  SaveLocalData();
}

// A new download drops the number of an earlier repair, so the saved record does not pair the two.
void DataCenter::NewDownloadTransaction() {
  m_record.download_transaction_no = Nerith::Common::UUID::CreateUuid(false);
  m_record.repairTransactionNo.clear();
  SaveLocalData();
}

void DataCenter::UpdateInstallTime() {
  m_record.playStatus.installTime = std::to_string(QDateTime::currentSecsSinceEpoch());
  SaveLocalData();
}

// Whole seconds since the epoch, kept as decimal text. LaunchGame calls this only after the system
// has started the game, so a refused start leaves the old time.
void DataCenter::UpdateLastPlayTime() {
  m_record.playStatus.lastPlayTime = std::to_string(QDateTime::currentSecsSinceEpoch());
  SaveLocalData();
}

// Stays in memory until some other setter saves the record; SetInstallPath clears it when a path
// is accepted.
void DataCenter::SetErrorCode(const QString& text) { m_record.errorCode = text.toStdString(); }

// Not saved here, unlike NewDownloadTransaction; the number reaches the store with the next
// SaveLocalData.
void DataCenter::NewRepairTransaction() { m_record.repairTransactionNo = Nerith::Common::UUID::CreateUuid(false); }

void DataCenter::SyncRecordGameSlug() { m_record.gameSlug = m_gameSlug.toStdString(); }

// ---- paths ----

QString DataCenter::ExpandPathVariables(const QString& text) {
  // Splitting "%temp%/logs" gives "", "temp" and "/logs": the second part picks the base folder
  // and the last is appended to it. Text without a percent sign gives one part and an empty
  // result. The names are compared case-sensitively, so "%TEMP%" is unknown.
  const QStringList parts = text.split(QLatin1Char('%'));
  if (parts.size() < 2) return QString();
  QString base;
  if (parts.at(1) == QLatin1String("userprofile") || parts.at(1) == QLatin1String("systemdrive"))
    base = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  else if (parts.at(1) == QLatin1String("temp"))
    base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  // An unknown variable names no folder (never one at the file-system root).
  if (base.isEmpty()) return QString();
  return QDir::toNativeSeparators(base + QLatin1Char('/') + parts.last());
}

QString DataCenter::GetGameLogsDir() const {
  return ExpandPathVariables(QString::fromStdString(m_record.gameInstallStatus.gameLogsDir));
}

QString DataCenter::GetGameCrashDir() const {
  return ExpandPathVariables(QString::fromStdString(m_record.gameInstallStatus.gameCrashLogsDir));
}

QString DataCenter::GetGameCacheDir() const {
  // The path is built from the working install path and is not checked here; ClearResource tests
  // that it lies strictly below the install folder before removing anything.
  if (m_record.gameInstallStatus.gameCacheDir.empty()) return QString();
  return QString::fromStdString(m_record.installPath + "/" + m_record.gameInstallStatus.gameCacheDir);
}

QString DataCenter::GetGameScreenshotDir() const {
  // With either part empty there is no answer: a missing install path would otherwise leave "/"
  // plus the name, a folder at the file-system root.
  if (m_record.persistentInstallPath.empty() || m_record.gameInstallStatus.gameScreenshotDir.empty()) return QString();
  return QDir::toNativeSeparators(
      QString::fromStdString(m_record.persistentInstallPath + "/" + m_record.gameInstallStatus.gameScreenshotDir));
}

GameConfigIni* DataCenter::GetConfigIni() {
  if (!m_configIni) m_configIni = std::make_unique<GameConfigIni>();
  return m_configIni.get();
}

// -1 means the size is not known yet, which keeps it apart from a package of 0 bytes.
qint64 DataCenter::GetPackageSize(const QString& url) const { return m_packageSizes.value(url, -1); }

void DataCenter::SetPackageSize(const QString& url, qint64 size) { m_packageSizes.insert(url, size); }

bool DataCenter::IsCustomEnv() const {
  static const QStringList known{QStringLiteral("testing"), QStringLiteral("sandbox"), QStringLiteral("pre"),
                                 QStringLiteral("prod")};
  // Anything outside the four names counts as custom, an empty environment name included.
  return !known.contains(m_gameInfo.envName);
}

bool DataCenter::DirectoryHasEntries(const std::string& path) {
  if (path.empty()) return false;
  const QDir dir(QString::fromStdString(path));
  if (!dir.exists()) return false;
  // Hidden and system entries count too, so a folder holding only a dot file is not taken for
  // empty.
  return !dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

void DataCenter::FindFilesRecursively(const QString& folder, QFileInfoList& result, const QStringList& nameFilters) {
  const QDir dir(folder);
  // Links to folders are skipped, since one pointing back up the tree would make the recursion
  // endless. Files of subfolders land in the result before those of the folder itself, and the
  // name filters apply to files only.
  for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
    FindFilesRecursively(sub.absoluteFilePath(), result, nameFilters);
  result.append(dir.entryInfoList(nameFilters, QDir::Files));
}

// Fills a key only while it is empty, so a value already in the ini is kept. Otherwise the given
// value is written, or the application's configured one if that is empty too. Without a persistent
// install path there is no folder to write in.
void DataCenter::InitConfigIniValue(const QString& key, const QString& value, const std::string& appValue) {
  if (m_record.persistentInstallPath.empty()) return;
  GameConfigIni* ini = GetConfigIni();
  // UpdateInstallPath may have pointed the ini at a working path; this turns it back to the
  // persistent folder before reading and writing, and it stays there afterwards.
  ini->SetDir(GetPersistentInstallPath());
  const QString section = QStringLiteral("General");
  if (!ini->GetValue(section, key).isEmpty()) return;
  ini->SetValue(section, key, value.isEmpty() ? QString::fromStdString(appValue) : value);
}

void DataCenter::InitConfigIniCps(const QString& value) {
  InitConfigIniValue(QStringLiteral("cps"), value, AppConfigManager::model().App.CPS);
}

void DataCenter::InitConfigIniChannel(const QString& value) {
  InitConfigIniValue(QStringLiteral("channel"), value, AppConfigManager::model().App.Channel);
}

void DataCenter::InitConfigIniSubChannel(const QString& value) {
  InitConfigIniValue(QStringLiteral("sub_channel"), value, AppConfigManager::model().App.SubChannel);
}

QString GetLauncherId() { return QString::fromStdString(AppConfigManager::model().App.LauncherId); }
