// MainWindow::setupNvidiaFxaa: the driver profile of "QLTHelper.exe" in the
// installed version folder.
#include "DataCenter.h"
#include "MainWindow.h"
#include "NvidiaAPI.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

void MainWindow::setupNvidiaFxaa() {
  DataCenter* dc = DataCenter::instance();
  const QString exesDir = dc->installPath + QStringLiteral("/") + dc->config.LauncherVersion;
  if (!QDir(exesDir).exists()) {
    qWarning() << "[nvidia] exes dir not exist";
    return;
  }
  const std::string company = dc->config.CompanyName.toUtf8().toStdString();
  const std::string app = "QLTHelper.exe";
  const QString path = QStringLiteral("%1/%2").arg(exesDir, QString::fromStdString(app));
  if (QFileInfo::exists(path)) {
    qInfo().noquote() << "[nvidia] add nvida profile,, com name:" << company.c_str() << "app name: " << app.c_str()
                      << "app path: " << path;
    AddNvidiaProfile(company, app, path.toUtf8().toStdString());
  } else {
    qWarning() << "[nvidia] " << path << " not exist";
  }
}
