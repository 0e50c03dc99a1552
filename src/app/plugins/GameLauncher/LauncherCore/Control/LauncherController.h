#pragma once
// The object behind the launcher library's exported functions. Here: its
// tables of install controllers, one per game and one per game's plug-ins,
// through which the data service reaches a game's install pipeline.
#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <memory>

#include "LauncherExport.h"

class InstallPkgController;

namespace Nerith {
namespace Launcher {
class InstallControlLink;
}
}  // namespace Nerith

class NR_LAUNCHER_EXPORT LauncherController : public QObject {
  Q_OBJECT
 public:
  static LauncherController& instance();
  ~LauncherController() override;

  // The game's install controller, made on first use and kept.
  QSharedPointer<InstallPkgController> GetInstallPkgController(const QString& gameSlug);
  QSharedPointer<InstallPkgController> GetPluginInstallPkgController(const QString& gameSlug);

  // The data service's way to the game install controllers of this table.
  Nerith::Launcher::InstallControlLink& InstallLink();

 private:
  LauncherController();

  QHash<QString, QSharedPointer<InstallPkgController>> installControllers;
  QHash<QString, QSharedPointer<InstallPkgController>> pluginInstallControllers;
  std::unique_ptr<Nerith::Launcher::InstallControlLink> m_link;
};
