// The decisions of the data center: download mode, install type and local
// status, the package lists of a job, voice languages, plug-in checks.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTextStream>

#include <memory>

#include "Common/AsyncTask.h"
#include "Common/DeviceInfo.h"
#include "Common/FileSystem.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Files/DirInfoWorker.h"
#include "Files/PackageFolder.h"
#include "Md5Text.h"
#include "NRQComm/MD5CheckWorker.h"
#include "NRQComm/StringOperator.h"

using Nerith::Common::Log::Outside;

namespace {
// The first two name the download modes. kGame and kSdk are package names as callers pass them,
// and kSdk is also the key under which config.ini keeps the SDK's installed version. kDxSetup is
// looked for inside plug-in file names.
const QString kChunk = QStringLiteral("chunk");
const QString kFile = QStringLiteral("file");
const QString kGame = QStringLiteral("game");
const QString kSdk = QStringLiteral("sdk");
const QString kDxSetup = QStringLiteral("DXSETUP");

// The sign runs opposite to the usual compare: a positive result means a is behind b, so
// Compare(local, online) > 0 reads "the online version is newer". ResetInstallType also tells 1
// (update) from 2 (full install), so the exact value matters there, not just the sign.
int Compare(const QString& a, const QString& b) { return StringOperator::VersionCompare(a, b); }
int Compare(const std::string& a, const std::string& b) {
  return StringOperator::VersionCompare(QString::fromStdString(a), QString::fromStdString(b));
}

// One callback shared by all DataCenter objects, which is why it is called with the game slug. It
// may be empty, so callers test it first.
std::function<void(const QString&)>& PluginNotifier() {
  static std::function<void(const QString&)> notifier;
  return notifier;
}
}  // namespace

// The game id is the host's text: one line in a log.
std::string FormatGameTag(const QString& gameSlug) {
  return " [" + Nerith::Common::Log::EscapeOutside(gameSlug.toStdString()) + "] ";
}

// The json library finds these overloads by argument type. The one for LocalGameInfo relies on
// this one when it assigns its nested preDownloadInfo. Sizes are filled in as decimal text and so
// go out as JSON strings, not numbers.
void to_json(nlohmann::json& j, const PreDownloadInfo& v) {
  j = nlohmann::json{{"needPreDownload", v.needPreDownload}, {"preDownloadReady", v.preDownloadReady},
                     {"packageSize", v.packageSize},         {"unzipSpace", v.unzipSpace},
                     {"url", v.url},                         {"version", v.version}};
}

void to_json(nlohmann::json& j, const LocalGameInfo& v) {
  j = nlohmann::json::object();
  j["gameSlug"] = v.gameSlug;
  j["packageSize"] = v.packageSize;
  j["unzipSpace"] = v.unzipSpace;
  j["status"] = v.status;
  j["version"] = v.version;
  j["availableSpace"] = v.availableSpace;
  j["preDownloadInfo"] = v.preDownloadInfo;
  j["needDownloadPlugin"] = v.needDownloadPlugin;
  j["hasScreenshotDirectory"] = v.hasScreenshotDirectory;
  j["usedSpace"] = v.usedSpace;
  j["installTime"] = v.installTime;
  j["lastPlayTime"] = v.lastPlayTime;
  j["installPath"] = v.installPath;
  j["hasLogDirectory"] = v.hasLogDirectory;
  j["hasCrashDirectory"] = v.hasCrashDirectory;
  j["errorCode"] = v.errorCode;
}

// ---- download mode ----

