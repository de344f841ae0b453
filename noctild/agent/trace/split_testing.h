// Test support for the large and split collectors (header-only; no library code uses it).
//
//   trace::testing::SplitRig rig;             // sender threads without threads, installed as
//   ... collectors hand over ...              // the collectors' senders for the scope
//   rig.Drain();                              // both workers empty their queues
//   rig.Packs();                              // what they handed to the batcher, in order
//
// The threads stamp Pcode 77 and Oid 88; the meter calls and the text announcements are recorded.
// `rig.zip` may be replaced before the first hand-over (a batcher of the test's own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/hash_text.h"
#include "noctild/agent/trace/split_senders.h"
#include "noctild/agent/trace/trace_testing.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/service/tx_record.h"

namespace noctild::trace::testing {

class SplitRig {
 public:
  explicit SplitRig(bool start_threads = false)
      : step(Env(start_threads)),
        virtual_tx(Env(start_threads)),
        scope(SplitSenders{[this]() -> ProfileStepThread& { return step; },
                           [this]() -> ProfileVirtualTxThread& { return virtual_tx; }, &clock,
                           &texts}) {}

  // Runs both workers until their queues are empty (without threads only).
  void Drain() {
    while (step.QueueLength() > 0) step.RunIteration(0);
    while (virtual_tx.QueueLength() > 0) virtual_tx.RunIteration(0);
  }
  std::vector<tessel::pack::PackPtr> Packs() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<tessel::pack::PackPtr> out;
    out.swap(packs);
    return out;
  }
  std::vector<tessel::service::TxRecord> Virtuals() {
    std::lock_guard<std::mutex> g(mu);
    return virtuals;
  }

  HarnessClock clock;
  RecordingHashTextSink texts{1 << 16};
  // Where the workers' packs go; records them unless replaced.
  std::function<void(tessel::pack::PackPtr)> zip;
  std::mutex mu;
  std::vector<tessel::pack::PackPtr> packs;         // guarded by mu
  std::vector<tessel::service::TxRecord> virtuals;  // guarded by mu
  ProfileStepThread step;
  ProfileVirtualTxThread virtual_tx;
  ScopedSplitSenders scope;

 private:
  SplitThreadEnv Env(bool start_threads) {
    SplitThreadEnv env;
    env.identity = data::testing::FixedIdentity(77, 88, "rig");
    env.zip = [this](tessel::pack::PackPtr p) {
      if (zip) {
        zip(std::move(p));
        return;
      }
      std::lock_guard<std::mutex> g(mu);
      packs.push_back(std::move(p));
    };
    env.texts = &texts;
    env.add_virtual_tx = [this](const tessel::service::TxRecord& r) {
      std::lock_guard<std::mutex> g(mu);
      virtuals.push_back(r);
    };
    env.start_thread = start_threads;
    return env;
  }
};

}  // namespace noctild::trace::testing
