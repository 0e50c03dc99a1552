#pragma once
// The per-game state object of the launcher core: one instance for every
// game id that any part of the process has asked for, made on first use and
// kept until the process ends. Callers never own or free it. It holds the
// game's latest web data (one model per reply kind), the persistent install
// record in "gamedata.dat", the game's config.ini accessor and the language
// choice. Everything but GetDataCenterByGame is used on the main thread.
#include <QByteArray>
#include <QFileInfoList>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

#include "Common/KVStore.h"
#include "DataCenter/GameInstallRecord.h"
#include "DataCenter/LocalGameInfo.h"
#include "Files/GameConfigIni.h"
#include "LauncherExport.h"
#include "Model/ABTestDataModels.h"
#include "Model/ChannelSDKModel.h"
#include "Model/DeprecateFileModel.h"
#include "Model/GameContext.h"
#include "Model/GameDataModel.h"
#include "Model/GameDownloadModel.h"
#include "Model/InstallPkgModel.h"
#include "Model/LaunchConfigModel.h"
#include "Model/LauncherAppModel.h"
#include "Model/LauncherResModel.h"
#include "Model/LoginGameDataModel.h"
#include "Model/PluginListModel.h"
#include "Model/SwitchModels.h"
#include "Model/UrlShowModel.h"
#include "NRQComm/LanguageOperator.h"

// What the data service learns of a game from the game-branches reply and
// the launch configuration.
class DirInfoWorker;

struct DataCenterGameInfo {
  QString chunkPackageId;
  QString chunkBranch;
  QString chunkPassword;
  QString preDownloadChunkBranch;
  QString preDownloadChunkPassword;
  QStringList supportLanguages;
  QString defaultLanguage;
  QString envName;
  QString voiceResDir;
  QString voiceCacheDir;
  QString voiceScanDir;
  QString voiceNewDir;  // nothing writes it yet
  // Read by the error-report uploader.
  QString appId;
  QString clusterLabel;
  QString gameKey;
  QString reportAppId;  // decimal text
  QString reportAppName;
};

// A game the host found installed elsewhere, adopted in place.
struct LinkGameInfo {
  QString gameSlug;
  QString installPath;
  QString cps;
  QString subChannel;
  QString channel;
  QString utag;
};

class NR_LAUNCHER_EXPORT DataCenter : public QObject {
  Q_OBJECT
  Q_PROPERTY(int PreDownloadStatus READ GetPreDownloadStatus WRITE SetPreDownloadStatus NOTIFY PreDownloadStatusChanged)
  Q_PROPERTY(int GameInstallStatus READ GetGameInstallStatus WRITE SetGameInstallStatus NOTIFY GameInstallStatusChanged)

 public:
  // The id with which the launcher manager reaches a data center that
  // belongs to no game; asking for it is logged as an error.
  static const char* const kPlaceholderGameSlug;

  // The game's data center, created on first request (also for an empty
  // id); never null. Safe from any thread; the object lives on the
  // application's main thread.
  static DataCenter* GetDataCenterByGame(QString gameSlug);
  // True once a data center of the game was made.
  static bool HasDataCenter(const QString& gameSlug);

  // The voice-pack folder of each voice language ("en-us" -> "English-US", ...).
  static QMap<QString, QString> GetVoiceLangDirMap();

  // "%var%/rest": the home folder for "userprofile" and "systemdrive", the
  // temporary folder for "temp", then "/" and the last part, with native
  // separators. "" without a "%" and for any other variable.
  static QString ExpandPathVariables(const QString& text);

  // True when the path names an existing folder that holds an entry.
  static bool DirectoryHasEntries(const std::string& path);
  // Appends the files matching the filters, those of sub-folders first.
  static void FindFilesRecursively(const QString& folder, QFileInfoList& result, const QStringList& nameFilters);

  ~DataCenter() override;

