// Gzip of a profile batch: about 1 MiB of packs, at most once a second per batcher.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tessel/io/data_output.h"
#include "tessel/util/compressutil/compressutil.h"
#include "tessel/util/hash/hash.h"

namespace {

using tessel::compressutil::DoZip;
using tessel::compressutil::UnZip;

// About 1 MiB shaped like a batch of profile packs: pack headers with times, then steps of
// Decimal numbers (indexes, offsets, elapsed times), text hashes from a few hundred texts of
// which a few dozen make up most calls (an application repeats its queries), and now and then
// a bound SQL parameter text.
std::vector<uint8_t> PackLikeBatch(size_t size) {
  std::mt19937_64 rng(42);
  std::vector<int32_t> hashes;
  for (int i = 0; i < 300; ++i) {
    hashes.push_back(
        tessel::hash::HashStr("SELECT col" + std::to_string(i) + " FROM t WHERE id=?"));
  }
  std::exponential_distribution<double> elapsed(1.0 / 3.0);
  tessel::io::DataOutputX out(size + 4096);
  int64_t time = 1709208000000;
  while (static_cast<size_t>(out.Size()) < size) {
    out.WriteShort(0x0C01);
    out.WriteDecimal(1234567890123LL).WriteDecimal(17).WriteByte(4).WriteLong(time);
    time += static_cast<int64_t>(rng() % 50);
    const int steps = 5 + static_cast<int>(rng() % 40);
    int64_t offset = 0;
    for (int s = 0; s < steps; ++s) {
      // Steps mostly nest under the previous one, start a little later and take a few ms.
      out.WriteByte(static_cast<uint8_t>(s % 3 == 0 ? 1 : 2 + rng() % 2));
      out.WriteDecimal(s).WriteDecimal(s == 0 ? -1 : rng() % 4 == 0 ? 0 : s - 1);
      offset += static_cast<int64_t>(rng() % 4);
      out.WriteDecimal(offset).WriteDecimal(static_cast<int64_t>(elapsed(rng)));
      const size_t pick = rng() % 8 == 0 ? rng() % hashes.size() : rng() % 30;
      out.WriteInt(hashes[pick]);
      if (rng() % 4 == 0) out.WriteText("user-" + std::to_string(rng() % 5000));
    }
  }
  std::vector<uint8_t> bytes = out.Release();
  bytes.resize(size);
  return bytes;
}

void BM_DoZip_PackLike1MiB(benchmark::State& state) {
  const std::vector<uint8_t> batch = PackLikeBatch(1 << 20);
  size_t zipped = 0;
  for (auto _ : state) {
    auto r = DoZip(batch);
    zipped = r.bytes.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.counters["ratio"] = static_cast<double>(batch.size()) / static_cast<double>(zipped);
}
BENCHMARK(BM_DoZip_PackLike1MiB)->Unit(benchmark::kMillisecond);

void BM_UnZip_PackLike1MiB(benchmark::State& state) {
  const std::vector<uint8_t> batch = PackLikeBatch(1 << 20);
  const std::vector<uint8_t> zipped = DoZip(batch).bytes;
  for (auto _ : state) benchmark::DoNotOptimize(UnZip(zipped));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_UnZip_PackLike1MiB)->Unit(benchmark::kMillisecond);

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
double StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// A small gzip of 63 MiB of zeros, just under the default cap: a batch that asks the reader for
// all the memory the cap allows. peak_MiB is how far the resident set rose above where it was
// while one UnZip ran (the kernel's high-water mark is reset before each).
void BM_UnZip_ZerosNearTheCap(benchmark::State& state) {
  const std::vector<uint8_t> zipped = DoZip(std::vector<uint8_t>(size_t{63} << 20, 0)).bytes;
  double peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = StatusKiB("VmRSS");
    auto r = UnZip(zipped);
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, (StatusKiB("VmHWM") - before) / 1024);
  }
  state.counters["input_KiB"] = static_cast<double>(zipped.size()) / 1024;
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_UnZip_ZerosNearTheCap)->Unit(benchmark::kMillisecond);

}  // namespace
