// Varint encode and decode of the record coding, per value.
#include "Core/MiniCoder.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Values spread over the 1- to 5-byte (32-bit) or 1- to 10-byte forms.
std::vector<uint64_t> values(int bits) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> v(4096);
  // The last shift cuts the number to the wanted width, the random one varies its length. With
  // bits = 32 and a random shift of 20, 52 of 64 bits go and the value is below 4096, at most two
  // bytes encoded. The shifts add up to 63 at most.
  for (auto& x : v) x = rng() >> (rng() % uint64_t(bits)) >> (64 - bits);
  return v;
}

void BM_Varint32_Encode(benchmark::State& state) {
  const auto input = values(32);
  // A varint carries 7 bits per byte, so 32 bits need at most 5 bytes.
  std::vector<uint8_t> out(input.size() * 5);
  for (auto _ : state) {
    // A new writer in each pass starts again at the front of the buffer.
    mapstore::RecordWriter writer(out.data(), out.size());
    for (uint64_t x : input) writer.writeUInt32(uint32_t(x));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Varint32_Decode(benchmark::State& state) {
  const auto input = values(32);
  std::vector<uint8_t> encoded(input.size() * 5);
  mapstore::RecordWriter writer(encoded.data(), encoded.size());
  for (uint64_t x : input) writer.writeUInt32(uint32_t(x));
  for (auto _ : state) {
    // Bounded by the bytes written, not the buffer size: the unused zero tail would otherwise be
    // decoded as further values.
    mapstore::RecordReader reader(encoded.data(), writer.position());
    // Unsigned, so the sum may wrap; it only keeps the decoding from being optimized away.
    uint32_t sum = 0;
    while (!reader.atEnd()) sum += reader.readUInt32();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Varint64_Encode(benchmark::State& state) {
  const auto input = values(64);
  // 64 bits at 7 per byte need at most 10 bytes.
  std::vector<uint8_t> out(input.size() * 10);
  for (auto _ : state) {
    mapstore::RecordWriter writer(out.data(), out.size());
    for (uint64_t x : input) writer.writeUInt64(x);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Varint64_Decode(benchmark::State& state) {
  const auto input = values(64);
  std::vector<uint8_t> encoded(input.size() * 10);
  mapstore::RecordWriter writer(encoded.data(), encoded.size());
  // Encoded once before the loop, so only decoding is timed.
  for (uint64_t x : input) writer.writeUInt64(x);
  for (auto _ : state) {
    mapstore::RecordReader reader(encoded.data(), writer.position());
    uint64_t sum = 0;
    while (!reader.atEnd()) sum += reader.readUInt64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

}  // namespace

BENCHMARK(BM_Varint32_Encode);
BENCHMARK(BM_Varint32_Decode);
BENCHMARK(BM_Varint64_Encode);
BENCHMARK(BM_Varint64_Decode);
