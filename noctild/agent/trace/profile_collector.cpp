/*
 * Keeps the profile steps of a transaction in one of two ways: the normal collector fills up to
 * its count limits and then refuses steps, while the circular one overwrites its oldest step with
 * the newest. Each guards its buffer and numbering with its own mutex, and the methods ending in
 * Locked expect the caller to hold it. A stored step passes through StepNumbering, which gives it
 * an index and the parent opened by the last Push. The factory at the end picks a collector by
 * mode, and renewal empties and reuses the old one when its kind still fits.
 */
#include "noctild/agent/trace/profile_collector.h"

#include <algorithm>

#include "noctild/agent/config/config.h"
#include "noctild/agent/trace/split_collectors.h"

namespace noctild::trace {

namespace {

using tessel::step::FLAG_ALREADY_SET_INDEX;
using tessel::step::Step;

// Room a reset collector keeps for its next transaction.
constexpr size_t kKeptStepCapacity = 64;

}  // namespace

// clear() leaves the capacity as it was, so a vector that grew beyond 64 slots is swapped with an
// empty temporary, which frees the storage.
void EmptyStepsKeepingLittle(StepList& v) {
  v.clear();
  if (v.capacity() > kKeptStepCapacity) StepList().swap(v);
}

// A snapshot: a collector keeps these values until its Reset, so a configuration change does not
// alter limits in the middle of a transaction.
CollectorLimits ReadCollectorLimits() {
  const config::Config& c = config::GetConfig();
  CollectorLimits l;
  l.normal_count = c.ProfileStepNormalCount;
  l.heavy_count = c.ProfileStepHeavyCount;
  l.max_count = c.ProfileStepMaxCount;
  l.heavy_time = c.ProfileStepHeavyTime;
  l.app_type = c.AppType;
  return l;
}

int32_t ConfiguredCollectingMode() {
  return config::GetConfig().InternalTraceCollectingMode;
}

void IProfileCollector::Append(const StepList& steps) {
  for (const StepPtr& s : steps) Add(s);
}

void IProfileCollector::AppendParentOffsetTime(int32_t offset, const StepList& steps) {
  for (const StepPtr& s : steps) {
    if (s == nullptr) continue;
    // Adding as unsigned makes an overflow wrap instead of being undefined. The shift is written
    // into the caller's step itself, so appending the same list twice shifts it twice.
    s->SetStartTime(static_cast<int32_t>(static_cast<uint32_t>(s->GetStartTime()) +
                                         static_cast<uint32_t>(offset)));
    Add(s);
  }
}

// A step that brings its own index keeps it and its parent, and moves the counter: after a preset
// index of 10 the next plain step gets 11.
void StepNumbering::Assign(Step& step) {
  if (step.IsTrue(FLAG_ALREADY_SET_INDEX)) {
    index_ = step.GetIndex();
  } else {
    step.SetIndex(index_);
    step.SetParent(parent_index_);
  }
  ++index_;
}

// Must follow Assign on the same step, because the index set there becomes the parent of the steps
// that come next.
void StepNumbering::Open(const Step& step) {
  open_parents_.push_back(parent_index_);
  parent_index_ = step.GetIndex();
}

void StepNumbering::Close() {
  if (open_parents_.empty()) return;
  parent_index_ = open_parents_.back();
  open_parents_.pop_back();
}

// ---- ProfileNormalCollector ----

ProfileNormalCollector::ProfileNormalCollector(const CollectorLimits& limits) : limits_(limits) {}

void ProfileNormalCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> g(lock_);
  limits_ = limits;
  EmptyStepsKeepingLittle(buffer_);
  numbering_ = StepNumbering();
}

void ProfileNormalCollector::StoreLocked(StepPtr step) {
  numbering_.Assign(*step);
  buffer_.push_back(std::move(step));
}

// Takes the pointer by reference so that it is moved from only when the step is stored. With
// normal_count 3, heavy_count 5 and heavy_time 100, the fourth step enters only if it took at
// least 100, and the sixth is refused however long it took. A refused step uses up no index.
bool ProfileNormalCollector::AddLocked(StepPtr& step) {
  const int64_t position = static_cast<int64_t>(buffer_.size());
  if (position < limits_.normal_count ||
      (position < limits_.heavy_count && step->GetElapsed() >= limits_.heavy_time)) {
    StoreLocked(std::move(step));
    return true;
  }
  return false;
}

