// The tag-count sender's per-sample work: a TagCountPack of 6 tags and 10 fields written (the tag
// hash computed on the first write only, then reused) and read back; and a 50-sample open-metrics
// block packed and gzipped.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tessel/lang/pack/open/open_mx_pack.h"
#include "tessel/lang/pack/tag_count_pack.h"

namespace {

using tessel::pack::TagCountPack;

// Gives a pack a fixed header, category, tags and fields, so every benchmark here that calls it
// encodes the same content.
void Fill(TagCountPack& p) {
  p.header = tessel::pack::AbstractPack{1234567890123LL, 17, 3, 4, 1709208000000LL};
  p.Category = "db_pool_detail";
  for (const char* t : {"oname", "okindName", "onodeName", "host", "db", "pool"}) {
    p.PutTag(t, std::string(t) + "-value");
  }
  // The int64_t factor makes the product 64-bit, so count0 to count4 go in as integers 0 to 4000,
  // while ratio0 to ratio4 below go in as floats 0 to 2.0.
  for (int i = 0; i < 5; ++i) p.Put("count" + std::to_string(i), int64_t{1000} * i);
  for (int i = 0; i < 5; ++i) p.Put("ratio" + std::to_string(i), 0.5f * static_cast<float>(i));
}

void BM_TagCountPack_FirstWrite(benchmark::State& state) {
  for (auto _ : state) {
    // A pack keeps its tag hash after the first write, so each pass needs a new one. Building it
    // is left out of the timing, but its destruction at the end of the pass falls inside.
    state.PauseTiming();
    TagCountPack p;
    Fill(p);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tessel::pack::ToBytesPack(p));
  }
}
BENCHMARK(BM_TagCountPack_FirstWrite);

void BM_TagCountPack_Write(benchmark::State& state) {
  TagCountPack p;
  Fill(p);
  tessel::pack::ToBytesPack(p);  // the hash is now cached
  for (auto _ : state) benchmark::DoNotOptimize(tessel::pack::ToBytesPack(p));
}
BENCHMARK(BM_TagCountPack_Write);

void BM_TagCountPack_ToPack(benchmark::State& state) {
  TagCountPack p;
  Fill(p);
  // Encoded once up front, so the loop measures decoding alone, and the byte rate below refers to
  // this encoded size.
  const tessel::io::Bytes bytes = tessel::pack::ToBytesPack(p);
  for (auto _ : state) benchmark::DoNotOptimize(tessel::pack::ToPack(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TagCountPack_ToPack);

void BM_OpenMxPack_SetRecords50(benchmark::State& state) {
  std::vector<tessel::open::OpenMx> recs(50);
  // The 50 records share a metric name and code label but differ in path (/api/0 to /api/49),
  // value and timestamp, each 1 ms after the last.
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].Metric = "http_requests_total";
    recs[i].AddLabel("path", "/api/" + std::to_string(i));
    recs[i].AddLabel("code", "200");
    recs[i].timestamp = 1709208000000LL + static_cast<int64_t>(i);
    recs[i].SetVal(static_cast<double>(i));
  }
  tessel::open::OpenMxPack p;
  for (auto _ : state) {
    // The pack is reused across passes, so the flag is put back to 0 and every SetRecords call
    // starts from the same value, whatever the previous pass left.
    p.zip = 0;
    p.SetRecords(recs);
    benchmark::DoNotOptimize(p.bytes);
  }
}
BENCHMARK(BM_OpenMxPack_SetRecords50);

}  // namespace
