// Single-instance channel: time from notify() to the first instance's
// handler, over 100 messages (p50/p99), and the CPU the first instance
// spends while nobody writes (a polling reader would show up there).
#include "Common/AppSingleton.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nerith::Common::AppSingleton;

// Named objects of this run live in a private runtime folder.
struct PrivateRuntime {
  // Has to run before any AppSingleton is opened, since the objects find their folder through the
  // environment variable set here.
  PrivateRuntime() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nr-kobj-bench-XXXXXX").string();
    // mkdtemp() replaces the X's inside tmpl itself, so after success tmpl holds the real folder
    // name.
    dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~PrivateRuntime() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

double processCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // For example, 1 s and 250,000,000 ns give 1000 + 250 = 1250 ms.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BM_NotifyToHandler(benchmark::State& state) {
  // Declared first and so destroyed last: the folder outlives both instances.
  PrivateRuntime runtime;
  constexpr int kMessages = 100;
  std::mutex mutex;
  std::condition_variable cv;
  int received = 0;
  Clock::time_point handled;

  AppSingleton first;
  first.open("Bench");
  first.create("Bench");
  first.setMessageHandler([&](const std::string&) {
    // Taken before the lock, so a wait for the mutex does not count as latency.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    handled = now;
    ++received;
    cv.notify_all();
  });
  AppSingleton second;
  second.open("Bench");

  std::vector<double> latencyUs;
  double idleCpuMs = 0;
  const int idleMs = 500;
  for (auto _ : state) {
    latencyUs.clear();
    for (int i = 0; i < kMessages; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      // Counted before the send: if the handler finishes before the wait below starts, the
      // predicate is already true and the message is not missed.
      const int before = received;
      lock.unlock();
      const auto sent = Clock::now();
      if (!second.notify("--url=nr://message/" + std::to_string(i))) state.SkipWithError("notify failed");
      lock.lock();
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return received > before; })) {
        state.SkipWithError("message not delivered");
        // Leaving here also skips the percentiles, whose indexes need a filled vector.
        return;
      }
      latencyUs.push_back(std::chrono::duration<double, std::micro>(handled - sent).count());
    }
    // The first instance waits with nothing to read.
    const double cpu0 = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    // The clock counts the CPU of the whole process, receiving threads included, while this thread
    // sleeps.
    idleCpuMs = processCpuMs() - cpu0;
  }
  std::sort(latencyUs.begin(), latencyUs.end());
  state.counters["p50_us"] = latencyUs[latencyUs.size() / 2];
  // With 100 sorted samples this is index 99 - 1 = 98, and p50 above is index 50.
  state.counters["p99_us"] = latencyUs[(latencyUs.size() * 99) / 100 - 1];
  state.counters["max_us"] = latencyUs.back();
  // Scaled to one second: 2 ms of CPU over the 500 ms pause is reported as 4.
  state.counters["idle_cpu_ms_per_s"] = idleCpuMs * 1000.0 / idleMs;
}
BENCHMARK(BM_NotifyToHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
