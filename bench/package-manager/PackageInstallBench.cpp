// A whole package-mode install (download with its MD5 check, unpacking,
// file check of the installed tree) over loopback, beside the same work done
// by `curl -o`, `md5sum`, `7z x` and `md5sum -c` of the files one after
// another on the same archive.
// NR_BENCH_PKG_MIB (256 by default) MiB of data in 64 files, packed once
// into $TMPDIR without compression. Reports archive bytes/s.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Manager/InstallPkgManager.h"
#include "nrbench/ListOnly.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

namespace {

// Installs one archive from a loopback server in two ways, through the package manager and through
// a chain of command line tools, and times both. MakeArchive() fills g_package, which both
// benchmarks then read for the URL and the size. The globals point at objects on main's stack, so
// main has to set g_dir and g_server before it calls MakeArchive(), and the benchmarks can run
// only after that. Both report the archive's size as bytes processed, which makes their rates
// comparable.
QTemporaryDir* g_dir = nullptr;
nr::test::HttpTestServer* g_server = nullptr;
DownloadFileModel g_package;

// Streams the file through the hash, so a large archive is never held in memory whole. A file that
// cannot be opened gives the MD5 of no data.
std::string Md5Of(const QString& path) {
  QFile f(path);
  QCryptographicHash h(QCryptographicHash::Md5);
  if (f.open(QIODevice::ReadOnly)) h.addData(&f);
  return h.result().toHex().toStdString();
}

void MakeArchive() {
  const char* v = std::getenv("NR_BENCH_PKG_MIB");
  const long long mib = v && *v ? std::atoll(v) : 256;
  const QString src = g_dir->filePath("src");
  QDir().mkpath(src + "/data");
  // The fixed seed gives the same file contents in each run of the program.
  std::mt19937 rng(7);
  std::vector<char> block(1 << 20);
  std::string manifest;
  std::string sums;  // the same list for md5sum -c
  const int files = 64;
  // 256 MiB over 64 files is 4 MiB each, four blocks; with 1 MiB in all, each file is 16 KiB and
  // its one block is cut.
  const long long perFile = (mib << 20) / files;
  for (int i = 0; i < files; ++i) {
    const QString rel = QString("data/f%1.bin").arg(i);
    std::ofstream out((src + "/" + rel).toStdString(), std::ios::binary);
    for (long long done = 0; done < perFile; done += static_cast<long long>(block.size())) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(perFile - done, block.size())));
    }
    // Closed before hashing: bytes still in the stream's buffer would be missing from what Md5Of
    // reads.
    out.close();
    const std::string md5 = Md5Of(src + "/" + rel);
    manifest += "{\"remoteName\":\"" + rel.toStdString() + "\",\"md5\":\"" + md5 + "\"}\n";
    sums += md5 + "  " + rel.toStdString() + "\n";
  }
  // The manifest goes into src and so into the archive; the md5sum list stays outside and is not
  // packed.
  std::ofstream(src.toStdString() + "/pkg_manifest") << manifest;
  std::ofstream(g_dir->filePath("sums.md5").toStdString()) << sums;
  QDir().mkpath(g_dir->filePath("srv"));
  const QString archive = g_dir->filePath("srv/game.7z");
  QProcess p;
  // Packing "." from inside src keeps the names in the archive relative (data/f0.bin), as the
  // manifest and the md5sum list spell them.
  p.setWorkingDirectory(src);
  p.start("7z", {"a", "-t7z", "-mx0", archive, "."});
  p.waitForFinished(-1);
  g_package.valid = true;
  g_package.fileName = "game.7z";
  g_package.url = QString::fromStdString(g_server->baseUrl() + "/pkg/game.7z");
  // Taken once 7z has ended, since hash and size must be those of the finished archive.
  g_package.md5 = QString::fromStdString(Md5Of(archive));
  g_package.size = QFileInfo(archive).size();
  g_package.decompressedSize = mib << 20;
  g_package.type = "game";
  g_package.kind = 1;
  g_package.pkgManifest = "pkg_manifest";
  g_package.gameSlug = "bench";
}

void BM_ManagerInstall(benchmark::State& state) {
  DataCenter* dc = DataCenter::GetDataCenterByGame("bench");
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder for each iteration (game0, game1), emptied first in case it exists, so that no
    // install finds files of another.
    const QString game = g_dir->filePath(QString("game%1").arg(run++));
    QDir(game).removeRecursively();
    QDir().mkpath(game);
    dc->UpdateInstallPath(game);
    InstallPkgManager manager(nullptr, "bench");
    std::string result;
    // Only a final status is kept. The space between status and code makes result non-empty even
    // if both are empty, and the wait below relies on that.
    QObject::connect(&manager, &BaseInstallPkgManager::updateDownloadStatus,
                     [&](Nerith::Launcher::DownloadStatus s) {
                       if (s.IsFinal()) result = s.status + " " + s.errorCode;
                     });
    InstallPkgParams p;
    p.gameSlug = "bench";
    p.type = InstallPkgParams::kInstall;
    p.packageType = 1;
    p.packages.gameSlug = "bench";
    // A copy, so that the change to rootDir does not reach the shared g_package.
    DownloadFileModel pkg = g_package;
    pkg.rootDir.clear();
    p.packages.SetPkgList({pkg});
    p.installPath = game;
    p.latestVersion = "1.0.0";
    manager.Init(p);
    state.ResumeTiming();
    // Start takes its address; it is declared in the loop body and so outlives the wait below.
    const bool no = false;
    manager.Start(&no);
    nr::test::waitUntil([&] { return !result.empty(); }, 3600 * 1000);
    state.PauseTiming();
    // Tests for a prefix, as the error code follows the status. If the wait ends with no final
    // status, result is still empty and the iteration counts as an error.
    if (result.rfind("success", 0) != 0) state.SkipWithError(result.c_str());
    QDir(game).removeRecursively();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * g_package.size);
}
BENCHMARK(BM_ManagerInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// True only if the program started, ended without a crash and returned 0. With no folder given it
// runs in the current one.
bool Run(const QString& program, const QStringList& args, const QString& in = QString()) {
  QProcess p;
  if (!in.isEmpty()) p.setWorkingDirectory(in);
  p.start(program, args);
  return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void BM_CurlMd5sum7z(benchmark::State& state) {
  for (auto _ : state) {
    const QString out = g_dir->filePath("tools");
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    // The chain stops at the first tool that fails. The last one runs inside out, because the
    // names in sums.md5 are relative to the unpacked tree.
    const bool ok = Run("/usr/bin/curl", {"-s", "-o", out + "/game.7z", g_package.url}) &&
                    Run("md5sum", {out + "/game.7z"}) && Run("7z", {"x", "-y", "-o" + out, out + "/game.7z"}) &&
                    Run("md5sum", {"-c", "--quiet", g_dir->filePath("sums.md5")}, out);
    if (!ok) state.SkipWithError("a tool failed");
  }
  state.SetBytesProcessed(state.iterations() * g_package.size);
}
BENCHMARK(BM_CurlMd5sum7z)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  g_dir = &dir;
  Nerith::Common::KVStore::initialize(dir.filePath("kv").toStdString());
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  g_server = &server;
  // The srv folder does not exist yet; MakeArchive() creates it and puts game.7z there, which
  // g_package.url names under /pkg/.
  server.serveFolder("/pkg/", dir.filePath("srv").toStdString());
  MakeArchive();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
