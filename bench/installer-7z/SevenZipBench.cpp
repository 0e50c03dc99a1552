// The installer's 7-Zip driver unpacking a 500 MB archive (its listing, the
// entry check and the progress reading included) beside `7zz x` of the same
// archive with the same switches, in the same run. The archive holds 50
// files of 10 MB of random data, stored (-mx=0), so that unpacking itself is
// as cheap as it gets and the driver's own share shows the most. Files go to
// $NR_BENCH_DIR, else $TMPDIR, else /tmp (about 1.5 GB), removed at the end.
#include <benchmark/benchmark.h>

#include "Process7zWorker.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nrbench/ListOnly.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 50;
constexpr size_t kFileSize = 10'000'000;

struct Setup {
  std::string dir, program, archive, target;
  Setup() {
    const char* base = std::getenv("NR_BENCH_DIR");
    if (!base) base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/installer-7z-bench.XXXXXX";
    dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    program = dir + "/7z";
    fs::create_directories(program);
    QFile::copy(QStringLiteral(":/7z.exe"), QString::fromStdString(program + "/7z.exe"));
    fs::permissions(program + "/7z.exe", fs::perms::owner_all);
    fs::create_directories(dir + "/src");
    std::vector<char> data(kFileSize);
    uint64_t x = 88172645463325252ull;
    for (int f = 0; f < kFiles; ++f) {
      for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&data[i], &x, 8);
      }
      std::ofstream(dir + "/src/file" + std::to_string(f) + ".bin", std::ios::binary)
          .write(data.data(), std::streamsize(data.size()));
    }
    archive = dir + "/payload.7z";
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(dir + "/src"));
    p.start(QString::fromStdString(program + "/7z.exe"),
            {QStringLiteral("a"), QString::fromStdString(archive), QStringLiteral("-mx=0"), QStringLiteral(".")});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) std::abort();
    fs::remove_all(dir + "/src");
    target = dir + "/target";
  }
  ~Setup() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Process7zWorker(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.target);
    state.ResumeTiming();
    Process7zWorker worker;
    worker.SetProgramFolder(QString::fromStdString(s.program));
    int code = -1;
    QObject::connect(&worker, &Process7zWorker::unzipFinished, [&](int c) { code = c; });
    if (!worker.Start(QString::fromStdString(s.archive), QString::fromStdString(s.target))) std::abort();
    worker.WaitFinished();
    if (code != 0) std::abort();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFiles * kFileSize));
}

void BM_7zzExtract(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.target);
    state.ResumeTiming();
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(s.program));
    p.start(QString::fromStdString(s.program + "/7z.exe"),
            {QStringLiteral("x"), QString::fromStdString(s.archive), QString::fromStdString("-o" + s.target),
             QStringLiteral("-aoa"), QStringLiteral("-bsp1")});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) std::abort();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFiles * kFileSize));
}

BENCHMARK(BM_7zzExtract)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Process7zWorker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_7zzExtract)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Process7zWorker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
