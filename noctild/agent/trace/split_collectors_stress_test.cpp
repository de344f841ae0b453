#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noctild/agent/trace/split_testing.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/lang/conf/observer.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/pack/profile_step_split_pack.h"
#include "tessel/lang/step/step_reader.h"
#include "tessel/lang/step/step_types.h"

namespace noctild::trace {
namespace {

namespace pk = tessel::pack;

// Split transactions (mode 4) are fed by the intake while another thread appends active-stack
// steps to them through WithContext, the sender threads build children and chunks on their own
// threads, and a reload thread changes trace_txsplit_queue_size. Every child that was queued
// arrives once, points to a transaction of the run and holds whole steps.
TEST(SplitCollectorStressTest, IntakeActiveStacksSendersAndReloads) {
  testing::TraceHarness h(
      "noctil.split_profile_enabled=true\nnoctil.profile_step_max_count=8\n"
      "noctil.trace_txsplit_queue_size=1000\n",
      /*queue_capacity=*/100000);
  conf::testing::ScopedObserverRegistry observers;
  testing::SplitRig rig(/*start_threads=*/true);
  conf::AddConfObserver("ProfileStepThread", &rig.step);
  conf::AddConfObserver("ProfileVirtualTxThread", &rig.virtual_tx);
  rig.step.Start();
  rig.virtual_tx.Start();

  constexpr int kTransactions = 200;
  constexpr int kSteps = 40;
  std::atomic<int64_t> open{0};
  std::atomic<bool> done{false};
  std::thread active([&] {
    while (!done.load()) {
      const int64_t txid = open.load();
      std::this_thread::yield();
      if (txid == 0) continue;
      h.manager->WithContext(txid, [](TraceContext* c) {
        if (c == nullptr) return;
        ++c->ProfileActive;
        c->Profile->AddTail(std::make_shared<tessel::step::ActiveStackStep>());
      });
    }
  });
  std::thread reload([&] {
    for (int i = 0; i < 40 && !done.load(); ++i) {
      h.cfg.Set("noctil.trace_txsplit_queue_size", i % 2 == 0 ? "3" : "1000");
    }
  });

  for (int i = 0; i < kTransactions; ++i) {
    const int64_t txid = i + 1;
    h.Put(h.Start(txid, "h", "/s" + std::to_string(i % 5), 1000));
    open = txid;
    for (int k = 0; k < kSteps; ++k) {
      tessel::udp::UdpTxSqlPack sql;
      sql.Ver = 10110;
      sql.Txid = txid;
      sql.Time = 1001 + k;
      sql.Dbc = "db";
      sql.Sql = "select " + std::to_string(k);
      sql.Process();
      h.Put(sql);
    }
    h.Put(h.End(txid, 1100));
    ContextPtr ended = h.TakeEnded();
    ASSERT_NE(ended, nullptr);
    (void)ended->Profile->GetSteps();
  }
  done = true;
  active.join();
  reload.join();
  for (int i = 0; i < 20000 && (rig.step.QueueLength() > 0 || rig.virtual_tx.QueueLength() > 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rig.step.Stop();
  rig.virtual_tx.Stop();
  EXPECT_EQ(h.pool.Live(), 0);

  size_t children = 0;
  for (const pk::PackPtr& p : rig.Packs()) {
    if (auto* c = dynamic_cast<const pk::ProfilePack*>(p.get())) {
      ++children;
      EXPECT_GE(c->Transaction->Mcaller, 1);
      EXPECT_LE(c->Transaction->Mcaller, kTransactions);
      EXPECT_EQ(tessel::step::ReadSteps(c->Steps).size(), 8u);
    }
  }
  // At least the 40 SQL steps of each transaction were split into four children of eight (the
  // active-stack steps add more); a queue of 3 may have lost some.
  EXPECT_GT(children, 0u);
  EXPECT_EQ(rig.Virtuals().size(), children);
}

}  // namespace
}  // namespace noctild::trace
