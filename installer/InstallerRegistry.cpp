/*
 * Builds the registry names and paths that identify one installed product from its configuration,
 * and reads or writes the few values kept under them. One name builder serves both the uninstall
 * key and the autorun value, so those two can differ only by the region part. The forms without a
 * configuration fetch the data center's current one and hand it to the form that does the work.
 * Settings are opened anew in each call, so nothing is cached between calls.
 */
#include "InstallerRegistry.h"

#include <QDir>

#include "DataCenter.h"
#include "RegistrySettings.h"

#include "nrplatform/KnownFolders.h"
#include "nrplatform/MachineFacts.h"

#include <QDateTime>
#include <QDebug>
#include <QUuid>

namespace {

bool isProduction(const InstallerConfig& c) { return c.EnvValue == QLatin1String("production"); }

const InstallerConfig& currentConfig() { return DataCenter::instance()->config; }

}  // namespace

// The order of the parts is part of the name: changing it would leave existing keys and values
// unfound. With product "App", channel "1", subchannel "0", region "cn" and production, the result
// is "App_1_0_cn", or "App_1_0" without the region. A standalone package with game "g", id "7" and
// environment "test" gives "App_standalone_1_0_g_7_test", whatever withRegion says.
QString InstallerRegistry::NameParts(const InstallerConfig& c, bool withRegion) {
  QString name = c.ProductName;
  if (c.PackageType) name += QStringLiteral("_standalone");
  // Both values go into one arg call, so a percent sign inside the channel is not taken for a
  // placeholder.
  name += QStringLiteral("_%1_%2").arg(c.Channel, c.SubChannel);
  if (!c.PackageType && withRegion) name += QStringLiteral("_%1").arg(c.Region);
  if (c.PackageType) name += QStringLiteral("_%1_%2").arg(c.PrimaryGame, c.AppId);
  if (!isProduction(c)) name += QStringLiteral("_%1").arg(c.EnvValue);
  return name;
}

QString InstallerRegistry::UninstallKeyName() { return UninstallKeyName(currentConfig()); }

QString InstallerRegistry::UninstallKeyName(const InstallerConfig& config) { return NameParts(config, true); }

QString InstallerRegistry::AutoRunValueName() { return AutoRunValueName(currentConfig()); }

QString InstallerRegistry::AutoRunValueName(const InstallerConfig& config) { return NameParts(config, false); }

QString InstallerRegistry::LauncherRegistryPath() { return LauncherRegistryPath(currentConfig()); }

bool InstallerRegistry::LauncherKeyAccepted() {
  const DataCenter* dc = DataCenter::instance();
  return dc->CanInstall() && !dc->config.CompanyName.isEmpty() && !dc->config.ProductName.isEmpty();
}

// The environment comes before "standalone" here, unlike in NameParts. Company "Co", product
// "App", environment "test" and a standalone package give "...\Co\App\test\standalone\1_0\g\7";
// production leaves out the "test" level.
QString InstallerRegistry::LauncherRegistryPath(const InstallerConfig& c) {
  QString path = QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE");
  path += QStringLiteral("\\%1\\%2").arg(c.CompanyName, c.ProductName);
  if (!isProduction(c)) path += QStringLiteral("\\%1").arg(c.EnvValue);
  if (c.PackageType) path += QStringLiteral("\\standalone");
  path += QStringLiteral("\\%1_%2").arg(c.Channel, c.SubChannel);
  if (c.PackageType) path += QStringLiteral("\\%1\\%2").arg(c.PrimaryGame, c.AppId);
  qDebug() << "launcherRegPath:" << path;
  return path;
}

QString InstallerRegistry::LauncherPath(const InstallerConfig& config, const QString& installPath) {
  // Paths are the platform's own ("/" here).
  return QDir::toNativeSeparators(installPath) + QDir::separator() + config.LauncherExeName;
}

QString InstallerRegistry::GetInstalledLanguage() { return GetInstalledLanguage(currentConfig()); }

QString InstallerRegistry::GetInstalledLanguage(const InstallerConfig& config) {
  RegistrySettings settings(QStringLiteral("%1\\%2").arg(QLatin1String(kUninstallRoot), UninstallKeyName(config)));
  return settings.value(QStringLiteral("language")).toString();
}

QString InstallerRegistry::GetInstalledPath() {
  RegistrySettings settings(QStringLiteral("%1\\%2").arg(QLatin1String(kUninstallRoot), UninstallKeyName()));
  return settings.value(QStringLiteral("InstallPath")).toString();
}

QString InstallerRegistry::ProgramFilesFolder() {
  return QString::fromStdString(nr::platform::knownFolder(nr::platform::KnownFolder::ProgramFiles));
}

void InstallerRegistry::SetInstalledLanguage(const QString& code) { SetInstalledLanguage(currentConfig(), code); }

void InstallerRegistry::SetInstalledLanguage(const InstallerConfig& config, const QString& code) {
  // An empty code keeps the language already stored.
  if (code.isEmpty()) return;
  RegistrySettings settings(QStringLiteral("%1\\%2").arg(QLatin1String(kUninstallRoot), UninstallKeyName(config)));
  settings.setValue(QStringLiteral("language"), code);
}

QString InstallerRegistry::GetLauncherUtag() { return GetLauncherUtag(currentConfig()); }

QString InstallerRegistry::GetLauncherUtag(const InstallerConfig& config) {
  RegistrySettings settings(LauncherRegistryPath(config));
  return settings.value(QStringLiteral("utag")).toString();
}

bool InstallerRegistry::IsInstalled(const QString& keyPath) {
  RegistrySettings settings(keyPath);
  bool ok = false;
  // A missing or non-numeric value clears ok and counts as not installed; so does a number other
  // than 1.
  return settings.value(QStringLiteral("Installed")).toInt(&ok) == 1 && ok;
}

void InstallerRegistry::SetAutoRun(bool enable) {
  SetAutoRun(currentConfig(), DataCenter::instance()->installPath, enable);
}

void InstallerRegistry::SetAutoRun(const InstallerConfig& config, const QString& installPath, bool enable) {
  RegistrySettings settings{QString::fromLatin1(kRunKey)};
  // The path is quoted because the value is a command line, where a space in the folder would
  // otherwise end the program name.
  if (enable)
    settings.setValue(AutoRunValueName(config), QStringLiteral("\"%1\"").arg(LauncherPath(config, installPath)));
  else
    settings.remove(AutoRunValueName(config));
}

// Example: machine id "ab-12" at millisecond 1700000000000 gives "ab121700000000000". The appended
// time makes a later call return a different id on the same machine, so a caller that needs a
// stable id must keep the result.
QString InstallerRegistry::NewDeviceId() {
  QString id = QString::fromStdString(nr::platform::machineId());
  // The conversion from std::string keeps embedded NUL characters, so the id is cut at the first
  // one; if nothing remains, a random UUID takes its place.
  const int nul = id.indexOf(QChar(0));
  if (nul >= 0) id.truncate(nul);
  if (id.isEmpty()) id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  id.remove(QLatin1Char('-'));
  return id + QString::number(QDateTime::currentMSecsSinceEpoch());
}
