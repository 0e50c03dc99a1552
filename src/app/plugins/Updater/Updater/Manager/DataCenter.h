#pragma once
// The update arguments of this run, read from the command line by the
// update core, and the paths derived from them.
#include <QObject>
#include <QString>

namespace Nerith {

// The updater's own folders in the installation, and the package's folder
// in the cache.
inline constexpr char kStagingFolderName[] = ".update-staging";
inline constexpr char kRollbackFolderName[] = ".update-rollback";
inline constexpr char kDownloadFolderName[] = "updatePkg";
// Where an elevated run keeps its copy of the package the user's run
// downloaded: only administrators can write there.
inline constexpr char kPackageFolderName[] = ".update-package";
// An elevated run's home, data, caches, log and run-time folder: nothing of
// it goes into the user's folders.
inline constexpr char kElevatedStateFolderName[] = ".update-elevated";

struct PackagePaths {
  QString packageFileName;  // last path segment of the package URL, decoded, no query
  QString unzipPath;        // install folder; holds launcher.exe
  QString cacheFolder;      // the application cache folder

  QString downloadFolderPath() const { return QStringLiteral("%1/%2").arg(cacheFolder, kDownloadFolderName); }
  QString packageFilePath() const {
    return QStringLiteral("%1/%2/%3").arg(cacheFolder, kDownloadFolderName, packageFileName);
  }
  // Beside the installation, made by the updater for each update: what it
  // keeps for a rollback is out of reach of what writes the user's cache.
  QString rollbackFolderPath() const { return QStringLiteral("%1/%2").arg(unzipPath, kRollbackFolderName); }
  QString installedLauncherPath() const { return QStringLiteral("%1/launcher.exe").arg(unzipPath); }
  QString newLauncherPath(const QString& version) const {
    return QStringLiteral("%1/%2/launcher.exe").arg(unzipPath, version);
  }
  QString savedLauncherPath() const { return QStringLiteral("%1/launcher.exe").arg(rollbackFolderPath()); }
  QString versionFolderPath(const QString& version) const { return QStringLiteral("%1/%2").arg(unzipPath, version); }
  // Inside the install folder: the package is unpacked here first.
  QString stagingFolderPath() const { return QStringLiteral("%1/%2").arg(unzipPath, kStagingFolderName); }
};

class DataCenter : public QObject {
  Q_OBJECT

 public:
  static DataCenter& getInstance();

  QString packageUrl;
  QString packageMd5;
  PackagePaths paths;
  bool silent = true;
  bool force = true;
  QString packageVersion;
  QString selfUpdateSource = QStringLiteral("qlt");
  int strategyId = 0;

 private:
  DataCenter() = default;
};

}  // namespace Nerith
