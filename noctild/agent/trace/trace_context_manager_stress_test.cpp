#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "noctild/agent/trace/trace_testing.h"
#include "tessel/lang/step/step_types.h"

namespace noctild::trace {
namespace {

using testing::TraceHarness;

// Two intake threads apply whole transactions while an active-stack reader appends tail steps
// under ctxLock, the counter task walks for lost transactions and counts the live ones, and a
// worker takes ended contexts from the profile queue. Every context comes back to the pool.
TEST(TraceContextManagerStressTest, IntakeReaderLostWalkAndWorkerTogether) {
  TraceHarness h("noctil.tx_max_count=64\n", /*queue_capacity=*/32);
  constexpr int kPerThread = 3000;
  std::atomic<bool> done{false};
  // The worker stops only once every producer has been joined: the counter's last lost walk may
  // still be queueing ends after `done` is set.
  std::atomic<bool> producers_joined{false};
  std::atomic<int64_t> taken{0};

  auto intake = [&](int64_t base) {
    for (int i = 0; i < kPerThread; ++i) {
      const int64_t txid = base + i;
      // Every tenth one starts at 0: the lost walk ends it if it gets there first.
      h.Put(h.Start(txid, "h", "/a", i % 10 == 0 ? 0 : h.clock.load()));
      tessel::udp::UdpTxMessagePack m;
      m.Txid = txid;
      m.Time = h.clock.load();
      m.Hash = "step";
      h.Put(m);
      if (i % 3 != 0) h.Put(h.End(txid, h.clock.load()));
    }
  };
  std::thread a(intake, 1000000);
  std::thread b(intake, 2000000);

  std::thread reader([&] {
    for (int64_t i = 0; !done.load(); ++i) {
      const int64_t txid = (i % 2 == 0 ? 1000000 : 2000000) + (i % kPerThread);
      h.manager->WithContext(txid, [](TraceContext* c) {
        if (c == nullptr) return;
        ++c->ProfileActive;
        c->Profile->AddTail(std::make_shared<tessel::step::ActiveStackStep>());
      });
      (void)h.manager->ContainsTxid(txid);
    }
  });
  std::thread counter([&] {
    while (!done.load()) {
      h.manager->RemoveLostContexts();
      int64_t live = 0;
      h.manager->ForEachContext([&](const TraceContext& c) { live += c.ProfileSeq != 0; });
      EXPECT_LE(live, 64);
    }
  });
  std::thread worker([&] {
    while (!producers_joined.load() || h.queue->Size() > 0) {
      if (std::optional<ContextPtr> c = h.queue->GetTimeout(5)) {
        (void)(*c)->Profile->GetSteps();
        taken.fetch_add(1);
      }
    }
  });

  a.join();
  b.join();
  done.store(true);
  reader.join();
  counter.join();
  producers_joined.store(true);
  worker.join();

  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(h.queue->Size(), 0);
  h.manager->Clear();
  EXPECT_EQ(h.pool.Live(), 0);
}

}  // namespace
}  // namespace noctild::trace
