// Time from starting launcher.exe until the main program it starts runs,
// next to starting that program directly. The program is the test recorder;
// "runs" is its first byte on our pipe.
#include "nrplatform/ChildProcess.h"
#include "nrplatform/Paths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using nr::platform::ChildProcess;

namespace {

// Starts the program with our pipe as its standard output; returns when
// the first byte arrives, then (untimed) waits for every writer to close.
bool startUntilRunning(benchmark::State& state, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ChildProcess::StdHandles handles;
  handles.out = fds[1];
  int err = 0;
  auto child = ChildProcess::spawn(program, {program, "--jump=installer"}, handles, &err);
  ::close(fds[1]);
  char c;
  bool ok = child && ::read(fds[0], &c, 1) == 1;
  state.PauseTiming();
  char buf[512];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  if (child) child->wait(0xFFFFFFFFu);
  state.ResumeTiming();
  return ok;
}

struct Install {
  std::string dir;
  Install() {
    std::string tmpl = (fs::temp_directory_path() / "bootstrap-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string bin = nr::platform::executableDir();
    fs::create_directories(dir + "/1.0.5.88");
    fs::copy_file(bin + "/launcher_recorder", dir + "/1.0.5.88/QLT.exe");
    const std::string cmd = "'" + bin + "/nr-version' --restamp '" + bin + "/launcher' '" + dir +
                            "/launcher.exe' 1.0.5.88 >/dev/null";
    if (std::system(cmd.c_str()) != 0) dir.clear();
  }
  ~Install() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Install& install() {
  static Install i;
  return i;
}

void BM_LauncherUntilMainProgramRuns(benchmark::State& state) {
  if (install().dir.empty()) return state.SkipWithError("cannot lay out the installation");
  ::setenv("NR_MESSAGEBOX_LOG", "/dev/null", 1);
  for (auto _ : state)
    if (!startUntilRunning(state, install().dir + "/launcher.exe")) return state.SkipWithError("no start");
}
BENCHMARK(BM_LauncherUntilMainProgramRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainProgramDirectly(benchmark::State& state) {
  if (install().dir.empty()) return state.SkipWithError("cannot lay out the installation");
  for (auto _ : state)
    if (!startUntilRunning(state, install().dir + "/1.0.5.88/QLT.exe")) return state.SkipWithError("no start");
}
BENCHMARK(BM_MainProgramDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
