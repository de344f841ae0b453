/*
 * Times lookups, overwrites, remove-and-put pairs, evicting puts and full enumeration on linked
 * maps keyed by string and by int. Except in the evicting case, the map is filled before the timed
 * loop, so filling it is not measured. The loops touch one key per iteration, in the order the
 * keys were first put, and wrap at the end; the enumeration reads every value in each iteration
 * instead.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tessel/util/hmap/int_key_linked_map.h"
#include "tessel/util/hmap/string_key_linked_map.h"

namespace {

using tessel::hmap::IntKeyLinkedMap;
using tessel::hmap::StringKeyLinkedMap;

std::vector<std::string> TextKeys(int64_t n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  // Keys share a 12-character prefix and differ only in the number, so i = 2 gives
  // service/key/15838. Distinct i give distinct keys, so the map holds n entries.
  for (int64_t i = 0; i < n; ++i) keys.push_back("service/key/" + std::to_string(i * 7919));
  return keys;
}

void BM_StringKeyGet(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0));
  StringKeyLinkedMap<int64_t> m;
  for (size_t i = 0; i < keys.size(); ++i) m.Put(keys[i], static_cast<int64_t>(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StringKeyGet)->Arg(1000)->Arg(100000);

void BM_StringKeyPutExisting(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0));
  StringKeyLinkedMap<int64_t> m;
  for (const auto& k : keys) m.Put(k, 0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Put(keys[i], 1));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StringKeyPutExisting)->Arg(1000)->Arg(100000);

// Remove and put back one key: the cost of a removal plus a new-key insertion.
void BM_StringKeyRemovePut(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0));
  StringKeyLinkedMap<int64_t> m;
  for (const auto& k : keys) m.Put(k, 0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Remove(keys[i]));
    // Putting the key back restores the full map before the index moves on; without it, the second
    // lap would time removals of absent keys.
    m.Put(keys[i], 1);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StringKeyRemovePut)->Arg(1000)->Arg(100000);

// A new key in a full bounded map: one eviction and one insertion.
void BM_StringKeyPutNewEvicting(benchmark::State& state) {
  // Twice the bound, so the keys cannot all fit: with 1000, the index runs through 2000 keys and
  // 1999 other puts lie between two puts of the same key.
  const auto keys = TextKeys(state.range(0) * 2);
  StringKeyLinkedMap<int64_t> m;
  m.SetMax(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    m.Put(keys[i], 1);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StringKeyPutNewEvicting)->Arg(1000)->Arg(100000);

void BM_IntKeyGet(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  IntKeyLinkedMap<int64_t> m;
  // The product must stay within int32_t: at 100000 entries the largest key is 99999 * 7919 =
  // 791892081, and an Arg above 271182 would overflow.
  for (int32_t i = 0; i < n; ++i) m.Put(i * 7919, i);
  int32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(i * 7919));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_IntKeyGet)->Arg(1000)->Arg(100000);

void BM_IntKeyPutExisting(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  IntKeyLinkedMap<int64_t> m;
  for (int32_t i = 0; i < n; ++i) m.Put(i * 7919, i);
  int32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Put(i * 7919, 1));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_IntKeyPutExisting)->Arg(1000)->Arg(100000);

void BM_IntKeyRemovePut(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  IntKeyLinkedMap<int64_t> m;
  for (int32_t i = 0; i < n; ++i) m.Put(i * 7919, i);
  int32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Remove(i * 7919));
    m.Put(i * 7919, 1);
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_IntKeyRemovePut)->Arg(1000)->Arg(100000);

void BM_StringKeyEnumerate(benchmark::State& state) {
  const auto keys = TextKeys(state.range(0));
  StringKeyLinkedMap<int64_t> m;
  for (const auto& k : keys) m.Put(k, 1);
  for (auto _ : state) {
    int64_t sum = 0;
    // An enumeration is used up by one pass, so each iteration takes a new one.
    auto v = m.Values();
    while (v.HasMoreElements()) sum += v.NextElement();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringKeyEnumerate)->Arg(5000);

}  // namespace
