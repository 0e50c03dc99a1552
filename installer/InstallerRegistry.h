#pragma once
// Names of the installer's registry keys and values, and their small reads
// and writes. No state: the forms without a configuration use the data
// center's.
#include "InstallerConfig.h"

#include <QString>

class InstallerRegistry {
 public:
  static constexpr const char* kUninstallRoot =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  static constexpr const char* kRunKey = "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

  static QString UninstallKeyName();
  static QString UninstallKeyName(const InstallerConfig& config);
  static QString LauncherRegistryPath();
  static QString LauncherRegistryPath(const InstallerConfig& config);
  // Whether the launcher's key is one of a product the installer accepted:
  // the data center holds a configuration it installs from, naming the
  // company and the product the key is named after. Nothing is written
  // under the key of a refused configuration.
  static bool LauncherKeyAccepted();
  static QString AutoRunValueName();
  static QString AutoRunValueName(const InstallerConfig& config);
  // The install path, the separator and LauncherExeName (native separators).
  static QString LauncherPath(const InstallerConfig& config, const QString& installPath);

  static QString GetInstalledLanguage();
  static QString GetInstalledLanguage(const InstallerConfig& config);
  static void SetInstalledLanguage(const QString& code);
  static void SetInstalledLanguage(const InstallerConfig& config, const QString& code);
  // Value "InstallPath" of the uninstall key: the folder an earlier
  // installation of this product chose; empty when missing.
  static QString GetInstalledPath();
  // The folder proposed when none was chosen before: the program files
  // folder (the "%ProgramW6432%" of this machine).
  static QString ProgramFilesFolder();
  static QString GetLauncherUtag();
  static QString GetLauncherUtag(const InstallerConfig& config);
  static bool IsInstalled(const QString& keyPath);
  static void SetAutoRun(bool enable);
  static void SetAutoRun(const InstallerConfig& config, const QString& installPath, bool enable);
  static QString NewDeviceId();

 private:
  // The name parts shared by the uninstall key and the autorun value.
  static QString NameParts(const InstallerConfig& config, bool withRegion);
};
