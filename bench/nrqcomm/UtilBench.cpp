// MD5CheckWorker::GetMd5 beside md5sum and a plain read of the same file
// (1 GiB; NR_BENCH_MD5_MIB sets another size), and Process7zWorker beside
// `7z x` alone on one archive (NR_BENCH_7Z_MIB of data, 256 by default).
// Reports bytes/s; the file and the archive are made once in $TMPDIR.
#include "NRQComm/MD5CheckWorker.h"
#include "NRQComm/Process7zWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nrbench/ListOnly.h"

namespace {

// Times two parts of the download library against plain tools doing the same work on the same
// input. main points g_dir at a temporary folder on its own stack before the benchmarks run;
// md5File() and archive() build their input there on the first call and hand out the same path
// afterwards. The benchmarks fetch their input before the timed loop and report bytes from a size
// shared with their rivals, so that the rates can be set side by side.
QTemporaryDir* g_dir = nullptr;

// An unset or empty variable gives def; text that is not a number gives 0, as atoll does.
long long mib(const char* var, long long def) {
  const char* v = std::getenv(var);
  return v && *v ? std::atoll(v) : def;
}

void writeData(const QString& path, long long bytes) {
  std::ofstream out(path.toStdString(), std::ios::binary);
  std::vector<char> block(1 << 20);
  unsigned x = 12345;
  // Blocks are filled whole and the last one is cut to what is left: with NR_BENCH_7Z_MIB=1 a tree
  // file is 128 KiB, the start of a single block.
  for (long long done = 0; done < bytes; done += static_cast<long long>(block.size())) {
    // Half random, half repeated: compressible like game files.
    for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? static_cast<char>(x = x * 1103515245 + 12345) : 'a';
    out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(bytes - done, block.size())));
  }
}

const QString& md5File() {
  // The benchmark library may call a function several times to settle its iteration count; the
  // static path keeps the file from being written again on each call.
  static QString path;
  if (path.isEmpty()) {
    path = g_dir->filePath("md5.bin");
    writeData(path, mib("NR_BENCH_MD5_MIB", 1024) << 20);
  }
  return path;
}

long long fileSize(const QString& p) { return QFileInfo(p).size(); }

int runProgram(const QString& program, const QStringList& args) {
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(program, args);
  // -1 waits without a limit; the default of 30 s could cut off a run over a large file.
  p.waitForFinished(-1);
  return p.exitCode();
}

void BM_GetMd5(benchmark::State& state) {
  const QString& f = md5File();
  for (auto _ : state) {
    MD5CheckWorker w;
    benchmark::DoNotOptimize(w.GetMd5(f));
  }
  state.SetBytesProcessed(state.iterations() * fileSize(f));
}
// Wall time, since the rivals work in child processes, whose CPU time is not that of the
// benchmark's thread.
BENCHMARK(BM_GetMd5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5sum(benchmark::State& state) {
  const QString& f = md5File();
  for (auto _ : state) runProgram("/usr/bin/md5sum", {f});
  state.SetBytesProcessed(state.iterations() * fileSize(f));
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  const QString& f = md5File();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(f.toLocal8Bit().constData(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * fileSize(f));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

const QString& archive() {
  static QString path;
  if (path.isEmpty()) {
    QDir(g_dir->path()).mkpath("tree");
    // Eight equal files: 256 MiB of data gives 32 MiB in each.
    for (int i = 0; i < 8; ++i)
      writeData(g_dir->filePath(QString("tree/f%1.bin").arg(i)), (mib("NR_BENCH_7Z_MIB", 256) << 20) / 8);
    path = g_dir->filePath("pkg.7z");
    runProgram(Process7zWorker::ProgramPath(), {"a", "-mx=1", path, g_dir->filePath("tree")});
  }
  return path;
}

// The unpacked size, not that of the archive, so both 7z benchmarks report the rate of data coming
// out.
long long treeBytes() { return mib("NR_BENCH_7Z_MIB", 256) << 20; }

void BM_Process7zWorker(benchmark::State& state) {
  const QString& a = archive();
  nr::platform::RootedFolder parent =
      nr::platform::RootedFolder::open(g_dir->filePath("out-worker").toStdString(), nullptr, true);
  for (auto _ : state) {
    // Making and discarding the staging folder stay outside the measured time, which covers the
    // worker from its construction to unzipFinished.
    state.PauseTiming();
    nr::platform::StagingFolder staging = nr::platform::StagingFolder::make(parent, "unpack");
    state.ResumeTiming();
    Process7zWorker w;
    QEventLoop loop;
    QObject::connect(&w, &Process7zWorker::unzipFinished, &loop, &QEventLoop::quit);
    if (!w.Start(a, staging)) state.SkipWithError("Start failed");
    loop.exec();
    state.PauseTiming();
    staging.discard();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * treeBytes());
}
BENCHMARK(BM_Process7zWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_7zAlone(benchmark::State& state) {
  const QString& a = archive();
  // The output folder stays between iterations, so -aoa is needed: it overwrites the files of the
  // last run without asking.
  for (auto _ : state)
    runProgram(Process7zWorker::ProgramPath(), {"x", a, "-o" + g_dir->filePath("out-7z"), "-aoa", "-bsp1"});
  state.SetBytesProcessed(state.iterations() * treeBytes());
}
BENCHMARK(BM_7zAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