 signals:
  void DeprecatedFileChanged();
  void ChannelSDKChanged();
  void LaunchConfigChanged();
  void GameDataChanged();
  void GameModelChanged();
  void LoginGameDataChanged();
  void LauncherResDataChanged();
  void LauncherAppDataChanged();
  void PreDownloadStatusChanged();
  void GameInstallStatusChanged();
  void UpdateLogDataChanged();
  void ProtocolDataChanged();
  void PluginDataChanged();
  void NetlibABTestDataChanged();
  void PkgSizeInfoABTestDataChanged();
  void BoxSwitchDataChanged();
  void APMSwitchDataChanged();
  void TelemetrySwitchDataChanged();
  void WebCloudGameABTestDataChanged();
  void WebCloudGameSwitchDataChanged();
  void FlushAndGzipABTestDataChanged();
  void DownloaderTypeAbTestDataChanged();
  void DownloadModeAbTestDataChanged();
  void limitSpeedChanged(qlonglong speed);
  void pluginNeedUpdate(bool needUpdate);

 public:
  // Each Update reads a reply into a fresh model and, when it differs from
  // the stored one, stores it and emits its signal. Each Get returns a copy.
  Q_INVOKABLE void UpdateDeprecatedFile(QByteArray value);
  Q_INVOKABLE DeprecateFileModel GetDeprecatedFile() const { return m_deprecatedFile; }
  Q_INVOKABLE void UpdateChannelSDK(QByteArray value);
  Q_INVOKABLE ChannelSDKModel GetChannelSDK() const { return m_channelSdk; }
  Q_INVOKABLE void UpdateLaunchConfig(QByteArray value);
  Q_INVOKABLE LaunchConfigModel GetLaunchConfig() const { return m_launchConfig; }
  Q_INVOKABLE void UpdateGameData(QByteArray value);
  Q_INVOKABLE GameDownloadModel GetGameData() const { return m_gameData; }
  Q_INVOKABLE void UpdateGameModel(QByteArray value);
  Q_INVOKABLE GameDataModel GetGameModel() const { return m_gameModel; }
  Q_INVOKABLE void UpdateLoginGameData(QByteArray value);
  Q_INVOKABLE LoginGameDataModel GetLoginGameData() const { return m_loginGameData; }
  Q_INVOKABLE void UpdateLauncherResData(QByteArray value);
  Q_INVOKABLE LauncherResModel GetLauncherResData() const { return m_launcherRes; }
  Q_INVOKABLE void UpdateLauncherAppData(QByteArray value);
  Q_INVOKABLE LauncherAppModel GetLauncherAppData() const { return m_launcherApp; }
  Q_INVOKABLE void SetPreDownloadStatus(int value);
  Q_INVOKABLE int GetPreDownloadStatus() const { return m_preDownloadStatus; }
  Q_INVOKABLE void SetGameInstallStatus(int value);
  Q_INVOKABLE int GetGameInstallStatus() const { return m_gameInstallStatus; }
  Q_INVOKABLE void UpdateUpdateLogData(QByteArray value);
  Q_INVOKABLE UrlShowModel GetUpdateLogData() const { return m_updateLog; }
  Q_INVOKABLE void UpdateProtocolData(QByteArray value);
  Q_INVOKABLE UrlShowModel GetProtocolData() const { return m_protocol; }
  Q_INVOKABLE void UpdatePluginData(QByteArray value);
  Q_INVOKABLE PluginListModel GetPluginData() const { return m_plugins; }
  Q_INVOKABLE void UpdateNetlibABTestData(QByteArray value);
  Q_INVOKABLE NetlibABTestDataModel GetNetlibABTestData() const { return m_netlibAbTest; }
  Q_INVOKABLE void UpdatePkgSizeInfoABTestData(QByteArray value);
  Q_INVOKABLE PkgSizeInfoABTestDataModel GetPkgSizeInfoABTestData() const { return m_pkgSizeAbTest; }
  Q_INVOKABLE void UpdateBoxSwitchData(QByteArray value);
  Q_INVOKABLE BoxSwitchModel GetBoxSwitchData() const { return m_boxSwitch; }
  Q_INVOKABLE void UpdateAPMSwitchData(QByteArray value);
  Q_INVOKABLE APMSwitchModel GetAPMSwitchData() const { return m_apmSwitch; }
  Q_INVOKABLE void UpdateTelemetrySwitchData(QByteArray value);
  Q_INVOKABLE TelemetrySwitchModel GetTelemetrySwitchData() const { return m_telemetrySwitch; }
  Q_INVOKABLE void UpdateWebCloudGameABTestData(QByteArray value);
  Q_INVOKABLE WebCloudGameABTestDataModel GetWebCloudGameABTestData() const { return m_cloudGameAbTest; }
  Q_INVOKABLE void UpdateWebCloudGameSwitchData(QByteArray value);
  Q_INVOKABLE WebCloudGameSwitchModel GetWebCloudGameSwitchData() const { return m_cloudGameSwitch; }
  Q_INVOKABLE void UpdateFlushAndGzipABTestData(QByteArray value);
  Q_INVOKABLE FlushAndGzipStrategyABTestDataModel GetFlushAndGzipABTestData() const { return m_flushAbTest; }
  Q_INVOKABLE void UpdateDownloaderTypeAbTestData(QByteArray value);
  Q_INVOKABLE DownloaderTypeABTestDataModel GetDownloaderTypeAbTestData() const { return m_downloaderAbTest; }
  Q_INVOKABLE void UpdateDownloadModeAbTestData(QByteArray value);
  Q_INVOKABLE DownloadModeABTestDataModel GetDownloadModeAbTestData() const { return m_downloadModeAbTest; }

