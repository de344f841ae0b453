// The collectors that keep every step of a long transaction (collecting modes 3 and 4): whenever
// a buffer of profile_step_max_count steps is full, it is handed to a sender thread
// (split_senders.h) and a new buffer begins, so a transaction's memory stays one or two buffers
// whatever its length.
//   ProfileLargeCollector    a full buffer leaves as one chunk of the transaction's profile; the
//                            end profile holds the last, partial chunk and counts the chunks sent
//                            before it (GetSplitCount).
//   ProfileSplitTxCollector  a full buffer becomes a virtual child transaction ("<service>-<n>",
//                            a random id); the parent keeps one message step per child (its
//                            start, length and "<name> <id>"), and a full buffer of those leaves
//                            as a parent chunk.
//
// A hand-over is one queue put that never waits (a full queue loses the item, which is counted
// all the same). A handed-over buffer is never touched again.
//
// Concurrency: every operation holds the collector's own lock. Operations that read the
// transaction (its Txid, ServiceName, StartTime and running totals, at a hand-over) are called
// with the transaction's ctxLock held, as every step store is (the step handlers inside TxPut,
// the active-stack append through WithContext); GetSteps runs after the end, when the one owner
// of the context calls it. Lock order: ctxLock, the collector's lock, then the sender's queue,
// the text dictionary and, at the first hand-over of the process, the sender's creation lock.
//
// profile_step_max_count of 0 or less: the collectors keep no step and hand nothing over.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "noctild/agent/trace/profile_collector.h"

namespace noctild::trace {

class ProfileLargeCollector final : public IProfileCollector {
 public:
  // REQUIRES: transaction outlives the collector (it is the context that owns it).
  ProfileLargeCollector(const CollectorLimits& limits, TraceContext* transaction);

  void Add(StepPtr step) override;
  void AddHeavy(StepPtr step) override;
  void AddTail(StepPtr step) override;
  // The last min(n, steps of the current chunk) steps.
  StepList GetLastSteps(int32_t n) const override;
  int32_t GetSplitCount() const override;
  // The current chunk, in storage order.
  StepList GetSteps() override;
  bool HasStep() const override;
  void Pop(StepPtr step) override;
  void Push(StepPtr step) override;

  // Empty again with new limits, as a new collector of the same transaction.
  void Reset(const CollectorLimits& limits);
  const TraceContext* Transaction() const { return parent_; }

 private:
  // REQUIRES: lock_ held; false when the step was not kept.
  bool StoreLocked(StepPtr step);

  TraceContext* const parent_;
  mutable std::mutex lock_;
  int32_t buffer_max_;       // guarded by lock_; BUFFER_MAX
  StepList buffer_;          // guarded by lock_; the current chunk
  int32_t split_count_ = 0;  // guarded by lock_; chunks handed over, the next chunk's number
  int32_t position_ = 0;     // guarded by lock_; steps stored in all
  StepNumbering numbering_;  // guarded by lock_
};

class ProfileSplitTxCollector final : public IProfileCollector {
 public:
  // REQUIRES: transaction outlives the collector.
  ProfileSplitTxCollector(const CollectorLimits& limits, TraceContext* transaction);

  void Add(StepPtr step) override;
  void AddHeavy(StepPtr step) override;
  void AddTail(StepPtr step) override;
  // The last min(n, steps of the current child) steps of the current child.
  StepList GetLastSteps(int32_t n) const override;
  // Parent chunks handed over.
  int32_t GetSplitCount() const override;
  // The parent's message steps since the last parent chunk, then the steps not split off.
  StepList GetSteps() override;
  bool HasStep() const override;
  void Pop(StepPtr step) override;
  void Push(StepPtr step) override;

  void Reset(const CollectorLimits& limits);
  const TraceContext* Transaction() const { return parent_; }

 private:
  // REQUIRES: lock_ held (and ctxLock, see above).
  bool StoreLocked(StepPtr step);
  void SplitOffLocked(int32_t n, StepList steps);

  TraceContext* const parent_;
  mutable std::mutex lock_;
  int32_t buffer_max_;              // guarded by lock_; BUFFER_MAX
  StepList parent_buffer_;          // guarded by lock_; bufferParent
  StepList child_buffer_;           // guarded by lock_; bufferChild
  int32_t parent_split_count_ = 0;  // guarded by lock_; parentStepSplitCount
  int32_t child_split_tx_num_ = 1;  // guarded by lock_; childSplitTxNum
  int64_t child_start_ = 0;         // guarded by lock_; ms from the transaction's StartTime
  int32_t virtual_tx_hash_ = 0;     // guarded by lock_; 0 until the first child
  StepNumbering numbering_;         // guarded by lock_; childIndex, parentIndex
};

std::unique_ptr<ProfileLargeCollector> NewProfileLargeCollector(const CollectorLimits& limits,
                                                                TraceContext* transaction);
std::unique_ptr<ProfileSplitTxCollector> NewProfileSplitTxCollector(const CollectorLimits& limits,
                                                                    TraceContext* transaction);

// A child transaction id: the bits of a standard normal draw (IEEE 754 double) as a signed 64-bit
// number. Not checked against real ids.
int64_t NewChildTxid();

}  // namespace noctild::trace
