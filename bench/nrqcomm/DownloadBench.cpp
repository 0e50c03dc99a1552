// DownloadController over loopback beside `curl -o` of the same files to the
// same disk: one large file (NR_BENCH_DL_MIB, 1024 by default) and many
// 1 MiB files (NR_BENCH_DL_FILES, 1000 by default), MD5 checked by the
// controller. Reports bytes/s. Files are made once in $TMPDIR.
#include "NRQComm/DownloadController.h"
#include "nrtest/HttpTestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nrbench/ListOnly.h"

namespace {

// Serves generated files from a local HTTP server and times fetching them, once through
// DownloadController and once through a curl process. main owns the temporary folder and the
// server and publishes them through these two pointers, which must be set before a benchmark runs.
// The file sets are made on first use and then shared, so controllerRun and curlRun fetch
// identical bytes, each into its own output folder.
QTemporaryDir* g_dir = nullptr;
nr::test::HttpTestServer* g_server = nullptr;

// An unset or empty variable gives def; text that does not start with a number gives 0, as atoll
// does.
long long envNum(const char* var, long long def) {
  const char* v = std::getenv(var);
  return v && *v ? std::atoll(v) : def;
}

struct File {
  QString name;
  QString md5;
  qint64 size;
};

// The seed fixes the content, and the MD5 is taken over the blocks as they are written, so the
// file need not be read back. The last block is cut to what is left: 1572864 bytes go out as
// 1048576 and then 524288.
File makeFile(const QString& name, qint64 bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> block(1 << 20);
  QCryptographicHash h(QCryptographicHash::Md5);
  std::ofstream out(g_dir->filePath("srv/" + name).toStdString(), std::ios::binary);
  for (qint64 done = 0; done < bytes; done += static_cast<qint64>(block.size())) {
    for (auto& c : block) c = static_cast<char>(rng());
    const auto n = static_cast<std::streamsize>(std::min<qint64>(bytes - done, block.size()));
    out.write(block.data(), n);
    h.addData(block.data(), static_cast<int>(n));
  }
  return {name, QString::fromLatin1(h.result().toHex()), bytes};
}

const std::vector<File>& largeSet() {
  static std::vector<File> files;
  if (files.empty()) files.push_back(makeFile("large.bin", envNum("NR_BENCH_DL_MIB", 1024) << 20, 1));
  return files;
}

const std::vector<File>& smallSet() {
  static std::vector<File> files;
  if (files.empty())
    for (long long i = 0; i < envNum("NR_BENCH_DL_FILES", 1000); ++i)
      files.push_back(makeFile(QString("s%1.bin").arg(i), 1 << 20, static_cast<unsigned>(100 + i)));
  return files;
}

QString url(const File& f) { return QString::fromStdString(g_server->baseUrl()) + "/files/" + f.name; }

// Summed in 64 bits: the default large file is 1073741824 bytes, and its two iterations together
// already exceed a 32-bit int.
qint64 bytesOf(const std::vector<File>& set) {
  qint64 n = 0;
  for (const auto& f : set) n += f.size;
  return n;
}

void controllerRun(benchmark::State& state, const std::vector<File>& set) {
  const QString out = g_dir->filePath("out-controller");
  for (auto _ : state) {
    state.PauseTiming();
    QDir(out).removeRecursively();
    QVector<DownloadTaskModel> tasks;
    for (const auto& f : set) {
      DownloadTaskModel t;
      t.Init(url(f), out, f.md5, QString(), f.size);
      tasks.push_back(t);
    }
    state.ResumeTiming();
    DownloadController c(nullptr, "bench");
    QEventLoop loop;
    bool ok = false;
    // Only finish sets ok, but error leaves the loop too, so a failed download ends the wait and
    // is reported below.
    QObject::connect(&c, &DownloadController::finish, [&](int) { ok = true; loop.quit(); });
    QObject::connect(&c, &DownloadController::error, [&](const TaskInfo&) { loop.quit(); });
    c.StartDownloadTask(c.SetTask(tasks, 1), QString());
    loop.exec();
    if (!ok) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void curlRun(benchmark::State& state, const std::vector<File>& set) {
  const QString out = g_dir->filePath("out-curl");
  for (auto _ : state) {
    state.PauseTiming();
    QDir(out).removeRecursively();
    // curl -o does not create missing folders, so the one just removed has to be made again.
    QDir().mkpath(out);
    QStringList args = {"-s", "-f"};
    // curl pairs the nth -o with the nth URL, so one process fetches the whole set.
    for (const auto& f : set) args << "-o" << out + "/" + f.name << url(f);
    state.ResumeTiming();
    QProcess p;
    p.start("/usr/bin/curl", args);
    // -1 lifts waitForFinished's default limit of 30 seconds, which a large set could exceed.
    if (!p.waitForFinished(-1) || p.exitCode() != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(set));
}

void BM_ControllerOneLargeFile(benchmark::State& s) { controllerRun(s, largeSet()); }
void BM_CurlOneLargeFile(benchmark::State& s) { curlRun(s, largeSet()); }
void BM_ControllerManySmallFiles(benchmark::State& s) { controllerRun(s, smallSet()); }
void BM_CurlManySmallFiles(benchmark::State& s) { curlRun(s, smallSet()); }
// Measured in real time, since this thread's CPU time would leave out the work done in the curl
// process.
BENCHMARK(BM_ControllerOneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlOneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ControllerManySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlManySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // Handled before the setup below, so listing the cases starts no server and creates no folder.
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  // makeFile writes into srv, and an ofstream does not create missing folders.
  QDir().mkpath(dir.filePath("srv"));
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  server.serveFolder("/files/", dir.filePath("srv").toStdString());
  g_server = &server;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