  QString GetGameSlug() const { return m_gameSlug; }
  // Sets the game id, the record's "gameSlug" and the log tag.
  void SetGameSlug(const QString& gameSlug);
  // What the game's models know of it (Model/GameContext.h): its folders
  // and its install list, read from this data center when asked. Every
  // model it keeps holds it.
  std::shared_ptr<const GameContext> Context() const { return m_context; }
  // The package (or list) becomes the game's: its id, and the context of
  // the game's data center (made when first asked for).
  static void SetGame(DownloadFileModel& package, const QString& gameSlug);
  static void SetGame(InstallPkgModel& list, const QString& gameSlug);
  // The same for a package that knows no game yet; one that has a game id
  // but no context gets its own game's.
  static void SetGameWhereMissing(DownloadFileModel& package, const QString& gameSlug);

  // ---- the persistent record ----
  // Reads the record (run once by the constructor). False when there is
  // none, or when the stored text is unreadable: that text is then kept
  // under the side key "<id>.unreadable" before any save replaces it.
  bool LoadLocalData();
  // Writes the whole record; nothing for an empty game id or a record that
  // cannot be written as JSON (the stored one stays). False when nothing
  // was stored (a store write that failed is logged).
  bool SaveLocalData();
  Nerith::Launcher::GameInstallRecord GetGameInstallRecord() const { return m_record; }

  Nerith::Launcher::ChunkGameVersionModel& GetChunkGameVersion() { return m_record.chunkGameVersionModel; }
  Nerith::Launcher::ChunkGameVersionModel& GetPreDownloadChunkGameVersion() {
    return m_record.predownloadChunkGameVersionModel;
  }
  Nerith::Launcher::ChunkSizeModel& GetChunkSize() { return m_record.chunkSizeModel; }
  Nerith::Launcher::ChunkSizeModel& GetPreDownloadChunkSize() { return m_record.predownloadChunkSizeModel; }

  // The one way a folder becomes the game's install folder. Refused when
  // CheckInstallPath refuses it: a WARN naming the game, the record as it
  // was, false. Else empties "errorCode", sets both install paths (an empty
  // path clears them), writes the registry value "GameInstallPath" and
  // saves. The folder-made flag is set when the launcher made the folder in
  // this call (`madeNow`; the folder's identity is recorded with it), kept
  // for the folder already recorded, cleared for any other.
  bool SetInstallPath(const QString& path, bool madeNow = false);
  // Why the folder may not be this game's install folder, "" when it may:
  // what GameFolders::InstallPathRefusal refuses, and a folder that another
  // known game's install folder is, lies in or holds.
  std::string CheckInstallPath(const QString& path) const;
  // The known game other than `except` whose install folder is the folder,
  // lies in it or holds it; "" when there is none.
  static QString InstallFolderOwner(const QString& folder, const QString& except);
  bool IsInstallFolderCreated() const { return m_record.installFolderCreated; }
  // The launcher made the install folder and it is still the one it made:
  // its identity matches the record (a record from before the identity:
  // the folder lies below the launcher's own games folder). Only then may
  // an uninstall remove it whole.
  bool IsInstallFolderOurs() const;
  // When the text differs from the install path: stores it and points the
  // config.ini accessor at that folder; no save.
  void UpdateInstallPath(const QString& path);
  // Saves when the flag changes; false when that save failed.
  bool SetDownloading(bool downloading);
  void SetNeedRepairV2Chunk(bool value);
  void SetV2RepairChunkFinished(bool value);
  bool SetPredownloadTag(const std::string& tag);
  void SetPredownloadTagVersion(const std::string& version);
  void SetLattixMode(const QString& mode);
  void SetCreateShortcut(bool create, const QString& name);
  void NewDownloadTransaction();
  void UpdateInstallTime();
  void UpdateLastPlayTime();
  // Without save.
  void SetErrorCode(const QString& text);
  void NewRepairTransaction();
  void SyncRecordGameSlug();

