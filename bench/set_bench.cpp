// The text dictionary calls IntLinkedSet::Put for every text hash of every transaction: almost
// always a hash it has already sent (known), now and then a new one that evicts the oldest from a
// full bound. The general statistics pack sorts its columns once per window.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/util/hmap/int_linked_set.h"
#include "tessel/util/list/typed_list.h"

namespace {

constexpr int32_t kBound = 20000;

std::vector<int32_t> Hashes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> out(n);
  for (auto& h : out) h = static_cast<int32_t>(rng());
  return out;
}

void BM_IntLinkedSetPutKnown(benchmark::State& state) {
  tessel::hmap::IntLinkedSet set;
  set.SetMax(kBound);
  const std::vector<int32_t> keys = Hashes(kBound, 1);
  for (int32_t k : keys) set.Put(k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.Put(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_IntLinkedSetPutKnown);

void BM_IntLinkedSetPutNewEvicting(benchmark::State& state) {
  tessel::hmap::IntLinkedSet set;
  set.SetMax(kBound);
  int32_t next = 0;
  for (; next < kBound; ++next) set.Put(next);
  for (auto _ : state) benchmark::DoNotOptimize(set.Put(next++));
}
BENCHMARK(BM_IntLinkedSetPutNewEvicting);

// Sorting a 10k-row table of ten columns by one int column: Sorting plus ten Filterings.
void BM_StatGeneralSort(benchmark::State& state) {
  tessel::pack::ColumnMap table;
  const std::vector<int32_t> keys = Hashes(10000, 2);
  for (int c = 0; c < 10; ++c) {
    auto col = tessel::list::NewIntList(10000);
    for (int32_t k : keys) col->AddInt(k + c);
    table.Put("c" + std::to_string(c), col);
  }
  for (auto _ : state) benchmark::DoNotOptimize(tessel::pack::Sort(table, "c0", true));
}
BENCHMARK(BM_StatGeneralSort)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_IntListSorting10k(benchmark::State& state) {
  auto col = tessel::list::NewIntList(10000);
  for (int32_t k : Hashes(10000, 2)) col->AddInt(k);
  for (auto _ : state) benchmark::DoNotOptimize(col->Sorting(true));
}
BENCHMARK(BM_IntListSorting10k)->Unit(benchmark::kMicrosecond);
}  // namespace
