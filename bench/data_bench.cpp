// The send operations and what sits behind them: stamp and put of one pack (throughput, and the
// latency of one call with 1 and 8 producers against one draining sender, next to the queue's put
// alone), announcing a known and a new text, and the gzip batch of about 1 MiB of statistics packs
// next to zlib's compress2 on the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/data/text_dictionary.h"
#include "noctild/agent/data/zip_pack_thread.h"
#include "noctild/agent/secure/process_host.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/lang/pack/stat_general_pack.h"
#include "tessel/lang/pack/zip_pack.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/list/typed_list.h"
#include "tessel/util/queue/request_double_queue.h"

namespace {

namespace data = noctild::data;
namespace pk = tessel::pack;
using Clock = std::chrono::steady_clock;

// The link's put: an item of frame code, shared pack and flush flag on one level of a two-level
// queue with the link's default capacities. With `drain` one taker empties it all the time, as
// one sender thread does; without, the benchmark empties it between its timed chunks.
struct QueueItem {
  uint8_t flag;
  std::shared_ptr<pk::Pack> pack;
  bool flush;
};
class QueueSink final : public data::PackSink {
 public:
  explicit QueueSink(bool drain) : queue_(512, 1024) {
    if (drain) drainer_ = std::jthread([this](std::stop_token st) { Drain(st); });
  }
  bool Put(int queue, uint8_t code, pk::PackPtr pack, bool flush) override {
    QueueItem item{code, std::shared_ptr<pk::Pack>(std::move(pack)), flush};
    const bool ok =
        queue == data::kQueue1 ? queue_.Put1(std::move(item)) : queue_.Put2(std::move(item));
    if (!ok) refused_.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }
  void Empty() {
    while (queue_.GetNoWait()) {
    }
  }
  int64_t Refused() const { return refused_.load(); }

