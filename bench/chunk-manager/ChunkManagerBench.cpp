// A whole chunk install of NR_BENCH_CHUNKS (500) chunks of 1 MiB over
// loopback, normal download then repair: through ChunkInstallPkgManager on
// the Qt main thread, and through the engine alone on the same content and
// settings. Reports bytes/s and the manager / engine time ratio.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Manager/ChunkInstallPkgManager.h"
#include "NRQComm/LattixChunk.h"
#include "lattix/Engine.h"
#include "nrbench/ListOnly.h"
#include "nrbench/TempFolder.h"
#include "nrtest/HttpTestServer.h"

namespace fs = std::filesystem;
using Nerith::Launcher::DownloadStatus;

namespace {

// Times the same download and repair two ways and compares the means. main starts the server, lets
// prepare write the source files and build the content tree from them, and then runs both
// benchmarks against that tree. Each benchmark empties the shared game folder outside the timed
// part, sums its wall time in a global and divides that by the iterations at the end. main prints
// the ratio from the two globals once both are set.
std::string g_dir;
nr::test::HttpTestServer* g_server = nullptr;
long long g_bytes = 0;
double g_engineSeconds = 0, g_managerSeconds = 0;

// An unset or empty variable gives 500; text that does not start with a number gives 0, for which
// prepare writes no source files.
long long chunks() {
  const char* v = std::getenv("NR_BENCH_CHUNKS");
  return v && *v ? std::atoll(v) : 500;
}

void prepare() {
  // Chunks are grouped 50 to a file and the last file takes the rest: 120 chunks make files of 50,
  // 50 and 20 MiB.
  const long long n = chunks();
  const long long perFile = 50;
  // The fixed seed gives the same content on each run, and random bytes hardly compress, so what
  // is transferred stays close to the source size.
  std::mt19937 rng(1);
  std::vector<char> block(1 << 20);
  fs::create_directories(g_dir + "/src/data");
  for (long long f = 0; f * perFile < n; ++f) {
    std::ofstream out(g_dir + "/src/data/f" + std::to_string(f) + ".bin", std::ios::binary);
    for (long long c = 0; c < perFile && f * perFile + c < n; ++c) {
      for (auto& b : block) b = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // Counts source bytes, which both benchmarks use as the work of one iteration for bytes/s.
      g_bytes += static_cast<long long>(block.size());
    }
  }
  lattix::BuildOptions o;
  o.source = g_dir + "/src";
  o.out = g_dir + "/cdn";
  o.package_id = "bench";
  o.branch = "main";
  o.password = "pw";
  o.version = "1.0";
  o.build_id = "1";
  std::string err;
  if (!lattix::buildContentTree(o, &err)) std::fprintf(stderr, "content: %s\n", err.c_str());
}

std::string gameDir() { return g_dir + "/game"; }

// Also clears the staging and chunk folders, since request puts them below the game folder; no
// iteration can pick up pieces of the one before.
void freshGame() {
  fs::remove_all(gameDir());
  fs::create_directories(gameDir());
}

lattix::Request request(int action) {
  lattix::Request r;
  r.action = action;
  // Package id, branch and password must equal those given to buildContentTree in prepare and to
  // the data center in BM_ManagerInstall.
  r.package_id = "bench";
  r.branch = "main";
  r.password = "pw";
  r.install_dir = gameDir();
  r.staging_dir = gameDir() + "/staging";
  r.chunk_dir = gameDir() + "/chunk";
  r.matching_fields = {"game"};
  return r;
}

void BM_EngineInstall(benchmark::State& state) {
  lattix::Config c;
  c.server = g_server->baseUrl() + "/cdn";
  for (auto _ : state) {
    state.PauseTiming();
    freshGame();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    lattix::CancelToken cancel;
    auto r = lattix::run(c, request(lattix::Download), cancel, nullptr);
    // Repair runs after a successful download; otherwise r keeps the download's error for the
    // check below.
    if (r.status == "Success") r = lattix::run(c, request(lattix::Repair), cancel, nullptr);
    g_engineSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.status != "Success") state.SkipWithError(r.error_msg.c_str());
  }
  g_engineSeconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
// The fixed count matters: without it the library would call the function again with growing
// counts and add to a global that already holds a mean.
BENCHMARK(BM_EngineInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ManagerInstall(benchmark::State& state) {
  DataCenter* dc = DataCenter::GetDataCenterByGame("bench");
  DataCenterGameInfo info;
  info.chunkPackageId = "bench";
  info.chunkBranch = "main";
  info.chunkPassword = "pw";
  dc->SetGameInfo(info);
  ChunkInstallPkgManager manager(nullptr, "bench");
  InstallPkgParams p;
  p.gameSlug = "bench";
  p.type = InstallPkgParams::kInstall;
  manager.Init(p);
  std::string last;
  QEventLoop loop;
  QObject::connect(&manager, &BaseInstallPkgManager::updateDownloadStatus, [&](DownloadStatus s) {
    if (!s.IsFinal()) return;
    last = s.status;
    loop.quit();
  });
  for (auto _ : state) {
    state.PauseTiming();
    freshGame();
    dc->UpdateInstallPath(QString::fromStdString(gameDir()));
    // Without this, an earlier "success" would still stand in last when the next iteration is
    // judged.
    last.clear();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const bool no = false;
    manager.Start(&no);
    // A quit before exec has no effect, so the final status has to arrive from within this loop
    // and not during Start.
    loop.exec();
    g_managerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (last != "success") state.SkipWithError(last.c_str());
  }
  g_managerSeconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
BENCHMARK(BM_ManagerInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  g_dir = nrbench::makeTempFolder("chunkmgrbench");
  if (g_dir.empty()) return 1;
  Nerith::Common::KVStore::initialize(g_dir + "/kv");
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  server.serveFolder("/cdn/", g_dir + "/cdn");
  g_server = &server;
  prepare();
  // The launcher's engine settings: progress every 1000 ms, 8 fetches side by side.
  LattixExporter::Instance()->Init(
      "", QString::fromStdString("{\"server\": \"" + server.baseUrl() + "/cdn\", \"progress_interval_ms\": 1000}"), 0, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter that leaves out one benchmark leaves its mean at 0, and the division is skipped.
  // Means of 2.2 s and 2.0 s print 1.100 and 10.0%.
  if (g_engineSeconds > 0 && g_managerSeconds > 0)
    std::printf("manager / engine time: %.3f (overhead %.1f%%)\n", g_managerSeconds / g_engineSeconds,
                (g_managerSeconds / g_engineSeconds - 1.0) * 100.0);
  server.stop();
  Nerith::Common::KVStore::uninitialize();
  fs::remove_all(g_dir);
  return 0;
}