bool DataCenter::IsLattixChunkMode() {
  QString mode = m_launchConfig.default_download_mode;
  if (!m_lattixMode.isEmpty()) mode = m_lattixMode;
  if (mode != kChunk) return false;
  if (!m_downloadModeDecision.isEmpty()) return m_downloadModeDecision == kChunk;

  const QString gameInfo = m_gameModel.main.GetRawText();
  const QString preInfo = m_gameModel.preDownload.GetRawText();
  if (gameInfo.isEmpty()) return true;  // decided again once the packages are known
  NR_LOG_INFO << m_logTag << " game info: " << gameInfo.toStdString();
  NR_LOG_INFO << m_logTag << " game pre_download info: " << preInfo.toStdString();

  bool found = false;
  const QString folder = GetInstallPath();
  const QDir dir(folder);
  if (!folder.isEmpty() && dir.exists()) {
    // Archives and their partials ("game.zip", "game.7z.001", "game.zip_tmp"),
    // matched on the file name alone.
    static const QRegularExpression archive(QStringLiteral("(zip|7z).?\\d*(_tmp)?"));
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Drives, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
      if (!entry.isFile()) continue;
      QString name = entry.fileName();
      if (!archive.match(name).hasMatch()) continue;
      // The server's text names the finished archive, so the partial suffix goes before the
      // lookup: "game.7z.001_tmp" is searched for as "game.7z.001". An archive that neither the
      // main nor the pre-download text mentions is foreign and does not count.
      if (name.endsWith(QLatin1String("_tmp"))) name.chop(4);
      if (!gameInfo.contains(name) && !preInfo.contains(name)) continue;
      NR_LOG_INFO << m_logTag << " chunk mode hit zip file: " << name.toStdString()
                  << ", game install path: " << folder.toStdString();
      found = true;
      break;
    }
  }
  m_downloadModeDecision = found ? kFile : kChunk;
  NR_LOG_INFO << m_logTag << " lattix model in mem: " << m_downloadModeDecision.toStdString();
  return m_downloadModeDecision == kChunk;
}

// Makes the next IsLattixChunkMode call scan the install folder again. Needed whenever archives
// there were added or removed and the mode may have changed with them.
void DataCenter::ResetLattixModeInMem() {
  NR_LOG_INFO << m_logTag << " reset lattix model in mem: empty";
  m_downloadModeDecision.clear();
}

// Tells whether a linked game that has a chunk folder is still behind the latest chunk version and
// must be continued. Both answers are remembered in the record: "needed" returns early through
// needRepairV2Chunk, "not needed" through v2RepairChunkFinished, so the folder and version tests
// run just until one of them is reached.
bool DataCenter::IsV2ChunkContinue() {
  if (!m_record.isV2Linked || m_record.v2RepairChunkFinished || !IsLattixChunkMode()) return false;
  if (m_record.needRepairV2Chunk) return true;
  const std::string id = " " + m_gameSlug.toStdString();
  // Records "not needed" for good: with the finished flag set, later calls stop at the first test.
  auto settle = [this]() {
    SetV2RepairChunkFinished(true);
    SetNeedRepairV2Chunk(false);
  };
  const QString gameDir = GetConfigIni()->GetDir();
  const QString chunkDir = gameDir + QStringLiteral("/chunk");
  // Without a game folder there is no chunk folder to look at.
  if (gameDir.isEmpty() || !QFileInfo(chunkDir).isDir()) {
    NR_LOG_INFO << id << " chunk v2_continue not needed, reason: '"
                << QFileInfo(chunkDir).absoluteFilePath().toStdString()
                << "' not exist, so cache v2RepairChunkFinished to true, cache needRepairV2Chunk to false";
    settle();
    return false;
  }
  const std::string& latest = m_record.chunkGameVersionModel.latestVersion;
  // With no online version known there is nothing to compare. Neither flag is set, so the question
  // is asked again on a later call.
  if (latest.empty()) return false;
  const QString local = GetLocalGameVersion();
  if (Compare(local, QString::fromStdString(latest)) > 0) {
    NR_LOG_INFO << id << " chunk v2_continue needed, cache needRepairV2Chunk to true";
    SetNeedRepairV2Chunk(true);
    return true;
  }
  NR_LOG_INFO << id << " chunk v2_continue not need, reason: local version is new, local game version: "
              << local.toStdString() << ", online game version: " << latest
              << ", so cache v2RepairChunkFinished to true, cache needRepairV2Chunk to false";
  settle();
  return false;
}

// ---- versions and install type ----

QString DataCenter::GetLatestGameVersion() {
  if (IsLattixChunkMode()) return QString::fromStdString(m_record.chunkGameVersionModel.latestVersion);
  return m_gameModel.main.GetVersion();
}

QString DataCenter::OnlinePreDownloadVersion() {
  if (IsLattixChunkMode()) return QString::fromStdString(m_record.predownloadChunkGameVersionModel.latestVersion);
  return m_gameModel.preDownload.GetVersion();
}

// Empty unless the pre-download version is newer than the installed one. OnlinePreDownloadVersion
// gives the raw value without that test.
QString DataCenter::GetPreDownloadVersion() { return HasPreDownload() ? OnlinePreDownloadVersion() : QString(); }

