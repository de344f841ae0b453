#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "noctild/agent/trace/missing_profile_collector.h"
#include "noctild/agent/trace/trace_testing.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace noctild::trace {
namespace {

namespace udp = tessel::udp;
using testing::TraceHarness;

udp::UdpPackPtr Method(int64_t txid, int64_t time) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_METHOD, 10110);
  static_cast<udp::UdpTxMethodPack&>(*p).Method = "m";
  p->Txid = txid;
  p->Time = time;
  return p;
}

udp::UdpPackPtr End(int64_t txid, int64_t time) {
  udp::UdpPackPtr p = udp::CreatePack(udp::TX_END, 10110);
  p->Txid = txid;
  p->Time = time;
  p->Process();
  return p;
}

// The intake parks the steps of each transaction before its start, applies the start, asks for
// the replay and then sends one more step and the end by the dispatcher's rule (parked while the
// buffer holds the txid) while the replay thread applies what was parked. Meanwhile a second
// thread runs whole transactions of its own through TxPut, and a third purges transactions whose
// start never came. Every transaction of the intake ends with all its steps; every pack returns.
TEST(MissingProfileCollectorStressTest, ParkReplayPurgeAndTxPutTogether) {
  constexpr int kTransactions = 1500;
  constexpr int kParkedSteps = 4;
  constexpr int kOrphans = 50;
  constexpr int kOwn = 1500;
  TraceHarness h("noctil.tx_max_count=100000\n", /*queue_capacity=*/kTransactions + kOwn + 10);
  const int64_t live_before = udp::LivePacks();
  MissingProfileCollector collector(
      MissingEnv{[&](const udp::UdpPack& m) { h.Put(m); }, &h.times, 2000, 65536, true});
  collector.Start();

  const int64_t t0 = h.clock.load();
  for (int i = 0; i < kOrphans; ++i) {
    collector.Add(9000000 + i, Method(9000000 + i, t0));
    collector.Add(9000000 + i, End(9000000 + i, t0 + 5));
  }
  h.clock += 40000;  // the orphans are stale now; nothing parked later is

  // The dispatcher's rule for a step or end after the start.
  auto deliver = [&](int64_t txid, udp::UdpPackPtr m) {
    m = collector.AddIfHeld(txid, std::move(m));
    if (m == nullptr) return;
    if (h.manager->ContainsTxid(txid)) {
      h.Put(*m);
    } else {
      collector.Add(txid, std::move(m));
    }
  };
  std::atomic<bool> intake_done{false};
  std::thread intake([&] {
    for (int i = 0; i < kTransactions; ++i) {
      const int64_t txid = 1000000 + i;
      for (int s = 0; s < kParkedSteps; ++s) collector.Add(txid, Method(txid, 1000));
      collector.Hold(txid);
      h.Put(TraceHarness::Start(txid, "h", "/a", 1000));
      collector.AddTxid(txid);
      deliver(txid, Method(txid, 1000));
      deliver(txid, End(txid, 1100));
    }
    intake_done = true;
  });
  std::thread own([&] {
    for (int i = 0; i < kOwn; ++i) {
      const int64_t txid = 2000000 + i;
      h.Put(TraceHarness::Start(txid, "h", "/b", 1000));
      udp::UdpPackPtr m = Method(txid, 1000);
      h.Put(*m);
      h.Put(TraceHarness::End(txid, 1100));
    }
  });
  std::thread purger([&] {
    while (!intake_done.load()) {
      collector.Purge();
      std::this_thread::yield();
    }
  });
  intake.join();
  own.join();
  purger.join();
  for (int i = 0; i < 20000 && collector.Transactions() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  collector.Stop();
  EXPECT_EQ(collector.Transactions(), 0);

  int ended = 0, own_ended = 0;
  while (ContextPtr c = h.TakeEnded()) {
    const size_t steps = c->Profile->GetSteps().size();
    if (c->Txid >= 2000000) {
      ++own_ended;
      EXPECT_EQ(steps, 1u);
    } else {
      ++ended;
      EXPECT_EQ(steps, static_cast<size_t>(kParkedSteps + 1)) << c->Txid;
    }
  }
  EXPECT_EQ(ended, kTransactions);
  EXPECT_EQ(own_ended, kOwn);
  EXPECT_EQ(udp::LivePacks(), live_before);
}

}  // namespace
}  // namespace noctild::trace
