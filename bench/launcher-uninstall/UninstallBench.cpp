// Removing an installed game of 20 000 files in 200 folders the way the
// uninstall does (the folder checks, the scan for game processes running
// from it, the removal) beside `rm -rf` of the same tree. Every iteration
// removes a fresh copy; making the copy is not timed.
#include <benchmark/benchmark.h>

#include <QString>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Files/GameFolders.h"

// Times two ways of deleting the same game tree. The template tree is built once, on first use,
// and each iteration of either benchmark gets a copy with the clock paused and deletes it with the
// clock running. One benchmark goes through GameFolders, the other spawns /bin/rm and hands it
// this process's environment through environ. main deletes the template after the runs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace Nerith::Launcher;

constexpr int kFiles = 20000;
constexpr int kPerFolder = 100;

std::string g_base;

const std::string& TemplateGame() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nr-uninstall-bench-XXXXXX";
    g_base = ::mkdtemp(tmpl.data());
    const std::string game = g_base + "/template";
    const std::string data(512, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = game + "/Data/" + std::to_string(i / kPerFolder);
      // i / kPerFolder names the folder, so only the first file of each hundred has to create it:
      // file 250 goes into Data/2, made at i = 200.
      if (i % kPerFolder == 0) fs::create_directories(folder);
      // Sizes cycle through 1 to 512 bytes: file 511 gets 512 and file 512 gets 1, so no file is
      // empty and no write reads past data.
      std::ofstream(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary).write(data.data(), 1 + i % 512);
    }
    std::ofstream(game + "/Game.exe") << "MZ";
    return game;
  }();
  return dir;
}

std::string FreshCopy() {
  const std::string copy = g_base + "/game";
  fs::remove_all(copy);
  fs::copy(TemplateGame(), copy, fs::copy_options::recursive);
  return copy;
}

void BM_UninstallRemoval(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const QString folder = QString::fromStdString(FreshCopy());
    state.ResumeTiming();
    if (!GameFolders::RemovalRefusal(folder).empty()) state.SkipWithError("folder refused");
    benchmark::DoNotOptimize(GameFolders::GameProcesses(QStringLiteral("Game.exe"), folder));
    if (!GameFolders::RemoveTree(folder)) state.SkipWithError("removal failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_RmRf(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = FreshCopy();
    state.ResumeTiming();
    char rm[] = "/bin/rm", rf[] = "-rf";
    char* argv[] = {rm, rf, copy.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // A nonzero status covers both a failing exit code and a death by signal. The wait keeps rm's
    // whole run inside the timed part.
    if (::posix_spawn(&pid, rm, nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        status != 0)
      state.SkipWithError("rm -rf failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_UninstallRemoval)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RmRf)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // g_base stays empty when no benchmark ran, as it is set only when the template is built.
  if (!g_base.empty()) fs::remove_all(g_base);
  return 0;
}
