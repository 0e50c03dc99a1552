// The updater's package road over loopback — DownloadManager with its MD5
// check, then Process7zWorker into a folder — beside `curl -o` and `7z x` of
// the same package. The package holds NR_BENCH_UPD_MIB (200 by default) MiB
// of noise, stored without compression; it is made once in $TMPDIR.
#include "NRQComm/DownloadManager.h"
#include "NRQComm/MD5CheckWorker.h"
#include "NRQComm/Process7zWorker.h"
#include "nrtest/HttpTestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "nrbench/ListOnly.h"

namespace {

// Both pointers refer to locals of main, which sets them before the benchmarks run and keeps the
// objects alive until they end.
QTemporaryDir* g_dir = nullptr;
nr::test::HttpTestServer* g_server = nullptr;
// The checksum and size of the finished archive, filled in by makePackage() and read by the
// benchmarks.
QString g_md5;
qint64 g_bytes = 0;

// Writes the noise below stage, packs it into srv/pkg.7z and records the archive's checksum and
// size. False when 7z cannot run or fails, or when no checksum comes back; main then stops.
bool makePackage() {
  const char* v = std::getenv("NR_BENCH_UPD_MIB");
  // Unset or empty means 200. A value of 50 writes 50 blocks of 1048576 bytes, 52428800 bytes in
  // all.
  const qint64 mib = v && *v ? std::atoll(v) : 200;
  QDir().mkpath(g_dir->filePath("stage/1.2.0.0"));
  QDir().mkpath(g_dir->filePath("srv"));
  // The fixed seed gives the same bytes on every run, so results of separate runs compare.
  std::mt19937 rng(7);
  std::vector<char> block(1 << 20);
  std::ofstream out(g_dir->filePath("stage/1.2.0.0/data.bin").toStdString(), std::ios::binary);
  for (qint64 i = 0; i < mib; ++i) {
    for (auto& c : block) c = static_cast<char>(rng());
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Closing flushes the stream; without it 7z could read a file that lacks its last bytes.
  out.close();
  QProcess p;
  p.setWorkingDirectory(g_dir->filePath("stage"));
  p.start(Process7zWorker::ProgramPath(), {"a", "-bd", "-y", "-mx0", g_dir->filePath("srv/pkg.7z"), "."});
  if (!p.waitForFinished(-1) || p.exitCode() != 0) return false;
  g_md5 = MD5CheckWorker().GetMd5(g_dir->filePath("srv/pkg.7z"));
  g_bytes = QFileInfo(g_dir->filePath("srv/pkg.7z")).size();
  return !g_md5.isEmpty();
}

QString url() { return QString::fromStdString(g_server->baseUrl()) + "/pkg/pkg.7z?x=1"; }

void BM_UpdaterDownloadAndUnpack(benchmark::State& state) {
  const QString cache = g_dir->filePath("cache"), install = g_dir->filePath("install-updater");
  for (auto _ : state) {
    // Clearing the results of the previous round is not timed. The cache goes too, so each round
    // downloads the whole package again.
    state.PauseTiming();
    QDir(cache).removeRecursively();
    QDir(install).removeRecursively();
    QDir().mkpath(install);
    state.ResumeTiming();
    // Manager and worker are made anew in each round, within the timed part.
    DownloadManager manager(nullptr, "Updater");
    Process7zWorker worker;
    QEventLoop loop;
    bool ok = false;
    nr::platform::RootedFolder installFolder = nr::platform::RootedFolder::open(install.toStdString());
    nr::platform::StagingFolder staging = nr::platform::StagingFolder::make(installFolder, "unpack");
    // The end of the download starts the unpacking from inside the event loop. If the worker does
    // not start, no unzipFinished can be expected, so the loop is left here.
    QObject::connect(&manager, &DownloadManager::finish, [&](int) {
      if (!worker.Start(cache + "/pkg.7z", staging)) loop.quit();
    });
    QObject::connect(&manager, &DownloadManager::error, [&](const TaskInfo&) { loop.quit(); });
    QObject::connect(&worker, &Process7zWorker::unzipFinished, [&](int code) {
      // The only place that sets ok: a download error, a refused start or a non-zero code all
      // leave it false.
      ok = code == 0;
      loop.quit();
    });
    DownloadTaskModel task;
    task.Init(url(), cache, g_md5, QString(), 0);
    // Started after all signals are connected, since a signal sent earlier would reach nobody.
    manager.StartDownloadTask(manager.SetTask({task}, 1, -1));
    loop.exec();
    if (!ok) state.SkipWithError("download or unpack failed");
  }
  // Counts the archive's bytes once per round, although each round both downloads and unpacks
  // them.
  state.SetBytesProcessed(state.iterations() * g_bytes);
}

// Uses folders of its own, so neither benchmark finds files of the other.
void BM_CurlAnd7z(benchmark::State& state) {
  const QString cache = g_dir->filePath("cache-curl"), install = g_dir->filePath("install-curl");
  for (auto _ : state) {
    state.PauseTiming();
    QDir(cache).removeRecursively();
    QDir(install).removeRecursively();
    QDir().mkpath(cache);
    QDir().mkpath(install);
    state.ResumeTiming();
    QProcess curl;
    // With -f curl exits non-zero on an HTTP error instead of saving the error page as the
    // package.
    curl.start("/usr/bin/curl", {"-s", "-f", "-o", cache + "/pkg.7z", url()});
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) state.SkipWithError("curl failed");
    QProcess unpack;
    // 7z wants the folder joined to -o without a space; -aoa overwrites without a prompt, which
    // nobody would answer.
    unpack.start(Process7zWorker::ProgramPath(), {"x", cache + "/pkg.7z", "-o" + install, "-aoa", "-bd"});
    if (!unpack.waitForFinished(-1) || unpack.exitCode() != 0) state.SkipWithError("7z failed");
  }
  state.SetBytesProcessed(state.iterations() * g_bytes);
}

// Real time, because child processes and waiting do not show in this thread's CPU time. The count
// is fixed at three rounds instead of being searched for by the library.
BENCHMARK(BM_UpdaterDownloadAndUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlAnd7z)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  if (!makePackage()) return 1;
  // Declared after dir and so destroyed before it: the server is gone when the folder it serves is
  // deleted.
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  server.serveFolder("/pkg/", dir.filePath("srv").toStdString());
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