 private:
  void Drain(std::stop_token st) {
    while (!st.stop_requested()) benchmark::DoNotOptimize(queue_.GetTimeout(10));
  }
  tessel::queue::RequestDoubleQueue<QueueItem> queue_;
  std::atomic<int64_t> refused_{0};
  std::jthread drainer_;
};

// Keeps what it is given until the benchmark lets it go between its timed chunks: the stamping
// and routing alone.
class StashSink final : public data::PackSink {
 public:
  bool Put(int, uint8_t, pk::PackPtr pack, bool) override {
    stash.push_back(std::move(pack));
    return true;
  }
  std::vector<pk::PackPtr> stash;
};

// The configuration and the process identity, as every send reads them.
struct SendFixture {
  explicit SendFixture(data::PackSink& sink)
      : sender(
            sink, [] { return noctild::secure::GetSecurityMaster().Snapshot(); },
            noctild::logutil::SystemClock()) {}
  noctild::config::testing::ScopedConfig cfg{"noctil.okind=web\nnoctil.onode=n1\n"};
  data::Sender sender;
};

constexpr int kChunk = 256;

std::vector<pk::PackPtr> Packs() {
  std::vector<pk::PackPtr> packs;
  packs.reserve(kChunk);
  for (int i = 0; i < kChunk; ++i) packs.push_back(std::make_unique<pk::CounterPack1>());
  return packs;
}

// Send of a counter pack (stamp, route, flush by type, put) by one thread into a queue with
// room; manual time over chunks of packs made beforehand, so the figure holds neither the
// making nor the freeing of the pack. Arg 0: the stamping and routing alone; 1: with the put.
void BM_StampAndPut(benchmark::State& state) {
  StashSink stash;
  QueueSink queue(/*drain=*/false);
  const bool put = state.range(0) == 1;
  SendFixture f(put ? static_cast<data::PackSink&>(queue) : stash);
  stash.stash.reserve(kChunk);
  for (auto _ : state) {
    std::vector<pk::PackPtr> packs = Packs();
    const auto start = Clock::now();
    for (auto& p : packs) f.sender.Send(std::move(p));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    stash.stash.clear();
    queue.Empty();
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_StampAndPut)->Arg(0)->Arg(1)->UseManualTime();

struct LatencyFixture {
  QueueSink sink{/*drain=*/true};
  SendFixture send{sink};
};
LatencyFixture* g_latency = nullptr;

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

// One thread's call latencies as counters averaged over the threads.
void ReportLatencies(benchmark::State& state, std::vector<int64_t>& ns) {
  using C = benchmark::Counter;
  state.counters["p50_ns"] = C(Percentile(ns, 0.50), C::kAvgThreads);
  state.counters["p99_ns"] = C(Percentile(ns, 0.99), C::kAvgThreads);
  state.counters["p999_ns"] = C(Percentile(ns, 0.999), C::kAvgThreads);
  state.counters["max_ns"] =
      C(ns.empty() ? 0 : static_cast<double>(*std::max_element(ns.begin(), ns.end())),
        C::kAvgThreads);
}

// Each thread hands chunks of counter packs to put, one call timed at a time (the two clock reads
// add some 20-40 ns), with one taker draining the queue; a put on a full level is refused.
template <class Put>
void PutLatency(benchmark::State& state, Put put) {
  if (state.thread_index() == 0) g_latency = new LatencyFixture();
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    std::vector<pk::PackPtr> packs = Packs();
    const auto chunk_start = Clock::now();
    for (auto& p : packs) {
      const auto t0 = Clock::now();
      put(std::move(p));
      if (ns.size() < ns.capacity()) ns.push_back((Clock::now() - t0).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - chunk_start).count());
  }
  ReportLatencies(state, ns);
  state.SetItemsProcessed(state.iterations() * kChunk);
  if (state.thread_index() == 0) {
    state.counters["refused"] = static_cast<double>(g_latency->sink.Refused());
    delete g_latency;
    g_latency = nullptr;
  }
}

// The latency of one Send with 1 and 8 producers.
void BM_StampAndPutLatency(benchmark::State& state) {
  PutLatency(state, [](pk::PackPtr p) { g_latency->send.sender.Send(std::move(p)); });
}
BENCHMARK(BM_StampAndPutLatency)->Threads(1)->Threads(8)->UseManualTime();

// The same queue's put alone, under the same load: the part of the latency above that is not the
// stamping's.
void BM_QueuePutLatency(benchmark::State& state) {
  PutLatency(state,
             [](pk::PackPtr p) { g_latency->sink.Put(data::kQueue1, 1, std::move(p), true); });
}
BENCHMARK(BM_QueuePutLatency)->Threads(1)->Threads(8)->UseManualTime();

class DropSink final : public data::PackSink {
 public:
  bool Put(int, uint8_t, pk::PackPtr, bool) override { return true; }
};

struct TextFixture {
  noctild::config::testing::ScopedConfig cfg;
  DropSink sink;
  data::Sender sender{sink, data::testing::FixedIdentity(5, 7, "php"),
                      noctild::logutil::SystemClock()};
  data::TextDictionary dict{data::TextDictionaryEnv{&sender, &noctild::logutil::SystemClock(),
                                                    [] { return int64_t{1}; }, true}};
  std::vector<int32_t> known;
};
TextFixture* g_text = nullptr;

// SendHashText of a text announced already: one lookup in its set.
void BM_SendHashTextKnown(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_text = new TextFixture();
    for (int i = 0; i < 1000; ++i) {
      const std::string sql = "select * from t" + std::to_string(i) + " where id = ?";
      g_text->known.push_back(tessel::hash::HashStr(sql));
      g_text->dict.SendHashText(pk::TEXT_SQL, g_text->known.back(), sql);
    }
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  const auto start = Clock::now();
  for (auto _ : state) {
    const int32_t h = g_text->known[i++ % g_text->known.size()];
    g_text->dict.SendHashText(pk::TEXT_SQL, h, "unused: known");
  }
  // Each thread's wall time per call, averaged over the threads.
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  state.counters["ns_per_call"] =
      benchmark::Counter(ns / static_cast<double>(std::max<int64_t>(1, state.iterations())),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_text;
    g_text = nullptr;
  }
}
BENCHMARK(BM_SendHashTextKnown)->Threads(1)->Threads(8);

// SendHashText of texts never seen (the set evicts, the record is queued or, with the queue full,
// refused) while the worker takes, buffers and sends; each call timed on its own.
void BM_SendHashTextNew(benchmark::State& state) {
  if (state.thread_index() == 0) g_text = new TextFixture();
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  const std::string text = "select a, b, c from some_table where id = ? and name = ?";
  int32_t next = state.thread_index() << 24;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    g_text->dict.SendHashText(pk::TEXT_SQL, next++, text);
    if (ns.size() < ns.capacity()) ns.push_back((Clock::now() - t0).count());
  }
  ReportLatencies(state, ns);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_text;
    g_text = nullptr;
  }
}
BENCHMARK(BM_SendHashTextNew)->Threads(1)->Threads(8);

