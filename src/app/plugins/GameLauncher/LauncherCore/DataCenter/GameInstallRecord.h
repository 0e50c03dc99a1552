#pragma once
// The persistent install record of one game, kept as compact JSON under the
// game's id in the store "gamedata.dat". Readers take each key on its own: a
// missing key gives the default, a value of another type the default and a
// DEBUG line; fields marked "memory only" are neither written nor read.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Files/FolderIdentity.h"
#include "LauncherExport.h"

namespace Nerith::Launcher {

struct NR_LAUNCHER_EXPORT GamePlayTime {
  std::string installTime;
  std::string lastPlayTime;
};

struct NR_LAUNCHER_EXPORT ChunkGameVersionModel {
  std::string localVersion;
  std::string latestVersion;
  int32_t errorCode = 0;
  bool isValid = false;
  std::unordered_map<std::string, std::string> depot_version_list;
  std::unordered_map<std::string, std::string> depot_server_version_list;
};

struct NR_LAUNCHER_EXPORT ChunkSizeModel {
  int64_t downloadSize = 0;
  int64_t downloadUncompressedSize = 0;
  int32_t errorCode = 0;
  bool isValid = false;
};

struct NR_LAUNCHER_EXPORT GamePathConfig {
  std::string folderSize;  // memory only
  std::string voicePkgConfigPath;
  std::string voicePkgInsidePath;
  std::string voicePkgDownloadPath;
  std::string gameCacheDir;
  std::string gameLogsDir;
  std::string gameCrashLogsDir;
  std::string gameExeName;
  std::string gameSlug;
  std::string gameId;
  std::string gameScreenshotDir;
  std::string gameAppendix;
  std::string defaultDownloadMode;
  std::string cps;
  std::string subChannel;
  std::string channel;
  std::string utag;
  std::string downloaderId;
  std::string lattixMode = "file";
  std::string gameInstallPath;
};

struct NR_LAUNCHER_EXPORT GameInstallRecord {
  std::string gameSlug;
  std::string installPath;
  std::string persistentInstallPath;
  std::string version;
  std::string errorCode;
  std::string download_transaction_no;
  std::string repairTransactionNo;  // memory only
  GamePlayTime playStatus;
  ChunkGameVersionModel chunkGameVersionModel;
  ChunkGameVersionModel predownloadChunkGameVersionModel;
  ChunkSizeModel chunkSizeModel;
  ChunkSizeModel predownloadChunkSizeModel;
  GamePathConfig gameInstallStatus;
  std::string predownload_tag;
  bool downloading = false;
  bool isV2Linked = false;
  bool isDelayToCreateShortcut = false;
  std::string gameShortcutName;
  bool needRepairV2Chunk = false;
  bool v2RepairChunkFinished = false;
  bool isCreateShortcut = false;
  std::string predownload_tag_version;
  // The launcher made the install folder (it did not exist before the
  // game's first start there); only then may an uninstall remove it whole,
  // and only when the folder is still the one "installFolderIdentity" names.
  bool installFolderCreated = false;
  GameFolderIdentity installFolderIdentity;
  // The desktop shortcuts the launcher wrote for the game (names without
  // ".lnk"), at most kMaxMadeShortcuts: what an uninstall may remove, each
  // only while it is still the launcher's shortcut of the game.
  std::vector<std::string> madeShortcuts;
  static constexpr std::size_t kMaxMadeShortcuts = 32;
};

NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const GameFolderIdentity& v);
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& j, GameFolderIdentity& v);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const GamePlayTime& v);
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& j, GamePlayTime& v);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const ChunkGameVersionModel& v);
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& j, ChunkGameVersionModel& v);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const ChunkSizeModel& v);
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& j, ChunkSizeModel& v);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const GamePathConfig& v);
// The folder size (memory only) becomes "".
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& j, GamePathConfig& v);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const GameInstallRecord& v);
// The repair transaction id (memory only) keeps its value.
NR_LAUNCHER_EXPORT void from_json(const nlohmann::json& j, GameInstallRecord& v);

}  // namespace Nerith::Launcher
