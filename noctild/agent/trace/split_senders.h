// The sender threads of the large and split collectors. A collector that keeps every step of a
// long transaction hands each full buffer over while the transaction still runs; the intake
// thread pays only for one queue put, and a sender thread turns what it was given into packs for
// the profile batcher:
//   ProfileStepThread       a StepSplit (one chunk of a transaction's steps) becomes a
//                           ProfileStepSplitPack (770) with the transaction's id and the chunk's
//                           number;
//   ProfileVirtualTxThread  a ChildTx (the steps of a split-off part of a transaction) becomes a
//                           virtual child transaction: a ProfilePack whose record has a new id,
//                           the parent as its caller and the fields "ParentTxid", "TxType",
//                           "FirstStepIdx" (and the parent's figures at the split), with the
//                           child's step start times counted from the child's start; the service
//                           meter counts the child.
//
// Queues: each thread has one RequestQueue of trace_txsplit_queue_size items (re-read by the
// observer after every reload; below 1 read as 1000, so a queue is never unbounded). A put into a
// full queue drops the item without a line; the collector counts it as handed over all the same.
//
// Threads and locks: any thread calls Add (collectors do, under ctxLock and their own lock); the
// queue's lock is a leaf. One worker per object is the only reader of its queue; it owns the
// steps it takes (the collector started a new buffer), so it changes and writes them without a
// lock. Both workers take with a 1 s time-out and end on `shutdown` (NC211-09, NC211-10) or Stop.
// The process's threads are made on first use by their getters, under profileStepThreadLock and
// profileVirtualTxThreadLock, and are never destroyed or joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/trace/hash_text.h"
#include "noctild/agent/trace/profile_collector.h"
#include "noctild/lang/conf/observer.h"
#include "noctild/util/logutil/logger.h"
#include "tessel/lang/pack/pack.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/util/queue/request_queue.h"

namespace noctild::trace {

struct TraceContext;

// One chunk of a transaction's steps.
struct StepSplit {
  int64_t Time = 0;  // ms since the epoch
  int64_t Txid = 0;
  int32_t Inx = 0;  // chunk number within the transaction
  StepList Steps;
};

// A split-off part of a transaction, with the parent's running totals at the split.
struct ChildTx {
  int64_t etime = 0;  // end time, ms since the epoch
  int32_t childStart = 0;
  int64_t parentTxid = 0;
  int64_t childTxid = 0;
  StepList steps;
  std::string service;
  int32_t childElapsed = 0;
  int32_t sqlCount = 0;
  int32_t sqlTime = 0;
  int32_t rsCount = 0;
  int32_t rsTime = 0;
  int32_t httpcCount = 0;
  int32_t httpcTime = 0;
  int32_t dbcTime = 0;
};

// What the sender threads use outside themselves.
struct SplitThreadEnv {
  // Pcode and Oid of the packs made.
  data::IdentitySource identity;
  // Add of the profile batcher.
  std::function<void(tessel::pack::PackPtr)> zip;
  // Service-name announcements of the virtual children.
  HashTextSink* texts = nullptr;
  // AddVirtualTx of the service meter.
  std::function<void(const tessel::service::TxRecord&)> add_virtual_tx;
  // false: Start runs no thread; the test drives RunIteration.
  bool start_thread = true;
};

// The queue, the worker thread and the observer both sender threads share.
template <class Item>
class SplitSender : public conf::Runnable {
 public:
  // Derived senders stop the worker in their own destructors, before Handle goes.
  ~SplitSender() override { Stop(); }
  SplitSender(const SplitSender&) = delete;
  SplitSender& operator=(const SplitSender&) = delete;

  // The observer: the queue's capacity becomes trace_txsplit_queue_size.
  void Run() override { queue_.SetCapacity(QueueSize()); }

