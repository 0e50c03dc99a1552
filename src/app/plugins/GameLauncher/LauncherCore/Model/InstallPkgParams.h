#pragma once
// What an install job is (InstallPkgParams) and how it is going
// (DownloadStatus, one progress or result record passed by value).
#include <QList>
#include <QMetaType>
#include <QString>

#include <string>

#include <nlohmann/json.hpp>

#include "LauncherExport.h"
#include "Model/InstallPkgModel.h"
#include "Model/RepairFileInfo.h"

class BaseInstallPkgManager;

class NR_LAUNCHER_EXPORT InstallPkgParams {
 public:
  // Job types.
  enum { kInstall = 0, kUpdate = 1, kRepair = 3, kPreDownload = 4 };
  // Manager kinds.
  enum { kPackageManager = 1, kChunkManager = 2, kPackagePreDownloadManager = 3, kChunkPreDownloadManager = 4 };

  InstallPkgParams() = default;
  InstallPkgParams(const InstallPkgParams&) = default;
  InstallPkgParams& operator=(const InstallPkgParams&) = default;
  virtual ~InstallPkgParams() = default;

  // "install", "update", "repair" or "pre_download"; "install" for any
  // other code.
  QString TypeName() const;

  InstallPkgModel packages;
  qint32 type = 0;
  qint32 packageType = 0;
  QList<RepairFileInfo> repairFiles;
  BaseInstallPkgManager* manager = nullptr;  // not owned
  QString resListUrl = QStringLiteral("");
  QString latestVersion = QStringLiteral("");
  QString gameSlug;
  bool isPreDownload = false;
  bool isPlugin = false;
  QString installPath = QStringLiteral("");
  QString downloadMode = QStringLiteral("");
  QString downloader = QStringLiteral("lattix");
  bool createShortcut = false;
  QString gameShortcutName;
  QString installTypeName;
  QString resourceType;
  QString downloadContinue;
  QString repairType;
  bool isInterrupted = false;
  QString preDownloadVersion;
  bool manyBadFiles = false;
};

namespace Nerith {
namespace Launcher {

struct NR_LAUNCHER_EXPORT DownloadStatus {
  double percent = 0.0;
  std::string gameSlug;
  std::string status;
  std::string downloadSpeed;
  std::string writeSpeed;
  std::string errorCode;
  std::string type;
  std::string downloadMode;
  std::string downloadType;
  std::string processedBytes;
  std::string totalBytes;
  std::string predownloadTag;

  // The host payload: "percent" a number, the eleven others texts.
  nlohmann::json ToJson() const;
  // "success", "failed" and "cancelled" end a job; nothing else does.
  bool IsFinal() const;
};

// "%1-0-0" of a finished chunk task: 48 gives 10002, 3 gives 10001, 0 gives
// "0-0-0", any other code the code plus 9000.
NR_LAUNCHER_EXPORT std::string ChunkFinalErrorCode(int engineCode);

// Registers DownloadStatus for queued connections; safe to call repeatedly.
NR_LAUNCHER_EXPORT void RegisterDownloadStatusMetaType();

}  // namespace Launcher
}  // namespace Nerith

Q_DECLARE_METATYPE(Nerith::Launcher::DownloadStatus)
