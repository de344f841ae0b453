// An answer of type 40 with a stack of 50 lines for a live transaction, as the processing thread
// handles it: the lookup, the step appended to the profile and the pack built under ctxLock, then
// 50 CRC-32 hashes, 50 text announcements and the send (the send and the text dictionary are the
// harness's recording ones; the profile is cleared every 256 answers so it does not fill).
#include <benchmark/benchmark.h>

#include <string>

#include "noctild/agent/active/active_stack.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/trace_testing.h"

namespace {

namespace trace = noctild::trace;

void BM_SendActiveStack50Lines(benchmark::State& state) {
  trace::testing::TraceHarness h("noctil.trace_active_callstack_depth=50\n");
  noctild::data::testing::RecordingPackSink sink;
  noctild::data::testing::ScopedProcessSink scope(sink);
  noctild::active::ActiveStacks stacks(*h.manager);
  std::string stack;
  for (int i = 0; i < 50; ++i) {
    stack += "/var/www/app/src/Controller/Page" + std::to_string(i) +
             ".php:" + std::to_string(100 + i) + "\n";
  }
  int64_t txid = 1;
  h.Put(trace::testing::TraceHarness::Start(txid, "shop", "/cart"));
  int n = 0;
  for (auto _ : state) {
    stacks.SendActiveStack(txid, stack);
    if (++n % 256 == 0) {
      state.PauseTiming();
      h.Put(trace::testing::TraceHarness::End(txid));
      (void)h.TakeEnded();
      h.Put(trace::testing::TraceHarness::Start(++txid, "shop", "/cart"));
      sink.Take();
      h.texts.Clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendActiveStack50Lines);

}  // namespace