// An "ip-url" table of a statistics window: client address and URL hashes from a few hundred
// of each, counts, errors, elapsed sums.
pk::PackPtr IpUrlPack(std::mt19937& rng, int64_t time) {
  auto p = std::make_unique<pk::StatGeneralPack>();
  p->Id = "ip-url";
  p->SetTime(time);
  auto ip = tessel::list::NewIntListDefault();
  auto url = tessel::list::NewIntListDefault();
  auto count = tessel::list::NewIntListDefault();
  auto error = tessel::list::NewIntListDefault();
  auto elapsed = tessel::list::NewLongListDefault();
  for (int r = 0; r < 200; ++r) {
    ip->AddInt(static_cast<int32_t>(0x0A000000 + rng() % 500));
    url->AddInt(tessel::hash::HashStr("/shop/item/" + std::to_string(rng() % 300)));
    const int32_t n = 1 + static_cast<int32_t>(rng() % 40);
    count->AddInt(n);
    error->AddInt(rng() % 20 == 0 ? 1 : 0);
    elapsed->AddLong(static_cast<int64_t>(n) * (20 + static_cast<int64_t>(rng() % 400)));
  }
  p->Put("ip", ip);
  p->Put("url", url);
  p->Put("count", count);
  p->Put("error", error);
  p->Put("time", elapsed);
  return p;
}

// The batcher's whole path over about 1 MiB of such packs (each written into the buffer, the
// batch closed by its size, gzipped, stamped and put), and compress2 at the default level over
// the same bytes.
void BM_ZipBatch1MiB(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg;
  DropSink sink;
  data::Sender sender(sink, data::testing::FixedIdentity(5, 7, "php"),
                      noctild::logutil::SystemClock());
  data::ZipPackThread zipper(
      data::ZipPackEnv{&sender, &noctild::logutil::SystemClock(), nullptr, false});
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> bodies;  // the packs' written bytes, to rebuild them
  tessel::io::DataOutputX all;
  while (all.Size() < (1 << 20)) {
    pk::PackPtr p = IpUrlPack(rng, 1000);
    pk::WritePack(all, *p);
    bodies.push_back(pk::ToBytesPack(*p));
  }
  const int64_t raw = all.Size();
  int64_t zipped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pk::PackPtr> packs;
    for (const auto& b : bodies) packs.push_back(pk::ToPack(b));
    for (auto& p : packs) zipper.Add(std::move(p));
    state.ResumeTiming();
    for (size_t i = 0; i < bodies.size(); ++i) zipper.RunIteration(0);
    zipper.RunIteration(0);  // nothing waits: the idle rule closes the batch
  }
  state.SetBytesProcessed(state.iterations() * raw);
  // The ratio of the same bytes through DoZip.
  zipped = static_cast<int64_t>(tessel::compressutil::DoZip(all.View()).bytes.size());
  state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(zipped);
  state.counters["packs"] = static_cast<double>(bodies.size());
}
BENCHMARK(BM_ZipBatch1MiB)->Unit(benchmark::kMillisecond);

void BM_Compress2Same1MiB(benchmark::State& state) {
  std::mt19937 rng(7);
  tessel::io::DataOutputX all;
  while (all.Size() < (1 << 20)) pk::WritePack(all, *IpUrlPack(rng, 1000));
  const auto in = all.View();
  std::vector<uint8_t> out(compressBound(in.size()));
  uLongf n = 0;
  for (auto _ : state) {
    n = out.size();
    compress2(out.data(), &n, in.data(), in.size(), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(n);
}
BENCHMARK(BM_Compress2Same1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
