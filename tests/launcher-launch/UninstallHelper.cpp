// Uninstalls one game in a process of its own, for the tests that kill it:
//   uninstall_helper JOB_FILE
// JOB_FILE is a JSON object: "conf" (a signed app.conf.dat), "kv" (the
// store's folder), "slug", "exe" (the game's executable name), "folder"
// (its install folder) and "made" (the launcher made that folder).
// With NR_UNINSTALL_STOP_AT=<name>, the removal of that entry of the folder
// (a name below it, or "tree" for the removal of the whole folder) prints
// "stopped <name>" first and waits there until the process is killed.
// Otherwise prints the answer of the uninstall.
#include <QApplication>
#include <QFile>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "../appconfig/TestConfig.h"
#include "Base/AppConfigManager.h"
#include "Base/RegistryManager.h"
#include "Common/KVStore.h"
#include "Common/Singleton.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "Files/FileRemoval.h"
#include "Files/GameFolders.h"

namespace {

std::string g_stopAt;

void StopAt(const std::string& name) {
  if (name != g_stopAt) return;
  std::printf("stopped %s\n", name.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  QApplication app(argc, argv);
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) return 66;
  const nlohmann::json job = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
  if (!job.is_object()) return 65;
  if (const char* at = std::getenv("NR_UNINSTALL_STOP_AT"); at && *at) {
    g_stopAt = at;
    Nerith::Launcher::GameFiles::SetRemovalHookForTest([](const QString& name) { StopAt(name.toStdString()); });
    Nerith::Launcher::GameFolders::SetTreeRemoverForTest([](const QString&) {
      StopAt("tree");
      return false;
    });
  }
  if (!appconf::TestConfig::load(job.value("conf", ""))) return 70;
  auto& registry = Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>::getInstance();
  if (!registry.initialize(Nerith::Base::AppConfigManager::model())) return 70;
  if (!Nerith::Common::KVStore::initialize(job.value("kv", ""))) return 70;

  const std::string slug = job.value("slug", "");
  const nlohmann::json games = {
      {"games", {{{"gameSlug", slug}, {"gameId", "1"}, {"gameExeName", job.value("exe", "")}}}}};
  Nerith::Launcher::DataService::instance()->SetGameIdsMap(QString::fromStdString(games.dump()));
  DataCenter* dc = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
  if (!dc->SetInstallPath(QString::fromStdString(job.value("folder", "")), job.value("made", false))) return 70;

  const nlohmann::json request = {{"gameSlug", slug}};
  const std::string answer = LauncherController::instance().UninstallGame(request.dump().c_str());
  std::printf("%s\n", answer.c_str());
  std::fflush(stdout);
  // Gone at once: the controller lives as long as the process.
  std::_Exit(0);
}
