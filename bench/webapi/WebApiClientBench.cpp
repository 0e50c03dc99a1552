// Web API client round trips with 50 requests in flight against the loopback
// server, beside bare QNetworkAccessManager GETs of the same route in the
// same run. Each benchmark reports requests/s and the p50/p99 latency of its
// requests in microseconds.
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Base/WebApiClient.h"
#include "nrtest/HttpTestServer.h"
#include "nrbench/ListOnly.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInFlight = 50;
// Requests in one batch, which is one benchmark iteration: 50 start at once and the other 450
// follow as earlier ones end.
constexpr int kPerIteration = 500;

class BenchClient : public Nerith::Base::WebApiClient {};

// Started with its route on the first call and never deleted, so both benchmarks use the same
// server until the process ends.
nr::test::HttpTestServer& server() {
  static nr::test::HttpTestServer* instance = [] {
    auto* s = new nr::test::HttpTestServer();
    s->start();
    s->route("GET", "/api/ping", nr::test::HttpRoute::json(R"({"retcode":0,"message":"","data":"pong"})"));
    return s;
  }();
  return *instance;
}

// Keeps kInFlight requests going until kPerIteration finished; start(done)
// issues one request that calls done when it ends.
void runBatch(const std::function<void(std::function<void()>)>& start, std::vector<double>& latencies) {
  // The callbacks hold these locals by reference, so start must call done exactly once per
  // request. A missing call would keep the loop below running for ever; an extra one could end the
  // batch with requests still open.
  int started = 0;
  int finished = 0;
  std::function<void()> issue = [&]() {
    ++started;
    const auto t0 = Clock::now();
    // t0 is captured by value because each request needs its own start time; the rest is shared by
    // reference.
    start([&, t0]() {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ++finished;
      // The first 450 completions each issue one more request. From the 451st on started is
      // already 500, and the batch drains.
      if (started < kPerIteration) issue();
    });
  };
  for (int i = 0; i < kInFlight; ++i) issue();
  while (finished < kPerIteration) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// Sorts the caller's vector in place. Without samples it sets no counters, as there is nothing to
// index.
void report(benchmark::State& state, std::vector<double>& latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["req_per_s"] = latencies.size() / seconds;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  // With 500 sorted samples p50 is the one at index 250 and p99 the one at index 495.
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

void BM_WebApiClient(benchmark::State& state) {
  BenchClient client;
  client.initialize(server().baseUrl());
  std::vector<double> latencies;
  // Sums the batches' own clock readings, so req_per_s covers the same requests as the collected
  // latencies.
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    runBatch(
        [&](std::function<void()> done) {
          // done is passed both inside the response callback and on its own. The callback ignores
          // the error and the body, so a failed request also counts as finished.
          client.requestGameApi(
              "/api/ping", Nerith::Common::HttpMethod::GET, "", {}, {},
              [done](Nerith::Base::WebApiError, const std::string&, const std::string&) { done(); }, done, 5000);
        },
        latencies);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  report(state, latencies, seconds);
  client.unintialize();
}

void BM_BareNetworkAccessManager(benchmark::State& state) {
  // One manager serves all requests and can reuse connections. Qt opens only a few to one host
  // over HTTP/1.1 and queues the rest, so the latencies include time spent waiting in that queue.
  QNetworkAccessManager manager;
  const QUrl url(QString::fromStdString(server().baseUrl() + "/api/ping"));
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    runBatch(
        [&](std::function<void()> done) {
          QNetworkRequest request(url);
          request.setTransferTimeout(5000);
          QNetworkReply* reply = manager.get(request);
          QObject::connect(reply, &QNetworkReply::finished, [reply, done]() {
            reply->readAll();
            // The reply is still emitting its signal here, so it is deleted later from the event
            // loop and not at once.
            reply->deleteLater();
            done();
          });
        },
        latencies);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  report(state, latencies, seconds);
}

// Real time, because the thread spends part of a batch waiting in the event loop, which CPU time
// would leave out.
BENCHMARK(BM_WebApiClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareNetworkAccessManager)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the options it knows; anything left, such as a mistyped flag, ends the
  // program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
