// Sequential loopback GETs through the fingerprint library's engine against
// a bare libcurl easy-handle loop on the same server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "NetworkEngine.h"
#include "nrtest/HttpTestServer.h"

namespace {

nr::test::HttpTestServer& server() {
  // Both benchmarks share this one server and route. It is held by a plain pointer and not
  // deleted, so no destructor runs for it at exit.
  static nr::test::HttpTestServer* s = [] {
    auto* made = new nr::test::HttpTestServer();
    made->start();
    made->route("GET", "/fp", nr::test::HttpRoute::json(R"({"retcode":0,"message":"","data":{"device_fp":"0123456789"}})"));
    return made;
  }();
  return *s;
}

// Returning the full size tells libcurl that the data was taken; any other count would end the
// transfer with a write error.
size_t sink(char*, size_t size, size_t count, void*) { return size * count; }

void BM_EngineGet(benchmark::State& state) {
  const std::string url = server().baseUrl() + "/fp";
  auto* engine = corvalo_sdk::NerithNetworkEngine::Instance();
  for (auto _ : state) {
    bool ok = false;
    // ok is read as soon as Get returns, so the loop counts on the callback having run by then.
    engine->Get(url.c_str(), [&ok](const char*) { ok = true; }, nullptr, nullptr, 5, 0);
    if (!ok) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineGet)->Unit(benchmark::kMicrosecond);

void BM_BareCurlGet(benchmark::State& state) {
  const std::string url = server().baseUrl() + "/fp";
  curl_global_init(CURL_GLOBAL_ALL);
  for (auto _ : state) {
    // Connections are cached in the easy handle, so a new handle per iteration means a new TCP
    // connection per request.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_cleanup(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMicrosecond);

}  // namespace
