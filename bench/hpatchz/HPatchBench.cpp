// hpatchz applying a patch to a 500 MiB file with 1% of it changed, beside
// cp of the same file (and cp followed by sync, since hpatchz syncs its
// output before it renames it into place) and md5sum of it (what the check
// after a patch reads). bytes_per_second is the size of the file. The files
// go to a new temporary folder below $NR_BENCH_DIR, else $TMPDIR, else /tmp
// (about four times the size) and are removed at the end.
// --size-mb=N takes a file of N MiB instead, for a quick check.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

size_t kSize = size_t(500) << 20;

std::string binDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

std::string quote(const std::string& s) { return "'" + s + "'"; }

struct Files {
  std::string dir, oldFile, newFile, patch, out;
  Files() {
    const char* base = std::getenv("NR_BENCH_DIR");
    if (!base) base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/hpatchz-bench.XXXXXX";
    dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    oldFile = dir + "/old";
    newFile = dir + "/new";
    patch = dir + "/patch";
    out = dir + "/out";
    std::vector<char> data(kSize);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kSize; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&data[i], &x, 8);
    }
    std::ofstream(oldFile, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    // 1% changed: 512 runs of 10 KiB spread over the file.
    for (size_t r = 0; r < 512; ++r)
      for (size_t i = 0; i < kSize / 51200; ++i) data[r * (kSize / 512) + i] ^= char(0x5a);
    std::ofstream(newFile, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    run(quote(binDir() + "/mkpatch") + " " + quote(oldFile) + " " + quote(newFile) + " " + quote(patch));
  }
  ~Files() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_HpatchzApply(benchmark::State& state) {
  Files& f = files();
  state.counters["patch_bytes"] = double(fs::file_size(f.patch));
  for (auto _ : state)
    Files::run(quote(binDir() + "/hpatchz") + " " + quote(f.oldFile) + " " + quote(f.patch) + " " + quote(f.out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Cp(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) Files::run("cp " + quote(f.newFile) + " " + quote(f.out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_CpAndSync(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) Files::run("cp " + quote(f.newFile) + " " + quote(f.out) + " && sync " + quote(f.out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Md5sum(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) Files::run("md5sum " + quote(f.newFile) + " >/dev/null");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_HpatchzApply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CpAndSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--size-mb=", 0) == 0) {
      const long mb = std::strtol(a.c_str() + 10, nullptr, 10);
      if (mb < 1) {
        std::fprintf(stderr, "--size-mb takes a whole number of MiB, 1 or more\n");
        return 2;
      }
      kSize = size_t(mb) << 20;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
