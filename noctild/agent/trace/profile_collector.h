// Step collectors: every live transaction owns one (TraceContext::Profile). The step handlers add
// the profile steps of its messages, the active-stack request appends stack steps at the tail,
// error handlers take the last few steps for an error snapshot, and the end-of-transaction worker
// takes all steps once the transaction has ended. The collector decides which steps are kept when
// a transaction produces more than a profile may hold, numbers them and puts them in order.
//
// Kinds, chosen by the collecting mode of the configuration (one mode for all transactions):
//   1 ProfileNormalCollector   keeps the first steps, then only slow ones, up to a maximum
//   2 ProfileCircularCollector keeps the most recent steps in a ring
//   3 ProfileLargeCollector    keeps every step: full buffers leave as chunks ahead of the end
//   4 ProfileSplitTxCollector  keeps every step: full buffers become virtual child transactions
//   (modes 3 and 4: split_collectors.h)
//
// Index assignment, shared by every store of every kind: a step that carries its own index (bit
// FLAG_ALREADY_SET_INDEX of its option byte) sets the running index to its Index; any other step
// gets Index = the running index and Parent = the parent index. The running index then grows by
// one. It starts at 0, the parent index at -1. A dropped step takes no index.
//
// Memory: buffers grow as steps arrive, never beyond their limit; nothing is reserved up front
// (a table of 5000 live transactions would otherwise pin 5000 full buffers). A limit of 0 or less
// keeps no step at all.
//
// Concurrency: every operation holds the collector's own lock, a leaf lock (ctxLock may be held
// outside it; it takes no other lock). Steps handed out (GetSteps, GetLastSteps) are shared with
// the collector; the normal collector's GetSteps renumbers them in place, so it is called once,
// after the transaction has ended, by the one thread that owns the context then.
//
// Making a collector must not start threads or register observers: contexts are reset (and get a
// new collector) inside the profile queue's overflow handler, under that queue's lock and ctxLock.
// The collectors of modes 3 and 4 fetch their sender threads at their first hand-over.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/lang/step/step.h"

namespace noctild::trace {

struct TraceContext;

using StepPtr = std::shared_ptr<tessel::step::Step>;
using StepList = std::vector<StepPtr>;

// Collecting modes.
inline constexpr int32_t kCollectNormal = 1;
inline constexpr int32_t kCollectCircular = 2;
inline constexpr int32_t kCollectLarge = 3;
inline constexpr int32_t kCollectSplit = 4;

// Steps that go with an error snapshot.
inline constexpr int32_t kStepsForError = 5;

// The limits a collector reads when it is made (the configuration keeps normal <= heavy <= max).
struct CollectorLimits {
  int32_t normal_count = 800;  // profile_step_normal_count: kept unconditionally
  int32_t heavy_count = 1000;  // profile_step_heavy_count: kept in all by Add
  int32_t max_count = 1024;    // profile_step_max_count: kept by AddHeavy/AddTail; ring size
  int32_t heavy_time = 100;    // profile_step_heavy_time: least elapsed ms beyond normal_count
  int32_t app_type = 4;        // decides the order of GetSteps
};

// The current limits of the configuration record.
CollectorLimits ReadCollectorLimits();
// The current collecting mode of the configuration record.
int32_t ConfiguredCollectingMode();

class IProfileCollector {
 public:
  virtual ~IProfileCollector() = default;

  // An ordinary step.
  virtual void Add(StepPtr step) = 0;
  // A step kept up to the maximum count, past the limits of Add (steps with an error).
  virtual void AddHeavy(StepPtr step) = 0;
  // A step that does not come from a step message (active-stack steps). The caller holds ctxLock.
  virtual void AddTail(StepPtr step) = 0;
  // Add of each step in order.
  virtual void Append(const StepList& steps);
  // Steps of a nested part: offset added to each start time, then Add.
  virtual void AppendParentOffsetTime(int32_t offset, const StepList& steps);
  // The last min(n, stored) steps, oldest first.
  virtual StepList GetLastSteps(int32_t n) const = 0;
  // Step chunks already sent ahead of the end.
  virtual int32_t GetSplitCount() const = 0;
  // GetLastSteps(5).
  virtual StepList GetStep4Error() const { return GetLastSteps(kStepsForError); }
  // Every stored step in its final order. Once, after the end of the transaction.
  virtual StepList GetSteps() = 0;
  virtual bool HasStep() const = 0;
  virtual bool IsReal() const { return true; }
  // Closes the region opened by the matching Push: the parent index returns to what it was.
  virtual void Pop(StepPtr step) = 0;
  // Stores a step as Add does and opens a region: later steps get it as their parent.
  virtual void Push(StepPtr step) = 0;
};

// The running and parent indices, and the regions opened by Push.
class StepNumbering {
 public:
  // REQUIRES: the owning collector's lock held, for all three.
  void Assign(tessel::step::Step& step);
  void Open(const tessel::step::Step& step);
  void Close();

