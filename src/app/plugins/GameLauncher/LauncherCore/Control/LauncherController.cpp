#include "Control/LauncherController.h"

#include "Control/InstallPkgController.h"
#include "DataService/DataService.h"

namespace {

// Each call goes to the game's controller of the table.
class TableLink : public Nerith::Launcher::InstallControlLink {
 public:
  explicit TableLink(LauncherController& table) : m_table(table) {}
  QObject* Controller(const QString& gameSlug) override { return Of(gameSlug).data(); }
  void FetchChunkVersion(const QString& gameSlug) override { Of(gameSlug)->FetchChunkVersion(); }
  void FetchChunkSize(const QString& gameSlug) override { Of(gameSlug)->FetchChunkSize(); }
  void FetchPredownloadChunkSize(const QString& gameSlug) override { Of(gameSlug)->FetchPredownloadChunkSize(); }
  void StopDownload(const QString& gameSlug) override { Of(gameSlug)->StopDownload(gameSlug); }
  bool StopPreDownload(const QString& gameSlug) override { return Of(gameSlug)->StopPreDownload(gameSlug); }

 private:
  QSharedPointer<InstallPkgController> Of(const QString& gameSlug) { return m_table.GetInstallPkgController(gameSlug); }
  LauncherController& m_table;
};

QSharedPointer<InstallPkgController> Entry(QHash<QString, QSharedPointer<InstallPkgController>>& table,
                                           const QString& gameSlug) {
  QSharedPointer<InstallPkgController>& entry = table[gameSlug];
  if (!entry) entry = QSharedPointer<InstallPkgController>::create(gameSlug);
  return entry;
}

}  // namespace

LauncherController& LauncherController::instance() {
  static LauncherController controller;
  return controller;
}

LauncherController::LauncherController() : QObject(nullptr), m_link(std::make_unique<TableLink>(*this)) {}

LauncherController::~LauncherController() = default;

QSharedPointer<InstallPkgController> LauncherController::GetInstallPkgController(const QString& gameSlug) {
  return Entry(installControllers, gameSlug);
}

QSharedPointer<InstallPkgController> LauncherController::GetPluginInstallPkgController(const QString& gameSlug) {
  return Entry(pluginInstallControllers, gameSlug);
}

Nerith::Launcher::InstallControlLink& LauncherController::InstallLink() { return *m_link; }
