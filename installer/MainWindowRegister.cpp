// MainWindow::onInstallFinished and its helpers: the unpacked folder becomes
// an installed product.
#include "MainWindowRegister.h"

#include "DataCenter.h"
#include "InstallerAppManager.h"
#include "InstallShortcuts.h"
#include "InstallerRegistry.h"
#include "MainWindow.h"
#include "PathOperator.h"
#include "RegistryOperator.h"
#include "RegistrySettings.h"
#include "Reporter.h"
#include "ToolTipButton.h"
#include "InstallFiles.h"
#include "nrplatform/AccessList.h"
#include "nrplatform/KnownFolders.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <limits>

namespace {

const QStringList kMainChannels = {QStringLiteral("1-0"), QStringLiteral("1-1"), QStringLiteral("1-2")};

QString desktopDir() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

}  // namespace

QString CopyGameIcon(const QString& resource, const QString& folder, const QString& name) {
  QDir().mkpath(folder);
  const QString target = folder + QStringLiteral("/%1.ico").arg(name);
  QFile source(resource);
  if (!source.open(QIODevice::ReadOnly)) {
    qDebug() << "Failed to open ico source file: " << source.fileName();
    return QString();
  }
  // Written whole beside and renamed over: never through a link there.
  QString error;
  if (!InstallFiles::WriteWhole(target, source.readAll(), &error)) {
    qDebug() << "Failed to open ico target file: " << target << error;
    return QString();
  }
  qDebug() << "Icon file copied to " << target;
  return target;
}

bool MainWindow::AddFullControlForEveryone(const QByteArray& path) {
  // The program files stay the administrators': launcher.exe, uninstall.exe
  // and every library beside them run in other users' and in elevated
  // processes. Plain users get only the games folder, to make their own
  // folders in (creator-owner modify, never full control).
  std::string why;
  const bool ok = nr::platform::applyInstallAccessList(path.toStdString(), nr::platform::kInstallOpenFolder, &why);
  if (!ok) qWarning() << "install folder access list:" << QString::fromStdString(why);
  return ok;
}

void MainWindow::cleanupPreviousInstall(InstallShortcuts& shortcuts) {
  DataCenter* dc = DataCenter::instance();
  const QString commonDesktop = QString::fromStdString(nr::platform::knownFolder(nr::platform::KnownFolder::CommonDesktop));
  // Desktop shortcuts of every language's name go, while they are ours: as
  // an earlier installation recorded them, or the launcher's shortcut and
  // its game's of this folder. A user's file of such a name stays.
  const QString launcherPath = InstallerRegistry::LauncherPath(dc->config, dc->installPath);
  const QString gameArguments = QStringLiteral("--game=%1").arg(dc->config.PrimaryGame);
  for (const QString& name : dc->config.I18nName) {
    if (!PathOperator::IsPlainName(name)) {
      qWarning() << "skipped shortcut name:" << name;
      continue;
    }
    for (const QString& folder : {desktopDir(), commonDesktop}) {
      if (folder.isEmpty()) continue;
      const QString path = folder + QStringLiteral("/") + name + QStringLiteral(".lnk");
      shortcuts.RemoveOwn(path, launcherPath, gameArguments);
      shortcuts.RemoveOwn(path, launcherPath, QString());
    }
  }
  if (!dc->installPath.isEmpty()) QDir(dc->installPath + QStringLiteral("/bg")).removeRecursively();
  // Only the installer's own settings folder, never the configuration root.
  const QString company = dc->config.CompanyName, product = dc->config.ProductName;
  const QString configRoot = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
  if (PathOperator::IsPlainName(company) && PathOperator::IsPlainName(product) && !configRoot.isEmpty())
    QDir(configRoot + QStringLiteral("/") + company + QStringLiteral("/") + product).removeRecursively();
  else
    qWarning() << "skipped settings clean-up:" << company << product;
}

