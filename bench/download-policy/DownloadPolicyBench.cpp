// Chunk downloads over loopback under the download policy's bandwidth limit
// (set as the launcher sets it, through LattixExporter::SetConfig): the rate
// reached beside the rate set, at 512 KiB/s and 4 MiB/s, and without a
// limit. Each run moves NR_BENCH_POLICY_SECONDS (6) seconds' worth of data
// at the set rate (64 MiB without a limit).
#include "NRQComm/LattixChunk.h"
#include "lattix/Engine.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "nrbench/ListOnly.h"
#include "nrbench/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Root of everything written here: package sources, the served cdn tree and the game folders. main
// sets it before any benchmark runs.
std::string g_dir;
nr::test::HttpTestServer* g_server = nullptr;

double seconds() {
  // An unset or an empty variable gives the default of 6 seconds.
  const char* v = std::getenv("NR_BENCH_POLICY_SECONDS");
  return v && *v ? std::atof(v) : 6.0;
}

// A package of `bytes` random bytes in 256 KiB chunks; returns its id.
std::string makePackage(long long bytes) {
  // The byte count names the package, so runs of different sizes keep separate folders: 512 KiB/s
  // for 6 seconds gives "p3145728".
  const std::string id = "p" + std::to_string(bytes);
  const std::string src = g_dir + "/src-" + id;
  fs::create_directories(src);
  // The fixed seed gives the same content on each run, and random bytes hardly compress, so the
  // amount downloaded stays close to `bytes`.
  std::mt19937 rng(7);
  std::ofstream out(src + "/data.bin", std::ios::binary);
  std::string block(1 << 16, '\0');
  for (long long done = 0; done < bytes; done += static_cast<long long>(block.size())) {
    for (auto& c : block) c = static_cast<char>(rng());
    // The last write is cut to what is left: 100000 bytes go out as 65536 and then 34464.
    out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(block.size(), bytes - done)));
  }
  // Closing flushes the stream; buildContentTree reads the file next and would otherwise miss its
  // tail.
  out.close();
  lattix::BuildOptions o;
  o.source = src;
  // Must stay the folder that main serves under /cdn/.
  o.out = g_dir + "/cdn";
  o.package_id = id;
  o.branch = "main";
  o.version = "1.0";
  o.build_id = "1";
  o.chunk_size = 256 << 10;
  std::string err;
  lattix::buildContentTree(o, &err);
  return id;
}

QString request(const std::string& id) {
  // Staging and chunk folders lie inside the install folder, so removing game-<id> clears all
  // three at once.
  const QString dir = QString::fromStdString(g_dir + "/game-" + id);
  return QString::fromUtf8(QJsonDocument(QJsonObject{{"package_id", QString::fromStdString(id)},
                                                     {"branch", "main"},
                                                     {"password", ""},
                                                     {"action", "download"},
                                                     {"install_dir", dir},
                                                     {"staging_dir", dir + "/staging"},
                                                     {"chunk_dir", dir + "/chunk"},
                                                     {"matching_field_list", QJsonArray{"game"}}})
                               .toJson());
}

void BM_LimitedChunkDownload(benchmark::State& state) {
  const long long limit = state.range(0);
  // Data grows with the limit so that runs last about equally long: 524288 B/s for 6 s is 3145728
  // bytes, 4 MiB/s is 25165824.
  const long long bytes = limit > 0 ? static_cast<long long>(limit * seconds()) : 64ll << 20;
  const std::string id = makePackage(bytes);
  LattixExporter::Instance()->SetConfig(QString::fromStdString(
      "{\"download_policy\": {\"download_bandwidth\": " + std::to_string(limit) + ", \"progress_callback_interval\": 1000}}"));
  double total = 0;
  for (auto _ : state) {
    // Starts from nothing, so that no chunk left by an earlier download can shorten this one.
    fs::remove_all(g_dir + "/game-" + id);
    auto task = LattixChunkTask::MakeChunkTask();
    bool done = false;
    std::string status;
    // Connected before Start, so that even a very quick finish is seen. The lambda writes to
    // locals of this iteration.
    QObject::connect(task.data(), &LattixChunkTask::ChunkNormalDownloadTaskFinished,
                     [&](const LattixChunkNormalDownloadResp& r) {
                       status = r.status;
                       done = true;
                     });
    auto* req = new LattixChunkReq;
    req->FromJsonStr(request(id));
    const auto t0 = std::chrono::steady_clock::now();
    task->Start(req);
    // Gives up after ten minutes. status is then still empty, so the check below reports the run
    // as failed.
    nr::test::waitUntil([&] { return done; }, 600000);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != "Success") state.SkipWithError("download failed");
    // Manual time covers Start up to the finished signal and leaves out the folder removal and the
    // parsing of the request.
    state.SetIterationTime(secs);
    total += secs;
  }
  // Example: 3145728 bytes in 6.25 s are about 503316 B/s, shown as 0.48 MiB/s and, against a
  // limit of 524288, as 0.96 reached/set.
  const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / total;
  state.counters["MiB/s"] = rate / (1 << 20);
  state.counters["set MiB/s"] = static_cast<double>(limit) / (1 << 20);
  // Left out without a limit, where it would divide by zero.
  if (limit > 0) state.counters["reached/set"] = rate / static_cast<double>(limit);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_LimitedChunkDownload)
    ->Arg(512 << 10)
    ->Arg(4 << 20)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Listing the cases returns before any folder or server is made.
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  g_dir = nrbench::makeTempFolder("policybench");
  if (g_dir.empty()) return 1;
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  server.serveFolder("/cdn/", g_dir + "/cdn");
  g_server = &server;
  // Needs the server's address, so it comes after start(), and before the benchmarks that download
  // through it.
  LattixExporter::Instance()->Init("", QString::fromStdString("{\"server\": \"" + server.baseUrl() + "/cdn\"}"), 0, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server stops before the folder it serves is removed.
  server.stop();
  fs::remove_all(g_dir);
  return 0;
}