int DataCenter::ResetInstallType() {
  const QString local = GetLocalGameVersion();
  const QString latest = GetLatestGameVersion();
  NR_LOG_INFO << FormatGameTag(m_gameSlug) << " local game version: " << local.toStdString()
              << ", online game version: " << latest.toStdString();
  int type = 0;
  const int r = Compare(local, latest);
  if (r == 2) {
    type = kInstall;
  } else if (r == 1) {
    type = kUpdate;
  } else if (!IsGameInstalled()) {
    type = kInstall;
  } else if (IsJobInterrupted()) {
    // Up to date by its version, but a job on its files never finished.
    NR_LOG_INFO << FormatGameTag(m_gameSlug) << " last job did not finish, game needs install";
    type = kInstall;
  } else if (HasPreDownload()) {
    type = IsPreDownloadFinished() ? 0 : kPreDownload;
  }
  // The plug-in flag is added as a bit to whatever was chosen, so callers test the type with & and
  // not with ==. The answer is the last known one, since the check itself runs in the background.
  if (IsPluginHaveUpdate()) type |= kPluginUpdate;
  SetInstallType(type, QStringList());
  return type;
}

// The type and m_installPkgModel are set together here, so the list belongs to the type last
// stored. Names may be empty; UpdateInstallPkgModel reads them differently for each type.
void DataCenter::SetInstallType(int installType, const QStringList& names) {
  NR_LOG_TRACE << " new install type " << installType << ", last install type " << m_installType;
  m_installType = installType;
  UpdateInstallPkgModel(installType, names);
}

// Installed means that the recorded path is set and the game's executable is a file in it. An
// empty executable name counts as not installed; without that test the path would end in a slash
// and point at the folder itself.
bool DataCenter::IsGameInstalled() {
  if (m_record.persistentInstallPath.empty()) return false;
  const QString folder = GetPersistentInstallPath();
  const QString exeName = GetGameExeName();
  const QString exePath = folder + QLatin1Char('/') + exeName;
  if (!exeName.isEmpty() && QFileInfo(exePath).isFile()) return true;
  NR_LOG_INFO << " " << Outside(m_gameSlug.toStdString()) << " invalid game exe path: " << exePath.toStdString();
  // The executable is named by a server reply: a wrong or missing name makes
  // the game unlaunchable until a good reply comes, and its config.ini (the
  // installed version, channel, plug-ins) stays.
  return false;
}

bool DataCenter::HasPreDownload() { return Compare(GetLocalGameVersion(), OnlinePreDownloadVersion()) > 0; }

// In file mode, done means that nothing of the pre-download packages is left to fetch. In chunk
// mode the fetched version must have reached the latest one, and so must each installed voice
// language that the server offers.
bool DataCenter::IsPreDownloadFinished() {
  if (!IsLattixChunkMode()) return GetPreDownloadPkgModel().GetRemainingDownloadSize() == 0;
  const Nerith::Launcher::ChunkGameVersionModel& p = m_record.predownloadChunkGameVersionModel;
  if (Compare(p.localVersion, p.latestVersion) > 0) return false;
  for (const QString& language : GetVoiceLangMark()) {
    const std::string key = language.toStdString();
    // A language the server has no depot for cannot be fetched, so it must not hold the
    // pre-download open for ever.
    if (p.depot_server_version_list.count(key) == 0) continue;
    const auto local = p.depot_version_list.find(key);
    // A language that was never fetched counts as unfinished, as does an older one: with the
    // pre-download at 2.1 and a voice depot at 2.0, the result is false.
    if (local == p.depot_version_list.end() || Compare(local->second, p.localVersion) > 0) return false;
  }
  return true;
}

// ---- local game information ----

LocalGameInfo DataCenter::BuildLocalGameInfo() {
  // A package switch a kill cut off in the game's folder ends first (when
  // no job works there): the status told is of one whole version.
  if (!m_record.persistentInstallPath.empty()) PackageFolder::ResumeSwitch(GetPersistentInstallPath());
  LocalGameInfo info;
  // The order matters: FillGameStatus settles the status and rebuilds the package list, and
  // FillPreDownloadInfo reads both. The copy kept in m_lastLocalGameInfo is what
  // NotifyPluginUpdateIfNeeded later compares a fresh plug-in result with.
  FillGameBaseInfo(info);
  FillGameStatus(info);
  FillPreDownloadInfo(info);
  if (info.status == "ready" && m_pluginNeedDownload) info.needDownloadPlugin = true;
  m_lastLocalGameInfo = info;
  return info;
}

