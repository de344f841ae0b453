// The link cipher: every hidden or enciphered frame passes Encrypt or Hide.
#include <benchmark/benchmark.h>

#include "noctild/util/crypto/cypher.h"

namespace {

using tessel::io::Bytes;

Bytes Payload(size_t n) {
  Bytes b(n);
  // The cast keeps the low byte: i = 0 gives 7, i = 1 gives 38, and i = 9 gives 286, kept as 30.
  // As 31 is odd, all 256 byte values occur before the pattern repeats.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

void BM_CypherEncrypt(benchmark::State& state) {
  // The second argument of each run is 128 or 256, and the same 32-byte key buffer serves both.
  const noctild::crypto::Cypher cy(Bytes(32, 0x5a), 0, static_cast<int32_t>(state.range(1)));
  const Bytes data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = cy.Encrypt(data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CypherEncrypt)->Args({64 << 10, 128})->Args({64 << 10, 256})->Args({300, 128});

void BM_CypherDecrypt(benchmark::State& state) {
  const noctild::crypto::Cypher cy(Bytes(16, 0x5a), 0, 128);
  const Bytes data = Payload(64 << 10);
  for (auto _ : state) {
    auto out = cy.Decrypt(data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CypherDecrypt);

void BM_CypherHide(benchmark::State& state) {
  const noctild::crypto::Cypher cy(Bytes(16, 0x5a), 0x12345678, 128);
  Bytes data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The buffer is not refilled between iterations, so a change made in place carries over into
    // the next call. ClobberMemory keeps the compiler from dropping writes that nothing reads.
    cy.Hide(data);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CypherHide)->Arg(64 << 10)->Arg(300);

}  // namespace
