// The process log's front end against a bare spdlog async_logger with the
// same sink, queue, worker, pattern and flush level, in the same run.
// Reports the caller-side time per 100-byte line (the "Time" column, per
// thread) and lines handed over per second (items_per_second) for 1, 4 and
// 8 logging threads. The single worker flushes every line, so a caller that
// outruns it waits on the full queue, as in the product. The Burst runs time
// only batches of 4096 lines that fit into the empty queue: the cost on the
// caller's thread alone. At the end the front end's caller time is printed
// as a ratio to the bare logger's, per thread count.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Common/Logger.h"

namespace fs = std::filesystem;
using namespace Nerith::Common;

namespace {

const std::string kText(100, 'x');

fs::path freshDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("nr-log-bench-") + std::to_string(::getpid())) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

void removeDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
}

// Logger(level) << text: the same line the bare logger writes.
void BM_FrontEnd(benchmark::State& state) {
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = freshDir("front");
    Log::InitializeLogger(dir, LogLevel::INFO);
  }
  for (auto _ : state) Logger(LogLevel::INFO).Stream() << kText;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Log::ExitLogger();
    removeDir(dir);
  }
}

// What every caller writes: the macro with file, line and function prefix.
void BM_FrontEndMacro(benchmark::State& state) {
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = freshDir("macro");
    Log::InitializeLogger(dir, LogLevel::INFO);
  }
  for (auto _ : state) NR_LOG_INFO << kText;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Log::ExitLogger();
    removeDir(dir);
  }
}

// A line below the minimum level.
void BM_FrontEndFiltered(benchmark::State& state) {
  static fs::path dir;
  if (state.thread_index() == 0) {
    dir = freshDir("filtered");
    Log::InitializeLogger(dir, LogLevel::WARN);
  }
  for (auto _ : state) NR_LOG_INFO << kText;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Log::ExitLogger();
    removeDir(dir);
  }
}

void BM_BareSpdlog(benchmark::State& state) {
  static fs::path dir;
  static std::shared_ptr<spdlog::details::thread_pool> pool;
  static std::shared_ptr<spdlog::async_logger> logger;
  if (state.thread_index() == 0) {
    dir = freshDir("bare");
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "bare.log").string(), 20971520, 10, false);
    pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    logger = std::make_shared<spdlog::async_logger>("bare", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%d %H:%M:%S.%e %z][%P:%t][%l]:%v", spdlog::pattern_time_type::local, "\r\n"));
  }
  for (auto _ : state) logger->info("{}", kText);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logger.reset();
    pool.reset();  // the worker writes what is queued, then stops
    removeDir(dir);
  }
}

constexpr int kBurst = 4096;

void waitForEmptyQueue(spdlog::details::thread_pool& pool) {
  while (pool.queue_size() != 0) std::this_thread::yield();
}

void BM_FrontEndBurst(benchmark::State& state) {
  fs::path dir = freshDir("front-burst");
  Log::InitializeLogger(dir, LogLevel::INFO);
  std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool();
  int n = 0;
  for (auto _ : state) {
    Logger(LogLevel::INFO).Stream() << kText;
    if (++n == kBurst) {
      state.PauseTiming();
      waitForEmptyQueue(*pool);
      n = 0;
      state.ResumeTiming();
    }
  }
  pool.reset();
  state.SetItemsProcessed(state.iterations());
  Log::ExitLogger();
  removeDir(dir);
}

void BM_BareSpdlogBurst(benchmark::State& state) {
  fs::path dir = freshDir("bare-burst");
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "bare.log").string(), 20971520, 10, false);
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = std::make_shared<spdlog::async_logger>("bare", sink, pool, spdlog::async_overflow_policy::block);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d %H:%M:%S.%e %z][%P:%t][%l]:%v", spdlog::pattern_time_type::local, "\r\n"));
  int n = 0;
  for (auto _ : state) {
    logger->info("{}", kText);
    if (++n == kBurst) {
      state.PauseTiming();
      waitForEmptyQueue(*pool);
      n = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  logger.reset();
  pool.reset();
  removeDir(dir);
}

BENCHMARK(BM_BareSpdlogBurst);
BENCHMARK(BM_FrontEndBurst);

#define NR_LOG_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()
NR_LOG_BENCH(BM_BareSpdlog);
NR_LOG_BENCH(BM_FrontEnd);
NR_LOG_BENCH(BM_FrontEndMacro);
NR_LOG_BENCH(BM_FrontEndFiltered);

// Keeps the real time of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void printRatio(const std::map<std::string, double>& times, const std::string& front, const std::string& bare) {
  auto f = times.find(front);
  auto b = times.find(bare);
  if (f == times.end() || b == times.end() || b->second <= 0) return;
  std::printf("ratio %s / %s: %.2f\n", front.c_str(), bare.c_str(), f->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatio(reporter.times, "BM_FrontEndBurst", "BM_BareSpdlogBurst");
  for (const char* threads : {"1", "4", "8"}) {
    std::string suffix = std::string("/real_time/threads:") + threads;
    printRatio(reporter.times, "BM_FrontEnd" + suffix, "BM_BareSpdlog" + suffix);
    printRatio(reporter.times, "BM_FrontEndMacro" + suffix, "BM_BareSpdlog" + suffix);
  }
  return 0;
}