void DataCenter::FillGameBaseInfo(LocalGameInfo& info) {
  info.gameSlug = m_gameSlug.toStdString();
  info.version = m_record.version;
  info.needDownloadPlugin = false;
  const QString shots = GetGameScreenshotDir();
  // The cheap test for entries comes first and spares an empty folder the recursive search. The
  // flag then needs at least one PNG, while the log and crash folders below count with any entry.
  if (!shots.isEmpty() && DirectoryHasEntries(shots.toStdString())) {
    QFileInfoList pictures;
    FindFilesRecursively(shots, pictures, {QStringLiteral("*.png")});
    info.hasScreenshotDirectory = !pictures.isEmpty();
  }
  info.installTime = m_record.playStatus.installTime;
  info.lastPlayTime = m_record.playStatus.lastPlayTime;
  info.installPath = m_record.installPath;
  uint64_t freeBytes = 0;
  if (!m_record.installPath.empty())
    freeBytes = std::get<1>(Nerith::Common::DeviceInfo::GetDiskSpaceInfo(m_record.installPath));
  info.availableSpace = std::to_string(freeBytes);
  info.hasLogDirectory = DirectoryHasEntries(GetGameLogsDir().toStdString());
  info.hasCrashDirectory = DirectoryHasEntries(GetGameCrashDir().toStdString());
  // Starts a measurement in the background, so the size read on the next line is the one from an
  // earlier run. A new size shows the next time the information is built.
  UpdateUsedSpace();
  info.usedSpace = m_record.gameInstallStatus.folderSize;
}

// Later tests override earlier ones: the install type gives the first status, then a missing game,
// then an unfinished chunk continuation, and last "waiting". A type holding nothing but the
// pre-download or plug-in bits stays "ready".
void DataCenter::FillGameStatus(LocalGameInfo& info) {
  // Must come before the sizes are read, because it refills m_installPkgModel, from which the file
  // mode takes them.
  const int type = ResetInstallType();
  if (type & kInstall)
    info.status = "need_install";
  else if (type & kUpdate)
    info.status = "need_update";
  else
    info.status = "ready";
  // While a download runs, the executable may not be there yet, so its absence is not held against
  // the game. A missing install path always gives "need_get_game".
  if (m_record.persistentInstallPath.empty() || (!m_downloading && !IsGameInstalled())) info.status = "need_get_game";
  if (info.status == "need_update") {
    if (IsLattixChunkMode()) {
      info.packageSize = std::to_string(m_record.chunkSizeModel.downloadSize);
      info.unzipSpace = std::to_string(m_record.chunkSizeModel.downloadUncompressedSize);
    } else {
      info.packageSize = std::to_string(m_installPkgModel.GetDownloadSize());
      info.unzipSpace = std::to_string(m_installPkgModel.GetRemainingUnzipSize());
    }
  }
  if (IsV2ChunkContinue()) info.status = "need_v2_continue";
  // Until the online information has arrived, any status other than "ready" rests on incomplete
  // data, so "waiting" is told instead.
  if (info.status != "ready" && !m_onlineInfoReady) info.status = "waiting";
}

void DataCenter::FillPreDownloadInfo(LocalGameInfo& info) {
  // Offered just for a "ready" game. In that case ResetInstallType has chosen the pre-download
  // type if it is unfinished, so m_installPkgModel holds the pre-download packages when the sizes
  // below are read from it.
  if (info.status != "ready" || !HasPreDownload()) return;
  PreDownloadInfo& pre = info.preDownloadInfo;
  pre.needPreDownload = true;
  if (IsPreDownloadFinished()) {
    pre.preDownloadReady = true;
    return;
  }
  pre.preDownloadReady = false;
  if (IsLattixChunkMode()) {
    pre.packageSize = std::to_string(m_record.predownloadChunkSizeModel.downloadSize);
    pre.unzipSpace = std::to_string(m_record.predownloadChunkSizeModel.downloadUncompressedSize);
    pre.version = m_record.predownloadChunkGameVersionModel.latestVersion;
  } else {
    pre.packageSize = std::to_string(m_installPkgModel.GetDownloadSize());
    pre.unzipSpace = std::to_string(m_installPkgModel.GetRemainingUnzipSize());
    pre.version = m_gameModel.preDownload.GetVersion().toStdString();
  }
}

