// KVStore handle calls against the same calls made on the engine directly.
// Argument: 1 single-process store, 2 multi-process store.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common/KVStore.h"
#include "Core/MapStore.h"

using mapstore::MapStore;
using Nerith::Common::KVStore;

namespace {

// Makes the folder on the first call and registers its removal once; later calls return the same
// path.
std::string benchFolder() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* dir = [] {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    auto* t = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-api-bench-XXXXXX");
    // mkdtemp() writes the final name into the string's own buffer, so the string must be writable
    // and is complete afterwards.
    if (!::mkdtemp(&(*t)[0])) std::abort();
    return t;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      // dir is static, so this lambda reads it without a capture and still converts to the plain
      // function pointer atexit() takes.
      std::filesystem::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

// The engine linked here directly and the one inside NRCommon are separate
// copies; each gets its own folder.
MapStore* engineStore(bool multi) {
  // The static initializer runs once per process, however often the benchmark functions are
  // entered, and before the first openStore().
  static bool ready = [] {
    MapStore::initEngine(benchFolder() + "/engine", mapstore::kLogNone, nullptr);
    return true;
  }();
  (void)ready;
  // The two modes use different store names, so one file is not opened in both modes. Benchmarks
  // of the same mode share a store and keep apart by key.
  return MapStore::openStore(multi ? "multi" : "single", multi ? mapstore::kMultiProcess : mapstore::kSingleProcess);
}

KVStore handleStore(bool multi) {
  // Same once-only start as in engineStore(), but below the "handle" folder.
  static bool ready = KVStore::initialize(benchFolder() + "/handle", "");
  (void)ready;
  return KVStore::getStore(multi ? "multi" : "single", "", "", multi);
}

void BM_EngineGetInt32(benchmark::State& state) {
  MapStore* store = engineStore(state.range(0) == 2);
  // The engine takes the value first and the key second; the handle takes them the other way
  // round.
  store->setInt32(12345, "key");
  // 64 bits wide because the loop may run for millions of passes: an int32_t sum of 12345s would
  // overflow at the 173,956th addition.
  int64_t sum = 0;
  for (auto _ : state) sum += store->getInt32("key");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_HandleGetInt32(benchmark::State& state) {
  KVStore store = handleStore(state.range(0) == 2);
  store.setInt32("key", 12345);
  int64_t sum = 0;
  for (auto _ : state) sum += store.getInt32("key");
  // Using the sum once after the loop keeps the reads from being optimized away without adding
  // work to each pass.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineSetInt32(benchmark::State& state) {
  MapStore* store = engineStore(state.range(0) == 2);
  int32_t i = 0;
  // The value changes with each pass, so the same number is not written twice in a row.
  for (auto _ : state) benchmark::DoNotOptimize(store->setInt32(i++, "counter"));
  state.SetItemsProcessed(state.iterations());
}

void BM_HandleSetInt32(benchmark::State& state) {
  KVStore store = handleStore(state.range(0) == 2);
  int32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.setInt32("counter", i++));
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineGetString(benchmark::State& state) {
  MapStore* store = engineStore(state.range(0) == 2);
  store->setString(std::string(64, 's'), "text");
  for (auto _ : state) {
    // Built anew in each pass, so the cost of filling a fresh string is measured rather than the
    // reuse of old capacity.
    std::string out;
    store->getString("text", out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandleGetString(benchmark::State& state) {
  KVStore store = handleStore(state.range(0) == 2);
  store.setString("text", std::string(64, 's'));
  for (auto _ : state) benchmark::DoNotOptimize(store.getString("text"));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The argument arrives as state.range(0), which the functions compare with 2 to choose the mode.
BENCHMARK(BM_EngineGetInt32)->Arg(1)->Arg(2);
BENCHMARK(BM_HandleGetInt32)->Arg(1)->Arg(2);
BENCHMARK(BM_EngineSetInt32)->Arg(1)->Arg(2);
BENCHMARK(BM_HandleSetInt32)->Arg(1)->Arg(2);
BENCHMARK(BM_EngineGetString)->Arg(1)->Arg(2);
BENCHMARK(BM_HandleGetString)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
