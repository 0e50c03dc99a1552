// A whole package-mode job in the bench's child process: the launcher
// core's InstallPkgManager installs or updates a game folder from the
// packages of a game model (a JSON file), as the launcher runs one.
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/KVStore.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "Manager/InstallPkgManager.h"
#include "nrtest/EventLoop.h"

// Carries one job from a model file to a final status on a Qt application of its own. The
// key-value store is opened first, the data center then gets the folder, the model and the install
// type, and most of the manager's parameters are read back from it. The final status lands in
// result, which ends the wait; a status that begins with "success" gives the timing line and 0,
// anything else a "failed" line and 1.
int chunkTargetsPackageJob(const std::string& kind, const std::string& modelFile, const std::string& game) {
  int argc = 1;
  char arg0[] = "chunk_engine_bench";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  // NR_BENCH_PHASES=<folder>: the job's log goes there, each step on stderr.
  const char* phasesDir = std::getenv("NR_BENCH_PHASES");
  if (phasesDir && *phasesDir) Nerith::Common::Log::InitializeLogger(phasesDir, Nerith::Common::LogLevel::INFO);
  // The store's path is the game folder's with a suffix, so /tmp/g gets /tmp/g.kv beside it and
  // the installed folder holds no store data.
  if (!Nerith::Common::KVStore::initialize(game + ".kv")) {
    std::printf("failed no key-value store\n");
    return 1;
  }
  QFile model(QString::fromStdString(modelFile));
  if (!model.open(QIODevice::ReadOnly)) {
    std::printf("failed no model %s\n", modelFile.c_str());
    return 1;
  }
  // Any kind other than "pkgupdate" runs as an install.
  const bool update = kind == "pkgupdate";
  const QString slug = QStringLiteral("bench");
  DataCenter* dc = DataCenter::GetDataCenterByGame(slug);
  dc->UpdateInstallPath(QString::fromStdString(game));
  dc->SetInstallPath(QString::fromStdString(game));
  dc->UpdateGameModel(model.readAll());
  dc->SetInstallType(update ? DataCenter::kUpdate : DataCenter::kInstall, {});
  InstallPkgParams p;
  p.gameSlug = slug;
  p.type = update ? InstallPkgParams::kUpdate : InstallPkgParams::kInstall;
  p.packageType = 1;
  p.packages = dc->GetInstallPkgModel();
  p.installPath = QString::fromStdString(game);
  p.latestVersion = dc->GetLatestGameVersion();
  p.resListUrl = dc->GetResListUrl();
  std::string result;
  double secs = 0;
  {
    // The block ends the manager's life before the store is closed and the logger shut down.
    InstallPkgManager manager(nullptr, slug);
    const auto t0 = std::chrono::steady_clock::now();
    // With NR_BENCH_PHASES set, when each step of the job began, on stderr.
    const bool phases = phasesDir != nullptr;
    std::string step;
    QObject::connect(&manager, &BaseInstallPkgManager::updateDownloadStatus, [&](Nerith::Launcher::DownloadStatus s) {
      if (phases && s.status != step) {
        step = s.status;
        std::fprintf(stderr, "  %s %s at %.3f s\n", kind.c_str(), step.c_str(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      // The blank keeps result non-empty even if both strings are empty, so any final status ends
      // the wait below.
      if (s.IsFinal()) result = s.status + " " + s.errorCode;
    });
    manager.Init(p);
    const bool no = false;
    manager.Start(&no);
    // If the limit passes first, result is still empty and fails the "success" test, so a timeout
    // counts as a failed job.
    nr::test::waitUntil([&] { return !result.empty(); }, 3600 * 1000);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Nerith::Common::KVStore::uninitialize();
  if (phasesDir && *phasesDir) Nerith::Common::Log::ExitLogger();
  if (result.rfind("success", 0) != 0) {
    std::printf("failed %s\n", result.c_str());
    return 1;
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("%.4f %ld\n", secs, u.ru_maxrss);
  return 0;
}