// Measures the game folder in the background. The worker is created once and reused, and its
// signal stores the size and clears the pending flag.
void DataCenter::UpdateUsedSpace() {
  if (!m_dirInfoWorker) {
    m_dirInfoWorker = new DirInfoWorker(this);
    connect(m_dirInfoWorker, &DirInfoWorker::dirSize, this, [this](qlonglong size) {
      m_record.gameInstallStatus.folderSize = std::to_string(size);
      m_folderSizePending = false;
    });
  }
  // One measurement at a time: calls made while one is pending are dropped, not queued.
  if (m_folderSizePending) return;
  m_folderSizePending = true;
  m_dirInfoWorker->SetDir(GetPersistentInstallPath());
  QPointer<DirInfoWorker> worker(m_dirInfoWorker);
  Nerith::Common::AsyncTask::PostBackgroundTask([worker]() {
    if (worker) worker->run();
  });
}

// ---- package lists ----

void DataCenter::UpdateInstallPkgModel(int installType, const QStringList& names) {
  m_installPkgModel.Clear();
  m_installPkgModel.gameSlug = m_gameSlug;
  if (installType == 0) return;
  const QString local = GetLocalGameVersion();
  // A pre-download takes its packages from the pre-download model, every other type from the main
  // one.
  const GameVersionModel& version = VersionModel(installType & kPreDownload);
  const GameAndVoiceModel patchSet = version.GetPatch(local);
  const GameAndVoiceModel& majorSet = version.major;
  const bool hasPatch = version.HasPatch(local);

  // Compared as a whole value, not as a bit. Each name is looked up as the SDK first, then as a
  // plug-in, then among the full packages of the version. Patches are not used here, and a name
  // found nowhere is skipped.
  if (installType == kRedownload) {
    const QMap<QString, DownloadFileModel> plugins = m_plugins.GetPluginMap();
    for (const QString& name : names) {
      if (name == kSdk) {
        m_installPkgModel.AddPkg(m_channelSdk.ToDownloadFileModel());
      } else if (plugins.contains(name)) {
        m_installPkgModel.AddPkg(plugins.value(name));
      } else {
        const DownloadFileModel pkg = majorSet.GetPkg(name);
        if (pkg.valid) {
          m_installPkgModel.AddPkg(pkg);
        } else if (pkg.HasValidSegment()) {
          NR_LOG_WARN << FormatGameTag(m_gameSlug) << " hit " << name.toStdString() << " segment package repair ";
          m_installPkgModel.AddPkg(pkg);
        }
      }
    }
    return;
  }

  // In chunk mode the list stays empty, since the sizes come from the chunk models. It also stays
  // empty when the installed version is not behind the online one.
  if (!(installType & (kInstall | kUpdate | kPreDownload)) || IsLattixChunkMode() ||
      Compare(local, majorSet.version) <= 0)
    return;
  // With local 1.0 and a patch from 1.0, the patch is taken. With no patch from 1.0, or with
  // "game" in names, the full package is taken.
  m_installPkgModel.AddPkg(!hasPatch || names.contains(kGame) ? majorSet.GetPkg(kGame) : patchSet.GetPkg(kGame));
  for (const QString& language : GetVoiceLangMark()) {
    DownloadFileModel pkg = patchSet.GetPkg(language);
    // Each language falls back on its own, so one job may mix a patch for one voice with a full
    // package for another. A language with neither is left out.
    if (!pkg.valid || names.contains(language)) pkg = majorSet.GetPkg(language);
    if (pkg.valid) m_installPkgModel.AddPkg(pkg);
  }
}

// Makes the same patch-or-full choice as UpdateInstallPkgModel but in a model of its own, so
// asking about the pre-download does not disturb the install list. The returned reference is to a
// member that each call clears and refills.
InstallPkgModel& DataCenter::GetPreDownloadPkgModel() {
  m_preDownloadPkgModel.Clear();
  m_preDownloadPkgModel.gameSlug = m_gameSlug;
  const QString local = GetLocalGameVersion();
  const GameVersionModel& version = m_gameModel.preDownload;
  const GameAndVoiceModel& majorSet = version.major;
  if (Compare(local, majorSet.version) <= 0) return m_preDownloadPkgModel;
  const GameAndVoiceModel patchSet = version.GetPatch(local);
  m_preDownloadPkgModel.AddPkg(version.HasPatch(local) ? patchSet.GetPkg(kGame) : majorSet.GetPkg(kGame));
  for (const QString& language : GetVoiceLangMark()) {
    const DownloadFileModel patch = patchSet.GetPkg(language);
    if (patch.valid) {
      m_preDownloadPkgModel.AddPkg(patch);
      continue;
    }
    const DownloadFileModel full = majorSet.GetPkg(language);
    if (full.valid) m_preDownloadPkgModel.AddPkg(full);
  }
  return m_preDownloadPkgModel;
}

