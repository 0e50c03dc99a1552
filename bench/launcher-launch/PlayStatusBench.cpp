// The play-status tick for 10 games with 100, 1 000 and 3 000 processes on
// the machine, beside its anchor, a single read of the process list. The
// machine is filled up to the count with idle children of this program;
// "PerGameReads" is the tick reading the list once per game, for scale.
#include <benchmark/benchmark.h>

#include <QString>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Files/GameFolders.h"
#include "NRQComm/ProcessOperator.h"

namespace {

using namespace Nerith::Launcher;

constexpr int kGames = 10;
std::vector<pid_t> g_children;

// Idle children of ours added or ended until the machine has `count`
// processes (as near as our own children allow).
void FillMachineTo(int count) {
  int now = ProcessOperator::ListProcesses().size();
  while (now > count && !g_children.empty()) {
    ::kill(g_children.back(), SIGKILL);
    ::waitpid(g_children.back(), nullptr, 0);
    g_children.pop_back();
    --now;
  }
  while (now < count) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    if (pid < 0) break;
    g_children.push_back(pid);
    ++now;
  }
}

void EndChildren() {
  for (const pid_t pid : g_children) ::kill(pid, SIGKILL);
  for (const pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
  g_children.clear();
}

const QString& Folder() {
  static const QString folder = QString::fromStdString(std::filesystem::temp_directory_path().string() + "/Games");
  return folder;
}

QString Exe(int game) { return QStringLiteral("Game%1.exe").arg(game); }

void BM_ReadProcessList(benchmark::State& state) {
  FillMachineTo(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ProcessOperator::ListProcesses());
  state.counters["processes"] = ProcessOperator::ListProcesses().size();
}

void BM_Tick(benchmark::State& state) {
  FillMachineTo(int(state.range(0)));
  for (auto _ : state) {
    const QList<ProcessOperator::Process> list = ProcessOperator::ListProcesses();
    for (int g = 0; g < kGames; ++g)
      benchmark::DoNotOptimize(GameFolders::GameProcesses(Exe(g), Folder() + QString::number(g), list));
  }
  state.counters["processes"] = ProcessOperator::ListProcesses().size();
}

void BM_TickPerGameReads(benchmark::State& state) {
  FillMachineTo(int(state.range(0)));
  for (auto _ : state) {
    for (int g = 0; g < kGames; ++g)
      benchmark::DoNotOptimize(GameFolders::GameProcesses(Exe(g), Folder() + QString::number(g)));
  }
  state.counters["processes"] = ProcessOperator::ListProcesses().size();
}

BENCHMARK(BM_ReadProcessList)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tick)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickPerGameReads)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  EndChildren();
  return 0;
}
