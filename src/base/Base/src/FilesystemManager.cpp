/*
 * Works out where the application's files live and creates the per-user folder tree. Paths next to
 * the executable are built on first use and cached in static members, so they work before
 * initialize(). The data, log, cache and package paths depend on the configuration and are set by
 * initialize(), which stops at the first required folder it cannot create. m_initialized turns
 * true only at the end, so a failed run can be repeated; folders that exist already are accepted.
 */
#include "Base/FilesystemManager.h"

#include <system_error>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "nrplatform/Paths.h"

namespace fs = std::filesystem;

template class Nerith::Common::StackSingleton<Nerith::Base::FilesystemManager>;

namespace Nerith::Base {

fs::path FilesystemManager::s_appRootFolderPath;
fs::path FilesystemManager::s_launcherExeFilePath;
fs::path FilesystemManager::s_configIniFilePath;
fs::path FilesystemManager::s_builtinFeBundleFilePath;

FilesystemManager::FilesystemManager() = default;
FilesystemManager::~FilesystemManager() = default;

// For an executable in /opt/app/bin the root is /opt/app. The launcher and config.ini are looked
// for there, while the built-in bundle is /opt/app/bin/resources/feapp.dat.
const fs::path& FilesystemManager::appRootFolderPath() {
  if (s_appRootFolderPath.empty()) {
    // The parent of the executable's folder; a bare root is its own parent.
    s_appRootFolderPath = Common::FileSystem::GetAppDir().parent_path();
  }
  return s_appRootFolderPath;
}

const fs::path& FilesystemManager::appExecutablePath() { return Common::FileSystem::GetAppFullPath(); }

const fs::path& FilesystemManager::builtinFeBundleFilePath() {
  if (s_builtinFeBundleFilePath.empty()) {
    s_builtinFeBundleFilePath = Common::FileSystem::GetAppDir() / "resources" / "feapp.dat";
  }
  return s_builtinFeBundleFilePath;
}

const fs::path FilesystemManager::appLauncherExeFilePath() {
  if (s_launcherExeFilePath.empty()) s_launcherExeFilePath = appRootFolderPath() / "launcher.exe";
  return s_launcherExeFilePath;
}

const fs::path FilesystemManager::configIniFilePath() {
  if (s_configIniFilePath.empty()) s_configIniFilePath = appRootFolderPath() / "config.ini";
  return s_configIniFilePath;
}

// A path whose state cannot be read (a parent without access) counts as
// missing.
bool FilesystemManager::checkPath(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  NR_LOG_ERROR << "Failed to initialize filesystem:" << path.string() << ", err msg: " << text;
  return false;
}

// With `own` set, new folders get mode 0700, access for the owner alone. A directory that exists
// already is accepted at once and its mode is not changed. An empty path fails.
bool FilesystemManager::createDirectory(const fs::path& path, bool own) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  if (!path.empty()) {
    // The first query may have left an error in ec, and makeDirs() does not touch ec; without the
    // reset a folder just created would be reported as a failure.
    ec.clear();
    if (own)
      nr::platform::makeDirs(path.string(), 0700);
    else
      fs::create_directories(path, ec);
    // create_directories reports no error for a file in the way on some
    // library versions: ask again.
    if (!ec && fs::is_directory(path, ec)) return true;
  }
  NR_LOG_ERROR << "Failed to create directory:" << path.string();
  return false;
}

bool FilesystemManager::initialize(const AppConfigManager::Model& model) {
  if (m_initialized) return true;
  const AppSection& app = model.App;
  // An empty slug would drop the path level that keeps the data of different games apart.
  if (app.Standalone && app.PrimaryGame.empty()) {
    NR_LOG_ERROR << "Failed to initialize filesystem: invalid primary game slug";
    return false;
  }
  // Checked before anything is created, so a missing bundle leaves no new folders behind.
  if (!checkPath(builtinFeBundleFilePath(), "built-in FE bundle file missing")) return false;

  const bool epic = app.Channel == "1" && app.SubChannel == "3";
  m_defaultGameFolderPath = (epic ? Common::FileSystem::GetAppDir() : appRootFolderPath()) / "games";
  // This folder is optional: failure only warns, unlike the data folders below.
  if (!createDirectory(m_defaultGameFolderPath)) NR_LOG_WARN << "Failed to create default game directory";

  // Without a roaming folder (no home) the tree would start at the root of
  // the file system.
  const fs::path& roaming = Common::FileSystem::GetAppDataRoamingDir();
  if (roaming.empty()) {
    NR_LOG_ERROR << "Failed to initialize filesystem: no roaming application data folder";
    return false;
  }
  // Each setting that separates installations adds a level. With company "co", product "pr",
  // environment "test", standalone on, channel "1", sub-channel "2", game "g" and launcher id "x"
  // the result is co/pr/test/standalone/1_2/g/x below roaming. In production without standalone it
  // is co/pr/1_2.
  fs::path data = roaming / app.Company / app.Product;
  if (app.ClientEnv != "production") data /= app.ClientEnv;
  if (app.Standalone) data /= "standalone";
  data /= app.Channel + "_" + app.SubChannel;
  if (app.Standalone) data = data / app.PrimaryGame / app.LauncherId;
  m_appDataFolderPath = data;
  if (!createDirectory(m_appDataFolderPath, true)) return false;

  // Pairs each member with its folder name, so a new folder needs just one more entry to be both
  // stored and created.
  const std::pair<fs::path*, const char*> folders[] = {
      {&m_appLogsFolderPath, "logs"},    {&m_appCacheFolderPath, "cache"},   {&m_appDumpFolderPath, "crash"},
      {&m_dataStoreFolderPath, "data"}, {&m_feDataFolderPath, "fedata"}, {&m_fePackageFolderPath, "fepak"}};
  for (const auto& [member, name] : folders) {
    *member = m_appDataFolderPath / name;
    if (!createDirectory(*member, true)) return false;
  }
  // Only the path is set; whether a downloaded package exists there is not checked.
  m_fePackageFilePath = m_fePackageFolderPath / "feapp.dat";
  m_moduleFolderPath = m_appDataFolderPath / "modules";
  if (!createDirectory(m_moduleFolderPath, true)) return false;

  m_initialized = true;
  return true;
}

// The paths stay readable; only the flag drops, so the next initialize() builds them again from
// its model.
void FilesystemManager::uninitialize() { m_initialized = false; }

}  // namespace Nerith::Base
