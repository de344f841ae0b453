// Profile write cost per step and the HyperLogLog offer cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/page_steps.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/step/step_writer.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/hll/hyper_log_log.h"

namespace {

// Steps written into a reused writer: the cost of the encoding alone.
void BM_StepWriteProfile(benchmark::State& state) {
  // The steps are made once, before the loop, so building them stays out of the timing.
  const auto steps = tessel::bench::PageSteps(tessel::step::SQL_XTYPE_METHOD_QUERY);
  tessel::io::DataOutputX out(4096);
  for (auto _ : state) {
    // Clear lets every pass encode into the same buffer from its start. Without it the output
    // would grow with each iteration, and the bytes counter read after the loop would no longer be
    // the size of one profile.
    out.Clear();
    tessel::step::WriteSteps(out, steps);
    benchmark::DoNotOptimize(out.View().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
  // kIsRate divides the step total by the elapsed seconds and kInvert turns that round into
  // seconds per step. With 50 steps, 1,000,000 iterations in one second give 50,000,000 steps per
  // second, inverted to 0.00000002 s, which is 20 ns per step.
  state.counters["ns_per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations() * steps.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_StepWriteProfile);

// ToBytesStep as the tracer calls it: a fresh buffer per profile.
void BM_StepToBytesProfile(benchmark::State& state) {
  const auto steps = tessel::bench::PageSteps(tessel::step::SQL_XTYPE_METHOD_QUERY);
  for (auto _ : state) {
    auto bytes = tessel::step::ToBytesStep(&steps);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
  state.counters["ns_per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations() * steps.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StepToBytesProfile);

void BM_HllOfferLong(benchmark::State& state) {
  tessel::hll::HyperLogLog h = tessel::hll::NewHyperLogLogDefault();
  // The start value and the increment are the same odd constant. Unsigned addition wraps modulo
  // 2^64, and an odd increment passes through every 64-bit value before one repeats, so no offer
  // in a run sees a value it has had before.
  uint64_t v = 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.OfferLong(v));
    v += 0x9E3779B97F4A7C15ull;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HllOfferLong);

void BM_HllGetBytes(benchmark::State& state) {
  tessel::hll::HyperLogLog h = tessel::hll::NewHyperLogLogDefault();
  // Values 0 to 6999 are offered before timing starts, so GetBytes is measured on a populated
  // sketch and not on an empty one.
  for (uint64_t v = 0; v < 7000; ++v) h.OfferLong(v);
  for (auto _ : state) {
    auto b = h.GetBytes();
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_HllGetBytes);

}  // namespace