  // ---- accessors ----
  QString GetInstallPath() const { return QString::fromStdString(m_record.installPath); }
  QString GetInstallDir() const { return GetInstallPath(); }
  QString GetPersistentInstallPath() const { return QString::fromStdString(m_record.persistentInstallPath); }
  QString GetGameExeName() const { return QString::fromStdString(m_record.gameInstallStatus.gameExeName); }
  QString GetVoiceInsidePath() const { return QString::fromStdString(m_record.gameInstallStatus.voicePkgInsidePath); }
  QString GetNewVoiceInsidePath() const { return GetVoiceInsidePath(); }
  QString GetVoiceDownloadPath() const {
    return QString::fromStdString(m_record.gameInstallStatus.voicePkgDownloadPath);
  }
  QString GetGameLogsDir() const;
  QString GetGameCrashDir() const;
  QString GetGameCacheDir() const;
  QString GetGameScreenshotDir() const;
  QString GetGameShortcutName() const { return QString::fromStdString(m_record.gameShortcutName); }
  bool IsCreateShortcut() const { return m_record.isCreateShortcut; }
  std::string GetPredownloadTag() const { return m_record.predownload_tag; }
  std::string GetPredownloadTagVersion() const { return m_record.predownload_tag_version; }
  bool IsDownloading() const { return m_downloading; }
  // A job of the game runs in this process (set by its controller).
  void SetJobRunning(bool running) {
    m_jobRunning = running;
    if (!running) m_jobStopping = false;
  }
  bool IsJobRunning() const { return m_jobRunning; }
  // A stop of the running job was asked for and has not ended yet.
  void SetJobStopping(bool stopping) { m_jobStopping = stopping && m_jobRunning; }
  bool IsJobStopping() const { return m_jobStopping; }
  // The record says a job was under way that no running job owns: it was
  // killed, failed or stopped before it finished.
  bool IsJobInterrupted() const { return m_downloading && !m_jobRunning; }
  // The in-memory download mode ("chunk", "file" or "" before any is known).
  QString GetLattixMode() const { return m_lattixMode; }
  QString GetResListUrl() const { return m_gameModel.main.major.resListUrl; }
  QString GetLocalGameVersion() { return GetConfigIni()->GetGameVersion(); }

  // The game's config.ini accessor, created on first use; never null.
  GameConfigIni* GetConfigIni();

  InstallPkgModel& GetInstallPkgModel() { return m_installPkgModel; }
  InstallPkgModel& GetPreDownloadInstallPkgModel() { return m_preDownloadPkgModel; }
  int GetInstallType() const { return m_installType; }

  // ---- download mode ----
  // Chunk mode unless the launch configuration (or the AB-test mode over it)
  // asks for packages, or an archive named by the package information lies
  // in the install folder. The folder decision is kept until reset.
  bool IsLattixChunkMode();
  void ResetLattixModeInMem();
  // "chunk" or "file".
  QString GetDownloadModeName() { return IsLattixChunkMode() ? QStringLiteral("chunk") : QStringLiteral("file"); }
  // Whether a linked game must continue the chunk download of the previous
  // launcher; settles and saves the two v2 record flags.
  bool IsV2ChunkContinue();

