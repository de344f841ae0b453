// MapValue write and read of a 20-entry map with mixed value types, as packs carry them.
#include <benchmark/benchmark.h>

#include <string>

#include "tessel/lang/value/map_value.h"

namespace {

using namespace tessel;

// Times encoding and decoding of a map whose entries cycle through long, string, bool and double
// by i % 4, five of each. Both loops work on the same contents, and building the map stays outside
// the timing.
std::shared_ptr<value::MapValue> TwentyEntries() {
  auto m = value::NewMapValue();
  for (int i = 0; i < 20; ++i) {
    const std::string key = "field_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        m->PutLong(key, 1000LL * i);
        break;
      case 1:
        m->PutString(key, "value text " + std::to_string(i));
        break;
      case 2:
        // Reached for i = 2, 6, 10, 14 and 18, of which only 6 and 18 divide by 3, so both bool
        // values occur.
        m->Put(key, value::NewBoolValue(i % 3 == 0));
        break;
      default:
        m->Put(key, value::NewDoubleValue(i * 0.25));
        break;
    }
  }
  return m;
}

void BM_MapValueWrite20(benchmark::State& state) {
  const auto m = TwentyEntries();
  io::DataOutputX out(1024);
  for (auto _ : state) {
    out.Clear();
    value::WriteMapValue(out, *m);
    benchmark::DoNotOptimize(out.View().data());
  }
  // The buffer is cleared in each pass, so its size here is that of one encoded map.
  state.SetBytesProcessed(state.iterations() * out.Size());
}
BENCHMARK(BM_MapValueWrite20);

void BM_MapValueRead20(benchmark::State& state) {
  io::DataOutputX out;
  value::WriteMapValue(out, *TwentyEntries());
  const io::Bytes bytes = out.Release();
  for (auto _ : state) {
    io::DataInputX in(bytes);
    auto m = value::ReadMapValue(in);
    benchmark::DoNotOptimize(m.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MapValueRead20);

}  // namespace