void ProfileNormalCollector::Add(StepPtr step) {
  if (step == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  AddLocked(step);
}

// Elapsed time plays no part here; only max_count bounds these steps, so they can still enter when
// Add already refuses.
void ProfileNormalCollector::AddHeavy(StepPtr step) {
  if (step == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  if (static_cast<int64_t>(buffer_.size()) < limits_.max_count) StoreLocked(std::move(step));
}

void ProfileNormalCollector::AddTail(StepPtr step) {
  AddHeavy(std::move(step));
}

StepList ProfileNormalCollector::GetLastSteps(int32_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  const size_t take = n <= 0 ? 0 : std::min(static_cast<size_t>(n), buffer_.size());
  return StepList(buffer_.end() - static_cast<ptrdiff_t>(take), buffer_.end());
}

// The list is copied under the lock and sorted outside it, but its pointers lead to the same steps
// as buffer_, so SetIndex below changes those too.
StepList ProfileNormalCollector::GetSteps() {
  StepList out;
  int32_t app_type;
  {
    std::lock_guard<std::mutex> g(lock_);
    out = buffer_;
    app_type = limits_.app_type;
  }
  if (app_type == 4 || app_type == 10) {
    std::stable_sort(out.begin(), out.end(), [](const StepPtr& a, const StepPtr& b) {
      if (a->GetIndex() != b->GetIndex()) return a->GetIndex() < b->GetIndex();
      return a->GetStartTime() < b->GetStartTime();
    });
  } else {
    // Stable, so steps with equal start times stay in arrival order. Start times 30, 10, 10 come
    // out as 10, 10, 30 and are then numbered 0, 1, 2.
    std::stable_sort(out.begin(), out.end(), [](const StepPtr& a, const StepPtr& b) {
      return a->GetStartTime() < b->GetStartTime();
    });
    for (size_t i = 0; i < out.size(); ++i) out[i]->SetIndex(static_cast<int32_t>(i));
  }
  return out;
}

bool ProfileNormalCollector::HasStep() const {
  std::lock_guard<std::mutex> g(lock_);
  return !buffer_.empty();
}

void ProfileNormalCollector::Push(StepPtr step) {
  if (step == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  // Taken before AddLocked moves the pointer away; the buffer then keeps the object alive. A
  // refused step opens no level, as it was given no index for children to refer to.
  Step& s = *step;
  if (AddLocked(step)) numbering_.Open(s);
}

void ProfileNormalCollector::Pop(StepPtr) {
  std::lock_guard<std::mutex> g(lock_);
  numbering_.Close();
}

// ---- ProfileCircularCollector ----

ProfileCircularCollector::ProfileCircularCollector(const CollectorLimits& limits)
    : buffer_len_(limits.max_count) {}

void ProfileCircularCollector::Reset(const CollectorLimits& limits) {
  std::lock_guard<std::mutex> g(lock_);
  buffer_len_ = limits.max_count;
  EmptyStepsKeepingLittle(ring_);
  // Both must return to zero together with the ring, since the readers use position_ as an offset
  // into it.
  loop_ = 0;
  position_ = 0;
  numbering_ = StepNumbering();
}

void ProfileCircularCollector::StoreLocked(StepPtr step) {
  // A ring without slots keeps nothing.
  if (buffer_len_ <= 0) return;
  // The wrap waits for the next store, so a ring that is exactly full still has loop_ 0. With
  // three slots, a, b, c leave position_ at 3; d then sets loop_ to 1, replaces a in slot 0 and
  // leaves position_ at 1.
  if (position_ >= buffer_len_) {
    ++loop_;
    position_ = 0;
  }
  numbering_.Assign(*step);
  if (static_cast<size_t>(position_) < ring_.size()) {
    ring_[static_cast<size_t>(position_)] = std::move(step);
  } else {
    ring_.push_back(std::move(step));
  }
  ++position_;
}

void ProfileCircularCollector::Add(StepPtr step) {
  if (step == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  StoreLocked(std::move(step));
}

void ProfileCircularCollector::AddHeavy(StepPtr step) {
  Add(std::move(step));
}

void ProfileCircularCollector::AddTail(StepPtr step) {
  Add(std::move(step));
}

StepList ProfileCircularCollector::GetLastSteps(int32_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  if (n <= 0 || position_ == 0) return {};
  if (loop_ == 0) {
    const size_t take = std::min(static_cast<size_t>(n), static_cast<size_t>(position_));
    return StepList(ring_.begin() + (position_ - static_cast<ptrdiff_t>(take)),
                    ring_.begin() + position_);
  }
  const size_t len = ring_.size();
  const size_t take = std::min(static_cast<size_t>(n), len);
  StepList out(take);
  size_t slot = static_cast<size_t>(position_);
  // Walks back from the newest step and fills the result from its end, so it reads oldest to
  // newest. With d, b, c in the slots, position_ 1 and n 2, it takes slot 0, then slot 2, and
  // returns c, d.
  for (size_t i = take; i-- > 0;) {
    slot = slot == 0 ? len - 1 : slot - 1;
    out[i] = ring_[slot];
  }
  return out;
}

StepList ProfileCircularCollector::GetSteps() {
  std::lock_guard<std::mutex> g(lock_);
  if (loop_ == 0) return StepList(ring_.begin(), ring_.begin() + position_);
  StepList out;
  out.reserve(ring_.size());
  // After a wrap position_ points at the oldest step, so the part from there to the end comes
  // first. Unlike the normal collector, this neither sorts nor renumbers.
  out.insert(out.end(), ring_.begin() + position_, ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + position_);
  return out;
}

bool ProfileCircularCollector::HasStep() const {
  std::lock_guard<std::mutex> g(lock_);
  return position_ > 0;
}

void ProfileCircularCollector::Push(StepPtr step) {
  if (step == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  Step& s = *step;
  // Decided before the move: without slots StoreLocked drops the step, and s may then refer to a
  // destroyed object.
  const bool stored = buffer_len_ > 0;
  StoreLocked(std::move(step));
  if (stored) numbering_.Open(s);
}

void ProfileCircularCollector::Pop(StepPtr) {
  std::lock_guard<std::mutex> g(lock_);
  numbering_.Close();
}

// ---- factory ----

std::unique_ptr<ProfileNormalCollector> NewProfileNormalCollector(const CollectorLimits& limits) {
  return std::make_unique<ProfileNormalCollector>(limits);
}

std::unique_ptr<ProfileCircularCollector> NewProfileCircularCollector(
    const CollectorLimits& limits) {
  return std::make_unique<ProfileCircularCollector>(limits);
}

// The large and split kinds are bound to a transaction, so without one these modes, like an
// unknown mode, fall back to the normal collector.
std::unique_ptr<IProfileCollector> NewProfileCollector(int32_t mode, TraceContext* transaction) {
  const CollectorLimits limits = ReadCollectorLimits();
  if (mode == kCollectCircular) return NewProfileCircularCollector(limits);
  if (transaction != nullptr) {
    if (mode == kCollectLarge) return NewProfileLargeCollector(limits, transaction);
    if (mode == kCollectSplit) return NewProfileSplitTxCollector(limits, transaction);
  }
  return NewProfileNormalCollector(limits);
}

namespace {

// `old` emptied with the current limits when it is a C (of this transaction, for the kinds bound
// to one), else nothing.
template <class C>
std::unique_ptr<IProfileCollector> ResetIf(std::unique_ptr<IProfileCollector>& old,
                                           const TraceContext* transaction = nullptr) {
  auto* c = dynamic_cast<C*>(old.get());
  if (c == nullptr) return nullptr;
  // Checked at compile time: only kinds with a Transaction() accessor are compared, and one bound
  // to another transaction is not reused.
  if constexpr (requires(const C& x) { x.Transaction(); }) {
    if (c->Transaction() != transaction) return nullptr;
  }
  c->Reset(ReadCollectorLimits());
  return std::move(old);
}

}  // namespace

std::unique_ptr<IProfileCollector> RenewProfileCollector(std::unique_ptr<IProfileCollector> old,
                                                         TraceContext* transaction) {
  // Read once, so that the reuse check and the creation below work from the same mode. The
  // branches mirror the choice in NewProfileCollector.
  const int32_t mode = ConfiguredCollectingMode();
  std::unique_ptr<IProfileCollector> kept;
  if (mode == kCollectCircular) {
    kept = ResetIf<ProfileCircularCollector>(old);
  } else if (mode == kCollectLarge && transaction != nullptr) {
    kept = ResetIf<ProfileLargeCollector>(old, transaction);
  } else if (mode == kCollectSplit && transaction != nullptr) {
    kept = ResetIf<ProfileSplitTxCollector>(old, transaction);
  } else {
    kept = ResetIf<ProfileNormalCollector>(old);
  }
  // When nothing was kept, old still owns the previous collector, which is destroyed with the
  // parameter.
  return kept ? std::move(kept) : NewProfileCollector(mode, transaction);
}

}  // namespace noctild::trace
