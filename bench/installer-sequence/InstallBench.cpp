// Install throughput of a payload (500 MB by default, NR_BENCH_MB), stored
// in a 7z archive behind a small installer: the cut-out of the archive (its
// range copied out of the installer, which the job needs only when 7-Zip
// cannot read the archive in place), the whole unpack job (7-Zip with its
// listings and progress, on the archive inside the installer) and `7zz x`
// of the same archive as a file of its own, in
// one run. With --rounds=N the unpack job and `7zz x` run in N pairs, one
// after the other, and each pair's ratio is printed with the min / median /
// max.
#include "DataCenter.h"
#include "MainWindow.h"
#include "UnpackTask.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <random>
#include "nrbench/Rounds.h"
#include "nrbench/ListOnly.h"

namespace {

QString work;
QString packed;
// Sum of the data files alone; the few bytes of launcher.exe are not counted. The rates in setRate
// rest on it.
qint64 payloadBytes = 0;
// Points to a local of main, which resets it to null before that window is destroyed.
MainWindow* window = nullptr;

bool run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // False if the program does not start, crashes or returns a code other than 0. The -1 waits
  // without a time limit.
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void prepare(int megabytes) {
  const QString payload = work + "/payload";
  // The folder name is the LauncherVersion written to the config below, so the two have to change
  // together.
  QDir().mkpath(payload + "/1.0.0.0");
  std::mt19937_64 random(7);
  // Can stay uninitialized because the loop below fills it whole: 1 MiB is a multiple of the 8
  // bytes copied per step.
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (int file = 0; file < 50; ++file) {
    QFile f(payload + QStringLiteral("/1.0.0.0/data%1.bin").arg(file));
    f.open(QIODevice::WriteOnly);
    // Whole division drops the remainder: 500 gives 10 blocks of 1 MiB per file, and 520 gives 10
    // as well, so payloadBytes is counted from what is written.
    for (int mb = 0; mb < megabytes / 50; ++mb) {
      for (int i = 0; i < block.size(); i += 8) {
        const uint64_t v = random();
        memcpy(block.data() + i, &v, 8);
      }
      f.write(block);
      payloadBytes += block.size();
    }
  }
  QFile launcher(payload + "/1.0.0.0/launcher.exe");
  launcher.open(QIODevice::WriteOnly);
  launcher.write("launcher");
  launcher.close();
  const QString archive = work + "/payload.7z";
  if (!run(QStringLiteral("/usr/bin/7zz"), {"a", "-mx0", "-bd", archive, payload + "/*"})) std::abort();
  QFile setup(work + "/setup.exe");
  setup.open(QIODevice::WriteOnly);
  // Filler that stands in for the installer program in front of the archive.
  setup.write(QByteArray(4096, 's'));
  setup.close();
  QFile config(work + "/config.json");
  config.open(QIODevice::WriteOnly);
  config.write(R"({"ProductName":"Quaylight","InstallAppendPath":"Nerith Launcher","LauncherVersion":"1.0.0.0"})");
  config.close();
  packed = work + "/NRSetup.exe";
  // The pack tool is looked for beside this benchmark's own program, and applicationDirPath needs
  // the application object to exist.
  const QString pack = QCoreApplication::applicationDirPath() + "/nr-pack";
  if (!run(pack, {"make", "--exe", work + "/setup.exe", "--archive", archive, "--config", work + "/config.json",
                  "--out", packed}))
    std::abort();
  // From here on the archive is read out of the packed installer.
  QFile::remove(archive);
  // The benchmarks take compressDatapos and archiveSize from this instance, so it must be loaded
  // from the packed file before they run.
  DataCenter::instance()->Reload(packed);
}

void setRate(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * payloadBytes);
  // Counts in units of 10^6 bytes, unlike the MiB-based bytes_per_second: 524288000 bytes in 2 s
  // are 262 MB/s here and 250 MiB/s there.
  state.counters["MB/s"] = benchmark::Counter(double(payloadBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CutOut(benchmark::State& state) {
  DataCenter* dc = DataCenter::instance();
  for (auto _ : state) {
    // A new folder per iteration, removed at the end of it, so the copy never meets an earlier
    // app.7z. Making and removing the folder is part of the time.
    QTemporaryDir temp;
    const QString failure = UnpackJob::CopyRange(packed, dc->compressDatapos, dc->archiveSize, temp.filePath("app.7z"));
    // CopyRange reports a failure as text; an empty string means success.
    if (!failure.isEmpty()) state.SkipWithError(failure.toStdString().c_str());
  }
  setRate(state);
}
BENCHMARK(BM_CutOut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UnpackJob(benchmark::State& state) {
  DataCenter* dc = DataCenter::instance();
  for (auto _ : state) {
    const QString target = work + "/installed";
    UnpackJob::Run(target, dc->compressDatapos, dc->archiveSize, window, packed);
    // Handling the events still queued and deleting the files are kept out of the time. The folder
    // must go so that the next iteration unpacks into an empty place.
    state.PauseTiming();
    QCoreApplication::processEvents();
    QDir(target).removeRecursively();
    state.ResumeTiming();
  }
  setRate(state);
}
BENCHMARK(BM_UnpackJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SevenZipX(benchmark::State& state) {
  DataCenter* dc = DataCenter::instance();
  QTemporaryDir temp;
  const QString archive = temp.filePath("app.7z");
  // Cut out once before the loop, so the loop times 7zz alone on a plain archive.
  UnpackJob::CopyRange(packed, dc->compressDatapos, dc->archiveSize, archive);
  for (auto _ : state) {
    const QString target = work + "/plain";
    // -y answers any question with yes, since nobody is there to reply, and -o takes its folder
    // without a space.
    if (!run(QStringLiteral("/usr/bin/7zz"), {"x", "-y", "-bd", archive, "-o" + target})) state.SkipWithError("7zz x");
    state.PauseTiming();
    QDir(target).removeRecursively();
    state.ResumeTiming();
  }
  setRate(state);
}
BENCHMARK(BM_SevenZipX)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Seconds from an arbitrary starting point, so just the difference of two calls means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Unpack job and `7zz x` of the same archive, alternated.
void pairedRounds(int rounds) {
  DataCenter* dc = DataCenter::instance();
  QTemporaryDir temp;
  const QString archive = temp.filePath("app.7z");
  UnpackJob::CopyRange(packed, dc->compressDatapos, dc->archiveSize, archive);
  std::vector<double> ratios;
  // Running the two back to back lets a slow change in disk or machine load fall on both sides of
  // a ratio.
  for (int r = 0; r < rounds; ++r) {
    const QString target = work + "/installed";
    double start = now();
    UnpackJob::Run(target, dc->compressDatapos, dc->archiveSize, window, packed);
    const double job = now() - start;
    // Comes after the job's time is taken, so neither the events nor the removal count towards it.
    QCoreApplication::processEvents();
    QDir(target).removeRecursively();
    const QString plain = work + "/plain";
    start = now();
    if (!run(QStringLiteral("/usr/bin/7zz"), {"x", "-y", "-bd", archive, "-o" + plain})) std::abort();
    const double x = now() - start;
    QDir(plain).removeRecursively();
    // Above 1 the job is the slower one: 2.4 s against 2.0 s gives 1.20.
    ratios.push_back(job / x);
    std::printf("round %d: unpack job %.3f s, 7zz x %.3f s, ratio %.2f\n", r + 1, job, x, job / x);
  }
  std::printf("unpack job / 7zz x over %d rounds: %s\n", rounds, nrbench::minMedianMax(ratios).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  // Declared before the application and the window, so it is destroyed after them and takes all
  // the files with it.
  QTemporaryDir root;
  work = root.path();
  setenv("NR_PLATFORM_ROOT", QDir(work).filePath("platform").toLocal8Bit().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  const char* mb = std::getenv("NR_BENCH_MB");
  // Runs before the window is built, so DataCenter is already loaded from the packed installer by
  // then.
  prepare(mb ? std::atoi(mb) : 500);
  MainWindow w;
  window = &w;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      // Replaces the registered benchmarks rather than adding to them. A value of 0, or one that
      // is no number, still gives one round.
      pairedRounds(std::max(1, std::atoi(argv[i] + 9)));
      window = nullptr;
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  window = nullptr;
  return 0;
}