// Lists the plug-ins to fetch now. It overwrites m_installPkgModel, the list SetInstallType built,
// so sizes read from that model afterwards are those of the plug-ins. The file checks run on the
// caller's thread, unlike those of IsPluginHaveUpdate.
InstallPkgModel& DataCenter::GetPluginPkgModel() {
  m_installPkgModel.Clear();
  m_installPkgModel.gameSlug = m_gameSlug;
  GameConfigIni* ini = GetConfigIni();
  const DownloadFileModel sdk = m_channelSdk.ToDownloadFileModel();
  // Any difference in version counts, not just a newer one online, so a plug-in rolled back on the
  // server is fetched as well.
  if (Compare(ini->GetPluginVersion(kSdk), sdk.version) != 0 && sdk.valid) m_installPkgModel.AddPkg(sdk);
  const QMap<QString, DownloadFileModel> plugins = m_plugins.GetPluginMap();
  for (auto it = plugins.constBegin(); it != plugins.constEnd(); ++it) {
    DownloadFileModel plugin = it.value();
    if (plugin.fileName.contains(kDxSetup) && IsInstalledDXPlugin()) continue;
    const QMap<QString, QString> files = plugin.GetPkgManifestFileMap();
    // A plug-in with a file manifest is judged by the files on disk, which also catches damaged or
    // deleted ones. The version recorded in config.ini decides just for those without a manifest.
    if (!files.isEmpty()) {
      if (!IsPluginFileMd5MatchLocal(files) && plugin.valid) m_installPkgModel.AddPkg(plugin);
    } else if (Compare(ini->GetPluginVersion(it.key()), plugin.version) != 0 && plugin.valid) {
      m_installPkgModel.AddPkg(plugin);
    }
  }
  return m_installPkgModel;
}

// Candidates are the game, the installed voices, the SDK and the plug-ins. A candidate stays if
// its list file lies in the game folder, if it is of kind 1 and the recorded version is the online
// one, or if it is of kind 4. The others were not installed and have nothing to repair.
QList<DownloadFileModel> DataCenter::GetRepairPkgList() {
  QList<DownloadFileModel> candidates;
  for (const DownloadFileModel& pkg : m_gameModel.main.major.GetAudioPkgList())
    if (IsPkgLanguageInstalled(pkg.type)) candidates.append(pkg);
  candidates.append(m_channelSdk.ToDownloadFileModel());
  candidates.append(m_plugins.GetPluginMap().values());

  const QString gameDir = GetConfigIni()->GetDir();
  // A package switch a cut left half done ends first (when no job works
  // there): a list it had set aside is back in place before it is looked for.
  PackageFolder::ResumeSwitch(gameDir);
  // The game package of the version the launcher records is the game's
  // also when its list is lost: the repair fetches it whole.
  const QString local = GetLocalGameVersion();
  const bool installedVersion = !local.isEmpty() && local == m_gameModel.main.major.version;
  QList<DownloadFileModel> kept;
  for (const DownloadFileModel& pkg : candidates) {
    const bool listed =
        !gameDir.isEmpty() && !pkg.pkgManifest.isEmpty() && QFileInfo(gameDir + QLatin1Char('/') + pkg.pkgManifest).isFile();
    const bool ofTheVersion = installedVersion && pkg.kind == 1 && !pkg.pkgManifest.isEmpty();
    if (!listed && !ofTheVersion && pkg.kind != 4) continue;
    // Applies to packages of every kind, also those kept above without a list file.
    if (pkg.fileName.contains(kDxSetup) && IsInstalledDXPlugin()) continue;
    kept.append(pkg);
  }
  return kept;
}