  // Starts the worker (once; not when the environment says no thread).
  void Start() {
    std::lock_guard<std::mutex> g(thread_mu_);
    if (started_ || !env_.start_thread) return;
    started_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  // Ends the worker at once and joins it; what is queued stays unsent.
  void Stop() {
    std::jthread t;
    {
      std::lock_guard<std::mutex> g(thread_mu_);
      started_ = true;  // a stopped sender does not start again
      t = std::move(thread_);
    }
    t.request_stop();
  }
  // One pass of the worker, waiting at most wait_ms for an item. For tests without the thread.
  void RunIteration(int64_t wait_ms) { Iterate(wait_ms, std::stop_token()); }

  int64_t QueueSize() const;
  int64_t QueueLength() const { return queue_.Size(); }
  int64_t QueueCapacity() const { return queue_.GetCapacity(); }

 protected:
  SplitSender(SplitThreadEnv env, std::string_view shutdown_code, std::string_view shutdown_text)
      : env_(std::move(env)),
        shutdown_code_(shutdown_code),
        shutdown_text_(shutdown_text),
        queue_(QueueSize()) {}

  // Puts the item; false (and the item dropped) when the queue is full.
  bool Put(Item item) { return queue_.Put(std::move(item)); }
  // Builds and hands on one item; catches its own failures.
  virtual void Handle(Item item) = 0;

  const SplitThreadEnv env_;

 private:
  void Loop(std::stop_token stop);
  void Iterate(int64_t wait_ms, std::stop_token stop) {
    std::optional<Item> item = queue_.GetTimeout(wait_ms, stop);
    if (item) Handle(std::move(*item));
  }

  const std::string_view shutdown_code_;
  const std::string_view shutdown_text_;
  tessel::queue::RequestQueue<Item> queue_;
  std::mutex thread_mu_;  // a leaf
  std::jthread thread_;   // guarded by thread_mu_
  bool started_ = false;  // guarded by thread_mu_
};

extern template class SplitSender<StepSplit>;
extern template class SplitSender<ChildTx>;

// The chunk sender (profileStepThread).
class ProfileStepThread final : public SplitSender<StepSplit> {
 public:
  explicit ProfileStepThread(SplitThreadEnv env);
  // The worker ends before the object does.
  ~ProfileStepThread() override { Stop(); }
  // Queues a chunk; false when the queue was full and the chunk is lost.
  bool Add(int64_t time, int64_t txid, int32_t inx, StepList steps);

 private:
  // The ProfileStepSplitPack to the batcher; a failure is logged NC1300.
  void Handle(StepSplit item) override;
};

// The virtual-child sender (profileVirtualTxThread).
class ProfileVirtualTxThread final : public SplitSender<ChildTx> {
 public:
  explicit ProfileVirtualTxThread(SplitThreadEnv env);
  ~ProfileVirtualTxThread() override { Stop(); }
  // Queues a child, the transaction's running totals copied now. REQUIRES: the transaction's
  // ctxLock held (or the transaction owned by the caller). False when the queue was full.
  bool Add(int64_t etime, std::string service, int64_t child_txid, int32_t child_start,
           int32_t child_elapsed, const TraceContext& transaction, StepList steps);

  // The child's pack (without identity) and its record, the child's steps shifted and summed;
  // the service name announced. Throws for a child without steps.
  std::unique_ptr<tessel::pack::Pack> BuildChild(ChildTx& child);

 private:
  // A failure while building drops the child without a line.
  void Handle(ChildTx item) override;
};

// The process's environment of the sender threads: the process identity, the profile batcher,
// the text dictionary, the service meter.
SplitThreadEnv ProcessSplitThreadEnv();

// The process's threads: made on first use under their locks, registered as the configuration
// observers "ProfileStepThread" and "ProfileVirtualTxThread", started; never destroyed.
ProfileStepThread& GetInstanceProfileStepThread();
ProfileVirtualTxThread& GetInstanceProfileVirtualTxThread();

// Where the large and split collectors hand over, read at each hand-over (a collector never
// fetches its thread when made: collectors are made while a context is released, which can be
// inside the profile queue's overflow handler).
struct SplitSenders {
  std::function<ProfileStepThread&()> step_thread;
  std::function<ProfileVirtualTxThread&()> virtual_tx_thread;
  // Now: the chunk times (agent clock plus server offset); Wall: the split times.
  const logutil::Clock* clock = nullptr;
  // The "Virtual-Tx" announcement.
  HashTextSink* texts = nullptr;
};

// The senders in force: the process's getters, the system clock and the text dictionary, unless
// a test scope installed its own.
const SplitSenders& CurrentSplitSenders();

namespace testing {
// Installs the senders for the scope (tests run one at a time; not for use under live threads).
class ScopedSplitSenders {
 public:
  explicit ScopedSplitSenders(SplitSenders senders);
  ~ScopedSplitSenders();
  ScopedSplitSenders(const ScopedSplitSenders&) = delete;
  ScopedSplitSenders& operator=(const ScopedSplitSenders&) = delete;

 private:
  SplitSenders senders_;
  const SplitSenders* previous_;
};
}  // namespace testing

}  // namespace noctild::trace
