#pragma once
// The local information of one game that the data service sends to the
// host: its status word, sizes (decimal byte counts), version and folders.
#include <nlohmann/json.hpp>

#include <string>

#include "LauncherExport.h"

struct NR_LAUNCHER_EXPORT PreDownloadInfo {
  bool needPreDownload = false;
  bool preDownloadReady = false;
  std::string packageSize;
  std::string unzipSpace;
  std::string url;
  std::string version;
};

struct NR_LAUNCHER_EXPORT LocalGameInfo {
  std::string gameSlug;
  std::string packageSize;
  std::string unzipSpace;
  std::string status;
  std::string version;
  std::string availableSpace;
  PreDownloadInfo preDownloadInfo;
  bool needDownloadPlugin = false;
  bool hasScreenshotDirectory = false;
  std::string usedSpace;
  std::string installTime;
  std::string lastPlayTime;
  std::string installPath;
  bool hasLogDirectory = false;
  bool hasCrashDirectory = false;
  std::string errorCode;
};

NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const PreDownloadInfo& v);
NR_LAUNCHER_EXPORT void to_json(nlohmann::json& j, const LocalGameInfo& v);
