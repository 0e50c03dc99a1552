// The file check stage beside `xargs -P<cores> md5sum` over the same files,
// in paired rounds (stage, anchor, stage, anchor, ...): a large set (2 GiB
// in 10 000 files) and a small one (100 000 files of 4 KiB), both warm in
// the page cache. Prints each round's wall and CPU ratio and their
// min / median / max.
//
//   file_check_bench [--rounds=5] [--large-files=N] [--large-bytes=BYTES]
//                    [--small-files=N] [--small-size=BYTES]
//
// A set with 0 files is skipped.
// The files go to $NR_BENCH_DIR, else a temporary folder, and are removed
// at the end.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Manager/InstallServiceVerify.h"
#include "nrbench/ListOnly.h"
#include "nrbench/Rounds.h"

namespace {

// Measures the file check stage against parallel md5sum processes and prints how their times
// compare. For each set, main writes the files with Make(), runs the anchor once with its result
// thrown away, and then calls RunStage() and RunAnchor() in turn, dividing the first's wall and
// CPU seconds by the second's. Both work from lists that Make() wrote beside the files: the stage
// from pkg_manifest, the anchor from names. A failure while making the files or in either run ends
// the program, so no ratio is printed for that round.
struct Set {
  const char* name;
  QString dir;
  int files;
  qint64 bytesEach;
};

// A xorshift generator started from the seed, so a file's content depends only on its number and
// size. n has to fit an int; main turns away sizes over 1 GiB before any file is made.
QByteArray Bytes(qint64 n, uint64_t seed) {
  QByteArray data(int(n), Qt::Uninitialized);
  uint64_t x = 88172645463325252ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (qint64 i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what is left: for n = 10 the first step writes 8 bytes and the
    // second 2.
    std::memcpy(data.data() + i, &x, size_t(std::min<qint64>(8, n - i)));
  }
  return data;
}

// The files, their pkg_manifest and the name list the anchor reads.
void Make(const Set& set) {
  QDir().mkpath(set.dir);
  QFile manifest(set.dir + "/pkg_manifest");
  QFile names(set.dir + "/names");
  if (!manifest.open(QIODevice::WriteOnly) || !names.open(QIODevice::WriteOnly)) std::abort();
  for (int i = 0; i < set.files; ++i) {
    // 200 files to a folder: file 199 is in Data/0 and file 200 opens Data/1, which is created on
    // that step.
    const QString folder = QString("Data/%1").arg(i / 200);
    if (i % 200 == 0) QDir().mkpath(set.dir + "/" + folder);
    const QString name = QString("%1/f%2.bin").arg(folder).arg(i);
    const QByteArray data = Bytes(set.bytesEach, uint64_t(i));
    QFile f(set.dir + "/" + name);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) std::abort();
    const QByteArray md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
    // One JSON object per line, with the name relative to set.dir, which is also the install path
    // the stage is given.
    manifest.write("{\"remoteName\":\"" + name.toUtf8() + "\",\"md5\":\"" + md5 + "\",\"fileSize\":" +
                   QByteArray::number(set.bytesEach) + "}\n");
    names.write(name.toUtf8() + "\n");
  }
}

// A monotonic clock with no meaningful zero: use only differences between two readings.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// User plus system time. RUSAGE_SELF sums all threads of this process; RUSAGE_CHILDREN counts a
// child only once it has been waited for, along with the children it waited for itself.
double Cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Wall and CPU seconds of one run of the stage over the set.
std::pair<double, double> RunStage(const Set& set) {
  // The install path is set here and again in params, and both must name the same set.
  DataCenter::GetDataCenterByGame("bench")->SetInstallPath(set.dir);
  DownloadFileModel pkg;
  pkg.valid = true;
  pkg.kind = 1;
  pkg.type = "game";
  pkg.pkgManifest = "pkg_manifest";
  pkg.size = qint64(set.files) * set.bytesEach;
  InstallServiceParams params;
  params.packages.gameSlug = "bench";
  params.packages.SetPkgList({pkg});
  params.installPath = set.dir;
  params.stageKind = InstallService::RepairPostProcess;
  // Both readings come before the stage is built, so its constructor and Init count towards its
  // time, while filling params does not.
  const double cpu = Cpu(RUSAGE_SELF);
  const double start = Now();
  InstallServiceVerify stage(nullptr, "bench");
  // The loop below tests done before it waits, so a finish sent from within Start is not missed.
  // Waiting for events sleeps instead of spinning, which keeps the loop itself out of the CPU
  // figure.
  bool done = false;
  int status = -1;
  QObject::connect(&stage, &InstallService::finish, [&](InstallService::Status s, const QString&) {
    status = s;
    done = true;
  });
  stage.Init(params);
  stage.Start();
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (status != InstallService::success) {
    std::fprintf(stderr, "the check failed\n");
    std::exit(1);
  }
  // Read while stage still exists, so its destructor is not part of the result.
  return {Now() - start, Cpu(RUSAGE_SELF) - cpu};
}

