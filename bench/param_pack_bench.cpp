// Remote-command decode and reply encode: a parameter pack of 20 mixed values with one nested
// map; and a dictionary pack of 32 records written for the link.
#include <benchmark/benchmark.h>

#include <string>

#include "tessel/lang/pack/param_pack.h"
#include "tessel/lang/pack/text_pack.h"
#include "tessel/util/hash/hash.h"

namespace {

using tessel::pack::ParamPack;
using tessel::pack::TextPack;
using tessel::pack::TextRec;

// Fills the pack that both ParamPack benchmarks use, one decoding its bytes and the other
// producing them. The entries add up to 20: nine strings, nine longs, the flag and the nested map,
// which counts once whatever it holds.
void FillCommand(ParamPack& p) {
  p.header = tessel::pack::AbstractPack{1234567890123LL, 17, 0, 0, 1709208000000LL};
  p.Id = 14;
  p.Request = 99887766;
  for (int i = 0; i < 9; ++i) p.PutString("key" + std::to_string(i), "value-" + std::to_string(i));
  // 1000LL makes the product 64-bit; the values run from 0 for num0 to 64000 for num8.
  for (int i = 0; i < 9; ++i) p.PutLong("num" + std::to_string(i), 1000LL * i * i);
  p.Put("flag", tessel::value::NewBoolValue(true));
  auto inner = tessel::value::NewMapValue();
  for (int i = 0; i < 5; ++i) inner->PutString("n" + std::to_string(i), "inner");
  p.Put("options", inner);
}

void BM_ParamPack_ToPack20(benchmark::State& state) {
  ParamPack p;
  FillCommand(p);
  // Encoded once before the loop, so only the decode is timed; the byte rate is this length times
  // the iterations.
  const tessel::io::Bytes bytes = tessel::pack::ToBytesPack(p);
  for (auto _ : state) benchmark::DoNotOptimize(tessel::pack::ToPack(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParamPack_ToPack20);

void BM_ParamPack_ToBytesPack20(benchmark::State& state) {
  ParamPack p;
  FillCommand(p);
  for (auto _ : state) benchmark::DoNotOptimize(tessel::pack::ToBytesPack(p));
}
BENCHMARK(BM_ParamPack_ToBytesPack20);

void BM_TextPack_ToBytesPack32(benchmark::State& state) {
  TextPack t;
  // The index in the table name gives 32 different statements, each hashed here, outside the timed
  // loop.
  for (int i = 0; i < 32; ++i) {
    const std::string sql = "SELECT a, b FROM table_" + std::to_string(i) + " WHERE id = ?";
    t.AddText(TextRec{tessel::pack::TEXT_SQL, tessel::hash::HashStr(sql), sql});
  }
  for (auto _ : state) benchmark::DoNotOptimize(tessel::pack::ToBytesPack(t));
}
BENCHMARK(BM_TextPack_ToBytesPack32);

}  // namespace
