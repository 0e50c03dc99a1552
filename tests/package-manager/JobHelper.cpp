// Runs one package-mode job in a process of its own, for the tests that
// kill it:
//   package_job_helper JOB_FILE
// JOB_FILE is a JSON object: "kv" (the store's folder), "slug", "game" (the
// install folder), "model" (the game's web data), "plugins" (the plug-in
// list, optional), "type" ("install", "update", "repair" or "plugin").
// With NR_JOB_STOP_AT=<point>[:N], the N-th pass (default 1) of that point
// of the package switch ("recorded", "aside", "move", "moved", "finish") or
// of "set-up" (after a package's set-up) prints "stopped <point>" and waits
// there until the process is killed. Otherwise prints the job's last
// status, "<status> <errorCode>".
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Files/PackageFolder.h"
#include "Manager/InstallPkgManager.h"
#include "Manager/InstallServiceDownloadPackages.h"
#include "Model/InstallPkgParams.h"

namespace {

using Nerith::Launcher::DownloadStatus;

std::string g_stopAt;
int g_stopPass = 1;

// True never: at the point named, it says so and waits to be killed.
bool StopHere(const char* point) {
  static std::mutex mutex;
  static int passes = 0;
  if (g_stopAt != point) return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (++passes != g_stopPass) return false;
  }
  std::printf("stopped %s\n", point);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  QCoreApplication app(argc, argv);
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) return 66;
  const nlohmann::json job = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
  if (!job.is_object()) return 65;
  if (const char* at = std::getenv("NR_JOB_STOP_AT"); at && *at) {
    g_stopAt = at;
    if (const size_t colon = g_stopAt.find(':'); colon != std::string::npos) {
      g_stopPass = std::atoi(g_stopAt.c_str() + colon + 1);
      g_stopAt.resize(colon);
    }
    PackageFolder::SetSwitchFaultHook(StopHere);
    InstallServiceDownloadPackages::SetFaultHookForTest(StopHere);
  }
  if (!Nerith::Common::KVStore::initialize(job.value("kv", ""))) return 70;

  const QString slug = QString::fromStdString(job.value("slug", ""));
  const QString game = QString::fromStdString(job.value("game", ""));
  const std::string type = job.value("type", "");
  DataCenter* dc = DataCenter::GetDataCenterByGame(slug);
  dc->UpdateInstallPath(game);
  dc->SetInstallPath(game);
  dc->UpdateGameModel(QByteArray::fromStdString(job.value("model", nlohmann::json::object()).dump()));
  if (job.contains("plugins")) dc->UpdatePluginData(QByteArray::fromStdString(job["plugins"].dump()));

  InstallPkgParams p;
  p.gameSlug = slug;
  p.packageType = InstallPkgParams::kPackageManager;
  p.installPath = game;
  if (type == "repair") {
    p.type = InstallPkgParams::kRepair;
    p.packages.gameSlug = slug;
    p.packages.SetPkgList(dc->GetRepairPkgList());
  } else if (type == "plugin") {
    p.type = InstallPkgParams::kInstall;
    p.isPlugin = true;
    dc->SetPluginNeedDownload(true);
    p.packages = dc->GetPluginPkgModel();
  } else {
    p.type = type == "update" ? InstallPkgParams::kUpdate : InstallPkgParams::kInstall;
    dc->SetInstallType(type == "update" ? DataCenter::kUpdate : DataCenter::kInstall, {});
    p.packages = dc->GetInstallPkgModel();
  }
  p.latestVersion = dc->GetLatestGameVersion();
  p.resListUrl = dc->GetResListUrl();

  DownloadStatus last;
  {
    QEventLoop loop;
    InstallPkgManager manager(nullptr, slug);
    QObject::connect(&manager, &BaseInstallPkgManager::updateDownloadStatus, [&](DownloadStatus s) {
      last = s;
      if (s.IsFinal()) loop.quit();
    });
    manager.Init(p);
    const bool no = false;
    manager.Start(&no);
    if (!last.IsFinal()) loop.exec();
  }
  std::printf("%s %s\n", last.status.c_str(), last.errorCode.c_str());
  std::fflush(stdout);
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
