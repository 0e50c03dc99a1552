// CRC-32, MD5 and AES-128/CFB of the store engine beside zlib and Botan,
// same buffers, same run. Throughput is reported as bytes per second.
#include "Core/AesCfb.h"
#include "Core/Checksum.h"

#include <benchmark/benchmark.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed gives both sides of a pair the same bytes, in this run and the next.
std::vector<uint8_t> input(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Sixteen bytes, the key size of AES-128. The Botan benchmark also passes it as the starting
// vector.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_Crc32_Engine(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mapstore::crc32(0, data.data(), data.size()));
  // Passes times buffer size: 1000 passes over 4096 bytes count as 4,096,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32_Zlib(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  // The leading :: names zlib's function, not the engine's of the same name. zlib takes a 32-bit
  // length, which the largest buffer here, 1 << 20, fits.
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, data.data(), uInt(data.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Md5_Engine(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  uint8_t digest[16];
  for (auto _ : state) benchmark::DoNotOptimize(mapstore::md5(data.data(), data.size(), digest));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Md5_Botan(benchmark::State& state) {
  const auto data = input(size_t(state.range(0)));
  // Created outside the loop, so the lookup by name is not timed.
  auto hash = Botan::HashFunction::create_or_throw("MD5");
  uint8_t digest[16];
  for (auto _ : state) {
    hash->update(data.data(), data.size());
    // final() also resets the object, so the next pass starts a new digest.
    hash->final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// range(1): 0 enciphers, 1 deciphers.
void BM_AesCfb_Engine(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  const bool deciphering = state.range(1) != 0;
  mapstore::AesCfbCipher cipher(kKey, 16);
  for (auto _ : state) {
    if (deciphering) {
      // Works in place: each pass takes the output of the one before as its input, and the buffer
      // is not refilled.
      cipher.decrypt(data.data(), data.data(), data.size());
    } else {
      cipher.encrypt(data.data(), data.data(), data.size());
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_AesCfb_Botan(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  auto mode = Botan::Cipher_Mode::create_or_throw("AES-128/CFB", state.range(1) ? Botan::DECRYPTION : Botan::ENCRYPTION);
  mode->set_key(kKey, 16);
  // Started once; the passes then continue one long message, so no per-message setup is timed.
  mode->start(kKey, 16);
  for (auto _ : state) {
    // process() accepts only whole multiples of the mode's granularity, 16 bytes here; 64, 4096
    // and 1 << 20 all qualify.
    mode->process(data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Prints, after the usual table, the engine's time over the library's for
// every benchmark pair "<name>_Engine" / "<name>_<library>" of one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The two halves of a pair are reported in separate calls, so times are kept by full name
    // until Finalize(). A repeated name keeps its last time.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& entry : times_) {
      const std::string& name = entry.first;
      const size_t at = name.find("_Engine");
      if (at == std::string::npos) continue;
      for (const char* library : {"_Zlib", "_Botan"}) {
        // Swaps the 7 characters of "_Engine" for the library's suffix and keeps the arguments:
        // "BM_Crc32_Engine/64" looks for "BM_Crc32_Zlib/64".
        const std::string other = name.substr(0, at) + library + name.substr(at + 7);
        auto found = times_.find(other);
        // A partner may be absent, for instance when a filter left it out; a zero time cannot be
        // divided by.
        if (found == times_.end() || found->second <= 0) continue;
        // Below 1 the engine is faster: 50 ns against 100 ns prints 0.50.
        std::printf("ratio %s / %s: %.2f\n", name.c_str(), other.c_str(), entry.second / found->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_Crc32_Engine)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32_Zlib)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5_Engine)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5_Botan)->Arg(64)->Arg(4096)->Arg(1 << 20);
// Arguments and their names must match the Botan line below, since both become part of the name
// that RatioReporter pairs by. The empty first name leaves the size as a bare number.
BENCHMARK(BM_AesCfb_Engine)->ArgsProduct({{64, 4096, 1 << 20}, {0, 1}})->ArgNames({"", "decipher"});
BENCHMARK(BM_AesCfb_Botan)->ArgsProduct({{64, 4096, 1 << 20}, {0, 1}})->ArgNames({"", "decipher"});

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter is why main() is written out here instead of using BENCHMARK_MAIN().
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
