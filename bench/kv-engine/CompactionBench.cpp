// Full write-back of a 100k-key store, and appends, plain and enciphered.
// Uses only MapStore's public operations, so the same source builds
// against earlier versions of the engine for side-by-side runs.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <map>
#include <vector>

#include "Core/MapStore.h"
#include "nrbench/ListOnly.h"
#include "nrbench/TempFolder.h"

using mapstore::ByteBuffer;
using mapstore::MapStore;

namespace {

constexpr int kKeys = 100000;

std::string benchFolder() {
  static std::string folder = [] {
    const std::string made = nrbench::makeTempFolder("kv-compaction-bench");
    return made.empty() ? std::string("/tmp/kv-compaction-bench") : made;
  }();
  return folder;
}

struct Cleanup {
  Cleanup() { benchFolder(); }  // made first, so it outlives this object
  ~Cleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(benchFolder(), ignored);
  }
} g_cleanup;

MapStore* openBenchStore(const std::string& id, bool enciphered) {
  static bool started = false;
  if (!started) {
    MapStore::initEngine(benchFolder(), mapstore::kLogNone, nullptr);
    started = true;
  }
  static const std::string key = "bench cipher key";
  return MapStore::openStore(id, mapstore::kSingleProcess, enciphered ? &key : nullptr);
}

std::string valueFor(int i, int round) { return "value-" + std::to_string(i) + "-" + std::to_string(round) + "-pad"; }

void overwriteHalf(MapStore* store, int round) {
  for (int i = 0; i < kKeys; i += 2) {
    const std::string v = valueFor(i, round);
    store->putValue(ByteBuffer(v.data(), v.size()), "key" + std::to_string(i), true);
  }
}

// Each iteration: half the keys overwritten (untimed), then one compaction.
void BM_Compact100k(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  MapStore* store = openBenchStore(enciphered ? "compact-enc" : "compact", enciphered);
  if (store->count() < size_t(kKeys)) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string v = valueFor(i, 0);
      store->putValue(ByteBuffer(v.data(), v.size()), "key" + std::to_string(i), true);
    }
  }
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    overwriteHalf(store, round++);
    state.ResumeTiming();
    if (!store->compactAll()) state.SkipWithError("compaction failed");
  }
  state.counters["bytes"] = double(store->actualSize());
}

// A 100-byte value over 10k keys; write-backs included as they come.
void BM_Append(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  MapStore* store = openBenchStore(enciphered ? "append-enc" : "append", enciphered);
  const std::string value(100, 'a');
  int i = 0;
  for (auto _ : state) {
    store->putValue(ByteBuffer(value.data(), value.size()), "key" + std::to_string(i++ % 10000), true);
  }
  state.SetItemsProcessed(state.iterations());
}

// Appends alone: batches of 1000 that fit the free space, each followed by
// an untimed compaction.
void BM_AppendNoWriteBack(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  MapStore* store = openBenchStore(enciphered ? "plain-append-enc" : "plain-append", enciphered);
  const std::string value(100, 'a');
  for (int i = 0; i < 10000; ++i) store->putValue(ByteBuffer(value.data(), value.size()), "key" + std::to_string(i), true);
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("key" + std::to_string(i * 7));
  for (auto _ : state) {
    store->compactAll();
    // The keys looked up once untimed: the appends start from the same
    // cached state whatever the compaction touched.
    for (const std::string& key : keys) benchmark::DoNotOptimize(store->containsKey(key));
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& key : keys) store->putValue(ByteBuffer(value.data(), value.size()), key, true);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Seconds per open of each open benchmark, for the ratios printed at the end.
std::map<std::string, double> g_openTimes;

// Opening (and loading) a store of range(0) keys; with range(1) every key
// was written twice, so that as many overwritten records precede the live
// ones.
void BM_Open(benchmark::State& state) {
  const int keys = int(state.range(0));
  const bool overwritten = state.range(1) != 0;
  const std::string id = "open-" + std::to_string(keys) + (overwritten ? "-over" : "");
  {
    MapStore* store = openBenchStore(id, false);
    if (store->count() == 0) {
      for (int round = 0; round < (overwritten ? 2 : 1); ++round) {
        for (int i = 0; i < keys; ++i) {
          const std::string v = valueFor(i, round);
          store->putValue(ByteBuffer(v.data(), v.size()), "key" + std::to_string(i), true);
        }
      }
    }
    MapStore::close(store);
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MapStore* store = openBenchStore(id, false);
    benchmark::DoNotOptimize(store->count());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    MapStore::close(store);
    state.ResumeTiming();
  }
  g_openTimes[std::to_string(keys) + (overwritten ? "/1" : "/0")] = total / double(state.iterations());
}

// Builds the store `id` with `keys` keys once, each written `rounds` times.
void buildOpenStore(const std::string& id, int keys, int rounds) {
  MapStore* store = openBenchStore(id, false);
  if (store->count() == 0) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < keys; ++i) {
        const std::string v = valueFor(i, round);
        store->putValue(ByteBuffer(v.data(), v.size()), "key" + std::to_string(i), true);
      }
    }
  }
  MapStore::close(store);
}

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of one open.
std::pair<double, double> timeOpen(const std::string& id) {
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  MapStore* store = openBenchStore(id, false);
  benchmark::DoNotOptimize(store->count());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuUsed = cpuSeconds() - cpu;
  MapStore::close(store);
  return {seconds, cpuUsed};
}

