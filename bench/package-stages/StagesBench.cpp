// The file check stage over 10 000 files of 2 GiB beside `md5sum -c` of the
// same list, and the patch step of a package set-up (16 files of 16 MiB, 1%
// changed) beside hpatchz run alone on the same files. The files go to
// $NR_BENCH_DIR, else a temporary folder, and are removed at the end.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Common/KVStore.h"
#include "Common/Process.h"
#include "DataCenter/DataCenter.h"
#include "Manager/InstallServiceVerify.h"
#include "Setup/FileDiffWorker.h"
#include "Setup/PackageStage.h"
#include "nrbench/ListOnly.h"

namespace {

// Benchmarks two stages of a package install, each next to a command line tool doing the same job
// on the same files. main creates the folders and fills them once through MakeCheckFiles() and
// MakePatchFiles(), and the benchmarks then find them through the three folder globals. The check
// pair works on the one tree in g_checkDir, while the patch pair rebuilds g_patchDir from
// g_pristineDir before each iteration with the clock stopped. Both members of a pair report the
// same byte count, so their rates compare directly.
constexpr int kCheckFiles = 10000;
constexpr qint64 kCheckBytes = qint64(2) << 30;
constexpr int kPatchFiles = 16;
constexpr qint64 kPatchFileSize = qint64(16) << 20;

QString g_checkDir;
QString g_patchDir;     // the files being patched
QString g_pristineDir;  // the old files, copied in before every run

// A xorshift generator: equal seeds give equal data, so the inputs can be built again in the same
// way.
QByteArray Bytes(qint64 n, uint64_t seed) {
  QByteArray data(int(n), Qt::Uninitialized);
  uint64_t x = 88172645463325252ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (qint64 i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

// Creates the parent folders and replaces a file that exists, which lets MakePatchFiles() use one
// new.tmp for all patches. A short write ends the program rather than leave a damaged input.
void WriteFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) std::abort();
}

void MakeCheckFiles() {
  QFile manifest(g_checkDir + "/pkg_manifest");
  QFile sums(g_checkDir + "/md5sums");
  if (!manifest.open(QIODevice::WriteOnly) || !sums.open(QIODevice::WriteOnly)) std::abort();
  const qint64 each = kCheckBytes / kCheckFiles;
  for (int i = 0; i < kCheckFiles; ++i) {
    // 100 files to a folder: file 9999 is Data/99/f9999.bin.
    const QString name = QString("Data/%1/f%2.bin").arg(i / 100).arg(i);
    const QByteArray data = Bytes(each, uint64_t(i));
    WriteFile(g_checkDir + "/" + name, data);
    const QByteArray md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
    manifest.write("{\"remoteName\":\"" + name.toUtf8() + "\",\"md5\":\"" + md5 + "\",\"fileSize\":" +
                   QByteArray::number(each) + "}\n");
    // Two spaces between hash and name, the format md5sum -c reads; the names are relative to
    // g_checkDir.
    sums.write(md5 + "  " + name.toUtf8() + "\n");
  }
}

void MakePatchFiles() {
  // Looked up beside this program, which needs the QCoreApplication to exist already.
  const QString mkpatch = QCoreApplication::applicationDirPath() + "/mkpatch";
  QFile list(g_pristineDir + "/patchfiles.txt");
  if (!list.open(QIODevice::WriteOnly)) std::abort();
  for (int i = 0; i < kPatchFiles; ++i) {
    const QString name = QString("p%1.bin").arg(i);
    QByteArray data = Bytes(kPatchFileSize, uint64_t(1000 + i));
    WriteFile(g_pristineDir + "/" + name, data);
    // Changes one run of bytes in each 64th of the file: 16 MiB / 6400 = 2621 bytes, starting 100
    // bytes into each 256 KiB strip. 64 runs make 167744 bytes, about 1%. The XOR with a non-zero
    // value makes each byte of a run differ from the old one.
    for (qint64 r = 0; r < 64; ++r)
      for (qint64 k = 0; k < kPatchFileSize / 6400; ++k) data.data()[r * (kPatchFileSize / 64) + 100 + k] ^= 0x5a;
    WriteFile(g_pristineDir + "/new.tmp", data);
    // The old file was written before data was changed, so p0.bin and new.tmp now differ by just
    // those runs.
    if (QProcess::execute(mkpatch, {g_pristineDir + "/" + name, g_pristineDir + "/new.tmp",
                                    g_pristineDir + "/" + name + ".hdiff"}) != 0)
      std::abort();
    list.write("{\"remoteName\":\"" + name.toUtf8() + "\"}\n");
  }
  // RestorePatchFiles() copies all files of this folder, so the leftover would otherwise go along
  // into g_patchDir.
  QFile::remove(g_pristineDir + "/new.tmp");
}

// The old files, their patches and the list, as a package brings them.
void RestorePatchFiles() {
  // QFile::copy does not overwrite, so files of the last run would make the copies below fail.
  // This also clears away what the patch tools wrote.
  QDir(g_patchDir).removeRecursively();
  QDir().mkpath(g_patchDir);
  for (const QString& name : QDir(g_pristineDir).entryList(QDir::Files))
    if (!QFile::copy(g_pristineDir + "/" + name, g_patchDir + "/" + name)) std::abort();
}

void BM_VerifyStage(benchmark::State& state) {
  // Package and parameters are built once, outside the timed loop; each iteration then builds and
  // runs a new stage from them.
  DownloadFileModel pkg;
  pkg.valid = true;
  pkg.kind = 1;
  pkg.type = "game";
  pkg.pkgManifest = "pkg_manifest";
  pkg.size = kCheckBytes;
  InstallServiceParams params;
  params.packages.gameSlug = "bench";
  params.packages.SetPkgList({pkg});
  params.installPath = g_checkDir;
  params.stageKind = InstallService::RepairPostProcess;
  for (auto _ : state) {
    InstallServiceVerify stage(nullptr, "bench");
    // done is tested before each wait, so a finish that arrives during Start does not leave the
    // loop hanging.
    bool done = false;
    int status = -1;
    QObject::connect(&stage, &InstallService::finish, [&](InstallService::Status s, const QString&) {
      status = s;
      done = true;
    });
    stage.Init(params);
    stage.Start();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (status != InstallService::success) state.SkipWithError("check failed");
  }
  state.SetBytesProcessed(state.iterations() * kCheckBytes);
  state.counters["files/s"] = benchmark::Counter(double(kCheckFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Md5sumCheck(benchmark::State& state) {
  for (auto _ : state) {
    QProcess p;
    p.setWorkingDirectory(g_checkDir);
    p.start("md5sum", {"-c", "--quiet", "md5sums"});
    // md5sum -c returns non-zero if a file is missing or its hash differs, so this matches the
    // stage's own success test.
    if (!p.waitForFinished(-1) || p.exitCode() != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kCheckBytes);
  state.counters["files/s"] = benchmark::Counter(double(kCheckFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PatchStep(benchmark::State& state) {
  DownloadFileModel pkg;
  pkg.valid = true;
  pkg.kind = 1;
  pkg.type = "game";
  pkg.gameSlug = "bench";
  pkg.rootDir = g_patchDir;
  for (auto _ : state) {
    state.PauseTiming();
    // The old files in the folder; the list and the patches in the package's
    // stage, as 7-Zip unpacks them.
    RestorePatchFiles();
    PackageStage::Failure failure;
    // Opened only after RestorePatchFiles(), which deletes and recreates g_patchDir.
    const std::shared_ptr<PackageStage> stage = PackageStage::Open(g_patchDir, &failure);
    if (!stage) std::abort();
    for (const QString& name : QDir(g_pristineDir).entryList(QDir::Files)) {
      // p0.bin stays in the folder, while p0.bin.hdiff and patchfiles.txt move to the stage.
      if (!name.endsWith(".hdiff") && name != "patchfiles.txt") continue;
      // The restore copied these files too; they are taken out so that the worker finds them in
      // the stage alone.
      QFile::remove(g_patchDir + "/" + name);
      QFile file(g_pristineDir + "/" + name);
      if (!file.open(QIODevice::ReadOnly)) std::abort();
      if (stage->Staged().writeFile(name.toStdString(), file.readAll().toStdString()) != 0) std::abort();
    }
    FileDiffWorker worker;
    worker.SetModel(pkg, stage);
    state.ResumeTiming();
    // Only this call is timed; restoring, staging and the check of the result happen with the
    // clock stopped.
    worker.Run();
    state.PauseTiming();
    // The loop above put only patches and the list into the stage, so a p0.bin there comes from
    // the worker. The first file stands for all 16.
    if (stage->Staged().kind("p0.bin") != nr::platform::EntryKind::File) state.SkipWithError("patch not applied");
    stage->Drop();
    state.ResumeTiming();
  }
  // Counts the size of the old files: 16 times 16 MiB, 256 MiB for each iteration.
  state.SetBytesProcessed(state.iterations() * kPatchFiles * kPatchFileSize);
}

void BM_HpatchzAlone(benchmark::State& state) {
  const QString hpatchz = QString::fromStdString(Nerith::Common::Process::resolveProgram("hpatchz.exe"));
  for (auto _ : state) {
    state.PauseTiming();
    // Also removes the .hdiffnew files of the last iteration, so hpatchz starts without existing
    // outputs.
    RestorePatchFiles();
    state.ResumeTiming();
    // One process per file, one after another; each writes beside its inputs and leaves them
    // unchanged.
    for (int i = 0; i < kPatchFiles; ++i) {
      const QString f = g_patchDir + QString("/p%1.bin").arg(i);
      if (QProcess::execute(hpatchz, {f, f + ".hdiff", f + ".hdiffnew"}) != 0) state.SkipWithError("hpatchz failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kPatchFiles * kPatchFileSize);
}

// The count is fixed because one iteration covers gigabytes or a full restore; the library makes
// no trial runs to find one.
BENCHMARK(BM_VerifyStage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Md5sumCheck)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PatchStep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HpatchzAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  const char* base = std::getenv("NR_BENCH_DIR");
  std::unique_ptr<QTemporaryDir> dir =
      base ? std::make_unique<QTemporaryDir>(QString(base) + "/stages-bench.XXXXXX") : std::make_unique<QTemporaryDir>();
  // Machine state of our own, nothing of the user's.
  setenv("NR_PLATFORM_ROOT", (dir->path() + "/platform").toUtf8().constData(), 1);
  QCoreApplication app(argc, argv);
  QDir().mkpath(dir->path() + "/kv");
  Nerith::Common::KVStore::initialize((dir->path() + "/kv").toStdString());
  g_checkDir = dir->path() + "/check";
  g_patchDir = dir->path() + "/patch";
  g_pristineDir = dir->path() + "/pristine";
  QDir().mkpath(g_checkDir);
  // MakePatchFiles() opens its list here before it writes any other file, so the folder has to
  // exist. g_patchDir is not made here, as RestorePatchFiles() creates it.
  QDir().mkpath(g_pristineDir);
  // Set once for the whole program, to the same folder BM_VerifyStage passes as installPath.
  DataCenter::GetDataCenterByGame("bench")->SetInstallPath(g_checkDir);
  MakeCheckFiles();
  MakePatchFiles();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