void MainWindow::writeConfigIni() {
  DataCenter* dc = DataCenter::instance();
  const QString path = dc->installPath + QStringLiteral("/config.ini");
  // The settings are made in a file of their own (starting from an existing
  // plain config.ini, whose other groups stay) and then replace config.ini
  // whole: a link in its place is replaced, never written through.
  QTemporaryDir work;
  if (!work.isValid()) {
    qWarning() << "config.ini not written: no temporary folder";
    return;
  }
  const QString draft = work.filePath(QStringLiteral("config.ini"));
  const QFileInfo existing(path);
  if (existing.isFile() && !existing.isSymLink()) QFile::copy(path, draft);
  {
    QSettings ini(draft, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("qlt"));
    ini.setValue(QStringLiteral("channel"), dc->config.Channel);
    ini.setValue(QStringLiteral("sub_channel"), dc->config.SubChannel);
    ini.setValue(QStringLiteral("utag"), dc->utag);
    ini.setValue(QStringLiteral("cps"), dc->config.CPS);
    ini.endGroup();
  }
  QFile written(draft);
  QString error;
  if (!written.open(QIODevice::ReadOnly) || !InstallFiles::WriteWhole(path, written.readAll(), &error))
    qWarning() << "config.ini not written:" << path << error;
}

void MainWindow::onInstallFinished() {
  pageState = 2;
  stackedWidget->setCurrentIndex(2);
  btnClose->setEnabled(true);

  DataCenter* dc = DataCenter::instance();
  const InstallerConfig& cfg = dc->config;
  if (!PathOperator::IsPlainName(cfg.LauncherExeName)) {
    // Every value below would point at a program outside the install folder.
    qCritical() << "LauncherExeName is not one file name, the installation is not registered:" << cfg.LauncherExeName;
    InstallerAppManager::instance()->GetReporter()->ReportAction(
        ReportDefine::QLT_SELF_INSTALL_SHOW, {{"page", "finish"}, {"retry_times", RetryTimes()}});
    return;
  }

  const QString uninstallKey =
      QStringLiteral("%1\\%2").arg(QLatin1String(InstallerRegistry::kUninstallRoot), InstallerRegistry::UninstallKeyName(cfg));
  InstallShortcuts shortcuts(uninstallKey);
  cleanupPreviousInstall(shortcuts);

  const QString installFolder = QDir::toNativeSeparators(dc->installPath);
  const QString launcherPath = InstallerRegistry::LauncherPath(cfg, dc->installPath);
  const QString uninstallPath = installFolder + QDir::separator() + QStringLiteral("uninstall.exe");

  const bool acl = AddFullControlForEveryone(installFolder.toUtf8());
  qDebug() << "AddFullControlForEveryone result:" << acl;

  {
    RegistrySettings uninstall(uninstallKey);
    uninstall.setValue(QStringLiteral("DisplayIcon"), launcherPath);
    uninstall.setValue(QStringLiteral("DisplayName"), dc->GetLauncherName());
    uninstall.setValue(QStringLiteral("DisplayVersion"), cfg.LauncherVersion);
    uninstall.setValue(QStringLiteral("Publisher"), cfg.Publisher);
    uninstall.setValue(QStringLiteral("UninstallString"), QStringLiteral("\"%1\"").arg(uninstallPath));
    uninstall.setValue(QStringLiteral("InstallPath"), installFolder);
    uninstall.setValue(QStringLiteral("ExeName"), cfg.LauncherExeName);
    uninstall.setValue(QStringLiteral("URLInfoAbout"), cfg.WebSiteUrl);
    uninstall.setValue(QStringLiteral("language"), dc->GetCurLanguage());
    uninstall.setValue(QStringLiteral("Quaylight"), QStringLiteral("V10"));
    uninstall.setValue(QStringLiteral("Channel"), QStringLiteral("%1_%2").arg(cfg.Channel, cfg.SubChannel));
    uninstall.setValue(QStringLiteral("EstimatedSize"), static_cast<int>(qMin<qint64>(dc->needSpace / 1024, std::numeric_limits<int>::max())));
    uninstall.setValue(QStringLiteral("GameSlug"), cfg.PrimaryGame);
    uninstall.setValue(QStringLiteral("Region"), cfg.Region);
    uninstall.setValue(QStringLiteral("ClientEnv"), cfg.EnvValue);
  }
  {
    RegistrySettings launcherKey(InstallerRegistry::LauncherRegistryPath(cfg));
    launcherKey.setValue(QStringLiteral("InstallPath"), installFolder);
    launcherKey.setValue(QStringLiteral("Source"), dc->source);
    launcherKey.setValue(QStringLiteral("language"), dc->GetCurLanguage());
    if (!dc->utag.isEmpty()) launcherKey.setValue(QStringLiteral("utag"), dc->utag);
  }

  const QString productName = dc->GetLauncherName();
  const QString localizedName = dc->GetLocalizedProductName();
  const bool localizedOk = PathOperator::IsPlainName(localizedName);
  if (!localizedOk) qWarning() << "skipped game shortcuts, name:" << localizedName;
  const QString launcherLink = productName + QStringLiteral(".lnk");
  const QString gameLink = localizedName + QStringLiteral(".lnk");
  const bool standalone = cfg.PackageType;
  const bool mainChannel = kMainChannels.contains(QStringLiteral("%1-%2").arg(cfg.Channel, cfg.SubChannel));
  const bool qltGame = cfg.PrimaryGame.startsWith(QLatin1String("qlt"));
  const QString gameArguments = QStringLiteral("--game=%1").arg(cfg.PrimaryGame);
  auto gameShortcut = [&](const QString& path) {
    // The icon lives in the install folder, removed with it.
    const QString icon = CopyGameIcon(QStringLiteral(":/icon/game.ico"), dc->installPath, localizedName);
    shortcuts.MakeShellLink(launcherPath, path, icon, localizedName, gameArguments);
  };

  if (dc->createDesktopShortcut) {
    if (!standalone && mainChannel) {
      const QString path = desktopDir() + QStringLiteral("/") + launcherLink;
      qDebug() << "launcherShortcutPath: " << path;
      shortcuts.MakeLink(launcherPath, path);
    }
    if (!(qltGame && mainChannel) && localizedOk) {
      const QString path = desktopDir() + QStringLiteral("/") + gameLink;
      qDebug() << "gameShortcutPath: " << path;
      gameShortcut(path);
    }
  }

  const QString startMenuName = dc->GetStartMenuDir();
  if (PathOperator::IsPlainName(startMenuName)) {
    const QString startMenu =
        QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + QStringLiteral("/") + startMenuName;
    qDebug() << "start menu dir: " << startMenu;
    if (!QDir(startMenu).exists()) QDir().mkpath(startMenu);
    if (QDir(startMenu).exists()) {
      if (!standalone) {
        const QString path = startMenu + QStringLiteral("/") + launcherLink;
        qDebug() << "create launcher shortcut in start menu: " << path;
        shortcuts.MakeLink(launcherPath, path);
      }
      if (!qltGame && localizedOk) {
        const QString path = startMenu + QStringLiteral("/") + gameLink;
        qDebug() << "create game shortcut in start menu: " << path;
        gameShortcut(path);
      }
      // A text without its "%1" still names the product.
      const QString shown = standalone ? localizedName : productName;
      const QString uninstallName = shortcutUninstall.contains(QLatin1String("%1"))
                                        ? shortcutUninstall.arg(shown)
                                        : shortcutUninstall + QLatin1Char(' ') + shown;
      if (PathOperator::IsPlainName(uninstallName)) {
        const QString name = uninstallName + QStringLiteral(".lnk");
        qDebug() << "create uninstall short in start menu: " << name;
        shortcuts.MakeLink(uninstallPath, startMenu + QStringLiteral("/") + name);
      } else {
        qWarning() << "skipped uninstall shortcut, name:" << uninstallName;
      }
    }
  } else {
    qWarning() << "skipped start menu, StartMenuDir:" << startMenuName;
  }

  // Where the next installation and uninstall.exe find what was made.
  shortcuts.SaveRecord();

  InstallerRegistry::SetAutoRun(cfg, dc->installPath, dc->autoRun);
  writeConfigIni();
  // The record of installed files came with the run's files, in its switch.
  // The shell notices of Windows have no counterpart here.

  InstallerAppManager::instance()->GetReporter()->ReportAction(
      ReportDefine::QLT_SELF_INSTALL_SHOW, {{"page", "finish"}, {"retry_times", RetryTimes()}});

  if (mainChannel) {
    RegistryOperator::RegisterUrlProtocol({launcherPath, cfg.ProductName + QStringLiteral("-") + cfg.Region});
    setupNvidiaFxaa();
  }
  qInfo() << "install finish";
}
