// Text hashes over short keys and long SQL-sized texts.
#include <benchmark/benchmark.h>

#include <string>

#include "tessel/util/hash/hash.h"
#include "tessel/util/stringutil/stringutil.h"

namespace {

// The i / 13 term keeps the text from repeating every 26 characters: i = 26 gives (182 + 2) % 26 =
// 2, a 'c', where i = 0 gave 'a'. The pattern comes round only after 338 characters, and the same
// n yields the same text, so the three hashes are timed on equal input.
std::string Text(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

void BM_HashStr(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessel::hash::HashStr(s));
  }
  // Counts the text's length per iteration, so the 16 and 4096 runs compare as throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashStr)->Arg(16)->Arg(4096);

void BM_Hash64Str(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessel::hash::Hash64Str(s));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hash64Str)->Arg(16)->Arg(4096);

void BM_HashCode(benchmark::State& state) {
  const std::string s = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessel::stringutil::HashCode(s));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashCode)->Arg(16)->Arg(4096);

}  // namespace
