// The fingerprint library's JSON layer against nlohmann-json on the same
// bytes, and the worker pool's commit-to-run latency against a bare thread
// with a queue.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Json.h"
#include "ThreadPool.h"

namespace {

// About 10 MB of records like the service's replies.
const std::string& document() {
  // The static is built once, on the first call, so both parse benchmarks read the same bytes and
  // the building stays outside their loops.
  static const std::string doc = [] {
    std::string s = "[";
    // The size is tested before a record is added, so the text ends at most one record and a
    // bracket past 10 MiB.
    for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) {
      if (i) s += ',';
      // For i = 2 the record starts {"device_id":"d2","code":0,"score":0.500000 and ends "n":-2}}.
      // In the raw string \n stays a backslash and an n, so the parser meets an escape to decode.
      s += R"({"device_id":"d)" + std::to_string(i) +
           R"(","code":0,"score":)" + std::to_string(i * 0.25) +
           R"(,"ok":true,"tags":["alpha","beta\n",null],"data":{"fp":"0123456789abcdef","n":-)" +
           std::to_string(i) + "}}";
    }
    s += "]";
    return s;
  }();
  return doc;
}

void BM_FpJsonParsePrint(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    fpjson::JsonObject o;
    if (!o.Parse(doc)) state.SkipWithError("parse failed");
    std::string out = o.ToString();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts the input bytes once per iteration, although the text is both parsed and
  // printed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_FpJsonParsePrint)->Unit(benchmark::kMillisecond);

void BM_NlohmannParsePrint(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc);
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_NlohmannParsePrint)->Unit(benchmark::kMillisecond);

void BM_PoolCommitToRun(benchmark::State& state) {
  corvalo_sdk::ThreadPool pool(1, "bench");
  // One task runs to its end before the loop, which keeps the cost of the first commit out of the
  // figures.
  pool.commit([] {}).wait();
  // Waiting before the next commit keeps one task in flight, so the time is a full round trip, the
  // caller's own wake-up included.
  for (auto _ : state) pool.commit([] {}).wait();
}
BENCHMARK(BM_PoolCommitToRun)->Unit(benchmark::kMicrosecond);

// The least a worker can do: one thread, one locked queue, one future.
class BareWorker {
 public:
  BareWorker() : m_thread([this] { loop(); }) {}
  ~BareWorker() {
    {
      // Without the lock, m_stop could change between the worker's test and its sleep; the notify
      // would be lost and join() would hang.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_one();
    m_thread.join();
  }
  std::future<void> post(std::function<void()> f) {
    // std::function needs a copyable callable and packaged_task can only be moved, so the queued
    // lambda holds it through a shared_ptr.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
    auto future = task->get_future();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.emplace_back([task] { (*task)(); });
    }
    m_cv.notify_one();
    return future;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // An empty queue here means m_stop is set. Tasks posted before the stop are still run
        // first.
        if (m_queue.empty()) return;
        f = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // The lock is released by now, so post() is not held up by a running task.
      f();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  // Declared last because members are built in this order: loop() uses the mutex, the condition
  // variable, the queue and m_stop as soon as the thread starts.
  std::thread m_thread;
};

void BM_BareThreadCommitToRun(benchmark::State& state) {
  BareWorker worker;
  for (auto _ : state) worker.post([] {}).wait();
}
BENCHMARK(BM_BareThreadCommitToRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
