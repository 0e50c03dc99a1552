#pragma once
// Where the application's files live. The application root is the parent of
// the executable's folder (it holds launcher.exe, config.ini and the default
// game folder); per-user state lives under the roaming application-data
// folder in a sub path built from the configuration:
//   Company/Product[/ClientEnv][/standalone]/Channel_SubChannel[/PrimaryGame/LauncherId]
// with "logs", "cache", "crash", "data", "fedata", "fepak" and "modules".
//
// No locks: initialize() and the first calls of the static getters run on
// the host's main thread; the paths are only read afterwards.
#include <filesystem>
#include <string>

#include "Base/AppConfigManager.h"
#include "Base/BaseExport.h"
#include "Common/Singleton.h"

namespace Nerith::Base {

class FilesystemManager;

}  // namespace Nerith::Base

extern template class NR_BASE_EXPORT Nerith::Common::StackSingleton<Nerith::Base::FilesystemManager>;

namespace Nerith::Base {

class NR_BASE_EXPORT FilesystemManager : public Common::StackSingleton<FilesystemManager> {
 public:
  FilesystemManager();
  ~FilesystemManager();

  // Computes the member paths and creates the folders; true at once when
  // already initialized (nothing is recomputed, the disk is not touched).
  bool initialize(const AppConfigManager::Model& model);
  // Clears the flag; the paths keep their values.
  void uninitialize();

  // Meaningful after a successful initialize().
  const std::filesystem::path& defaultGameFolderPath() const { return m_defaultGameFolderPath; }
  const std::filesystem::path& appDataFolderPath() const { return m_appDataFolderPath; }
  const std::filesystem::path& appLogsFolderPath() const { return m_appLogsFolderPath; }
  const std::filesystem::path& appCacheFolderPath() const { return m_appCacheFolderPath; }
  const std::filesystem::path& appDumpFolderPath() const { return m_appDumpFolderPath; }
  const std::filesystem::path& dataStoreFolderPath() const { return m_dataStoreFolderPath; }
  const std::filesystem::path& feDataFolderPath() const { return m_feDataFolderPath; }
  const std::filesystem::path& fePackageFolderPath() const { return m_fePackageFolderPath; }
  const std::filesystem::path& fePackageFilePath() const { return m_fePackageFilePath; }
  const std::filesystem::path& moduleFolderPath() const { return m_moduleFolderPath; }

  // Usable before initialize(); computed on the first call and kept.
  static const std::filesystem::path& appRootFolderPath();
  static const std::filesystem::path& appExecutablePath();
  static const std::filesystem::path& builtinFeBundleFilePath();
  static const std::filesystem::path appLauncherExeFilePath();
  static const std::filesystem::path configIniFilePath();

 private:
  bool checkPath(const std::filesystem::path& path, const std::string& text);
  // `own`: the folders it makes are the user's alone (0700), as the
  // application data tree is (logs, stores, crash reports).
  bool createDirectory(const std::filesystem::path& path, bool own = false);

  bool m_initialized = false;
  std::filesystem::path m_defaultGameFolderPath;
  std::filesystem::path m_appDataFolderPath;
  std::filesystem::path m_appLogsFolderPath;
  std::filesystem::path m_appCacheFolderPath;
  std::filesystem::path m_appDumpFolderPath;
  std::filesystem::path m_dataStoreFolderPath;
  std::filesystem::path m_feDataFolderPath;
  std::filesystem::path m_fePackageFolderPath;
  std::filesystem::path m_fePackageFilePath;
  std::filesystem::path m_moduleFolderPath;

  static std::filesystem::path s_appRootFolderPath;
  static std::filesystem::path s_launcherExeFilePath;
  static std::filesystem::path s_configIniFilePath;
  static std::filesystem::path s_builtinFeBundleFilePath;
};

}  // namespace Nerith::Base