std::pair<double, double> RunAnchor(const Set& set) {
  const double cpu = Cpu(RUSAGE_CHILDREN);
  const double start = Now();
  QProcess p;
  p.setWorkingDirectory(set.dir);
  p.setStandardOutputFile(QProcess::nullDevice());
  // Four batches of names per core: every core busy, few processes.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Rounded up, so that no names are left for an extra batch: 10000 files on 8 cores give (10000 +
  // 31) / 32 = 313 names each, which makes 32 batches.
  const int batch = std::max(1, int((set.files + cores * 4 - 1) / (cores * 4)));
  p.start("xargs", {"-a", "names", "-P", QString::number(cores), "-n", QString::number(batch), "md5sum"});
  // xargs returns non-zero if one of its md5sum runs fails, so an unreadable file is noticed here.
  // The wait also reaps xargs, without which the CPU reading below would miss it and its children.
  if (!p.waitForFinished(-1) || p.exitCode() != 0) {
    std::fprintf(stderr, "xargs md5sum failed\n");
    std::exit(1);
  }
  return {Now() - start, Cpu(RUSAGE_CHILDREN) - cpu};
}

// Prints the ratios in the order of the rounds, so a drift over time shows, and then their
// summary.
void PrintSpread(const char* what, const std::vector<double>& v) {
  std::printf("  %s:", what);
  for (double x : v) std::printf(" %.2f", x);
  std::printf("  %s\n", nrbench::minMedianMax(v).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listSets({"large", "small"});
  const int rounds = int(std::max(1LL, nrbench::intOption(argc, argv, "rounds", 5)));
  const int largeFiles = int(std::max(0LL, nrbench::intOption(argc, argv, "large-files", 10000)));
  const qint64 largeBytes = std::max(1LL, nrbench::intOption(argc, argv, "large-bytes", 2LL << 30));
  const int smallFiles = int(std::max(0LL, nrbench::intOption(argc, argv, "small-files", 100000)));
  const qint64 smallSize = std::max(1LL, nrbench::intOption(argc, argv, "small-size", 4096));
  // The test for largeFiles comes first because the division needs it non-zero. The limit keeps
  // each size within the int that Bytes() casts to.
  if ((largeFiles > 0 && largeBytes / largeFiles > (1LL << 30)) || smallSize > (1LL << 30)) {
    std::fprintf(stderr, "file_check_bench: files of over 1 GiB each\n");
    return 64;
  }
  const char* base = std::getenv("NR_BENCH_DIR");
  std::unique_ptr<QTemporaryDir> dir = base ? std::make_unique<QTemporaryDir>(QString(base) + "/file-check.XXXXXX")
                                            : std::make_unique<QTemporaryDir>();
  // Replaces a value already in the environment, and is set before the KV store and the stage are
  // used.
  setenv("NR_PLATFORM_ROOT", (dir->path() + "/platform").toUtf8().constData(), 1);
  QCoreApplication app(argc, argv);
  QDir().mkpath(dir->path() + "/kv");
  Nerith::Common::KVStore::initialize((dir->path() + "/kv").toStdString());
  std::vector<Set> sets;
  // The division drops the remainder: 2 GiB over 10000 files is 214748 bytes each, 3648 bytes
  // short of 2 GiB in total.
  if (largeFiles > 0) sets.push_back({"large", dir->path() + "/large", largeFiles, largeBytes / largeFiles});
  if (smallFiles > 0) sets.push_back({"small", dir->path() + "/small", smallFiles, smallSize});
  for (const Set& set : sets) {
    Make(set);
    RunAnchor(set);  // warm
    std::vector<double> wall, cpu;
    for (int r = 0; r < rounds; ++r) {
      const auto stage = RunStage(set);
      const auto anchor = RunAnchor(set);
      // Below 1 the stage was faster: 3 s against 4 s gives 0.75.
      wall.push_back(stage.first / anchor.first);
      cpu.push_back(stage.second / anchor.second);
      std::printf("%s round %d: stage %.3f s (CPU %.3f s), xargs -P md5sum %.3f s (CPU %.3f s)\n", set.name, r + 1,
                  stage.first, stage.second, anchor.first, anchor.second);
    }
    std::printf("%s: %d files of %lld bytes, stage / xargs -P md5sum\n", set.name, set.files,
                static_cast<long long>(set.bytesEach));
    PrintSpread("wall ratio", wall);
    PrintSpread("CPU ratio", cpu);
    std::fflush(stdout);
    // Removed before the next set is made, so the disk holds one set at a time.
    QDir(set.dir).removeRecursively();
  }
  // The store's files are in dir, which is deleted when main returns, so it is shut down first.
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
