// Stream codec: Decimal and Blob, written into a reused writer and read from a buffer.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tessel/io/data_input.h"
#include "tessel/io/data_output.h"

namespace {

using tessel::io::Bytes;
using tessel::io::DataInputX;
using tessel::io::DataOutputX;

// Counts, times and ids of mixed magnitudes, as packs carry them (1 to 9 bytes each).
std::vector<int64_t> MixedDecimals(size_t n) {
  // The fixed seed makes the write and read benchmarks work on the same values.
  std::mt19937_64 rng(7);
  std::vector<int64_t> v(n);
  for (auto& x : v) {
    // bits is 0 to 47, so the shift below is 63 down to 16 and leaves a magnitude of at most bits
    // + 1 bits, under 2^48. The shift never reaches 64, which would be undefined. With bits = 0
    // the value is 0, 1 or -1.
    const int bits = static_cast<int>(rng() % 48);
    x = static_cast<int64_t>(rng() >> (64 - 1 - bits)) * ((rng() & 1) ? 1 : -1);
  }
  return v;
}

void BM_DecimalWrite(benchmark::State& state) {
  const auto values = MixedDecimals(1024);
  DataOutputX out(16 * 1024);
  for (auto _ : state) {
    out.Clear();  // keeps the capacity: no allocation after the first round
    for (int64_t v : values) out.WriteDecimal(v);
    benchmark::DoNotOptimize(out.View().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_DecimalWrite);

void BM_DecimalRead(benchmark::State& state) {
  const auto values = MixedDecimals(1024);
  DataOutputX out;
  for (int64_t v : values) out.WriteDecimal(v);
  const Bytes b = out.Release();
  for (auto _ : state) {
    // A new reader starts at the front of the buffer again; the loop must read exactly as many
    // decimals as were written.
    DataInputX in(b);
    int64_t sum = 0;
    for (size_t i = 0; i < values.size(); ++i) sum += in.ReadDecimal();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_DecimalRead);

void BM_BlobWrite(benchmark::State& state) {
  const Bytes blob(static_cast<size_t>(state.range(0)), 0x5A);
  // Room for all 64 blobs plus 5 bytes beside each, 1344 bytes for 16-byte blobs.
  DataOutputX out(64 * (blob.size() + 5));
  for (auto _ : state) {
    out.Clear();
    for (int i = 0; i < 64; ++i) out.WriteBlob(blob);
    benchmark::DoNotOptimize(out.View().data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
  // Only blob contents count as bytes, not what the encoding adds around them.
  state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_BlobWrite)->Arg(16)->Arg(4096);

void BM_BlobRead(benchmark::State& state) {
  const Bytes blob(static_cast<size_t>(state.range(0)), 0x5A);
  DataOutputX out;
  for (int i = 0; i < 64; ++i) out.WriteBlob(blob);
  const Bytes b = out.Release();
  for (auto _ : state) {
    DataInputX in(b);
    for (int i = 0; i < 64; ++i) {
      Bytes got = in.ReadBlob();  // each read returns an array of its own
      benchmark::DoNotOptimize(got.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_BlobRead)->Arg(16)->Arg(4096);

}  // namespace