// Reads which voice languages are installed. The game's config file holds one folder name per
// line, and each is turned back into its language key; unknown lines are ignored. With no config
// path the result is empty, meaning no voice packages at all, whereas a missing file or one
// without a known folder gives the default voice.
QStringList DataCenter::GetVoiceLangMark() {
  QStringList languages;
  const std::string& configPath = m_record.gameInstallStatus.voicePkgConfigPath;
  if (configPath.empty()) {
    NR_LOG_TRACE << "voicePkgConfigPath is empty";
    return languages;
  }
  QFile file(QString::fromStdString(m_record.installPath + "/" + configPath));
  if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    static const QMap<QString, QString> folders = GetVoiceLangDirMap();
    QTextStream in(&file);
    in.setCodec("UTF-8");
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        if (it.value() == line) {
          languages.append(it.key());
          break;
        }
      }
    }
  }
  if (languages.isEmpty()) languages.append(m_languageOperator.GetDefaultVoice());
  return languages;
}

// The game package counts as installed, so it passes the same filter as the voices. Each call
// reads the voice file anew.
bool DataCenter::IsPkgLanguageInstalled(const QString& language) {
  return language == kGame || GetVoiceLangMark().contains(language);
}

// Zero stands for a language without a usable package. A package made up of valid segments still
// has its size told.
qint64 DataCenter::GetLanguagePkgSize(const QString& language) const {
  const DownloadFileModel pkg = m_gameModel.main.major.GetPkg(language);
  return pkg.valid || pkg.HasValidSegment() ? pkg.GetDownloadSize() : 0;
}

bool DataCenter::HasLatestPkgForLanguage(const QString& language) const {
  return m_gameModel.main.major.HasPkg(language);
}

// ---- plug-in checks ----

namespace {
// What the background check reads: copies taken on the main thread.
struct PluginCheckSnapshot {
  struct Plugin {
    QString fileName;
    QString version;
    QString installedVersion;
    bool valid = false;
    QMap<QString, QString> files;
  };
  QPointer<DataCenter> center;
  QString gameSlug;
  QList<Plugin> plugins;
  QString sdkVersion;
  QString installedSdkVersion;
  bool sdkValid = false;
  QString installPath;
};

// Applies the rules of GetPluginPkgModel to the snapshot but gives a yes or no, stopping at the
// first plug-in that differs. The SDK comes last and is judged by version alone.
bool RunPluginCheck(const PluginCheckSnapshot& s) {
  const std::string tag = FormatGameTag(s.gameSlug);
  for (const PluginCheckSnapshot::Plugin& p : s.plugins) {
    if (p.fileName.contains(kDxSetup) && DataCenter::IsInstalledDXPlugin()) continue;
    if (!p.files.isEmpty()) {
      if (!DataCenter::IsPluginFileMd5MatchLocal(p.files) && p.valid) {
        NR_LOG_INFO << tag << " plugin md5 not match";
        return true;
      }
    } else if (Compare(p.installedVersion, p.version) != 0 && p.valid) {
      NR_LOG_INFO << tag << " plugin version not match";
      return true;
    }
  }
  const int sdk = Compare(s.installedSdkVersion, s.sdkVersion);
  NR_LOG_INFO << tag << " localSDKVersion: " << s.installedSdkVersion.toStdString()
              << ", onlineSDKVersion: " << s.sdkVersion.toStdString();
  return sdk != 0 && s.sdkValid;
}
}  // namespace

void DataCenter::SetPluginUpdateNotifier(std::function<void(const QString&)> notifier) {
  PluginNotifier() = std::move(notifier);
}

// Starts a check and returns at once with the result of the previous one. The new result arrives
// later through OnPluginCheckResult on the main thread. With config.ini not open the installed
// versions cannot be read, so no check starts.
bool DataCenter::IsPluginHaveUpdate() {
  GameConfigIni* ini = GetConfigIni();
  if (!ini->IsOpen()) return m_pluginNeedDownload;
  if (m_pluginCheckRunning) {
    // The running check holds older copies, so the request is remembered and a new check starts
    // once this one has reported.
    m_pluginRecheckPending = true;
    return m_pluginNeedDownload;
  }
  m_pluginCheckRunning = true;
  auto snapshot = std::make_shared<PluginCheckSnapshot>();
  snapshot->center = this;
  snapshot->gameSlug = m_gameSlug;
  const QMap<QString, DownloadFileModel> plugins = m_plugins.GetPluginMap();
  for (auto it = plugins.constBegin(); it != plugins.constEnd(); ++it) {
    DownloadFileModel pkg = it.value();
    PluginCheckSnapshot::Plugin p;
    p.fileName = pkg.fileName;
    p.version = pkg.version;
    p.valid = pkg.valid;
    p.files = pkg.GetPkgManifestFileMap();
    p.installedVersion = ini->GetPluginVersion(it.key());
    snapshot->plugins.append(p);
  }
  const DownloadFileModel sdk = m_channelSdk.ToDownloadFileModel();
  snapshot->sdkVersion = sdk.version;
  snapshot->installedSdkVersion = ini->GetPluginVersion(kSdk);
  snapshot->sdkValid = sdk.valid;
  snapshot->installPath = GetPersistentInstallPath();
  Nerith::Common::AsyncTask::PostBackgroundTask([snapshot]() {
    if (!snapshot->center) {
      NR_LOG_ERROR << "center is null";
      return;
    }
    const bool result = RunPluginCheck(*snapshot);
    const QPointer<DataCenter> center = snapshot->center;
    const QString path = snapshot->installPath;
    // Goes back to the main thread, where the members are changed. The object may be destroyed
    // while the task waits, hence the second test inside.
    Nerith::Common::AsyncTask::PostMainTask([center, result, path]() {
      if (center) center->OnPluginCheckResult(result, path);
    });
  });
  return m_pluginNeedDownload;
}

