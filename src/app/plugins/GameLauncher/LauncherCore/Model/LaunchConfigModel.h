#pragma once
// How a game is laid out and started, from its launch configuration.
// Folder and file names from the server are relative paths that stay in
// the game folder; any other value reads as empty. The log and crash
// folders may hold path variables and are kept as given.
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT LaunchConfigModel : public DataModel {
 public:
  void InitDataByJson(const QByteArray& json) override;

  // Always false: every launch configuration counts as a change.
  bool operator==(const LaunchConfigModel&) const { return false; }

  QString audio_pkg_cache_dir;
  QString audio_pkg_res_dir;
  QString audio_pkg_scan_dir;
  QString slug;
  QString deeplink_identifier;
  // "chunk" or "file".
  QString default_download_mode = QStringLiteral("file");
  QString exe_file_name;
  QString game_cached_res_dir;
  QString game_crash_file_gen_dir;
  QString game_id;
  QString game_log_gen_dir;
  QString game_screenshot_dir;
  QString installation_dir;
};