  // ---- install status ----
  // Install type bits.
  enum : int { kInstall = 0x1, kUpdate = 0x2, kPluginUpdate = 0x10, kPreDownload = 0x100, kRedownload = 0x200 };
  QString GetLatestGameVersion();
  // The version a pre-download would fetch; "" unless it is newer than the
  // installed one.
  QString GetPreDownloadVersion();
  int ResetInstallType();
  void SetInstallType(int installType, const QStringList& names);
  bool IsGameInstalled();
  bool HasPreDownload();
  bool IsPreDownloadFinished();
  LocalGameInfo BuildLocalGameInfo();
  LocalGameInfo GetLastLocalGameInfo() const { return m_lastLocalGameInfo; }
  // Starts a background measurement of the game folder unless one runs.
  void UpdateUsedSpace();
  QString GetUsedSpace() const { return QString::fromStdString(m_record.gameInstallStatus.folderSize); }

  // ---- package lists ----
  void UpdateInstallPkgModel(int installType, const QStringList& names);
  InstallPkgModel& GetPreDownloadPkgModel();
  InstallPkgModel& GetPluginPkgModel();
  QList<DownloadFileModel> GetRepairPkgList();
  // Voice languages of the installed game, from its voice configuration
  // file in file order; the default voice when the file names none.
  QStringList GetVoiceLangMark();
  bool IsPkgLanguageInstalled(const QString& language);
  qint64 GetLanguagePkgSize(const QString& language) const;
  bool HasLatestPkgForLanguage(const QString& language) const;

  // ---- plug-in checks ----
  // The last result; starts a background check (at most one at a time, one
  // re-check when asked while it runs).
  bool IsPluginHaveUpdate();
  void NotifyPluginUpdateIfNeeded(bool needUpdate);
  // True when every listed file (absolute path -> MD5) exists and matches.
  static bool IsPluginFileMd5MatchLocal(const QMap<QString, QString>& files);
  // True while the system library "xinput1_3.dll" is present.
  static bool IsInstalledDXPlugin();
  // Who tells the host that a game's plug-in state changed (the data service).
  static void SetPluginUpdateNotifier(std::function<void(const QString& gameSlug)> notifier);
  bool IsPluginCheckRunning() const { return m_pluginCheckRunning; }

  // ---- desktop shortcut ----
  // Writes "<desktop>/<name>.lnk" starting the launcher with "--game=<id>"
  // and the game's icon; postponed while the icon file is missing. A file
  // of that name that is no shortcut of the launcher for the game is left
  // as it is (logged). A shortcut written is added to the record's
  // "madeShortcuts", which is then saved; otherwise the record is changed,
  // not saved.
  void CreateDesktopShortcut(const std::string& name);
  // Retries a postponed shortcut.
  void CreateShortcutIfneeded();
  // Copies the launch configuration's folders into the record and the game
  // information, then retries a postponed shortcut. No save.
  void ApplyLaunchConfig();
  // Removes the shortcut named in the record and every other one of
  // "madeShortcuts", each only while it is still a shortcut of the launcher
  // for this game; the record's name stays when its removal fails. Saves
  // the record when that changed it.
  void DeleteDesktopShortcut();
  // "<desktop>/<name>.lnk" for a name that is one plain name (not empty,
  // not "." or "..", no separator, no drive, no NUL) holding no format
  // character (nr::platform::holdsFormatCharacter); "" for any other.
  static QString DesktopLinkPath(const QString& name);
  bool IsDelayToCreateShortcut() const { return m_record.isDelayToCreateShortcut; }

  // ---- attribution ----
  // Merges a deeplink UTAG value ("prefix_suffix", or a JSON object with
  // {"<game id>":{"utag":...}}) into the record's "utag"; no save.
  void UpdateDeeplinkMd5(const std::string& utagMd5);
  // Gives the record's "utag" the application's prefix and saves it;
  // nothing while the application has no UTAG.
  void UpdateDeeplinkUTAG();
  // config.ini "utag": {"<game id>":{"utag":...},"qlt":{"utag":...}}.
  void WriteUtagToConfig();
  // Fills empty config.ini channel values, merges the UTAG and writes it.
  void UpdateDeeplinkParams(const QString& channel, const QString& subChannel, const QString& cps,
                            const QString& utagMd5);
  // Adopts a game installed at info.installPath with its attribution and saves.
  void UpdateLinkedGameInfo(const LinkGameInfo& info);