void printSpread(const char* what, std::vector<double> values) {
  std::printf("  %s per pair:", what);
  for (double v : values) std::printf(" %.2f", v);
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  std::printf("  min %.2f median %.2f max %.2f\n", values.front(), median, values.back());
}

// --paired-open[=KEYS,...] [--rounds=N]: for each key count, opens of the
// store written once and of the store with as many overwritten records,
// alternated (A B A B ...), N pairs (default 6); prints each pair's ratio
// and their min / median / max. Keys default to 500000,1000000,2000000.
int pairedOpen(const std::string& keyList, int rounds) {
  std::vector<int> counts;
  for (size_t at = 0; at < keyList.size();) {
    size_t comma = keyList.find(',', at);
    if (comma == std::string::npos) comma = keyList.size();
    counts.push_back(std::atoi(keyList.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  for (int keys : counts) {
    if (keys <= 0) continue;
    const std::string live = "paired-" + std::to_string(keys);
    const std::string over = live + "-over";
    buildOpenStore(live, keys, 1);
    buildOpenStore(over, keys, 2);
    timeOpen(live);  // both files in the page cache
    timeOpen(over);
    std::vector<double> wall, cpu;
    double liveSum = 0, overSum = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto a = timeOpen(live);
      const auto b = timeOpen(over);
      liveSum += a.first;
      overSum += b.first;
      wall.push_back(b.first / a.first);
      cpu.push_back(b.second / a.second);
    }
    std::printf("paired open %d keys: live %.1f ms, overwritten %.1f ms (wall, means)\n", keys,
                liveSum / rounds * 1e3, overSum / rounds * 1e3);
    printSpread("wall ratio", wall);
    printSpread("CPU ratio", cpu);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

BENCHMARK(BM_Open)
    ->ArgsProduct({{100000, 500000, 1000000, 2000000}, {0, 1}})
    ->ArgNames({"keys", "overwritten"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_AppendNoWriteBack)->Arg(0)->Arg(1)->ArgName("enciphered")->UseManualTime()->Iterations(300);
BENCHMARK(BM_Compact100k)->Arg(0)->Arg(1)->ArgName("enciphered")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Append)->Arg(0)->Arg(1)->ArgName("enciphered");
int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  std::string pairedKeys;
  int rounds = 6;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--paired-open") pairedKeys = "500000,1000000,2000000";
    if (arg.rfind("--paired-open=", 0) == 0) pairedKeys = arg.substr(14);
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
  }
  if (!pairedKeys.empty()) return pairedOpen(pairedKeys, rounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The open curve: keys, ms without and with as many overwritten records.
  for (const char* keys : {"100000", "500000", "1000000", "2000000"}) {
    auto plain = g_openTimes.find(std::string(keys) + "/0");
    auto over = g_openTimes.find(std::string(keys) + "/1");
    if (plain == g_openTimes.end() || over == g_openTimes.end()) continue;
    std::printf("open %s keys: %.1f ms, with overwritten records %.1f ms, ratio %.2f\n", keys, plain->second * 1e3,
                over->second * 1e3, over->second / plain->second);
  }
  return 0;
}