 private:
  int32_t index_ = 0;
  int32_t parent_index_ = -1;
  std::vector<int32_t> open_parents_;
};

class ProfileNormalCollector final : public IProfileCollector {
 public:
  explicit ProfileNormalCollector(const CollectorLimits& limits);

  void Add(StepPtr step) override;
  void AddHeavy(StepPtr step) override;
  void AddTail(StepPtr step) override;
  StepList GetLastSteps(int32_t n) const override;
  int32_t GetSplitCount() const override { return 0; }
  // A copy sorted stably: application types 4 and 10 by (Index, StartTime) with the indices as
  // they are; every other type by StartTime, then each step's Index becomes its place.
  StepList GetSteps() override;
  bool HasStep() const override;
  void Pop(StepPtr step) override;
  void Push(StepPtr step) override;

  // Empty again with new limits, as a new collector; keeps a little of the buffer's room.
  void Reset(const CollectorLimits& limits);

 private:
  // REQUIRES: lock_ held.
  bool AddLocked(StepPtr& step);
  void StoreLocked(StepPtr step);

  mutable std::mutex lock_;
  CollectorLimits limits_;   // guarded by lock_
  StepList buffer_;          // guarded by lock_; position = buffer_.size()
  StepNumbering numbering_;  // guarded by lock_
};

class ProfileCircularCollector final : public IProfileCollector {
 public:
  explicit ProfileCircularCollector(const CollectorLimits& limits);

  // Add, AddHeavy and AddTail alike: the step replaces the oldest once the ring is full.
  void Add(StepPtr step) override;
  void AddHeavy(StepPtr step) override;
  void AddTail(StepPtr step) override;
  StepList GetLastSteps(int32_t n) const override;
  int32_t GetSplitCount() const override { return 0; }
  // The most recent steps (at most the ring's size), oldest first; not sorted or renumbered.
  StepList GetSteps() override;
  bool HasStep() const override;
  void Pop(StepPtr step) override;
  void Push(StepPtr step) override;

  void Reset(const CollectorLimits& limits);

 private:
  // REQUIRES: lock_ held.
  void StoreLocked(StepPtr step);

  mutable std::mutex lock_;
  int32_t buffer_len_;       // guarded by lock_; BUFFER_LEN
  StepList ring_;            // guarded by lock_; grows to buffer_len_, then wraps
  int64_t loop_ = 0;         // guarded by lock_; wraps so far
  int32_t position_ = 0;     // guarded by lock_; slot of the next step
  StepNumbering numbering_;  // guarded by lock_
};

// Empties a step buffer, giving back the room above a few dozen steps, so an idle pooled context
// does not pin the room of one long transaction.
void EmptyStepsKeepingLittle(StepList& v);

std::unique_ptr<ProfileNormalCollector> NewProfileNormalCollector(const CollectorLimits& limits);
std::unique_ptr<ProfileCircularCollector> NewProfileCircularCollector(
    const CollectorLimits& limits);

// Mode 2: circular; 3: large and 4: split, both bound to the transaction (normal when there is
// none); any other: normal. Limits from the configuration as it is now.
std::unique_ptr<IProfileCollector> NewProfileCollector(int32_t mode, TraceContext* transaction);

// The collector for a context being reset: `old` emptied with the current limits when it is of
// the configured mode's kind, else a new one.
std::unique_ptr<IProfileCollector> RenewProfileCollector(std::unique_ptr<IProfileCollector> old,
                                                         TraceContext* transaction);

}  // namespace noctild::trace