  // ---- deprecated files ----
  // Removes the game's deprecated files that exist below its install
  // folder and reports what was found and what stayed. Names are walked
  // below the folder without following a link: only regular files count,
  // never a folder or a link. Names that are absolute or hold a ".."
  // segment are passed over.
  void DeleteDeprecatedFiles();
  // Fault point for tests: replaces the removal of one file (true: removed).
  static void SetFileRemoverForTest(std::function<bool(const QString& path)> remover);

  // ---- game ids ----
  // gameSlug -> game id of the web API, replaced as a whole by SetGameIdsMap.
  static QMap<QString, QString>& GameIdMap();
  // "" for an unknown game (which is then listed with an empty id).
  static QString GetGameIdBySlug(const QString& gameSlug);
  // {"games":[{"gameSlug","gameId","gameExeName"}]}; text that is not JSON or
  // has no "games" changes nothing.
  static void SetGameIdsMap(const QString& json);
  QString GetGameId() const { return m_gameId; }

  // Size recorded for a package URL, -1 when none is recorded.
  qint64 GetPackageSize(const QString& url) const;
  void SetPackageSize(const QString& url, qint64 size);

  QString GetInstallingVersion() const { return m_installingVersion; }
  void SetInstallingVersion(const QString& version) { m_installingVersion = version; }
  QString GetRegistryKey() const { return m_registryKey; }
  LanguageOperator& GetLanguageOperator() { return m_languageOperator; }
  QString GetCurLanguage() const { return m_languageOperator.GetCurLanguage(); }
  // Language code and display name, in the order of the language menu.
  QList<QPair<QString, QString>> GetLanguageTable() const { return m_languageTable; }

  DataCenterGameInfo GetGameInfo() const { return m_gameInfo; }
  void SetGameInfo(const DataCenterGameInfo& info) { m_gameInfo = info; }
  // True unless the environment is "testing", "sandbox", "pre" or "prod".
  bool IsCustomEnv() const;

  bool IsChunkVersionReady() const { return m_chunkVersionReady; }
  void SetChunkVersionReady(bool ready) { m_chunkVersionReady = ready; }
  void SetPreDownloadChunkSizeReady(bool ready) { m_preDownloadChunkSizeReady = ready; }
  bool IsLocalDataLoaded() const { return m_loadAttempted; }
  void SetOnlineInfoReady(bool ready) { m_onlineInfoReady = ready; }
  bool IsOnlineInfoReady() const { return m_onlineInfoReady; }
  void SetResumeAfter403(bool resume) { m_resumeAfter403 = resume; }
  bool IsResumeAfter403() const { return m_resumeAfter403; }
  void SetPluginNeedDownload(bool need) { m_pluginNeedDownload = need; }
  bool IsPluginNeedDownload() const { return m_pluginNeedDownload; }

  // The last download request (JSON text and its kind 1 or 2), repeated after a 403.
  void SetLastDownloadRequest(const std::string& json, int kind) {
    m_lastDownloadRequest = json;
    m_lastDownloadKind = kind;
  }
  std::string GetLastDownloadRequest() const { return m_lastDownloadRequest; }
  int GetLastDownloadKind() const { return m_lastDownloadKind; }
  QString GetPausedPreDownloadVersion() const { return m_pausedPreDownloadVersion; }
  void SetPausedPreDownloadVersion(const QString& v) { m_pausedPreDownloadVersion = v; }
  const std::string& GetLogTag() const { return m_logTag; }

  // Fill config.ini's "cps", "channel" or "sub_channel" when it is empty:
  // the value, else the application's. Nothing without a persistent path.
  void InitConfigIniCps(const QString& value);
  void InitConfigIniChannel(const QString& value);
  void InitConfigIniSubChannel(const QString& value);