void DataCenter::OnPluginCheckResult(bool needUpdate, const QString& checkedPath) {
  const QString current = GetPersistentInstallPath();
  // Cleared before the path test, since a dropped result would otherwise block every later check.
  m_pluginCheckRunning = false;
  // If the game was moved or removed while the check ran, its result describes another folder and
  // is dropped. An empty checked path is accepted as long as a path is set now.
  if (current.isEmpty() || (!checkedPath.isEmpty() && checkedPath != current)) {
    NR_LOG_WARN << "notifyPluginUpdate not worked, because " << "params intall path is " << checkedPath.toStdString()
                << " persistent path is " << current.toStdString();
    return;
  }
  NotifyPluginUpdateIfNeeded(needUpdate);
}

void DataCenter::NotifyPluginUpdateIfNeeded(bool needUpdate) {
  m_pluginNeedDownload = needUpdate;
  m_pluginCheckRunning = false;
  if (m_pluginRecheckPending) {
    m_pluginRecheckPending = false;
    IsPluginHaveUpdate();
  }
  // The host is told just when the answer differs from what it was last given. A first result of
  // "no update" therefore stays silent, as the flag starts out false in each status.
  if (m_pluginNeedDownload == m_lastLocalGameInfo.needDownloadPlugin) {
    NR_LOG_TRACE << "plugin state is equal, do not notify:" << (m_pluginNeedDownload ? "true" : "false");
    return;
  }
  // Updated before the call, so the same result coming again is silent. Outside "ready" the flag
  // stays as it was, because it is told for a ready game alone.
  if (m_lastLocalGameInfo.status == "ready") m_lastLocalGameInfo.needDownloadPlugin = m_pluginNeedDownload;
  if (PluginNotifier()) PluginNotifier()(m_gameSlug);
}

// True when every file exists and has the expected MD5, ending at the first that does not. An
// empty map gives true, so callers test for it first and compare versions instead.
bool DataCenter::IsPluginFileMd5MatchLocal(const QMap<QString, QString>& files) {
  MD5CheckWorker worker;
  for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
    const QString& path = it.key();
    // A path that is only a name has no known folder: it cannot be checked.
    if (QFileInfo(path).isRelative()) {
      NR_LOG_TRACE << " plugin is only a file name, " << path.toStdString();
      return false;
    }
    if (!QFileInfo(path).isFile()) {
      NR_LOG_TRACE << " plugin is not file, " << path.toStdString();
      return false;
    }
    const QString md5 = worker.GetMd5(path);
    if (!Md5TextEqual(md5, it.value())) {
      NR_LOG_TRACE << " plugin md5 not match, " << md5.toStdString() << " - " << it.value().toStdString();
      return false;
    }
    NR_LOG_TRACE << " plugin md5 matches, " << md5.toStdString() << " - " << it.value().toStdString()
                 << ", path:" << path.toStdString();
  }
  return true;
}

// The DirectX runtime setup brings xinput1_3.dll, so finding this library stands for a setup
// already done. Callers then skip the DXSETUP plug-in whatever its version or files say.
bool DataCenter::IsInstalledDXPlugin() {
  if (Nerith::Common::FileSystem::IsSystemLibraryPresent("xinput1_3.dll")) {
    NR_LOG_TRACE << "xinput1_3.dll success";
    return true;
  }
  NR_LOG_WARN << "xinput1_3.dll failed";
  return false;
}