 private:
  explicit DataCenter(const QString& gameSlug, QObject* parent = nullptr);
  // Both install paths and the folder-made flag of a checked path; no save.
  void StoreInstallPath(const QString& path, bool madeNow);
  // The loaded record's install path under the rules of a new one; records
  // without the folder-made flag get it from where the folder lies.
  void CheckLoadedInstallPath(bool withoutFolderFlag);
  void InitConfigIniValue(const QString& key, const QString& value, const std::string& appValue);
  void FillGameBaseInfo(LocalGameInfo& info);
  void FillGameStatus(LocalGameInfo& info);
  void FillPreDownloadInfo(LocalGameInfo& info);
  // The pre-download version the online data names (chunk or package).
  QString OnlinePreDownloadVersion();
  const GameVersionModel& VersionModel(bool preDownload) const {
    return preDownload ? m_gameModel.preDownload : m_gameModel.main;
  }
  void OnPluginCheckResult(bool needUpdate, const QString& checkedPath);
  // One desktop shortcut of the game removed while it is still the
  // launcher's: gone now, kept (the user's, or no plain name), not there,
  // or its removal failed.
  enum class ShortcutRemoval { Removed, Kept, Gone, Failed };
  ShortcutRemoval RemoveOwnShortcut(const std::string& name) const;

  std::shared_ptr<const GameContext> m_context;
  DataCenterGameInfo m_gameInfo;
  DeprecateFileModel m_deprecatedFile;
  ChannelSDKModel m_channelSdk;
  LaunchConfigModel m_launchConfig;
  GameDownloadModel m_gameData;
  GameDataModel m_gameModel;
  LoginGameDataModel m_loginGameData;
  LauncherResModel m_launcherRes;
  LauncherAppModel m_launcherApp;
  int m_preDownloadStatus = -1;
  int m_gameInstallStatus = -1;
  UrlShowModel m_updateLog;
  UrlShowModel m_protocol;
  PluginListModel m_plugins;
  NetlibABTestDataModel m_netlibAbTest;
  PkgSizeInfoABTestDataModel m_pkgSizeAbTest;
  BoxSwitchModel m_boxSwitch;
  APMSwitchModel m_apmSwitch;
  TelemetrySwitchModel m_telemetrySwitch;
  WebCloudGameABTestDataModel m_cloudGameAbTest;
  WebCloudGameSwitchModel m_cloudGameSwitch;
  FlushAndGzipStrategyABTestDataModel m_flushAbTest;
  DownloaderTypeABTestDataModel m_downloaderAbTest;
  DownloadModeABTestDataModel m_downloadModeAbTest;
  QString m_lattixMode;
  QString m_downloadModeDecision;
  std::unique_ptr<GameConfigIni> m_configIni;
  LanguageOperator m_languageOperator;
  InstallPkgModel m_installPkgModel;
  InstallPkgModel m_preDownloadPkgModel;
  int m_installType = 0;
  QHash<QString, qint64> m_packageSizes;
  QList<QPair<QString, QString>> m_languageTable;
  QString m_gameSlug;
  QString m_registryKey;
  bool m_chunkVersionReady = false;
  bool m_preDownloadChunkSizeReady = false;
  Nerith::Launcher::GameInstallRecord m_record;
  bool m_loadAttempted = false;
  bool m_downloading = false;
  bool m_jobRunning = false;
  bool m_jobStopping = false;
  bool m_onlineInfoReady = false;
  bool m_resumeAfter403 = false;
  QString m_installingVersion;
  std::string m_logTag;
  std::string m_lastDownloadRequest;
  int m_lastDownloadKind = 0;
  QString m_pausedPreDownloadVersion;
  bool m_folderSizePending = false;
  Nerith::Common::KVStore m_store;
  bool m_pluginNeedDownload = false;
  bool m_pluginCheckRunning = false;
  bool m_pluginRecheckPending = false;
  LocalGameInfo m_lastLocalGameInfo;
  DirInfoWorker* m_dirInfoWorker = nullptr;
  QString m_gameId;
};

// " [<game id>] ", the tag of the data center's check log lines.
NR_LAUNCHER_EXPORT std::string FormatGameTag(const QString& gameSlug);

// The application configuration's launcher id.
NR_LAUNCHER_EXPORT QString GetLauncherId();
